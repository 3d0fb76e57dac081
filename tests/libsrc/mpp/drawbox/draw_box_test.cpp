// The box overlay and the privacy covers over the platform's regions: what
// each region is set to (the compositor's own test shows how it is drawn).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "Cfg_Video.h"
#include "cover.h"
#include "draw_box.h"
#include "mi_rgn.h"

namespace {

// Reads back what region h is set to on one encoder channel, the stream number being the channel.
// If the query fails, the test is marked as failed but goes on with the attributes as they are in
// a.
RGN_CHN_ATTR_S Attr(RGN_HANDLE h, int stream)
{
    MDP_CHN_S chn{EI_ID_VENC, 0, stream};
    RGN_CHN_ATTR_S a{};
    EXPECT_EQ(EI_MI_RGN_GetChnAttr(h, &chn, &a), EI_SUCCESS) << h;
    return a;
}

bool Same(const RECT_S &a, const RECT_S &b)
{
    return a.s32X == b.s32X && a.s32Y == b.s32Y && a.u32Width == b.u32Width && a.u32Height == b.u32Height;
}

// Builds the request on the heap because DrawBox keeps it when it returns 0; the caller frees it,
// array first, only after a refusal.
DrawBoxRequest *Request(uint32_t layer, std::initializer_list<DrawBoxRect> rects)
{
    auto *r = new DrawBoxRequest{layer, uint32_t(rects.size()), new DrawBoxRect[rects.size()]};
    std::copy(rects.begin(), rects.end(), r->rects);
    return r;
}

// Needs the service to be down, which holds in any order of tests because the DrawBoxes fixture
// shuts it down after each one.
TEST(DrawBoxService, RefusesRequestsBeforeItIsSetUp)
{
    DrawBoxRequest *r = Request(0, {});
    EXPECT_EQ(DrawBox(r), -1);
    delete[] r->rects;
    delete r;
    EXPECT_EQ(DrawBoxSvcDeInit(), -1);
}

class DrawBoxes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected rectangles below follow from these sizes: a box given in a 640 x 360 frame
        // is scaled by 4.5 on the main stream and left as it is on the second.
        runVideoCfg.MainStream.Width = 2880;
        runVideoCfg.MainStream.Height = 1620;
        runVideoCfg.SecondStream.Width = 640;
        runVideoCfg.SecondStream.Height = 360;
        ASSERT_EQ(DrawBoxSvcInit(), 0);
    }
    void TearDown() override { EXPECT_EQ(DrawBoxSvcDeInit(), 0); }

    // Waits (bounded) until the drawing thread has set region h to rect.
    static bool WaitFor(RGN_HANDLE h, int stream, const RECT_S &rect)
    {
        // DrawBox returns before the regions change, so the state is polled, up to 2000 times with
        // a pause of 1 ms.
        for (int i = 0; i < 2000; i++) {
            if (Same(Attr(h, stream).unChnAttr.stRectangleChn.stRect, rect))
                return true;
            usleep(1000);
        }
        return false;
    }
};

TEST_F(DrawBoxes, BoxesAreScaledToTheLayersStreamAndCutToItsBoxCount)
{
    // Layer 0 (main, ten boxes) gets twelve boxes of a 640 x 360 frame.
    auto *r = new DrawBoxRequest{0, 12, new DrawBoxRect[12]};
    // Each box is shifted by one pixel, so the rectangle found in a region tells which box went
    // there.
    for (uint32_t i = 0; i < 12; i++)
        r->rects[i] = {100 + i, 100, 300 + i, 200, 640, 360, 0x00FF00, 3};
    ASSERT_EQ(DrawBox(r), 0);
    ASSERT_TRUE(WaitFor(9, 0, {490, 450, 900, 450})); // x 109 x 4.5, 309 x 4.5 truncated
    RGN_CHN_ATTR_S first = Attr(0, 0);
    EXPECT_TRUE(first.bShow);
    // Corners are scaled, then subtracted: 100 and 300 become 450 and 1350, so the width is 900.
    EXPECT_TRUE(Same(first.unChnAttr.stRectangleChn.stRect, {450, 450, 900, 450}));
    EXPECT_EQ(first.unChnAttr.stRectangleChn.u32Color, 0x00FF00u);
    EXPECT_EQ(first.unChnAttr.stRectangleChn.u32LineWidth, 3u);
    // Layer 1's first box (region 10) is not layer 0's eleventh.
    EXPECT_FALSE(Attr(10, 1).bShow);

    // The next picture of the layer replaces the whole previous one.
    ASSERT_EQ(DrawBox(Request(0, {{10, 20, 30, 60, 2880, 1620, 0xFF0000, 2}})), 0);
    ASSERT_TRUE(WaitFor(0, 0, {10, 20, 20, 40}));
    for (RGN_HANDLE h = 1; h < 10; h++)
        EXPECT_FALSE(Attr(h, 0).bShow) << h;
}

