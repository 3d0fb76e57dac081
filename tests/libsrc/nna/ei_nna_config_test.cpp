// Detector defaults: the file over the caller's values over the built-in
// defaults, as the channels resolve them (host detector libraries).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ei_nna.h"
#include "test_support.h"

namespace {

// Checks how detector channels settle their configuration by creating a channel on index 0 and
// reading its attributes back. WriteFile puts JSON under the fixture's root and resets the
// defaults, so it has to run before the channel is created. MotionAttr then does a full create,
// read and destroy round for motion detection, while the other detectors are driven directly by
// their tests. The defaults are reset on both sides of a test so that one test's file does not
// shape the next.
class NnaDefaults : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        EI_NNA_DEFAULT_Reset();
    }
    void TearDown() override
    {
        // Results are ignored because a test may not have created these channels. The
        // person/vehicle and HT tests leave channel 0 open and rely on this; an HT channel left
        // over would make the next create return -1.
        EI_NNA_MD_DestroyChn(0);
        EI_NNA_PNV_DestroyChn(0);
        EI_NNA_HT_DestroyChn(0);
        EI_NNA_DEFAULT_Reset();
        TempRoot::TearDown();
    }
    void WriteFile(const std::string &text)
    {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the reset. It creates no directories and fails silently, hence each test makes /data
        // first.
        std::ofstream(Path("/data/nna_config.json")) << text;
        EI_NNA_DEFAULT_Reset();
    }
    // Destroying the channel before returning lets a test call this repeatedly on channel 0. If
    // creation fails, the returned struct may still be all zeros.
    EI_NNA_MD_CONFIG_S MotionAttr(const EI_NNA_MD_CONFIG_S &caller)
    {
        EI_NNA_MD_CONFIG_S out{};
        EXPECT_EQ(EI_NNA_MD_CreateChn(0, &caller), 0);
        EXPECT_EQ(EI_NNA_MD_GetChnAttr(0, &out), 0);
        EXPECT_EQ(EI_NNA_MD_DestroyChn(0), 0);
        return out;
    }
};

TEST_F(NnaDefaults, FileOverridesOnlyItsKeysWithCommentsAndAnyCase)
{
    std::filesystem::create_directories(Path("/data"));
    WriteFile("# detector tuning\n"
              "{ \"NNA_MD\": {\n"
              "    \"S32ALPHA\": 150, # brighter scenes\n"
              "    \"s32threshold\": 0,\n"
              "    \"s32DilateTimes\": null\n"
              "} }\n");
    EI_NNA_MD_CONFIG_S caller{};
    caller.s32Width = 640;
    caller.s32Height = 360;
    caller.s32MaxObjsNum = 256;
    caller.s32DilateTimes = 5;
    EI_NNA_MD_CONFIG_S got = MotionAttr(caller);
    EXPECT_EQ(got.s32Alpha, 150);
    EXPECT_EQ(got.s32Threshold, 0) << "a file value of 0 is kept";
    EXPECT_EQ(got.s32DilateTimes, 5) << "null counts as absent: the caller's value";
    EXPECT_EQ(got.s32Width, 640);
    EXPECT_EQ(got.s32PoolW, 3) << "built-in default";
    EXPECT_EQ(got.s32InputWidth, 640) << "720 clamped to the width";
    EXPECT_EQ(got.s32InputHeight, 360);
    EXPECT_FLOAT_EQ(got.f32NewTargetThresh, 0.1f) << "a caller float of 0 takes the default";
}

