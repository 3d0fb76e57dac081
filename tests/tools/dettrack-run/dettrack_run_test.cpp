// dettrack-run end to end: a synthetic clip written with OpenCV and its
// detections in a boxes file in, one line per target and frame out, and an
// annotated video that ffprobe can read; plus the boxes-file parser.
#include "boxes_file.h"
#include "scene.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

TEST(BoxesFile, LinesCommentsAndRejects)
{
    const BoxesFile f = ParseBoxes("# header\n"
                                   "0 10 20 30 40 0.9\n"
                                   "\n"
                                   "0 50 20 30 40   # no score: 1.0\n"
                                   "3 1 2 3 4 5 6\n"        // one field too many
                                   "-1 1 2 30 40\n"         // negative frame
                                   "2 1 2 x 40\n"           // not a number
                                   "2 1 2 99999999999 40\n" // out of range
                                   "2 1 2 30 40 nan\n"      // score not finite
                                   "5 7 8 9 10 0.25\n");
    // Only frames 0 and 5 may have an entry; the rejected lines for frames 2 and 3 must not leave
    // an empty one behind.
    ASSERT_EQ(f.frames.size(), 2u);
    ASSERT_EQ(f.frames.at(0).size(), 2u);
    EXPECT_EQ(f.frames.at(0)[0].h, 40);
    EXPECT_FLOAT_EQ(f.frames.at(0)[0].score, 0.9f);
    // The line without a score gets 1.0, and its trailing comment is not taken for a sixth field.
    EXPECT_FLOAT_EQ(f.frames.at(0)[1].score, 1.0f);
    EXPECT_EQ(f.frames.at(5)[0].x, 7);
    EXPECT_EQ(f.bad_lines, (std::vector<int>{5, 6, 7, 8, 9}));
}

class DettrackRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Tests within one process reuse the path, which TearDown empties between them.
        dir = "/tmp/dettrack-run-" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(DettrackRun, TracksAClipAndWritesTargetsAndVideo)
{
    SceneConfig cfg;
    cfg.width = 320;
    cfg.height = 240;
    cfg.frames = 40;
    cfg.objects = 3;
    cfg.false_rate = 0;
    cfg.seed = 9;
    const SyntheticScene s = MakeScene(cfg);
    // Lossless frames so that the tool sees what the scene drew.
    cv::VideoWriter w(dir + "/clip.avi", cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10, cv::Size(320, 240), false);
    ASSERT_TRUE(w.isOpened());
    cv::Mat grey(240, 320, CV_8UC1);
    std::ofstream boxes(dir + "/boxes.txt");
    boxes << "# frame x y w h score\n";
    int detections = 0;
    for (int f = 0; f < cfg.frames; f++) {
        // RenderFrame gets a bare pointer, so the Mat above must match the scene's width and
        // height: 320 x 240 grey bytes in one continuous block.
        RenderFrame(s, f, grey.data);
        w.write(grey);
        for (const SceneDetection &d : s.detections[size_t(f)]) {
            boxes << f << " " << d.x << " " << d.y << " " << d.w << " " << d.h << " " << d.score << "\n";
            detections++;
        }
    }
    boxes << "7 oops\n";
    // Both files must be closed before the tool starts, or it could read a clip or a list still
    // partly in a buffer.
    boxes.close();
    w.release();
    ASSERT_GT(detections, 60);

    int status = -1;
    // The order of the redirections matters: standard error goes to the captured pipe first, then
    // standard output alone is dropped.
    const std::string err = RunCapture(BinDir() + "/dettrack-run --video " + dir + "/clip.avi --boxes " + dir +
                                           "/boxes.txt --algorithm 1 --out " + dir + "/targets.txt --annotate " + dir +
                                           "/annotated.avi 2>&1 >/dev/null",
                                       &status);
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(err.find("line " + std::to_string(detections + 2) + ": not \"frame x y w h [score]\", skipped"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("dettrack-run: 40 frames"), std::string::npos);

    std::ifstream in(dir + "/targets.txt");
    std::set<int> ids, frames;
    int lines = 0;
    for (std::string line; std::getline(in, line); lines++) {
        std::istringstream ls(line);
        int f, id, x, y, ww, hh, hits, det;
        // Eight whole numbers and nothing after them. A fraction fails too: "12.5" stops at the
        // point, and the next read finds no number.
        ASSERT_TRUE(ls >> f >> id >> x >> y >> ww >> hh >> hits >> det) << line;
        std::string rest;
        EXPECT_FALSE(ls >> rest) << line;
        EXPECT_GE(x, 0);
        EXPECT_LE(x + ww, 320);
        EXPECT_GE(det, -1);
        ids.insert(id);
        frames.insert(f);
    }
    // 80 lines over 40 frames is two targets a frame on average; the check after it wants at least
    // one line in every frame.
    EXPECT_GE(lines, 80);
    EXPECT_EQ(frames.size(), 40u);
    // Three objects keep (nearly) their numbers over 40 frames.
    EXPECT_GE(ids.size(), 3u);
    EXPECT_LE(ids.size(), 5u);

    // With -count_frames ffprobe decodes the stream and counts what it read, rather than trusting
    // the header. Its errors join the output, so any complaint breaks the exact comparison.
    const std::string probe = RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                         "stream=width,height,nb_read_frames -of csv=p=0 " +
                                             dir + "/annotated.avi 2>&1",
                                         &status);
    EXPECT_EQ(status, 0) << probe;
    EXPECT_EQ(probe, "320,240,40\n");
}

