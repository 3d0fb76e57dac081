// NMS against a numpy reference and the lookup-table decoders against float
// math (inner pieces of the detector module).
#include "pellux_test_util.h"
#include "retina_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace {

// The suppression rules written out in numpy: IoU above iou, or mostly inside
// a strictly larger higher-scoring box of the same class.
const char *kNmsRef = R"PY(
import sys, numpy as np
v = sys.stdin.read().split()
iou, mn, n = float(v[0]), float(v[1]), int(v[2])
b = np.array(v[3:3 + 6 * n], float).reshape(n, 6)   # x0 y0 x1 y1 cls score
order = np.argsort(-b[:, 5], kind="stable")
b = b[order]
area = (b[:, 2] - b[:, 0] + 1) * (b[:, 3] - b[:, 1] + 1)
sup = np.zeros(n, bool)
for i in range(n):
    if sup[i]: continue
    w = np.minimum(b[i, 2], b[:, 2]) - np.maximum(b[i, 0], b[:, 0]) + 1
    h = np.minimum(b[i, 3], b[:, 3]) - np.maximum(b[i, 1], b[:, 1]) + 1
    inter = np.where((w > 0) & (h > 0), w * h, 0)
    same = b[:, 4] == b[i, 4]
    later = np.arange(n) > i
    r1 = inter / (area[i] + area - inter) > iou
    r2 = (inter / np.minimum(area[i], area) > mn + 1e-7) & (area[i] > area)
    sup |= later & same & (r1 | r2)
print(" ".join(str(int(order[k])) for k in range(n) if not sup[k]))
)PY";

struct NmsCase {
    int seed, n, classes;
    float iou, min;
};

void PrintTo(const NmsCase &c, std::ostream *os)
{
    *os << "seed " << c.seed << " n " << c.n << " classes " << c.classes;
}

class PxNms : public ::testing::TestWithParam<NmsCase> {};

TEST_P(PxNms, MatchesTheReference) {
    const NmsCase c = GetParam();
    std::mt19937 rng(uint32_t(c.seed));
    std::uniform_int_distribution<int> pos(0, 300), size(4, 120), cls(0, c.classes - 1);
    std::vector<ax_detect_box_t> in;
    std::ostringstream s;
    s << c.iou << " " << c.min << " " << c.n;
    for (int i = 0; i < c.n; i++) {
        int x = pos(rng), y = pos(rng);
        ax_detect_box_t b{x, y, x + size(rng), y + size(rng), cls(rng), i, 0};
        b.score = float(i * 7919 % c.n) / float(c.n) + 0.001f;  // distinct scores
        in.push_back(b);
        s << " " << b.x0 << " " << b.y0 << " " << b.x1 << " " << b.y1 << " " << b.class_id << " " << b.score;
    }
    std::istringstream ref(RunPython(kNmsRef, s.str()));
    std::vector<int> want;
    for (int k; ref >> k;) want.push_back(k);
    std::vector<ax_detect_box_t> out{ax_detect_box_t{-1, -1, -1, -1, -1, -1, 9}};  // kept: appended after it
    detect_box_nms(in, out, c.iou, c.min);
    ASSERT_EQ(out.size(), want.size() + 1);
    EXPECT_EQ(out[0].label, -1);
    for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(out[k + 1].label, want[k]) << k;
    // In place: the kept boxes replace the input.
    detect_box_nms(in, in, c.iou, c.min);
    ASSERT_EQ(in.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(in[k].label, want[k]);
}

INSTANTIATE_TEST_SUITE_P(Random, PxNms,
                         ::testing::Values(NmsCase{1, 200, 1, 0.45f, 0.8f}, NmsCase{2, 300, 3, 0.3f, 0.6f},
                                           NmsCase{3, 150, 2, 0.7f, 0.95f}, NmsCase{4, 250, 1, 0.5f, 0.5f}));

TEST(PxNmsRules, ContainedBoxAndTouchingEdges) {
    // Inner box of lower score: intersection over its own area 1 > min.
    std::vector<ax_detect_box_t> in{{0, 0, 99, 99, 0, 0, 0.9f}, {10, 10, 29, 29, 0, 1, 0.8f}}, out;
    detect_box_nms(in, out, 0.5f, 0.7f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].label, 0);
    // Inner box with the higher score: the larger one is judged by IoU only.
    in = {{0, 0, 99, 99, 0, 0, 0.5f}, {10, 10, 29, 29, 0, 1, 0.8f}};
    out.clear();
    detect_box_nms(in, out, 0.5f, 0.7f);
    EXPECT_EQ(out.size(), 2u);
    // Other class: never suppressed.
    in = {{0, 0, 99, 99, 0, 0, 0.9f}, {0, 0, 99, 99, 1, 1, 0.8f}};
    out.clear();
    detect_box_nms(in, out, 0.5f, 0.7f);
    EXPECT_EQ(out.size(), 2u);
    // Boxes touching at one column share a width-1 intersection: 10 / 190 > 0.05.
    in = {{0, 0, 9, 9, 0, 0, 0.9f}, {9, 0, 18, 9, 0, 1, 0.8f}};
    out.clear();
    detect_box_nms(in, out, 0.05f, 1.0f);
    EXPECT_EQ(out.size(), 1u);
    in = {{0, 0, 9, 9, 0, 0, 0.9f}, {10, 0, 19, 9, 0, 1, 0.8f}};
    out.clear();
    detect_box_nms(in, out, 0.0f, 1.0f);
    EXPECT_EQ(out.size(), 2u);
    std::vector<ax_detect_box_t> none;
    out = {ax_detect_box_t{}};
    detect_box_nms(none, out, 0.5f, 0.5f);
    EXPECT_EQ(out.size(), 1u);
}