TEST_F(DrawBoxes, InvertedCornersAreOrderedAndBoxesWithoutAReferenceStayHidden)
{
    // Layer 3: vehicles on the second stream (640 x 360), regions 35..49.
    ASSERT_EQ(DrawBox(Request(3, {{0, 0, 0, 0, 0, 0, 0, 0}, {300, 200, 100, 100, 640, 360, 0xFF, 2}})), 0);
    // The second box keeps its own place, region 36, although the first one is hidden. Its corners
    // (300, 200) and (100, 100) are swapped into a rectangle at (100, 100), 200 x 100.
    ASSERT_TRUE(WaitFor(36, 1, {100, 100, 200, 100}));
    EXPECT_TRUE(Attr(36, 1).bShow);
    EXPECT_FALSE(Attr(35, 1).bShow);
}

// Each picture uses a different size, so that WaitFor cannot mistake the previous rectangle for
// the new one.
TEST_F(DrawBoxes, DisablingHidesEveryLayerAndEnablingShowsTheNextPictures)
{
    ASSERT_EQ(DrawBox(Request(0, {{0, 0, 64, 36, 640, 360, 0xFF, 2}})), 0);
    ASSERT_EQ(DrawBox(Request(5, {{0, 0, 64, 36, 640, 360, 0xFF, 2}})), 0);
    ASSERT_TRUE(WaitFor(55, 1, {0, 0, 64, 36}));
    // 64 x 36 times 4.5.
    ASSERT_TRUE(WaitFor(0, 0, {0, 0, 288, 162}));
    ASSERT_EQ(DrawBoxDisable(), 0);
    EXPECT_FALSE(Attr(0, 0).bShow);
    EXPECT_FALSE(Attr(55, 1).bShow);
    // Pictures drawn while disabled stay hidden.
    ASSERT_EQ(DrawBox(Request(5, {{0, 0, 32, 18, 640, 360, 0xFF, 2}})), 0);
    // The region still takes the new rectangle while disabled; only bShow stays off.
    ASSERT_TRUE(WaitFor(55, 1, {0, 0, 32, 18}));
    EXPECT_FALSE(Attr(55, 1).bShow);
    ASSERT_EQ(DrawBoxEnable(), 0);
    ASSERT_EQ(DrawBox(Request(5, {{0, 0, 16, 9, 640, 360, 0xFF, 2}})), 0);
    ASSERT_TRUE(WaitFor(55, 1, {0, 0, 16, 9}));
    EXPECT_TRUE(Attr(55, 1).bShow);

    // 10 is not a valid layer; clearing layer 5 hides its box at once, without waiting for the
    // thread.
    EXPECT_EQ(cleanLastBoxRect(10), -1);
    EXPECT_EQ(cleanLastBoxRect(5), 0);
    EXPECT_FALSE(Attr(55, 1).bShow);
}

TEST_F(DrawBoxes, MotionBoxesHaveRegionsOfTheirOwn)
{
    DrawBoxRect whole{0, 0, 640, 360, 640, 360, 0xFF, 2};
    // A box that covers the whole frame is accepted but not shown.
    EXPECT_EQ(DrawHumanMotionBoxEnable(&whole), 0);
    EXPECT_FALSE(Attr(86, 0).bShow);
    DrawBoxRect box{64, 36, 128, 72, 640, 360, 0xFF, 2};
    ASSERT_EQ(DrawHumanMotionBoxEnable(&box), 0);
    // One call sets both streams, region 86 on the main and 87 on the second. No wait is needed,
    // as the regions are set when the call returns.
    RGN_CHN_ATTR_S main = Attr(86, 0), second = Attr(87, 1);
    EXPECT_TRUE(main.bShow);
    EXPECT_TRUE(Same(main.unChnAttr.stRectangleChn.stRect, {288, 162, 288, 162}));
    EXPECT_TRUE(Same(second.unChnAttr.stRectangleChn.stRect, {64, 36, 64, 36}));
    // Layer 8 keeps its first boxes.
    EXPECT_FALSE(Attr(70, 0).bShow);
    ASSERT_EQ(DrawHumanMotionBoxDisable(), 0);
    EXPECT_FALSE(Attr(86, 0).bShow);
    EXPECT_FALSE(Attr(87, 1).bShow);
}

