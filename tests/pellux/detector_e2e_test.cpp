// Each detector kind end to end: an oracle network whose outputs are known
// by construction runs through the batch classifier on a synthetic frame,
// and the detector returns exactly the boxes, scores and points encoded.
#include "pellux/retina.h"
#include "pellux_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Compares each detector kind with expected values worked out separately in double precision. A
// test writes raw integers into cells of an oracle network's outputs, where q stands for q / 2^fl,
// and Create builds a detector around it. After a run on a bright frame, the test repeats the
// decoding by hand: cell and anchor in network pixels, scaled by kSx and kSy, then truncated to
// whole pixels. The frame is 256 x 128 and the network input 64 x 32, so both scales are 4 and a
// step of 8 covers 32 frame pixels.
constexpr int kFrameW = 256, kFrameH = 128, kNetW = 64, kNetH = 32;
constexpr double kSx = double(kFrameW) / kNetW, kSy = double(kFrameH) / kNetH;

// Rounds toward zero, so -0.7 becomes 0 and not -1; flooring would give other coordinates left of
// or above the frame.
int Trunc(double v) { return static_cast<int>(std::trunc(v)); }
double Sig(double x) { return 1 / (1 + std::exp(-x)); }

class PxDetector : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir();
        plg = axnn_plg_open(nullptr);
        frame = new DevFrame(plg->context, kFrameW, kFrameH, 200);
    }
    void TearDown() override {
        // The frame was made from the plugin's context, so it goes before the plugin is closed. A
        // detector must already have been released by its test.
        delete frame;
        axnn_plg_close(plg);
        RemoveTree(dir);
    }
    // Writes the network under one fixed name and completes the caller's info in place: a single
    // variant, and outputs 0 to n-1 unless the test chose its own list. A second call with the
    // same info keeps that list. Null means the configuration was refused; otherwise the caller
    // releases the detector.
    retina_t *Create(const std::vector<OracleOut> &outs, retina_model_info_t &info) {
        ModelFiles f = WriteOracle(dir, "net", kNetW, kNetH, 3, outs);
        info.variants = {retina_variant_t{kNetW, kNetH, f.net, f.blob}};
        if (info.output_layers.empty())
            for (size_t i = 0; i < outs.size(); i++) info.output_layers.push_back(int(i));
        info.aspect_ratio = -1;
        return retina_create(plg->context, ax_size_t{kFrameW, kFrameH}, IMAGE_FORMAT_YUV420SP, &info, -1);
    }
    retina_in_t Input(float thr) {
        retina_in_t in{};
        in.img = frame->yuv;
        in.roi = ax_rect_t{0, 0, kFrameW, kFrameH};
        for (float &t : in.score_thr) t = thr;
        in.nms_iou = 0.45f;
        in.nms_min = 0.8f;
        return in;
    }
    retina_pose_in_t PoseInput() {
        retina_pose_in_t in{};
        in.img = frame->yuv;
        in.roi = ax_rect_t{0, 0, kFrameW, kFrameH};
        for (float &t : in.score_thr) t = 0.5f;
        in.nms_iou = 0.45f;
        in.nms_min = 0.8f;
        in.kpt_thr = 0.5f;
        return in;
    }
    std::string dir;
    ax_nna_ctx_plg *plg = nullptr;
    DevFrame *frame = nullptr;
};

// One level of step 8 over the 64 x 32 input: 8 x 4 cells.
struct Level {
    float anchors[4] = {16, 16, 32, 24};
    // The first factor damps centre and landmark offsets, the second the exponent of the box size.
    float var[2] = {0.1f, 0.2f};
    retina_feature_t feature{anchors, 1, 8};
    // Points at feature and var of the same object, as feature points at anchors, so a copied
    // Level would still refer to the original. Keep it in place for as long as a detector uses it.
    retina_anchor_cfg_t cfg;
    Level(int sigmoid, int classes, int anchor_num = 1) {
        feature.anchor_num = anchor_num;
        cfg = retina_anchor_cfg_t{&feature, var, 1, sigmoid, classes};
    }
};