// A one-level anchor head over a grid of cells whose score values sweep q.
struct Head {
    retina_feature_t feature;
    float anchors[2] = {16, 16};
    float var[2] = {0.1f, 0.2f};
    retina_anchor_cfg_t cfg;
    prior_box_t prior;
    Head(int sigmoid, int classes, float scale) {
        feature = retina_feature_t{anchors, 1, 8};
        cfg = retina_anchor_cfg_t{&feature, var, 1, sigmoid, classes};
        std::vector<float> scales{scale, scale};
        EXPECT_TRUE(retina_prior_init(&prior, &cfg, 1, {0}, {0}, {}, classes, scales));
    }
    ~Head() { retina_prior_release(&prior); }
};

ax_tensor_t Tensor(int d1, int d2, int c, float scale) {
    ax_tensor_t t(1, d1, d2, c, AX_DTYPE_INT8);
    t.set_fix_scale(scale);
    return t;
}

TEST(PxLookup, SigmoidScoresWithinOneStep) {
    const float s = 1.0f / 16;
    Head h(1, 1, s);
    // 256 cells along x, one value each: q = u - 128.
    std::vector<ax_tensor_t> outs{Tensor(256, 1, 1, s), Tensor(256, 1, 4, s)};
    for (int u = 0; u < 256; u++) static_cast<int8_t *>(outs[0].data)[u] = int8_t(u - 128);
    for (float t : {0.05f, 0.3f, 0.5f, 0.77f, 0.93f}) {
        float thr[100] = {t};
        std::vector<ax_detect_box_t> out;
        apply_detect_normal(&h.prior, outs, ax_rect_t{0, 0, 2048, 8}, ax_size_t{2048, 8}, thr, 1.1f, 1.1f, out, 1);
        ASSERT_FALSE(out.empty());
        int lowest = 127;
        for (auto &b : out) {
            int q = (b.x0 + b.x1) / 2 / 8 - 128;  // cell of the box
            lowest = std::min(lowest, q);
            EXPECT_NEAR(b.score, 1 / (1 + std::exp(-double(q) * s)), 1e-6);
        }
        // The float rule would start at the first q whose sigmoid exceeds t.
        int exact = -128;
        while (exact < 127 && !(1 / (1 + std::exp(-double(exact) * s)) > t)) exact++;
        EXPECT_LE(std::abs(lowest - exact), 1) << t;
        EXPECT_EQ(int(out.size()), 127 - lowest + 1);
    }
}

