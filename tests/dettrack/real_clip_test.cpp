// Identity switches on real video: the detections of OpenCV's HOG people
// detector over the first 200 frames of opencv-doc's vtest.avi (made by
// hog_boxes.py and kept in vtest_boxes.txt, as running the detector takes
// long), tracked by dettrack-run, counted against the hand-checked identities
// in vtest_truth.txt.
#include "mot_metrics.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

const char *kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

std::vector<MotBox> ReadBoxes(const std::string &path)
{
    std::vector<MotBox> boxes;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        MotBox b{};
        ls >> b.frame >> b.id >> b.x >> b.y >> b.w >> b.h;
        boxes.push_back(b);
    }
    return boxes;
}

struct SwitchCount {
    int switches = 0;
    int matched = 0;
    int total = 0;
};

// Along each person's boxes in frame order: the target overlapping it most
// (IoU 0.5 or more) at that frame; every change of that target's number is
// a switch.
SwitchCount CountSwitches(const std::vector<MotBox> &truth, const std::vector<MotBox> &targets)
{
    std::map<int, std::vector<const MotBox *>> by_frame;
    for (const MotBox &t : targets)
        by_frame[t.frame].push_back(&t);
    std::map<int, int> last;
    SwitchCount c;
    for (const MotBox &g : truth) {
        c.total++;
        int best_id = -1;
        double best = 0.5;
        for (const MotBox *t : by_frame[g.frame]) {
            const double iou = BoxIou(g, *t);
            if (iou >= best) {
                best = iou;
                best_id = t->id;
            }
        }
        if (best_id < 0)
            continue;
        c.matched++;
        auto it = last.find(g.id);
        if (it != last.end() && it->second != best_id)
            c.switches++;
        last[g.id] = best_id;
    }
    return c;
}

class RealClip : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(kClip)) << "opencv-doc is not installed";
        dir = "/tmp/dettrack-clip-" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

std::vector<std::string> BoxLines(const std::string &path, int frames)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#' && std::stoi(line) < frames)
            lines.push_back(line);
    return lines;
}

// The kept detections are what the script makes of the clip.
TEST_F(RealClip, KeptBoxesAreTheDetectorsOutput)
{
    int status = -1;
    const std::string log = RunCapture("/usr/bin/python3 " + SourceDir() + "/tests/dettrack/hog_boxes.py " + kClip +
                                           " " + dir + "/boxes.txt 8 2>&1",
                                       &status);
    ASSERT_EQ(status, 0) << log;
    const std::vector<std::string> now = BoxLines(dir + "/boxes.txt", 8);
    EXPECT_GE(now.size(), 8u);
    EXPECT_EQ(now, BoxLines(SourceDir() + "/tests/dettrack/vtest_boxes.txt", 8));
}

TEST_F(RealClip, IdentitySwitchesOnHogDetections)
{
    std::vector<MotBox> truth = ReadBoxes(SourceDir() + "/tests/dettrack/vtest_truth.txt");
    std::stable_sort(truth.begin(), truth.end(), [](const MotBox &a, const MotBox &b) { return a.frame < b.frame; });
    ASSERT_GT(truth.size(), 300u);

    // Bounds a little above the figures measured when they were set.
    struct Run {
        int algorithm;
        int max_switches;
        int min_matched_percent;
    };
    for (const Run &r : {Run{1, 6, 65}, Run{2, 20, 70}}) {
        const std::string out = dir + "/targets" + std::to_string(r.algorithm) + ".txt";
        int status = -1;
        const std::string log = RunCapture(BinDir() + "/dettrack-run --video " + kClip + " --boxes " + SourceDir() +
                                               "/tests/dettrack/vtest_boxes.txt --frames 200" + " --algorithm " +
                                               std::to_string(r.algorithm) +
                                               " --kcf-max-frames 10 --lost-max-age 5 --out " + out + " 2>/dev/null",
                                           &status);
        ASSERT_EQ(status, 0) << log;
        const SwitchCount c = CountSwitches(truth, ReadBoxes(out));
        printf("dettrack vtest algorithm=%d id_switches=%d matched=%d/%d\n", r.algorithm, c.switches, c.matched,
               c.total);
        EXPECT_LE(c.switches, r.max_switches) << "algorithm " << r.algorithm;
        EXPECT_GE(c.matched * 100, c.total * r.min_matched_percent) << "algorithm " << r.algorithm;
    }
}

} // namespace