struct Expected {
    int x0, y0, x1, y1;
};

// Expected anchor decoding in frame pixels, not clipped. For cell (2, 1) and offsets 0.25, -0.5,
// 0.5, 0 the anchor centre is (80, 48) and its side 64; the centre moves to (81.6, 44.8), the
// width grows by exp(0.1) to 70.7, and the box becomes (46, 12, 116, 76).
Expected AnchorBox(int u, int v, int a, const Level &l, const double d[4]) {
    double cx = (u + 0.5) * 8 * kSx, cy = (v + 0.5) * 8 * kSy;
    double w = l.anchors[2 * a] * kSx, h = l.anchors[2 * a + 1] * kSy;
    double ncx = cx + l.var[0] * d[0] * w, ncy = cy + l.var[0] * d[1] * h;
    double nw = w * std::exp(l.var[1] * d[2]), nh = h * std::exp(l.var[1] * d[3]);
    double x0 = ncx - nw / 2, y0 = ncy - nh / 2;
    return Expected{Trunc(x0), Trunc(y0), Trunc(x0 + nw), Trunc(y0 + nh)};
}

TEST_F(PxDetector, AnchorHeadWithSoftmaxScores) {
    Level l(0, 2);
    OracleOut score("score", 2, 4, 8, VX_TYPE_INT8, 4), box("box", 4, 4, 8, VX_TYPE_INT8, 6);
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 4; v++) score.Set(u, v, 0, 64), score.Set(u, v, 1, -64);
    // Two people: cell (2, 1) and cell (6, 2).
    score.Set(2, 1, 0, -64), score.Set(2, 1, 1, 64);
    score.Set(6, 2, 0, -8), score.Set(6, 2, 1, 20);
    const int q1[4] = {16, -32, 32, 0}, q2[4] = {-20, 10, -16, 8};
    for (int i = 0; i < 4; i++) box.Set(2, 1, i, q1[i]), box.Set(6, 2, i, q2[i]);
    retina_model_info_t info{};
    info.head = &l.cfg;
    info.type = RETINA_ANCHOR;
    info.exp_layers = {0};
    info.class_project_table = {7};  // the single-head form needs one entry per channel
    EXPECT_EQ(Create({score, box}, info), nullptr);
    info.class_project_table = {7, 8};
    retina_t *r = Create({score, box}, info);
    ASSERT_NE(r, nullptr);
    retina_in_t in = Input(0.6f);
    retina_out_t out{};
    retina_process(r, &in, &out);
    ASSERT_NE(out.boxes, nullptr);
    ASSERT_EQ(out.boxes->count, 2);
    double d1[4], d2[4];
    for (int i = 0; i < 4; i++) d1[i] = q1[i] / 64.0, d2[i] = q2[i] / 64.0;
    const Expected e[2] = {AnchorBox(2, 1, 0, l, d1), AnchorBox(6, 2, 0, l, d2)};
    const double s[2] = {std::exp(4.0) / (std::exp(4.0) + std::exp(-4.0)), std::exp(1.25) / (std::exp(1.25) + std::exp(-0.5))};
    for (int i = 0; i < 2; i++) {
        const ax_detect_box_t &b = out.boxes->data[i];
        EXPECT_EQ(b.x0, std::max(e[i].x0, 0));
        EXPECT_EQ(b.y0, std::max(e[i].y0, 0));
        EXPECT_EQ(b.x1, std::min(e[i].x1, kFrameW - 1));
        EXPECT_EQ(b.y1, std::min(e[i].y1, kFrameH - 1));
        // Channel 0 is background and takes no label, so person channel 1 becomes label 0, which
        // the project table maps to 7.
        EXPECT_EQ(b.class_id, 7);
        EXPECT_EQ(b.label, 0);
        EXPECT_FLOAT_EQ(b.score, float(s[i]));
    }
    // A black frame: the oracle gives zeros (even scores) and nothing passes 0.6.
    std::memset(frame->Y(), 16, size_t(kFrameW) * kFrameH);
    retina_process(r, &in, &out);
    EXPECT_EQ(out.boxes->count, 0);
    retina_release(r);
}