TEST(PxLookup, SoftmaxScoresMatchFloatMathAndSkipTheBackground) {
    const float s = 1.0f / 8;
    Head h(0, 3, s);
    std::vector<ax_tensor_t> outs{Tensor(4, 1, 3, s), Tensor(4, 1, 4, s)};
    const int8_t q[4][3] = {{100, -20, 5}, {-50, 60, 61}, {0, 0, 0}, {-128, 127, -128}};
    for (int u = 0; u < 4; u++)
        for (int c = 0; c < 3; c++) static_cast<int8_t *>(outs[0].data)[u * 3 + c] = q[u][c];
    float thr[100] = {0.3f, 0.3f};
    std::vector<ax_detect_box_t> out;
    apply_detect_normal(&h.prior, outs, ax_rect_t{0, 0, 32, 8}, ax_size_t{32, 8}, thr, 1.1f, 1.1f, out, 1);
    int reported = 0;
    for (int u = 0; u < 4; u++) {
        double e[3], sum = 0;
        for (int c = 0; c < 3; c++) sum += e[c] = std::exp(q[u][c] * double(s));
        for (int c = 1; c < 3; c++) {
            double p = e[c] / sum;
            bool found = false;
            for (auto &b : out)
                if ((b.x0 + b.x1) / 2 / 8 == u && b.label == c - 1) {
                    found = true;
                    EXPECT_NEAR(b.score, p, 1e-6);
                    EXPECT_EQ(b.class_id, c - 1);
                }
            EXPECT_EQ(found, p > 0.3) << u << " " << c;
            reported += p > 0.3;
        }
    }
    EXPECT_EQ(int(out.size()), reported);  // cell 0 is background-heavy: nothing from it
}

// A face head with four landmarks: the box is the anchor's, the points move
// from its centre by var[0] x value x scale of its size and are clamped into
// the region; the face is appended to what out held.
TEST(PxFaceDecode, FourLandmarksClampedIntoTheRegion)
{
    Head head(0, 2, 1.0f / 16);
    head.prior.first_output = 0;
    ax_tensor_t cls(1, 4, 2, 2, AX_DTYPE_INT8), box(1, 4, 2, 4, AX_DTYPE_INT8), pts(1, 4, 2, 8, AX_DTYPE_INT8);
    box.set_fix_scale(1.0 / 16);
    pts.set_fix_scale(1.0 / 2);
    auto *c = static_cast<int8_t *>(cls.data);
    for (int cell = 0; cell < 8; cell++)
        c[2 * cell] = 50, c[2 * cell + 1] = -50;
    const int face = 1 * 2 + 1; // u 1, v 1
    c[2 * face] = -50, c[2 * face + 1] = 50;
    const int8_t q[8] = {-8, -8, 8, 0, 127, 127, -128, 4};
    std::copy(q, q + 8, static_cast<int8_t *>(pts.data) + 8 * face);
    std::vector<ax_tensor_t> outputs{cls, box, pts};
    std::vector<face_box_t> out(1);
    float thr[1] = {0.9f};
    const ax_rect_t roi{0, 0, 128, 64};
    apply_detect_face(&head.prior, outputs, roi, ax_size_t{64, 32}, thr, 0.45f, 0.8f, out, 4);
    ASSERT_EQ(out.size(), 2u);
    const face_box_t &f = out[1];
    // Anchor 16 x 16 at cell centre (1.5 x 8) in a region twice the input.
    EXPECT_EQ(f.x0, 8);
    EXPECT_EQ(f.y0, 8);
    EXPECT_EQ(f.x1, 40);
    EXPECT_EQ(f.y1, 40);
    EXPECT_NEAR(f.score, 1 / (1 + std::exp(-100.0 / 16)), 1e-6);
    // 12.8 pixels per 8; the third and fourth points far outside; no fifth.
    const int want[5][2] = {{11, 11}, {36, 24}, {127, 63}, {0, 30}, {0, 0}};
    for (int j = 0; j < 5; j++) {
        EXPECT_EQ(f.pts[j][0], want[j][0]) << j;
        EXPECT_EQ(f.pts[j][1], want[j][1]) << j;
    }
}

