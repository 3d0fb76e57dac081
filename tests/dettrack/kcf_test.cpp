// The correlation tracker: training refusals, template and window sizes,
// the response against a numpy reference of the formulas, and shifts found
// to the pixel.
#include "KCF.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

// A frame of random grey 4 x 4 blocks, smoothed a little: gradients in every
// direction, as on a textured scene.
std::vector<uint8_t> Texture(int W, int H, unsigned seed)
{
    std::mt19937 gen(seed);
    const int bw = W / 4 + 2, bh = H / 4 + 2;
    std::vector<int> blocks(size_t(bw * bh));
    for (int &b : blocks)
        b = int(gen() % 256);
    std::vector<uint8_t> img(size_t(W * H));
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int a = blocks[size_t((y / 4) * bw + x / 4)], b = blocks[size_t((y / 4) * bw + x / 4 + 1)];
            img[size_t(y * W + x)] = uint8_t((a * (4 - x % 4) + b * (x % 4)) / 4);
        }
    return img;
}

// The texture moved by (dx, dy): out(x, y) = in(x - dx, y - dy), edges repeated.
std::vector<uint8_t> Shifted(const std::vector<uint8_t> &in, int W, int H, int dx, int dy)
{
    std::vector<uint8_t> out(in.size());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int sx = std::clamp(x - dx, 0, W - 1), sy = std::clamp(y - dy, 0, H - 1);
            out[size_t(y * W + x)] = in[size_t(sy * W + sx)];
        }
    return out;
}

class KcfTest : public ::testing::Test {
protected:
    void SetUp() override { ws = kcf_workspace_create(); }
    void TearDown() override
    {
        kcf_release(&tk);
        kcf_workspace_destroy(ws);
    }
    int Init(std::vector<uint8_t> &img, int W, int H, IRECTC box, int tmax = 40)
    {
        frame = UCHAR2DMEMC{SIZEC{W, H}, img.data()};
        return kcf_init(&tk, ws, &frame, box, 1.0f, 2.5f, tmax, 8);
    }
    kcf_workspace *ws = nullptr;
    kcf_tracker tk{};
    UCHAR2DMEMC frame{};
};

TEST_F(KcfTest, RefusesBoxesItCannotUse)
{
    std::vector<uint8_t> img = Texture(160, 120, 1);
    LogClear();
    EXPECT_EQ(Init(img, 160, 120, IRECTC{10, 10, 5, 5}), 1);
    EXPECT_EQ(LogCount("cf "), 0);

    LogClear();
    EXPECT_EQ(Init(img, 160, 120, IRECTC{10, 10, 4, 20}), 0);
    EXPECT_EQ(LogCount("cf size 4, 20"), 1);
    EXPECT_EQ(LogCount("cf tf"), 0);

    LogClear();
    EXPECT_EQ(Init(img, 160, 120, IRECTC{-3, 10, 200, 20}), 0);
    EXPECT_EQ(LogCount("cf tf -3, 10"), 1);
    EXPECT_EQ(LogCount("cf br 196, 29"), 1);

    LogClear();
    EXPECT_EQ(Init(img, 160, 120, IRECTC{10, 10, 40, 40}, 4), 0); // 10 x 10 window: 2 x 2 cells
    EXPECT_EQ(LogCount("feat size  no legal 2, 2"), 1);
}

TEST_F(KcfTest, TemplateWindowAndFirstTraining)
{
    std::vector<uint8_t> img = Texture(320, 240, 2);
    ASSERT_EQ(Init(img, 320, 240, IRECTC{50, 60, 200, 100}), 1);
    EXPECT_EQ(tk.templ.cols, 40);
    EXPECT_EQ(tk.templ.rows, 20);
    EXPECT_EQ(tk.window.cols, 100);
    EXPECT_EQ(tk.window.rows, 50);
    EXPECT_EQ(tk.feat_cols, 25);
    EXPECT_EQ(tk.feat_rows, 12);
    EXPECT_EQ(tk.det_count, 0);
    // With learning rate 1 the models are exactly this training's.
    ASSERT_TRUE(dtmat_same_shape(&tk.model_xf, &ws->xf));
    for (int i = 0; i < dtmat_total(&ws->xf); i++)
        ASSERT_EQ(dtmat_f(&tk.model_xf)[i], dtmat_f(&ws->xf)[i]);
    for (int i = 0; i < dtmat_total(&tk.alphaf); i++)
        ASSERT_EQ(dtmat_f(&tk.model_alphaf)[i], dtmat_f(&tk.alphaf)[i]);
}

