// The picture size an H.264 SPS with scaling lists gives. Encoders put their
// matrices in the PPS as a rule, so these SPS are built here bit by bit: the
// lists are read through (their deltas chain, a 0 ends a list) and a delta
// beyond -128..127 makes the SPS unreadable.
#include <bmff.h>

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class Bits {
public:
    void U(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; i--)
            bits_.push_back((v >> i) & 1);
    }
    void Ue(uint32_t v)
    {
        const uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            len++;
        U(len, 0);
        for (int i = len; i >= 0; i--)
            bits_.push_back((x >> i) & 1);
    }
    void Se(int64_t v) { Ue(uint32_t(v > 0 ? 2 * v - 1 : -2 * v)); }
    // The NAL unit: header byte, the bits with their stop bit, and emulation
    // prevention bytes.
    Bytes Nal(uint8_t header)
    {
        bits_.push_back(1);
        while (bits_.size() % 8 != 0)
            bits_.push_back(0);
        Bytes out = {header};
        int zeros = 0;
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t b = 0;
            for (size_t k = 0; k < 8; k++)
                b = uint8_t(b << 1 | bits_[i + k]);
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            out.push_back(b);
        }
        return out;
    }

private:
    std::vector<int> bits_;
};

// A High-profile 640x360 SPS (368 lines coded, 8 cropped) whose first 4x4
// list carries the given deltas; the other lists are absent.
Bytes HighSps(const std::vector<int64_t> &deltas)
{
    Bits b;
    b.U(8, 100); // profile_idc
    b.U(8, 0);
    b.U(8, 30);
    b.Ue(0); // seq_parameter_set_id
    b.Ue(1); // chroma_format_idc 4:2:0
    b.Ue(0);
    b.Ue(0);
    b.U(1, 0);
    b.U(1, 1); // seq_scaling_matrix_present_flag
    for (int i = 0; i < 8; i++) {
        b.U(1, i == 0);
        if (i == 0)
            for (int64_t d : deltas)
                b.Se(d);
    }
    b.Ue(0); // log2_max_frame_num_minus4
    b.Ue(0); // pic_order_cnt_type
    b.Ue(0);
    b.Ue(1); // max_num_ref_frames
    b.U(1, 0);
    b.Ue(39);  // 40 macroblocks wide
    b.Ue(22);  // 23 high
    b.U(1, 1); // frame_mbs_only_flag
    b.U(1, 1);
    b.U(1, 1); // frame_cropping_flag
    b.Ue(0);
    b.Ue(0);
    b.Ue(0);
    b.Ue(4);   // 8 lines off the bottom
    b.U(1, 0); // no VUI
    return b.Nal(0x67);
}

struct ListCase {
    const char *name;
    std::vector<int64_t> deltas;
    bool readable;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class SpsScalingList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SpsScalingList, SizeReadAcrossTheListOrRefused)
{
    const ListCase &c = GetParam();
    const Bytes sps = HighSps(c.deltas);
    uint16_t w = 1, h = 2;
    EXPECT_EQ(MP4GetSpsPictureSize(false, sps.data(), sps.size(), &w, &h), c.readable);
    if (c.readable) {
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 360);
    } else {
        EXPECT_EQ(w, 1);
        EXPECT_EQ(h, 2);
    }
}

// 16 deltas make a whole 4x4 list; one that brings the scale to 0 ends it
// early (8 - 8). The range's ends are allowed. Each delta out of range is
// followed by one that ends the list when the sums are taken modulo 256 (and
// an int wraps), so that the rest of the SPS reads well: only the range
// refuses it.
INSTANTIATE_TEST_SUITE_P(
    Lists, SpsScalingList,
    ::testing::Values(ListCase{"Whole", {1, 2, -3, 4, 5, -6, 7, 8, 9, 10, -11, 12, 13, 14, 15, 16}, true},
                      ListCase{"EndedByAZero", {-8}, true},
                      ListCase{"RangeEnds",
                               {127, -128, 127, -128, 127, -128, 127, -128, 127, -128, 127, -128, 127, -128, 127, -128},
                               true},
                      ListCase{"JustAbove", {128, -136}, false}, ListCase{"JustBelow", {3, -129, 118}, false},
                      // Beyond an int: the largest code the reader takes.
                      ListCase{"Huge", {2147483647, -7}, false}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
