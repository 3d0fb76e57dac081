// Region rectangles of the detector wrappers over the media platform's
// regions: what each call leaves in the platform.
#include <gtest/gtest.h>

#include "ei_nna.h"
#include "mi_rgn.h"

namespace {

constexpr int kHandle = 120;

RGN_CHN_ATTR_S Attr(int chn)
{
    MDP_CHN_S c{EI_ID_VENC, 0, chn};
    RGN_CHN_ATTR_S a{};
    EXPECT_EQ(EI_MI_RGN_GetChnAttr(kHandle, &c, &a), EI_SUCCESS);
    return a;
}

TEST(MaiRegion, CreateSetAndDestroyARectangleOnAnEncoderChannel)
{
    MAI_REGION_RECT_S rect{1, 10, 20, 30, 40, 0x00FF00, 3};
    ASSERT_EQ(MAI_Region_CreateRect(1, kHandle, &rect), 0);
    RGN_ATTR_S region{};
    ASSERT_EQ(EI_MI_RGN_GetAttr(kHandle, &region), EI_SUCCESS);
    EXPECT_EQ(region.enType, RECTANGLE_RGN);
    RGN_CHN_ATTR_S a = Attr(1);
    EXPECT_TRUE(a.bShow);
    EXPECT_EQ(a.enType, RECTANGLE_RGN);
    const RECTANGLE_CHN_ATTR_S &r = a.unChnAttr.stRectangleChn;
    EXPECT_EQ(r.stRect.s32X, 10);
    EXPECT_EQ(r.stRect.s32Y, 20);
    EXPECT_EQ(r.stRect.u32Width, 30u);
    EXPECT_EQ(r.stRect.u32Height, 40u);
    EXPECT_EQ(r.u32Color, 0x00FF00u);
    EXPECT_EQ(r.u32LineWidth, 3u);
    // A second region under the same handle: the platform's error as it is.
    EXPECT_NE(MAI_Region_CreateRect(1, kHandle, &rect), 0);

    MAI_REGION_RECT_S hidden{0, 50, 60, 70, 80, 0xFF0000, 2};
    ASSERT_EQ(MAI_Region_SetRect(1, kHandle, &hidden), 0);
    a = Attr(1);
    EXPECT_FALSE(a.bShow);
    EXPECT_EQ(a.unChnAttr.stRectangleChn.stRect.s32X, 50);
    EXPECT_EQ(a.unChnAttr.stRectangleChn.u32Color, 0xFF0000u);

    // Not attached to channel 0: the region is kept.
    EXPECT_NE(MAI_Region_DestroyRegion(0, kHandle), 0);
    EXPECT_EQ(EI_MI_RGN_GetAttr(kHandle, &region), EI_SUCCESS);
    ASSERT_EQ(MAI_Region_DestroyRegion(1, kHandle), 0);
    EXPECT_NE(EI_MI_RGN_GetAttr(kHandle, &region), EI_SUCCESS);

    EXPECT_EQ(MAI_Region_CreateRect(1, kHandle, nullptr), -1);
    EXPECT_EQ(MAI_Region_SetRect(1, kHandle, nullptr), -1);
}

} // namespace