// A run that went well says so: the tracker's notes (its version, its
// planning buffer, its clean-up) come as information lines, and no line of
// the Android log ("TAG E mm-dd ...") reads as a failure.
TEST_F(DettrackRun, AGoodRunPrintsNoErrorLine)
{
    cv::VideoWriter w(dir + "/clip.avi", cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10, cv::Size(160, 120), false);
    ASSERT_TRUE(w.isOpened());
    std::ofstream boxes(dir + "/boxes.txt");
    for (int f = 0; f < 10; f++) {
        cv::Mat grey(120, 160, CV_8UC1, cv::Scalar(40));
        // The bright box moves 2 pixels a frame, from x 20 to 38, and stays inside the 160-pixel
        // picture. The boxes line below must repeat the same rectangle.
        grey(cv::Rect(20 + 2 * f, 30, 30, 50)).setTo(220);
        w.write(grey);
        boxes << f << " " << 20 + 2 * f << " 30 30 50 0.9\n";
    }
    boxes.close();
    w.release();
    int status = -1;
    const std::string err = RunCapture(
        BinDir() + "/dettrack-run --video " + dir + "/clip.avi --boxes " + dir + "/boxes.txt 2>&1 >/dev/null", &status);
    ASSERT_EQ(status, 0) << err;
    // Finding this information line also proves that the log was captured, without which the
    // absence of error lines below would mean nothing.
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)DTBASED I \\d\\d-\\d\\d [^\n]* clean up\n"))) << err;
    EXPECT_FALSE(std::regex_search(err, std::regex("(^|\n)[A-Z_]+ E \\d\\d-\\d\\d "))) << err;
}

TEST_F(DettrackRun, RefusesWhatItCannotRead)
{
    int status = 0;
    RunCapture(BinDir() + "/dettrack-run --video " + dir + "/none.avi --boxes " + dir + "/none.txt 2>&1", &status);
    EXPECT_EQ(status, 1);
    RunCapture(BinDir() + "/dettrack-run --boxes x 2>&1", &status);
    EXPECT_EQ(status, 2);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool runs. With readable boxes, only the missing video can cause the failure.
    std::ofstream(dir + "/b.txt") << "0 1 1 10 10\n";
    RunCapture(BinDir() + "/dettrack-run --video " + dir + "/none.avi --boxes " + dir + "/b.txt 2>&1", &status);
    EXPECT_EQ(status, 1);
}

} // namespace