// The model matrices carry the feature channels of the tracker's mode: the
// HOG variant's count, or one for grey levels.
TEST_F(KcfTest, ModelMatricesFollowTheFeatureMode)
{
    struct {
        int mode, feature_type, channels;
    } cases[] = {{0, 8, 8}, {0, 31, 31}, {1, 8, 1}};
    for (const auto &c : cases) {
        kcf_tracker t{};
        t.ws = ws;
        t.mode = c.mode;
        t.feature_type = c.feature_type;
        t.feat_rows = 6;
        t.feat_cols = 10;
        ASSERT_TRUE(kcf_alloc_matrices(&t));
        EXPECT_EQ(t.model_xf.channel, c.channels) << c.mode << "/" << c.feature_type;
        for (const DtMat *m : {&t.model_xf, &t.model_alphaf, &t.yf}) {
            EXPECT_EQ(m->row, 6);
            EXPECT_EQ(m->col, 10);
            EXPECT_EQ(m->complex, 1);
        }
        EXPECT_EQ(t.model_alphaf.channel, 1);
        EXPECT_EQ(t.yf.channel, 1);
        const int plane = dtmat_plane(&t.model_alphaf);
        for (int i = plane; i < 2 * plane; i++)
            ASSERT_EQ(dtmat_f(&t.model_alphaf)[i], 0.0f);
        kcf_release(&t);
    }
}

// Trackers of different sizes share one workspace: after a larger tracker's
// training it is shaped for that one, and preparing it for the first tracker
// shapes it back, with no stale imaginary values in the features.
TEST_F(KcfTest, SharedWorkspaceIsShapedForTheTrackerThatUsesIt)
{
    std::vector<uint8_t> img = Texture(320, 240, 3);
    ASSERT_EQ(Init(img, 320, 240, IRECTC{100, 80, 20, 20}), 1);
    ASSERT_EQ(tk.feat_cols, 12);
    ASSERT_EQ(tk.feat_rows, 12);
    kcf_tracker big{};
    ASSERT_EQ(kcf_init(&big, ws, &frame, IRECTC{50, 60, 200, 100}, 1.0f, 2.5f, 40, 8), 1);
    ASSERT_EQ(ws->x.col, 25);
    ASSERT_EQ(ws->x.row, 12);
    std::fill_n(dtmat_f(&ws->x), dtmat_total(&ws->x), 7.0f);

    ASSERT_TRUE(kcf_prepare_workspace(&tk));
    for (const DtMat *m : {&ws->x, &ws->xf, &ws->scratch, &ws->k, &ws->response, &tk.alphaf}) {
        EXPECT_EQ(m->row, 12);
        EXPECT_EQ(m->col, 12);
        EXPECT_EQ(m->complex, 1);
    }
    EXPECT_EQ(ws->x.channel, 8);
    EXPECT_EQ(ws->xf.channel, 8);
    EXPECT_EQ(ws->scratch.channel, 8);
    EXPECT_EQ(ws->k.channel, 1);
    EXPECT_EQ(ws->response.channel, 1);
    const int plane = dtmat_plane(&ws->x);
    for (int i = plane; i < 2 * plane; i++)
        ASSERT_EQ(dtmat_f(&ws->x)[i], 0.0f) << i;

    // The first tracker still finds its target where it stands.
    kcf_crop(&tk, &frame, 3);
    IRECTC found;
    EXPECT_EQ(kcf_detect(&tk, &found, 0, 1, 0.25f, &frame), 1);
    EXPECT_NEAR(found.x, 100, 1);
    EXPECT_NEAR(found.y, 80, 1);
    kcf_release(&big);
}

TEST(KcfScale, ChoiceNeedsFivePercent)
{
    const float a[3] = {1.0f, 2.0f, 1.5f};
    EXPECT_EQ(kcf_choose_scale(a), 2); // 0.95 x 1.5 > 1.0 overrides scale 1
    const float b[3] = {1.0f, 1.04f, 0.5f};
    EXPECT_EQ(kcf_choose_scale(b), 0);
    const float c[3] = {1.0f, 1.1f, 0.5f};
    EXPECT_EQ(kcf_choose_scale(c), 1);
    const float d[3] = {-FLT_MAX, 0.4f, 0.3f};
    EXPECT_EQ(kcf_choose_scale(d), 2); // p0 < 0.95 x p2
}