TEST_F(NnaDefaults, BrokenFileFallsBackAndRangesGuardTheDetectors)
{
    std::filesystem::create_directories(Path("/data"));
    // The braces are never closed: the 1 already read for s32Alpha must not survive, so the
    // default 200 is expected.
    WriteFile("{ \"nna_md\": { \"s32Alpha\": 1 ");
    EI_NNA_MD_CONFIG_S caller{};
    EXPECT_EQ(MotionAttr(caller).s32Alpha, 200);

    WriteFile("{ \"nna_md\": { \"s32MaxObjsNum\": 100000, \"s32Width\": \"wide\", \"s32PoolW\": 0 } }");
    // The caller is still all zeros, so every value comes from the file or the defaults. Unlike
    // the threshold's 0, a pool width of 0 is replaced, here by 3.
    EI_NNA_MD_CONFIG_S got = MotionAttr(caller);
    EXPECT_EQ(got.s32MaxObjsNum, 256) << "more blobs than the result holds";
    EXPECT_EQ(got.s32Width, 1920) << "a string where a number belongs reads 0, which no detector can use";
    EXPECT_EQ(got.s32PoolW, 3);
}

TEST_F(NnaDefaults, PersonVehicleSizesFollowTheImageWidth)
{
    std::filesystem::create_directories(Path("/data"));
    // The index is part of the key, so one array element is set alone. Width 640 gives upper
    // limits of 639, while the car limit keeps its 300.
    WriteFile("{ \"nna_pnv\": { \"s32ImgWidth\": 640, \"s32CarDetSizeRange[1]\": 300, \"ModelRootPath\": 7 } }");
    EI_NNA_PNV_CONFIG_S caller{};
    caller.s32ImgHeight = 360;
    ASSERT_EQ(EI_NNA_PNV_CreateChn(0, &caller), 0);
    EI_NNA_PNV_CONFIG_S got{};
    ASSERT_EQ(EI_NNA_PNV_GetChnAttr(0, &got), 0);
    EXPECT_EQ(got.s32InterestBox[2], 639);
    EXPECT_EQ(got.s32InterestBox[3], 359);
    EXPECT_EQ(got.s32CycleDetSizeRange[1], 639);
    EXPECT_EQ(got.s32PersonDetSizeRange[1], 639);
    EXPECT_EQ(got.s32CarDetSizeRange[1], 300);
    EXPECT_STREQ(got.ModelRootPath, "/platform/ax/model") << "a model root that is no string falls back";
    EXPECT_FLOAT_EQ(got.f32ConfidenceThreshold[4], 0.5f);
}

TEST_F(NnaDefaults, ChannelIndexesAndLifecycle)
{
    EI_NNA_HT_CONFIG_S ht{};
    EI_NNA_MD_CONFIG_S md{};
    EI_NNA_HFD_CONFIG_S hfd{};
    EI_NNA_PNV_CONFIG_S pnv{};
    EXPECT_EQ(EI_NNA_HT_CreateChn(8, &ht), -1);
    EXPECT_EQ(EI_NNA_MD_CreateChn(8, &md), -1);
    EXPECT_EQ(EI_NNA_HFD_CreateChn(8, &hfd), -1);
    EXPECT_EQ(EI_NNA_PNV_CreateChn(-1, &pnv), -1);
    // Must precede the create below, since it expects channel 0 not to exist.
    EXPECT_EQ(EI_NNA_HT_DestroyChn(0), -1) << "nothing created yet";
    ASSERT_EQ(EI_NNA_HT_CreateChn(0, &ht), 0);
    EXPECT_EQ(EI_NNA_HT_CreateChn(0, &ht), -1) << "exists";
    EI_NNA_HT_CONFIG_S got{};
    ASSERT_EQ(EI_NNA_HT_GetChnAttr(0, &got), 0);
    EXPECT_EQ(got.s32MaxTrkHum, 30);
    EXPECT_FLOAT_EQ(got.f32LostHoldRematchThresh, 0.15f);
    NNA_IMAGE_S image{};
    NNA_HFD_RESULT_S humans{};
    NNA_HT_RESULT_S targets{};
    // A marker value: still finding 5 after the call shows the result was left untouched, not
    // cleared.
    targets.s32Num = 5;
    EXPECT_EQ(MAI_Smart_HT_DetGetResults(0, &image, &humans, &targets), 0);
    EXPECT_EQ(targets.s32Num, 5) << "no humans: the tracker is not run";
    // The null image is refused even though the human list is empty.
    EXPECT_EQ(MAI_Smart_HT_DetGetResults(0, nullptr, &humans, &targets), -1);
}

} // namespace
