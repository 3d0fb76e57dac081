// Score normalisation, region geometry and debug dumps.
#include "pellux/net_util.h"
#include "pellux_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

TEST(PxScores, SoftmaxAndSigmoidForms) {
    std::vector<double> out;
    softmax({0.0f, 0.0f}, out, -1);
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    EXPECT_DOUBLE_EQ(out[1], 0.5);
    // The preset 3.0 shows what a count of 1 leaves alone: just the first logit is exponentiated,
    // so the sum is e^0 = 1.
    out = {0.0, 3.0};
    softmax({0.0f, 0.0f}, out, 1);
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    EXPECT_DOUBLE_EQ(out[1], 3.0);  // kept, divided by the sum of the first entry
    softmax({1.0f, 2.0f, 3.0f}, out, 7);  // too large: whole length
    EXPECT_NEAR(out[2], std::exp(3.0) / (std::exp(1.0) + std::exp(2.0) + std::exp(3.0)), 1e-12);
    sigmoid({0.0f, 2.0f}, out, 1);
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    std::vector<double> v{1.0, 3.0};
    // The noexp forms take values that are already exponentials and work in place: x / (1 + x)
    // gives 0.5 and 0.75, which softmax_noexp then divides by their sum, 1.25.
    sigmoid_noexp(v);
    EXPECT_DOUBLE_EQ(v[0], 0.5);
    EXPECT_DOUBLE_EQ(v[1], 0.75);
    softmax_noexp(v);
    EXPECT_DOUBLE_EQ(v[0], 0.4);
    EXPECT_DOUBLE_EQ(sigmoid_exp(0), 0.5);
}

TEST(PxRects, EnlargeByRatios) {
    ax_rect_t r{10, 10, 100, 50};
    float q[4] = {0.1f, 0.2f, 0.1f, 0.2f};
    ax_rect_t a = rect_enlarge_ratio(&r, nullptr, q);
    // The margins are 0.1 x 100 and 0.2 x 50, both 10 pixels, added on each of the four sides.
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 0);
    EXPECT_EQ(a.width, 120);
    EXPECT_EQ(a.height, 70);
    ax_size_t img{100, 100};
    ax_rect_t b = rect_enlarge_ratio(&r, &img, q);
    EXPECT_EQ(b.width, 100);
    EXPECT_EQ(b.height, 70);
    ax_rect_t c = face_rect_enlarge(&r, &img, 0.5f);
    // Half of each dimension is added per side, so the box spans x -40..160 and y -15..85 before
    // it is clipped to the image; the bottom edge at 85 survives.
    EXPECT_EQ(c.x, 0);
    EXPECT_EQ(c.y, 0);
    EXPECT_EQ(c.width, 100);
    EXPECT_EQ(c.height, 85);
}

TEST(PxRects, WarpCoefficientsOfAResizedRegion) {
    double k[6];
    ASSERT_EQ(get_resize_warp_coff(ax_rect_t{0, 0, 100, 100}, ax_size_t{50, 50}, ax_size_t{1000, 1000}, k), 0);
    // Corner pixels map onto corner pixels, so 99 steps become 49. k holds two rows of three, with
    // the scales at 0 and 4.
    EXPECT_NEAR(k[0], 49.0 / 99, 1e-12);
    EXPECT_NEAR(k[4], 49.0 / 99, 1e-12);
    for (int i : {1, 2, 3, 5}) EXPECT_NEAR(k[i], 0, 1e-12);
    // A region past the right edge is clipped at the last pixel (x 99).
    ASSERT_EQ(get_resize_warp_coff(ax_rect_t{50, 0, 100, 100}, ax_size_t{50, 50}, ax_size_t{100, 100}, k), 0);
    EXPECT_NEAR(k[0], 24.0 / 49, 1e-9);  // x 50..99 onto 0..24
    EXPECT_NEAR(k[0] * 50 + k[2], 0, 1e-9);
    // Clipped to one column: no affine map.
    EXPECT_EQ(get_resize_warp_coff(ax_rect_t{99, 0, 100, 100}, ax_size_t{50, 50}, ax_size_t{100, 100}, k), -1);
}

class PxDumps : public TempRoot {};

TEST_F(PxDumps, NumberedFilesAndPlainNamesOnly) {
    std::filesystem::create_directories(Path("/mnt/usb"));
    std::filesystem::create_directories(Path("/data"));
    const char data[6] = "hello";
    write_bin(data, 5, "x");
    write_bin(data, 5, "x");
    write_bin(data, 3, "x");
    // The third call alone writes 3 bytes, so this size ties number 2 to it and shows that
    // counting starts at 0.
    EXPECT_EQ(std::filesystem::file_size(Path("/mnt/usb/x2.bin")), 3u);
    write_bin(data, 5, "../escape");
    write_bin(data, 5, "a/b");
    // From /mnt/usb this name would climb to /mnt and take the next number, 3.
    EXPECT_FALSE(std::filesystem::exists(Path("/mnt/escape3.bin")));
    EXPECT_FALSE(std::filesystem::exists(Path("/mnt/usb/a")));
    uint8_t y[8] = {1, 2, 3, 4, 5, 6, 7, 8}, uv[4] = {9, 9, 9, 9};
    write_yuv_bin(y, uv, 4, 2, "frame");
    // 4 x 2 luma bytes plus 4 chroma bytes; the number does not carry on from the write_bin calls.
    EXPECT_EQ(std::filesystem::file_size(Path("/data/frame0.bin")), 12u);
}

}  // namespace