class Covers : public ::testing::Test {
protected:
    void SetUp() override
    {
        video.MainStream.Width = 1280;
        video.MainStream.Height = 720;
        video.SecondStream.Width = 640;
        video.SecondStream.Height = 360;
        video.SecondStream.EncodeVideo = 1;
        video.ShelterInfo.Enable = 1;
        // Position and size are fractions of the picture, followed by the colour. The second
        // rectangle has zero width and so counts as empty.
        video.ShelterInfo.Rect[0] = {0.25f, 0.5f, 0.5f, 0.1f, 0x123456};
        video.ShelterInfo.Rect[1] = {0.1f, 0.1f, 0.0f, 0.2f, 0};
    }
    void TearDown() override { EXPECT_EQ(cover_deinit(&video), 0); }
    // Zeroed at the start, so the rectangles a test does not set are empty and their covers
    // hidden.
    VideoCfg video{};
};

TEST_F(Covers, RectanglesFromTheFractionsOfEachStream)
{
    ASSERT_EQ(cover_init(&video), 0);
    // Rect[0] is region 94 on the main stream and 102 on the second. On 1280 x 720 its fractions
    // give (320, 360) and 640 x 72, on 640 x 360 half of that.
    RGN_CHN_ATTR_S main = Attr(94, 0), second = Attr(102, 1);
    EXPECT_EQ(main.enType, COVER_RGN);
    EXPECT_TRUE(main.bShow);
    EXPECT_TRUE(Same(main.unChnAttr.stCoverChn.stRect, {320, 360, 640, 72}));
    EXPECT_EQ(main.unChnAttr.stCoverChn.u32Color, 0x123456u);
    EXPECT_TRUE(Same(second.unChnAttr.stCoverChn.stRect, {160, 180, 320, 36}));
    // An empty one and the unset ones are hidden.
    EXPECT_FALSE(Attr(95, 0).bShow);
    EXPECT_FALSE(Attr(106, 1).bShow);

    // Settings change: covers off, then a moved cover, without a restart.
    video.ShelterInfo.Enable = 0;
    ASSERT_EQ(cover_set_attr(&video), 0);
    EXPECT_FALSE(Attr(94, 0).bShow);
    EXPECT_FALSE(Attr(102, 1).bShow);
    video.ShelterInfo.Enable = 1;
    video.ShelterInfo.Rect[0].x = 0.5f;
    ASSERT_EQ(cover_set_attr(&video), 0);
    // The moved cover ends exactly at the right edge: 640 + 640 = 1280.
    EXPECT_TRUE(Same(Attr(94, 0).unChnAttr.stCoverChn.stRect, {640, 360, 640, 72}));
    EXPECT_TRUE(Attr(102, 1).bShow);
}

TEST_F(Covers, FractionsOutsideThePictureAreKeptInside)
{
    // Settings come from clients as any float: huge, negative, NaN.
    video.ShelterInfo.Rect[0] = {1.9e26f, -3.0f, 0.5f, 2.0f, 0};
    video.ShelterInfo.Rect[1] = {0.75f, std::nanf(""), 1.0f, 0.5f, 0};
    ASSERT_EQ(cover_init(&video), 0);
    EXPECT_FALSE(Attr(94, 0).bShow) << "a cover starting at the right edge has no width left";
    // x is 0.75 x 1280 = 960, the NaN becomes 0, and the full width of 1280 is cut to the 320
    // pixels left; the height is half of 720.
    EXPECT_TRUE(Same(Attr(95, 0).unChnAttr.stCoverChn.stRect, {960, 0, 320, 360}));
}

TEST_F(Covers, SecondStreamOffHasNoCovers)
{
    video.SecondStream.EncodeVideo = 0;
    ASSERT_EQ(cover_init(&video), 0);
    RGN_ATTR_S a{};
    // Region 98 belongs to the main stream and exists even though its rectangle is unset; 102, the
    // first of the second stream, was not created at all.
    EXPECT_EQ(EI_MI_RGN_GetAttr(98, &a), EI_SUCCESS);
    EXPECT_NE(EI_MI_RGN_GetAttr(102, &a), EI_SUCCESS);
}

} // namespace
