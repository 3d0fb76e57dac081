// Boxes and privacy covers in the encoded streams: frames from the stream
// rings decoded by ffmpeg and checked pixel by pixel at the places the
// overlay was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Cfg_Alarm.h"
#include "cover.h"
#include "draw_box.h"
#include "media_fixture.h"
#include "mi_venc.h"
#include "mpp_sdk.h"

namespace {

struct Rgb {
    int r, g, b;
};

// An area of a decoded frame.
struct Area {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    Rgb At(int x, int y) const
    {
        const uint8_t *p = &px[(size_t(y) * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

bool Near(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// None of the scene's colours (sky, ground, houses, the walker, the red box,
// the yellow disc, the white and yellow digits on black) is near magenta.
constexpr Rgb kMagenta{255, 0, 255};

class OverlayPixels : public MediaRoot {
protected:
    void SetUp() override
    {
        MediaRoot::SetUp();
        UseSmallStreams();
        runVideoCfg.ThirdStream.EncodeVideo = 0;
    }
    void Start() { ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0); }

    // The last frame of half a second of the stream, whole: w x h, or the
    // size its settings give.
    Area Frame(int stream, int w = 0, int h = 0)
    {
        const VideoStreamInfo &s = stream == 0 ? runVideoCfg.MainStream : runVideoCfg.SecondStream;
        Area a{w ? w : int(s.Width), h ? h : int(s.Height), {}};
        a.px = LastFrameRgb(RecordStream(stream, 500), 0, 0, a.w, a.h);
        EXPECT_EQ(a.px.size(), size_t(a.w) * a.h * 3);
        return a;
    }
};

// Counts the pixels along the middle of the outline of a box drawn with
// lines lw wide at (x0, y0)-(x1, y1) that are near colour, and how many were
// looked at (corners left out, where the two sides' coding loss adds up).
std::pair<int, int> OutlineNear(const Area &a, int x0, int y0, int x1, int y1, int lw, Rgb colour)
{
    int hits = 0, looked = 0;
    auto look = [&](int x, int y) {
        looked++;
        hits += Near(a.At(x, y), colour, 70);
    };
    for (int x = x0 + 2 * lw; x < x1 - 2 * lw; x++)
        look(x, y0 + lw / 2), look(x, y1 - 1 - lw / 2);
    for (int y = y0 + 2 * lw; y < y1 - 2 * lw; y++)
        look(x0 + lw / 2, y), look(x1 - 1 - lw / 2, y);
    return {hits, looked};
}

TEST_F(OverlayPixels, BoxesShowAtTheirPlaceInBothStreamsAndClear)
{
    Start();
    // Layers 6 (main, 640 x 360) and 7 (second, 320 x 180), which the
    // detectors leave alone; one box given in a 640 x 360 frame.
    for (uint32_t layer : {6u, 7u})
        ASSERT_EQ(DrawBox(new DrawBoxRequest{layer, 1, new DrawBoxRect[1]{{96, 64, 416, 320, 640, 360, 0xFF00FF, 4}}}),
                  0);
    Area main = Frame(0), second = Frame(1);
    auto [hitsMain, lookedMain] = OutlineNear(main, 96, 64, 416, 320, 4, kMagenta);
    EXPECT_GE(hitsMain * 10, lookedMain * 9) << hitsMain << " of " << lookedMain;
    auto [hitsSecond, lookedSecond] = OutlineNear(second, 48, 32, 208, 160, 4, kMagenta);
    EXPECT_GE(hitsSecond * 10, lookedSecond * 9) << hitsSecond << " of " << lookedSecond;
    // Only the outline: inside and outside the box the scene shows.
    int inside = 0, outside = 0;
    for (int y = 80; y < 300; y += 4)
        for (int x = 112; x < 400; x += 4)
            inside += Near(main.At(x, y), kMagenta, 70);
    for (int y = 0; y < 360; y += 4)
        for (int x = 440; x < 640; x += 4)
            outside += Near(main.At(x, y), kMagenta, 70);
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(outside, 0);

    ASSERT_EQ(cleanLastBoxRect(6), 0);
    ASSERT_EQ(cleanLastBoxRect(7), 0);
    main = Frame(0), second = Frame(1);
    EXPECT_EQ(OutlineNear(main, 96, 64, 416, 320, 4, kMagenta).first, 0);
    EXPECT_EQ(OutlineNear(second, 48, 32, 208, 160, 4, kMagenta).first, 0);
}

// The share of pixels of [x0, x1) x [y0, y1) near colour.
double ShareNear(const Area &a, int x0, int y0, int x1, int y1, Rgb colour)
{
    int hits = 0, n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++, n++)
            hits += Near(a.At(x, y), colour, 24);
    return n == 0 ? 0 : double(hits) / n;
}

TEST_F(OverlayPixels, CoversHideTheirAreaInBothStreamsAndFollowAChange)
{
    // The cover's colour word is used as it stands: 100 is 0x000064, a dark
    // blue that nothing in the scene shows. It lies across the walker's path.
    constexpr Rgb kCover{0, 0, 100};
    runVideoCfg.ShelterInfo.Enable = 1;
    runVideoCfg.ShelterInfo.Rect[0] = {0.25f, 0.5f, 0.5f, 0.375f, 100};
    Start();
    // Main: (160, 180) 320 x 135; second: (80, 90) 160 x 67 (2 pixels kept
    // clear of the edges, where coding mixes the two sides).
    Area main = Frame(0), second = Frame(1);
    EXPECT_GE(ShareNear(main, 162, 182, 478, 313, kCover), 0.99);
    EXPECT_GE(ShareNear(second, 82, 92, 238, 155, kCover), 0.99);
    EXPECT_LE(ShareNear(main, 0, 182, 158, 313, kCover), 0.01);

    // A settings change moves the cover to the left quarter without a restart.
    runVideoCfg.ShelterInfo.Rect[0].x = 0.0f;
    ASSERT_EQ(cover_set_attr(&runVideoCfg), 0);
    main = Frame(0), second = Frame(1);
    EXPECT_GE(ShareNear(main, 2, 182, 318, 313, kCover), 0.99);
    EXPECT_GE(ShareNear(second, 2, 92, 158, 155, kCover), 0.99);
    EXPECT_LE(ShareNear(main, 322, 182, 478, 313, kCover), 0.01);

    // Covers off: the scene shows again.
    runVideoCfg.ShelterInfo.Enable = 0;
    ASSERT_EQ(cover_set_attr(&runVideoCfg), 0);
    main = Frame(0);
    EXPECT_LE(ShareNear(main, 2, 182, 318, 313, kCover), 0.01);
}

// A main stream the host makes smaller than its settings (CAMAPP_HOST_PICTURE,
// as in tests) is encoded at the smaller size, and its boxes and covers, set
// in the settings' pixels, land at the same place in the picture.
TEST_F(OverlayPixels, ASmallerPictureKeepsBoxesAndCoversInPlace)
{
    // The height bounds the 640 x 360 main stream: 320 x 180, half its
    // settings; the 320 x 180 second stream fits and stays as set.
    setenv("CAMAPP_HOST_PICTURE", "400x180", 1);
    constexpr Rgb kCover{0, 0, 100};
    runVideoCfg.ShelterInfo.Enable = 1;
    runVideoCfg.ShelterInfo.Rect[0] = {0.25f, 0.5f, 0.5f, 0.375f, 100};
    Start();
    int status = -1;
    std::string size = RunCapture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
                                  "csv=p=0 '" +
                                      RecordStream(0, 500) + "'",
                                  &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(size, "320,180\n");
    VENC_CHN_ATTR_S attr{};
    ASSERT_EQ(EI_MI_VENC_GetChnAttr(0, &attr), 0);
    EXPECT_EQ(attr.stVencAttr.u32PicWidth, 640u) << "the channel keeps the size it was given";

    // The box given in a 640 x 360 frame, 4 wide: (48, 32)-(208, 160), 2 wide.
    ASSERT_EQ(DrawBox(new DrawBoxRequest{6, 1, new DrawBoxRect[1]{{96, 64, 416, 320, 640, 360, 0xFF00FF, 4}}}), 0);
    Area main = Frame(0, 320, 180);
    auto [hits, looked] = OutlineNear(main, 48, 32, 208, 160, 2, kMagenta);
    EXPECT_GE(hits * 10, looked * 9) << hits << " of " << looked;
    int outside = 0;
    for (int y = 0; y < 180; y += 2)
        for (int x = 220; x < 320; x += 2)
            outside += Near(main.At(x, y), kMagenta, 70);
    EXPECT_EQ(outside, 0);
    // The cover, with the box (which crosses it) gone: (80, 90) 160 x 67
    // (2 pixels kept clear of the edges).
    ASSERT_EQ(cleanLastBoxRect(6), 0);
    main = Frame(0, 320, 180);
    EXPECT_EQ(OutlineNear(main, 48, 32, 208, 160, 2, kMagenta).first, 0);
    EXPECT_GE(ShareNear(main, 82, 92, 238, 155, kCover), 0.99);
    EXPECT_LE(ShareNear(main, 0, 92, 78, 155, kCover), 0.01);
    EXPECT_LE(ShareNear(main, 242, 92, 320, 155, kCover), 0.01);
}

} // namespace
