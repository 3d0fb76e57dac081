// Host detector libraries without a running scene: the tracker's
// association, and the libraries' answers when no frame is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "nna_libs.h"

namespace {

struct TrackerFixture : testing::Test {
    void SetUp() override
    {
        nna_plptrack_cfg_t cfg{};
        cfg.max_lost_hold_num = 2;
        handle = nna_plptrack_open(&cfg);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { nna_plptrack_close(handle); }

    // The ids given to the boxes of one frame.
    std::vector<int32_t> Track(std::vector<std::vector<int32_t>> boxes)
    {
        std::vector<nna_item_t> in(boxes.size()), out(8);
        for (size_t i = 0; i < boxes.size(); i++)
            std::copy(boxes[i].begin(), boxes[i].end(), in[i].box);
        nna_input_t input{};
        input.boxes = in.data();
        input.box_count = int32_t(in.size());
        nna_result_t result{out.data(), 0, 8};
        EXPECT_EQ(nna_plptrack_process(handle, &input, &result, 0), 0);
        std::vector<int32_t> ids;
        for (int i = 0; i < result.count; i++)
            ids.push_back(out[i].word6);
        return ids;
    }
    NNA_HANDLE handle = nullptr;
};

TEST_F(TrackerFixture, IdsFollowOverlappingBoxes)
{
    EXPECT_EQ(Track({{0, 0, 100, 200}, {300, 0, 400, 200}}), (std::vector<int32_t>{1, 2}));
    // Both moved a little and were listed the other way round.
    EXPECT_EQ(Track({{310, 5, 410, 205}, {8, 0, 108, 200}}), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(Track({{600, 0, 640, 50}}), (std::vector<int32_t>{3})) << "a box far from both opens a target";
    // Target 1 unseen for three frames is dropped; coming back it is new.
    Track({});
    Track({});
    EXPECT_EQ(Track({{8, 0, 108, 200}}), (std::vector<int32_t>{4}));
}

TEST(HostDetectors, NothingKnownNothingSeen)
{
    nna_humface_det_cfg_t cfg{};
    cfg.width = 640;
    cfg.height = 360;
    NNA_HANDLE h = nna_humface_det_open(&cfg);
    ASSERT_NE(h, nullptr);
    std::vector<nna_item_t> items(4);
    nna_result_t out{items.data(), 0, 4};
    nna_input_t in{};
    in.width = 640;
    in.height = 360;
    EXPECT_EQ(nna_humface_det_process(h, &in, &out, 0.7f, 0.45f), 0);
    EXPECT_EQ(out.count, 0) << "no scene running";
    nna_humface_det_close(h);
    cfg.width = 0;
    EXPECT_EQ(nna_humface_det_open(&cfg), nullptr);
}

// OpenCV mode: a still picture has no motion once learnt; a bright block
// appearing on it is one moving blob where the block is.
TEST(HostDetectorsOpenCv, BackgroundSubtractionFindsANewBlock)
{
    setenv("CAMAPP_DETECTORS", "opencv", 1);
    nna_mbgs_md_cfg_t cfg{2, 320, 240, 20, 3, 1, 0};
    NNA_HANDLE h = nna_mbgs_md_open(&cfg);
    unsetenv("CAMAPP_DETECTORS");
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> luma(320 * 240, 60);
    nna_input_t in{};
    in.vir_addr[0] = uintptr_t(luma.data());
    in.width = 320;
    in.height = 240;
    in.stride = 320;
    std::vector<nna_item_t> items(16);
    nna_result_t out{items.data(), 0, 16};
    for (int i = 0; i < 30; i++) {
        out.count = 0;
        ASSERT_EQ(nna_mbgs_md_process(h, &in, &out), 0);
    }
    EXPECT_EQ(out.count, 0) << "learnt background";
    for (int y = 100; y < 160; y++)
        std::fill(luma.begin() + y * 320 + 200, luma.begin() + y * 320 + 260, 250);
    out.count = 0;
    ASSERT_EQ(nna_mbgs_md_process(h, &in, &out), 0);
    ASSERT_EQ(out.count, 1);
    EXPECT_NEAR(items[0].box[0], 200, 6);
    EXPECT_NEAR(items[0].box[3], 159, 6);
    nna_mbgs_md_close(h);
}

} // namespace
