// Tracking quality on synthetic video with known ground truth (crossing and
// occluding objects, objects entering and leaving, missed detections in runs,
// false alarms): MOTA and IDF1 from the test kit's scorer, for the Kalman and
// the correlation-tracker algorithms (greedy overlap as the floor). The
// thresholds sit a little under the figures measured when they were set.
#include "detect_based_tracker.h"
#include "mot_metrics.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct QualityCase {
    int algorithm;
    unsigned seed;
    int objects;
    double min_mota, min_idf1;
};

void PrintTo(const QualityCase &c, std::ostream *os)
{
    *os << "algorithm" << c.algorithm << "_seed" << c.seed << "_objects" << c.objects;
}

std::vector<MotBox> Track(const SyntheticScene &s, int algorithm)
{
    dtbased_tk *tk = dtbased_tk_create();
    tk->algorithm = algorithm;
    // A caller's settings for 10 frames per second: a correlation tracker
    // carries a target for at most a second without a detection, weak
    // detections start no target, a lost number waits half a second.
    tk->max_targets = 64;
    tk->kcf_max_frames = 10;
    tk->new_target_min_score = 0.5f;
    tk->lost_max_age = 5;
    // Two frame buffers in turn: the previous frame is kept by pointer and
    // must stay unchanged until the next call.
    std::vector<uint8_t> buffers[2];
    buffers[0].resize(size_t(s.cfg.width * s.cfg.height));
    buffers[1].resize(buffers[0].size());
    std::vector<MotBox> hyp;
    for (int f = 0; f < s.cfg.frames; f++) {
        std::vector<uint8_t> &frame = buffers[f % 2];
        RenderFrame(s, f, frame.data());
        std::vector<dtbased_tk_box> boxes;
        for (const SceneDetection &d : s.detections[size_t(f)])
            boxes.push_back(dtbased_tk_box{d.x, d.y, d.w, d.h, d.score});
        dtbased_tk_in in{};
        in.image = frame.data();
        in.width = s.cfg.width;
        in.height = s.cfg.height;
        in.boxes = boxes.data();
        in.box_count = int(boxes.size());
        dtbased_tk_out *out = nullptr;
        dtbased_tk_update(tk, &in, &out);
        for (int i = 0; i < out->count; i++) {
            const dtbased_tk_target &t = out->targets[i];
            hyp.push_back(MotBox{f, t.id, double(t.x), double(t.y), double(t.w), double(t.h)});
        }
    }
    dtbased_tk_release(tk);
    return hyp;
}

class Quality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(Quality, MotaAndIdf1OnSyntheticTracks)
{
    const QualityCase &c = GetParam();
    SceneConfig cfg;
    cfg.seed = c.seed;
    cfg.objects = c.objects;
    cfg.frames = 200;
    const SyntheticScene scene = MakeScene(cfg);
    const MotScore s = ScoreMot(scene.truth, Track(scene, c.algorithm));
    printf("dettrack quality algorithm=%d seed=%u objects=%d gt=%d fp=%d fn=%d idsw=%d MOTA=%.3f MOTP=%.3f IDF1=%.3f\n",
           c.algorithm, c.seed, c.objects, s.gt, s.fp, s.fn, s.idsw, s.mota, s.motp, s.idf1);
    EXPECT_GE(s.mota, c.min_mota);
    EXPECT_GE(s.idf1, c.min_idf1);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Quality,
                         ::testing::Values(QualityCase{1, 1, 6, 0.82, 0.78}, QualityCase{2, 1, 6, 0.80, 0.48},
                                           QualityCase{1, 2, 10, 0.78, 0.60}, QualityCase{2, 2, 10, 0.74, 0.36},
                                           QualityCase{1, 3, 16, 0.85, 0.70}, QualityCase{2, 3, 16, 0.82, 0.50},
                                           QualityCase{0, 2, 10, 0.55, 0.12}));

TEST(Scorer, PerfectAndSwappedTracks)
{
    std::vector<MotBox> truth;
    for (int f = 0; f < 10; f++) {
        truth.push_back(MotBox{f, 1, 10.0 + f, 10, 20, 40});
        truth.push_back(MotBox{f, 2, 100.0 - f, 10, 20, 40});
    }
    MotScore s = ScoreMot(truth, truth);
    EXPECT_DOUBLE_EQ(s.mota, 1.0);
    EXPECT_DOUBLE_EQ(s.idf1, 1.0);
    // The hypothesis swaps its two numbers half-way: two switches, and
    // identity holds for half of the frames.
    std::vector<MotBox> hyp = truth;
    for (MotBox &b : hyp)
        if (b.frame >= 5)
            b.id = 3 - b.id;
    s = ScoreMot(truth, hyp);
    EXPECT_EQ(s.idsw, 2);
    EXPECT_DOUBLE_EQ(s.mota, 1.0 - 2.0 / 20);
    EXPECT_DOUBLE_EQ(s.idf1, 0.5);
    // A missed frame and a false box.
    hyp = truth;
    hyp.erase(hyp.begin());
    hyp.push_back(MotBox{3, 9, 300, 300, 10, 10});
    s = ScoreMot(truth, hyp);
    EXPECT_EQ(s.fn, 1);
    EXPECT_EQ(s.fp, 1);
    EXPECT_EQ(s.idsw, 0);
    EXPECT_NEAR(s.mota, 1.0 - 2.0 / 20, 1e-12);
}

} // namespace