TEST_F(PxDetector, MultiHeadDistributionCodedAndYoloHeads) {
    // Head 1: two sigmoid classes, sides coded as 4 x 16 bins. Head 2: YOLO,
    // exponential box form, one class.
    Level dfl(1, 2), yolo(1, 1);
    OracleOut cls("cls", 2, 4, 8, VX_TYPE_INT8, 3), side("side", 64, 4, 8, VX_TYPE_INT8, 1),
        y("yolo", 6, 4, 8, VX_TYPE_INT8, 4);
    cls.Fill(-100);
    side.Fill(-128);
    y.Fill(-128);
    cls.Set(3, 2, 1, 20);  // class 1 at cell (3, 2): sigmoid(2.5)
    // Distances from the cell centre to left, top, right and bottom, in steps of 8. From cell (3,
    // 2) they give x from (3.5 - 2) x 32 = 48 to (3.5 + 3) x 32 = 208; the bottom would be 240 and
    // is clipped to 127.
    const int bins[4] = {2, 1, 3, 5};
    for (int g = 0; g < 4; g++) side.Set(3, 2, g * 16 + bins[g], 127);
    const int t[6] = {8, -8, 4, -4, 40, 40};  // tx, ty, tw, th, objectness, class logit
    for (int i = 0; i < 6; i++) y.Set(5, 1, i, t[i]);
    retina_model_info_t info{};
    info.head = &dfl.cfg;
    // Head one reads outputs 0 and 1, head two takes everything from output 2. Its empty project
    // table leaves class_id as the plain class index, while the first one maps class 1 to 9.
    info.heads = {retina_head_t{{1}, {0}, {3, 9}, &dfl.cfg, RETINA_ANCHOR_DFL},
                  retina_head_t{{2}, {2}, {}, &yolo.cfg, RETINA_YOLO_EXP}};
    retina_t *r = Create({cls, side, y}, info);
    ASSERT_NE(r, nullptr);
    retina_in_t in = Input(0.5f);
    in.score_thr[2] = 0.7f;  // the YOLO head's threshold follows the two sigmoid classes
    retina_out_t out{};
    retina_process(r, &in, &out);
    ASSERT_NE(out.boxes, nullptr);
    ASSERT_NE(out.faces, nullptr);
    ASSERT_EQ(out.boxes->count, 2);
    // Sides: the dominant bins, exactly (the others weigh exp(-127.5)).
    double d[4];
    for (int g = 0; g < 4; g++) d[g] = bins[g];
    const ax_detect_box_t &a = out.boxes->data[0];
    EXPECT_EQ(a.x0, Trunc((3 + 0.5 - d[0]) * 8 * kSx));
    EXPECT_EQ(a.y0, Trunc((2 + 0.5 - d[1]) * 8 * kSy));
    EXPECT_EQ(a.x1, std::min(Trunc((3 + 0.5 + d[2]) * 8 * kSx), kFrameW - 1));
    EXPECT_EQ(a.y1, std::min(Trunc((2 + 0.5 + d[3]) * 8 * kSy), kFrameH - 1));
    EXPECT_EQ(a.class_id, 9);
    EXPECT_EQ(a.label, 1);
    EXPECT_FLOAT_EQ(a.score, float(Sig(20 / 8.0)));
    const ax_detect_box_t &b = out.boxes->data[1];
    // The exponential form multiplies the anchor by exp(t) without the variance factors, and the
    // centre is the sigmoid added to the cell's corner: the width is exp(0.25) x 64, about 82, and
    // x0 is 138.
    double s = 1.0 / 16, bw = std::exp(t[2] * s) * 16 * kSx, bh = std::exp(t[3] * s) * 16 * kSy;
    double x0 = (5 + Sig(t[0] * s)) * 8 * kSx - bw / 2, y0 = (1 + Sig(t[1] * s)) * 8 * kSy - bh / 2;
    EXPECT_EQ(b.x0, Trunc(x0));
    EXPECT_EQ(b.y0, Trunc(y0));
    EXPECT_EQ(b.x1, Trunc(x0 + bw));
    EXPECT_EQ(b.y1, Trunc(y0 + bh));
    EXPECT_EQ(b.class_id, 0);
    EXPECT_FLOAT_EQ(b.score, float(float(Sig(40 * s)) * Sig(40 * s)));
    // The YOLO score is 0.924 x 0.924, about 0.85: over 0.7 and under 0.95, so raising this one
    // slot drops that box and leaves the other.
    in.score_thr[2] = 0.95f;
    retina_process(r, &in, &out);
    EXPECT_EQ(out.boxes->count, 1);
    retina_release(r);
}

