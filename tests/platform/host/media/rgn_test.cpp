// The region compositor drawing into a caller's frame: text bitmaps (white
// strokes with a dark edge) at positions that cut them at every side of the
// frame, partly transparent RGBA with the region's foreground opacity, and
// detaching.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_media.h"
#include "mi_rgn.h"
#include "region_compose.h"

namespace {

constexpr int W = 64, H = 32, kChn = 3;
constexpr uint8_t kGrey = 100;

struct Frame {
    std::vector<uint8_t> yuv = std::vector<uint8_t>(W * H * 3 / 2, 128);
    Frame() { memset(yuv.data(), kGrey, W * H); }
    uint8_t Y(int x, int y) const { return yuv[size_t(y) * W + x]; }
    uint8_t U(int x, int y) const { return yuv[W * H + size_t(y / 2) * (W / 2) + x / 2]; }
    void Compose() { ASSERT_EQ(ComposeRegionsI420(kChn, yuv, W, H), EI_SUCCESS); }
};

MDP_CHN_S Chn() { return {EI_ID_VENC, 0, kChn}; }

void Show(RGN_HANDLE h, uint32_t format, int w, int hgt, const void *px, int x, int y, uint32_t fg)
{
    RGN_ATTR_S a{};
    a.enType = OVERLAY_RGN;
    a.stOverlay = {format, {uint32_t(w), uint32_t(hgt)}, 2};
    ASSERT_EQ(EI_MI_RGN_Create(h, &a), EI_SUCCESS);
    RGN_CHN_ATTR_S c{};
    c.bShow = EI_TRUE;
    c.enType = OVERLAY_RGN;
    c.unChnAttr.stOverlayChn = {{x, y}, fg, 0, 1};
    MDP_CHN_S chn = Chn();
    ASSERT_EQ(EI_MI_RGN_AddToChn(h, &chn, &c), EI_SUCCESS);
    BITMAP_S b{format, uint32_t(w), uint32_t(hgt), const_cast<void *>(px)};
    ASSERT_EQ(EI_MI_RGN_SetBitMap(h, &b), EI_SUCCESS);
}

// A text bitmap: two strokes with clear pixels between, around and after.
constexpr int TW = 12, TH = 6;
std::vector<uint8_t> Text()
{
    std::vector<uint8_t> px(TW * TH, 0);
    for (int r = 1; r < 5; r++)
        px[r * TW + 2] = px[r * TW + 3] = px[r * TW + 8] = 255;
    return px;
}

// What the frame's luma is at (fx, fy) with the text at (x, y): a stroke is
// white, a clear pixel next to one is the dark edge, any other stays.
int ExpectedLuma(const std::vector<uint8_t> &px, int x, int y, int fx, int fy)
{
    auto on = [&](int c, int r) { return c >= 0 && r >= 0 && c < TW && r < TH && px[r * TW + c] != 0; };
    int c = fx - x, r = fy - y;
    if (c < 0 || r < 0 || c >= TW || r >= TH)
        return kGrey;
    if (on(c, r))
        return 235;
    for (int dr = -1; dr <= 1; dr++)
        for (int dc = -1; dc <= 1; dc++)
            if (on(c + dc, r + dr))
                return 16;
    return kGrey;
}

class TextAt : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    void TearDown() override { EI_MI_RGN_Destroy(1); }
};

TEST_P(TextAt, StrokesAndEdgesLandWhereTheBitmapSaysAndNowhereElse)
{
    auto [x, y] = GetParam();
    std::vector<uint8_t> px = Text();
    Show(1, PIX_FMT_A8, TW, TH, px.data(), x, y, 255);
    Frame f;
    f.Compose();
    for (int fy = 0; fy < H; fy++)
        for (int fx = 0; fx < W; fx++)
            ASSERT_EQ(f.Y(fx, fy), ExpectedLuma(px, x, y, fx, fy)) << fx << "," << fy;
    // Text is grey: the chroma stays neutral everywhere.
    for (int fy = 0; fy < H; fy += 2)
        for (int fx = 0; fx < W; fx += 2)
            ASSERT_EQ(f.U(fx, fy), 128) << fx << "," << fy;
}

INSTANTIATE_TEST_SUITE_P(Cases, TextAt,
                         ::testing::Values(std::pair{10, 8}, std::pair{-4, 0}, std::pair{W - 6, H - 4},
                                           std::pair{-20, 4}, std::pair{0, -2}));

TEST(Regions, PartlyClearRgbaBlendsWithTheForegroundOpacity)
{
    // Pure red at alpha 255 and 128; drawn with foreground opacity 255, then 128.
    std::vector<uint8_t> px;
    for (int i = 0; i < 8; i++)
        px.insert(px.end(), {255, 0, 0, uint8_t(i < 4 ? 255 : 128)});
    Show(2, PIX_FMT_RGBA_8888, 8, 1, px.data(), 4, 2, 255);
    Frame f;
    f.Compose();
    // BT.601 limited range red: Y 82.
    EXPECT_EQ(f.Y(4, 2), 82);
    EXPECT_EQ(f.Y(8, 2), (kGrey * 127 + 82 * 128 + 127) / 255);
    EXPECT_EQ(f.Y(12, 2), kGrey);
    EXPECT_EQ(f.Y(4, 3), kGrey);

    RGN_CHN_ATTR_S c{};
    MDP_CHN_S chn = Chn();
    ASSERT_EQ(EI_MI_RGN_GetChnAttr(2, &chn, &c), EI_SUCCESS);
    c.unChnAttr.stOverlayChn.u32FgAlpha = 128;
    ASSERT_EQ(EI_MI_RGN_SetChnAttr(2, &chn, &c), EI_SUCCESS);
    Frame g;
    g.Compose();
    EXPECT_EQ(g.Y(4, 2), (kGrey * 127 + 82 * 128 + 127) / 255);
    int a = 128 * 128 / 255;
    EXPECT_EQ(g.Y(8, 2), (kGrey * (255 - a) + 82 * a + 127) / 255);

    // Detached, it is drawn no more.
    ASSERT_EQ(EI_MI_RGN_DelFromChn(2, &chn), EI_SUCCESS);
    Frame h;
    h.Compose();
    EXPECT_EQ(h.Y(4, 2), kGrey);
    EXPECT_EQ(EI_MI_RGN_Destroy(2), EI_SUCCESS);
}

} // namespace