TEST_F(KcfTest, ResponseMatchesNumpyReference)
{
    const int W = 200, H = 160;
    std::vector<uint8_t> a = Texture(W, H, 3);
    std::vector<uint8_t> b = Shifted(a, W, H, 5, -3);
    ASSERT_EQ(Init(a, W, H, IRECTC{70, 50, 44, 60}), 1);
    const SIZEC win = tk.window;
    const std::vector<uint8_t> train(ws->patch[0].buf.p, ws->patch[0].buf.p + win.cols * win.rows);
    UCHAR2DMEMC next{SIZEC{W, H}, b.data()};
    kcf_crop(&tk, &next, 3);
    const std::vector<uint8_t> test(ws->patch[0].buf.p, ws->patch[0].buf.p + win.cols * win.rows);
    IRECTC found;
    kcf_detect(&tk, &found, 0, 0, 0.0f, nullptr); // one scale: the response stays that of scale 1

    const std::string in = "/tmp/dettrack-kcf-in-" + std::to_string(getpid());
    const std::string out = "/tmp/dettrack-kcf-out-" + std::to_string(getpid());
    {
        std::ofstream f(in);
        f << win.cols << " " << win.rows << " 2.5 0.001\n";
        for (uint8_t p : train)
            f << int(p) << " ";
        for (uint8_t p : test)
            f << int(p) << " ";
    }
    int status = -1;
    const std::string log = RunCapture(
        "/usr/bin/python3 " + SourceDir() + "/tests/dettrack/ref_kcf_response.py " + in + " " + out + " 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    std::ifstream ref(out);
    const float *r = dtmat_f(&ws->response);
    double peak = 0, worst = 0;
    int count = 0;
    for (double v; ref >> v; count++) {
        peak = std::max(peak, std::abs(v));
        worst = std::max(worst, std::abs(v - double(r[count])));
    }
    EXPECT_EQ(count, tk.feat_cols * tk.feat_rows);
    EXPECT_GT(peak, 0.3);
    EXPECT_LT(worst, 1e-4 * peak) << "largest difference " << worst << " of peak " << peak;
    unlink(in.c_str());
    unlink(out.c_str());
}

struct ShiftCase {
    IRECTC box;
    int dx, dy;
    int tolerance; // one template pixel, in frame pixels
};

void PrintTo(const ShiftCase &c, std::ostream *os)
{
    *os << c.box.w << "x" << c.box.h << "_by_" << c.dx << "_" << c.dy;
}

class KcfShift : public KcfTest, public ::testing::WithParamInterface<ShiftCase> {};

// A scene moved by (dx, dy) is found within a pixel (of the template: boxes
// larger than the template are searched at its resolution), at the same size.
TEST_P(KcfShift, FoundWithinOnePixel)
{
    const ShiftCase &c = GetParam();
    const int W = 320, H = 240;
    std::vector<uint8_t> a = Texture(W, H, 4);
    std::vector<uint8_t> b = Shifted(a, W, H, c.dx, c.dy);
    ASSERT_EQ(Init(a, W, H, c.box), 1);
    UCHAR2DMEMC next{SIZEC{W, H}, b.data()};
    kcf_crop(&tk, &next, 3);
    IRECTC found;
    EXPECT_EQ(kcf_detect(&tk, &found, 0, 1, 0.25f, &next), 1);
    EXPECT_NEAR(found.x, c.box.x + c.dx, c.tolerance) << "feature map " << tk.feat_cols << "x" << tk.feat_rows;
    EXPECT_NEAR(found.y, c.box.y + c.dy, c.tolerance) << "feature map " << tk.feat_cols << "x" << tk.feat_rows;
    EXPECT_NEAR(found.w, c.box.w, c.tolerance);
    EXPECT_NEAR(found.h, c.box.h, c.tolerance);
    EXPECT_EQ(tk.det_count, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Shifts, KcfShift,
    ::testing::Values(ShiftCase{{100, 70, 40, 40}, 0, 0, 1}, // 25 x 25 cells (odd)
                      ShiftCase{{100, 70, 40, 40}, 7, 0, 1}, ShiftCase{{100, 70, 40, 40}, -2, -9, 1},
                      ShiftCase{{100, 70, 40, 40}, 5, 5, 1}, ShiftCase{{140, 90, 32, 32}, 4, 4, 1}, // 20 x 20 cells
                      ShiftCase{{140, 90, 32, 32}, -1, 2, 1}, ShiftCase{{140, 90, 32, 32}, -6, -3, 1},
                      ShiftCase{{120, 80, 24, 36}, 3, -2, 1}, // 15 x 22 cells
                      ShiftCase{{120, 80, 24, 36}, -5, 6, 1},
                      ShiftCase{{110, 60, 80, 80}, 6, -4, 2}, // template 40 x 40 of an 80 x 80 box
                      ShiftCase{{110, 60, 80, 80}, -8, 10, 2}));

TEST_F(KcfTest, PeakBelowGateIsLostButTheBoxStillMoves)
{
    const int W = 320, H = 240;
    std::vector<uint8_t> a = Texture(W, H, 5);
    std::vector<uint8_t> b = Shifted(a, W, H, 6, 0);
    ASSERT_EQ(Init(a, W, H, IRECTC{100, 80, 40, 40}), 1);
    UCHAR2DMEMC next{SIZEC{W, H}, b.data()};
    kcf_crop(&tk, &next, 3);
    IRECTC found;
    EXPECT_EQ(kcf_detect(&tk, &found, 1, 1, 5.0f, &next), 0);
    EXPECT_NEAR(found.x, 106, 1);
    EXPECT_EQ(tk.box.x, found.x);
    // It retrained at the new box: the same frame is found in place.
    kcf_crop(&tk, &next, 3);
    IRECTC again;
    EXPECT_EQ(kcf_detect(&tk, &again, 0, 1, 0.25f, &next), 1);
    EXPECT_NEAR(again.x, found.x, 1);
    EXPECT_EQ(tk.det_count, 2);
}

} // namespace