TEST_F(PxDetector, YoloSquareHeadWithClassAgnosticSecondPass) {
    Level l(1, 2);
    OracleOut y("yolo", 7, 4, 8, VX_TYPE_INT8, 4);
    y.Fill(-128);
    // Same place, different classes: the first NMS keeps both, the second one.
    const int a[7] = {0, 0, 0, 0, 60, 50, -50}, b[7] = {2, 0, 0, 0, 60, -50, 40};
    for (int i = 0; i < 7; i++) y.Set(4, 2, i, a[i]), y.Set(4, 1, i, b[i]);
    retina_model_info_t info{};
    info.head = &l.cfg;
    info.type = RETINA_YOLO_SQ;
    info.sigmoid_layers = {0};
    retina_t *r = Create({y}, info);
    ASSERT_NE(r, nullptr);
    retina_in_t in = Input(0.5f);
    // The boxes are 64 x 64, about one cell of 32 pixels apart, and overlap with an IoU of about
    // 0.32. That is under Input's 0.45 but over 0.1. The survivor is class 0, with a score of 0.94
    // against 0.90.
    in.nms_iou = 0.1f;
    retina_out_t out{};
    retina_process(r, &in, &out);
    ASSERT_EQ(out.boxes->count, 1);
    const ax_detect_box_t &d = out.boxes->data[0];
    const double s = 1.0 / 16;
    // In the square form a size is (2 x sigmoid)^2 times the anchor, and a centre is 2 x sigmoid -
    // 0.5 past the cell's corner. Zero logits therefore give the anchor itself, 64 pixels wide, in
    // the middle of the cell: x from 112 to 176.
    double bw = 4 * Sig(0) * Sig(0) * 16 * kSx, bh = 4 * Sig(0) * Sig(0) * 16 * kSy;
    double x0 = (2 * Sig(0) - 0.5 + 4) * 8 * kSx - bw / 2, y0 = (2 * Sig(0) - 0.5 + 2) * 8 * kSy - bh / 2;
    EXPECT_EQ(d.x0, Trunc(x0));
    EXPECT_EQ(d.y0, Trunc(y0));
    EXPECT_EQ(d.x1, Trunc(x0 + bw));
    EXPECT_EQ(d.y1, Trunc(y0 + bh));
    EXPECT_EQ(d.class_id, 0);
    EXPECT_FLOAT_EQ(d.score, float(float(Sig(50 * s)) * Sig(60 * s)));
    retina_release(r);
}