// The anchor-free pose head's decoders on int8 values (the detector test
// runs them on int16): box sides are the expectations of each group's
// softmax; keypoints 9 and 10 are judged against 0.36, the others against
// the threshold, which itself keeps a point.
TEST(PxPoseDecode, DistributionSidesAndKeypointsOfInt8Values)
{
    const double s = 1.0 / 16;
    float anchors[2] = {16, 16};
    const retina_feature_t f{anchors, 1, 8};
    const ax_rect_t roi{10, 20, 200, 100};
    const int u = 3, w = 2;
    const double sx = 1.3, sy = 0.7;

    // Group g: two bins sharing the weight, all others far below.
    int8_t v[64];
    std::fill_n(v, 64, int8_t(-128));
    const int lo[4] = {2, 0, 5, 1};
    for (int g = 0; g < 4; g++)
        v[g * 16 + lo[g]] = v[g * 16 + lo[g] + 1] = 112;
    double d[4];
    for (int g = 0; g < 4; g++) {
        double sum = 0, acc = 0;
        for (int j = 0; j < 16; j++)
            sum += std::exp(v[g * 16 + j] * s), acc += j * std::exp(v[g * 16 + j] * s);
        d[g] = acc / sum;
        ASSERT_NEAR(d[g], lo[g] + 0.5, 1e-4);
    }
    ax_human_box_pts_t h{};
    dfl_box_decode(v, s, u, w, f, sx, sy, roi, h);
    EXPECT_EQ(h.x0, int(std::trunc((u + 0.5 - d[0]) * 8 * sx)) + 10);
    EXPECT_EQ(h.x0, 20); // one cell of 10.4 pixels from the origin 10
    EXPECT_EQ(h.y0, int(std::trunc((w + 0.5 - d[1]) * 8 * sy)) + 20);
    EXPECT_EQ(h.x1, int(std::trunc((u + 0.5 + d[2]) * 8 * sx)) + 10);
    EXPECT_EQ(h.x1, 103); // 9 cells x 10.4 + 10
    EXPECT_EQ(h.y1, int(std::trunc((w + 0.5 + d[3]) * 8 * sy)) + 20);

    // kx 0.5, ky -0.25; confidence logits per point.
    int8_t k[51];
    const int conf[17] = {32, 32, 32, 32, 32, 32, 32, 32, 32, -8, -10, 0, -1, 32, 32, 32, 32};
    for (int j = 0; j < 17; j++)
        k[3 * j] = 8, k[3 * j + 1] = -4, k[3 * j + 2] = int8_t(conf[j]);
    ax_human_box_pts_t p{};
    for (int j = 0; j < 17; j++)
        p.pts[j][0] = p.pts[j][1] = 99;
    pose_kpt_decode(k, s, u, w, f, sx, sy, roi, 0.5f, p);
    const int x = 10 + int(std::trunc((1.0 + u) * 8 * sx)), y = 20 + int(std::trunc((-0.5 + w) * 8 * sy));
    EXPECT_EQ(x, 51);
    EXPECT_EQ(y, 28);
    for (int j = 0; j < 17; j++) {
        const bool kept = j != 10 && j != 12; // 9: 0.378 >= 0.36; 11: exactly 0.5
        EXPECT_EQ(p.pts[j][0], kept ? x : 99) << j;
        EXPECT_EQ(p.pts[j][1], kept ? y : 99) << j;
        EXPECT_FLOAT_EQ(p.pts_score[j], kept ? float(1 / (1 + std::exp(-conf[j] * s))) : 0.0f) << j;
    }
}

TEST(PxPrior, ClassMapLengthIsChecked) {
    float anchors[2] = {8, 8};
    retina_feature_t f{anchors, 1, 8};
    retina_anchor_cfg_t cfg{&f, nullptr, 1, 0, 3};
    prior_box_t p;
    EXPECT_FALSE(retina_prior_init(&p, &cfg, 1, {}, {}, {5, 6}, 3, {}));
    retina_prior_release(&p);
    EXPECT_TRUE(retina_prior_init(&p, &cfg, 1, {}, {}, {5, 6}, 2, {}));
    EXPECT_EQ(p.class_map.data[1], 6);
    retina_prior_release(&p);
    EXPECT_THROW(retina_prior_init(&p, &cfg, 1, {4}, {}, {}, 3, {1.0f}), std::out_of_range);
    retina_prior_release(&p);
}

}  // namespace