TEST_F(PxDetector, FaceHeadWithFiveLandmarks) {
    Level l(0, 2);
    OracleOut cls("cls", 2, 4, 8, VX_TYPE_INT8, 4), box("box", 4, 4, 8, VX_TYPE_INT8, 6),
        pts("pts", 10, 4, 8, VX_TYPE_INT8, 5);
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 4; v++) cls.Set(u, v, 0, 50), cls.Set(u, v, 1, -50);
    cls.Set(1, 1, 0, -30), cls.Set(1, 1, 1, 30);
    const int qb[4] = {8, 8, -16, 16};
    const int qp[10] = {-40, -20, 40, -20, 0, 10, -30, 60, 120, 60};  // the last point lands right of... the face
    for (int i = 0; i < 4; i++) box.Set(1, 1, i, qb[i]);
    for (int i = 0; i < 10; i++) pts.Set(1, 1, i, qp[i]);
    retina_model_info_t info{};
    info.head = &l.cfg;
    info.type = RETINA_FACE5;
    info.exp_layers = {0};
    retina_t *r = Create({cls, box, pts}, info);
    ASSERT_NE(r, nullptr);
    retina_in_t in = Input(0.9f);
    in.roi = ax_rect_t{0, 0, kFrameW, kFrameH};
    retina_out_t out{};
    retina_process(r, &in, &out);
    ASSERT_NE(out.faces, nullptr);
    ASSERT_EQ(out.faces->count, 1);
    const face_box_t &f = out.faces->data[0];
    double d[4];
    for (int i = 0; i < 4; i++) d[i] = qb[i] / 64.0;
    Expected e = AnchorBox(1, 1, 0, l, d);
    EXPECT_EQ(f.x0, std::max(e.x0, 0));
    EXPECT_EQ(f.y0, std::max(e.y0, 0));
    EXPECT_EQ(f.x1, e.x1);
    EXPECT_EQ(f.y1, e.y1);
    EXPECT_FLOAT_EQ(f.score, float(std::exp(30 / 16.0) / (std::exp(30 / 16.0) + std::exp(-30 / 16.0))));
    double cx = 1.5 * 8 * kSx, cy = 1.5 * 8 * kSy, w = 16 * kSx, h = 16 * kSy;
    for (int j = 0; j < 5; j++) {
        // Landmarks are offsets from the anchor's centre, not from the decoded box, and have no
        // exponential. The first has x = 48 + 0.1 x (-40 / 32) x 64 = 40.
        int x = Trunc(cx + 0.1 * (qp[2 * j] / 32.0) * w), y = Trunc(cy + 0.1 * (qp[2 * j + 1] / 32.0) * h);
        EXPECT_EQ(f.pts[j][0], std::clamp(x, 0, kFrameW - 1)) << j;
        EXPECT_EQ(f.pts[j][1], std::clamp(y, 0, kFrameH - 1)) << j;
    }
    // A region: the points are clamped into it, the box clipped to it.
    in.roi = ax_rect_t{0, 0, 64, 64};
    retina_process(r, &in, &out);
    ASSERT_EQ(out.faces->count, 1);
    EXPECT_LE(out.faces->data[0].x1, 63);
    for (int j = 0; j < 5; j++) EXPECT_LE(out.faces->data[0].pts[j][0], 63);
    retina_release(r);
}

TEST_F(PxDetector, AnchorFreePoseHeadWithKeypoints) {
    Level l(1, 1);
    OracleOut cls("cls", 1, 4, 8, VX_TYPE_INT8, 3), box("box", 64, 4, 8, VX_TYPE_INT16, 9),
        kpt("kpt", 51, 4, 8, VX_TYPE_INT16, 8);
    cls.Fill(-120);
    box.Fill(-16000);
    cls.Set(2, 1, 0, 16);  // sigmoid(2)
    const int bins[4] = {1, 1, 2, 2};
    for (int g = 0; g < 4; g++) box.Set(2, 1, g * 16 + bins[g], 16000);
    for (int j = 0; j < 17; j++) {
        kpt.Set(2, 1, 3 * j, 32 * j);       // kx = j / 8
        kpt.Set(2, 1, 3 * j + 1, -64);      // ky = -0.25
        kpt.Set(2, 1, 3 * j + 2, j < 8 ? 256 : -128);  // confident, or sigmoid(-0.5) = 0.378
    }
    retina_model_info_t info{};
    info.head = &l.cfg;
    info.type = RETINA_POSE_DFL;
    retina_t *r = Create({cls, box, kpt}, info);
    ASSERT_NE(r, nullptr);
    retina_pose_in_t in = PoseInput();
    retina_pose_out_t out;
    out.boxes.resize(1);  // results are appended
    retina_process_humanpose(r, &in, &out);
    ASSERT_EQ(out.boxes.size(), 2u);
    const ax_human_box_pts_t &h = out.boxes[1];
    EXPECT_EQ(h.x0, Trunc((2.5 - 1) * 8 * kSx));
    EXPECT_EQ(h.y0, Trunc((1.5 - 1) * 8 * kSy));
    EXPECT_EQ(h.x1, Trunc((2.5 + 2) * 8 * kSx));
    EXPECT_EQ(h.y1, Trunc((1.5 + 2) * 8 * kSy));
    EXPECT_FLOAT_EQ(h.score, float(Sig(2)));
    for (int j = 0; j < 17; j++) {
        // A keypoint is twice its raw offset added to the cell's corner, with no half cell: x = 64
        // + 8 x j and y = 16. The box spans x 48 to 144, so joint 10 lies exactly on its right
        // edge and still counts as inside.
        int x = Trunc((2 * (j / 8.0) + 2) * 8 * kSx), y = Trunc((2 * -0.25 + 1) * 8 * kSy);
        // The low confidence of 0.378 lies between 0.36 and 0.5, so joint 8 is dropped while 9 and
        // 10 pass. Dropped joints come back as zeros.
        bool kept = j < 8 || j == 9 || j == 10;  // 9 and 10 against 0.36
        bool inside = x >= h.x0 && x <= h.x1;
        if (kept && inside) {
            EXPECT_EQ(h.pts[j][0], x) << j;
            EXPECT_EQ(h.pts[j][1], y) << j;
            EXPECT_FLOAT_EQ(h.pts_score[j], float(Sig(j < 8 ? 1.0 : -0.5))) << j;
        } else {
            EXPECT_EQ(h.pts[j][0], 0) << j;
            EXPECT_EQ(h.pts_score[j], 0.0f) << j;
        }
    }
    retina_release(r);
}

TEST_F(PxDetector, YoloPoseHeadRejectsAKeypointAtItsThreshold) {
    Level l(1, 1);
    OracleOut y("pose", 57, 4, 8, VX_TYPE_INT8, 4);
    y.Fill(-128);
    const int head[6] = {0, 0, 0, 0, 64, 64};
    for (int i = 0; i < 6; i++) y.Set(3, 2, i, head[i]);
    for (int j = 0; j < 17; j++) {
        y.Set(3, 2, 6 + 3 * j, 8);       // kx = 0.5
        y.Set(3, 2, 6 + 3 * j + 1, 8);   // ky = 0.5
        // A keypoint must score above kpt_thr, not just reach it, so joint 0 is dropped; the
        // others have sigmoid(3) = 0.953.
        y.Set(3, 2, 6 + 3 * j + 2, j == 0 ? 0 : 48);  // sigmoid(0) = 0.5: at the threshold
    }
    retina_model_info_t info{};
    info.head = &l.cfg;
    info.type = RETINA_POSE_YOLO;
    retina_t *r = Create({y}, info);
    ASSERT_NE(r, nullptr);
    retina_pose_in_t in = PoseInput();
    retina_pose_out_t out;
    retina_process_humanpose(r, &in, &out);
    ASSERT_EQ(out.boxes.size(), 1u);
    const ax_human_box_pts_t &h = out.boxes[0];
    EXPECT_EQ(h.pts[0][0], 0);
    EXPECT_EQ(h.pts_score[0], 0.0f);
    // The same centre rule as in the square box form, but applied to the raw value without a
    // sigmoid: 0.5 lands in the middle of the cell, at (112, 80).
    const int px = Trunc((2 * 0.5 - 0.5 + 3) * 8 * kSx), py = Trunc((2 * 0.5 - 0.5 + 2) * 8 * kSy);
    EXPECT_EQ(h.pts[1][0], px);
    EXPECT_EQ(h.pts[1][1], py);
    EXPECT_FLOAT_EQ(h.pts_score[1], float(Sig(3)));
    double bw = 4 * 0.25 * 16 * kSx, x0 = (2 * 0.5 - 0.5 + 3) * 8 * kSx - bw / 2;
    EXPECT_EQ(h.x0, Trunc(x0));
    EXPECT_FLOAT_EQ(h.score, float(float(Sig(4)) * Sig(4)));
    retina_release(r);
}

TEST_F(PxDetector, MaskRcnnProposalsClassesAndKeypoints) {
    // Backbone: the feature map, then the proposal head (score, box, unused).
    Level rpn(1, 1);
    OracleOut feat("feat", 16, 4, 8, VX_TYPE_INT8, 4), sc("rpn_score", 1, 4, 8, VX_TYPE_INT8, 4),
        bx("rpn_box", 4, 4, 8, VX_TYPE_INT8, 6), extra("rpn_extra", 1, 4, 8, VX_TYPE_INT8, 0);
    feat.Fill(16);
    sc.Fill(-100);
    sc.Set(3, 1, 0, 40);  // one proposal: the anchor of cell (3, 1), (20, 4)-(36, 20)
    retina_model_info_t info{};
    info.head = &rpn.cfg;
    info.type = RETINA_ANCHOR_DFL;
    info.output_layers = {1, 2, 3};
    // Counts positions in output_layers, not network outputs: position 0 is rpn_score, which is
    // output 1. The feature map, output 0, is not in that list.
    info.sigmoid_layers = {0};
    retina_t *r = Create({feat, sc, bx, extra}, info);
    ASSERT_NE(r, nullptr);

    // Second stage on 2 x 2 pooled features: background and person logits, box deltas.
    float var[2] = {0.1f, 0.2f};
    // The second stage has no anchors, hence the null feature: each proposal takes that role, and
    // the deltas are applied to it with the two factors in var.
    retina_anchor_cfg_t cls_cfg{nullptr, var, 1, 0, 2};
    OracleOut logits("logits", 2, 1, 1, VX_TYPE_INT8, 4), deltas("deltas", 4, 1, 1, VX_TYPE_INT8, 6);
    logits.Set(0, 0, 0, -32), logits.Set(0, 0, 1, 32);
    const int qd[4] = {8, -8, 16, 0};
    for (int i = 0; i < 4; i++) deltas.Set(0, 0, i, qd[i]);
    // The input is one pooled region: 2 x 2 cells, as set in cls and kpt below, by the 16 channels
    // of feat. These sizes have to change together.
    ModelFiles cf = WriteOracle(dir, "cls", 2, 2, 16, {logits, deltas}, -1000);
    maskrcnn_roialign_cls_kpt_model_info_t ci{{0, 1}, {0}, {}, {}, &cls_cfg};
    maskrcnn_roialign_cls_kpt_t *cls_net = roialign_cls_kpt_model_create(plg->context, cf.net.c_str(), cf.blob.c_str(), "", "", &ci);
    ASSERT_NE(cls_net, nullptr);

    // Keypoints: 17 heatmaps of 4 x 3 cells.
    OracleOut heat("heat", 17, 3, 4, VX_TYPE_INT8, 3);
    for (int j = 0; j < 17; j++) {
        int peak = j == 2 || j == 15 ? 4 : (j == 13 ? 0 : 100);
        heat.Set(j % 4, (j / 4) % 3, j, peak);
    }
    ModelFiles kf = WriteOracle(dir, "kpt", 2, 2, 16, {heat}, -1000);
    maskrcnn_roialign_cls_kpt_model_info_t ki{{0}, {0}, {}, {}, &cls_cfg};
    maskrcnn_roialign_cls_kpt_t *kpt_net = roialign_cls_kpt_model_create(plg->context, kf.net.c_str(), kf.blob.c_str(), "", "", &ki);
    ASSERT_NE(kpt_net, nullptr);

    std::vector<maskrcnn_roialign_cls_kpt_t *> cls_levels{cls_net}, kpt_levels{kpt_net};
    maskrcnn_det_kpt_model_t cls{&cls_levels, {nullptr, 0}, 2, 2, 0, 0}, kpt{&kpt_levels, {nullptr, 0}, 2, 2, 0, 0};
    maskrcnn_in_t in{};
    in.img = frame->yuv;
    in.roi = ax_rect_t{0, 0, kFrameW, kFrameH};
    in.rpn_thr[0] = 0.5f;
    in.rpn_nms_iou = 0.7f;
    in.nms_min = 0.9f;
    in.pre_nms_top_n = in.post_nms_top_n = 100;
    in.cls_thr[0] = 0.5f;
    in.cls_nms_iou = 0.5f;
    in.kpt_thr = 0.5f;
    maskrcnn_out_t out{};
    retina_process_maskrcnn(r, &cls, &kpt, &in, &out);
    ASSERT_NE(out.results, nullptr);
    ASSERT_EQ(out.results->count, 1);
    const ax_detect_box_kpt_t &p = out.results->data[0];
    // The person's box: the proposal refined by the deltas, in network pixels.
    double cx = 28 + 0.1 * (8 / 64.0) * 16, cy = 12 + 0.1 * (-8 / 64.0) * 16, w = 16 * std::exp(0.2 * 0.25), h = 16;
    int x0 = Trunc(cx - w / 2), y0 = Trunc(cy - h / 2), x1 = Trunc(cx - w / 2 + w), y1 = Trunc(cy - h / 2 + h);
    // Truncated once in network pixels and again after scaling. x0 is 19.79, so 19 and then 76;
    // scaling first would give 79.
    EXPECT_EQ(p.x0, int(float(kSx) * x0));
    EXPECT_EQ(p.y0, int(float(kSy) * y0));
    EXPECT_EQ(p.x1, int(float(kSx) * x1));
    EXPECT_EQ(p.y1, int(float(kSy) * y1));
    EXPECT_EQ(p.class_id, 0);
    EXPECT_FLOAT_EQ(p.score, float(std::exp(2.0) / (std::exp(2.0) + std::exp(-2.0))));
    for (int j = 0; j < 17; j++) {
        int peak = j == 2 || j == 15 ? 4 : (j == 13 ? 0 : 100);
        // Softmax over the 12 cells, the other 11 holding exp(0) = 1. Peak 4 gives 1.65 / 12.65 =
        // 0.13, kept for joint 15 at the limit 0.1 but not for joint 2 at 0.5; the flat map gives
        // 1 / 12 = 0.083 and drops joint 13.
        float e = float(std::exp(peak / 8.0)), score = e / (e + 11);
        bool kept = j >= 13 ? score >= 0.1f : score >= 0.5f;
        if (!kept) {
            EXPECT_EQ(p.pts[j][0], 0) << j;
            EXPECT_EQ(p.pts_score[j], 0.0f) << j;
            continue;
        }
        // The centre of the peak cell, spread over the already truncated box. Joint 0 has x = 19 +
        // 0.5 x 17 / 4 = 21.125, which is 84 in the frame.
        double x = x0 + (j % 4 + 0.5) * (x1 - x0) / 4, y = y0 + ((j / 4) % 3 + 0.5) * (y1 - y0) / 3;
        EXPECT_EQ(p.pts[j][0], Trunc(x * kSx)) << j;
        EXPECT_EQ(p.pts[j][1], Trunc(y * kSy)) << j;
        EXPECT_FLOAT_EQ(p.pts_score[j], score) << j;
    }
    // No proposals above a high threshold: nothing.
    in.rpn_thr[0] = 0.99f;
    retina_process_maskrcnn(r, &cls, &kpt, &in, &out);
    EXPECT_EQ(out.results->count, 0);
    AX_FREE_RECORD(kpt.results.data);
    roialign_cls_kpt_model_release(cls_net);
    roialign_cls_kpt_model_release(kpt_net);
    retina_release(r);
}

}  // namespace
