// Sequence parameter sets: what the sample entries take from them (chroma
// format, bit depths) and the pictures' size.
#include "bmff_internal.h"

namespace bmff {
namespace {

// Exp-Golomb reader over an RBSP. Reading past its end, or a code longer
// than 32 bits, gives zeros and marks the read bad.
class Bits {
public:
    // Keeps a reference, not a copy, so the vector must outlive the reader.
    explicit Bits(const std::vector<uint8_t> &rbsp) : rbsp_(rbsp) {}
    // Takes n bits, most significant first. The position advances past the end as well, so a
    // parser can run on and ask Bad() once before it uses the values.
    uint32_t U(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            const size_t byte = pos_ >> 3;
            uint32_t bit = 0;
            if (byte < rbsp_.size())
                bit = (rbsp_[byte] >> (7 - (pos_ & 7))) & 1;
            else
                bad_ = true;
            v = v << 1 | bit;
            pos_++;
        }
        return v;
    }
    // Counts the zeros before the first 1, then reads that many bits more: 00101 has two zeros,
    // then 01, which gives 3 + 1 = 4.
    uint32_t Ue()
    {
        int zeros = 0;
        while (U(1) == 0 && zeros < 32)
            zeros++;
        // Leaves before 1u << 32, which is undefined. A code that starts past the end comes here
        // too, since it reads as zeros.
        if (zeros >= 32) {
            bad_ = true;
            return 0;
        }
        return ((1u << zeros) - 1) + U(zeros);
    }
    int32_t Se()
    {
        // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
        const uint32_t k = Ue();
        return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    // Makes no range check itself; Bad() notices a position beyond the last bit.
    void Skip(size_t n) { pos_ += n; }
    bool Bad() const { return bad_ || pos_ > rbsp_.size() * 8; }

private:
    const std::vector<uint8_t> &rbsp_;
    size_t pos_ = 0;
    bool bad_ = false;
};

// The displayed size: the coded size less the cropped edges, in units of
// the chroma sampling. False when nothing would be left.
bool Crop(uint32_t codedW, uint32_t codedH, uint32_t unitX, uint32_t unitY, const uint32_t crop[4], SpsInfo *out)
{
    // The sums are taken in 64 bits because the crop values can be nearly 32 bits wide. For
    // 1920x1088 with unitY 2 and a bottom crop of 4, cutY is 8 and the height 1080.
    const uint64_t cutX = uint64_t(unitX) * (uint64_t(crop[0]) + crop[1]);
    const uint64_t cutY = uint64_t(unitY) * (uint64_t(crop[2]) + crop[3]);
    if (cutX >= codedW || cutY >= codedH)
        return false;
    out->width = uint32_t(codedW - cutX);
    out->height = uint32_t(codedH - cutY);
    return true;
}

// Walks the fields in stream order up to the cropping values. Each one must be read even if
// unused, since the position of the next depends on it.
bool H264(const std::vector<uint8_t> &rbsp, SpsInfo *out)
{
    Bits b(rbsp);
    const uint32_t profile = b.U(8);
    // The constraint flags and level_idc, one byte each.
    b.Skip(16);
    b.Ue(); // seq_parameter_set_id
    bool separatePlanes = false;
    static const uint32_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    // The listed profiles are distinct, so the body runs at most once. For other profiles these
    // fields are absent and out keeps the defaults ParseSps gave it.
    for (uint32_t p : high) {
        if (p != profile)
            continue;
        out->chromaFormat = b.Ue();
        if (out->chromaFormat == 3)
            separatePlanes = b.U(1) != 0;
        out->lumaDepthMinus8 = b.Ue();
        out->chromaDepthMinus8 = b.Ue();
        b.U(1); // qpprime_y_zero_transform_bypass_flag
        if (b.U(1)) {
            // Scaling lists are decoded just to find where they end: the first six have 16
            // entries, the rest 64, and 4:4:4 has four lists more.
            for (int i = 0; i < (out->chromaFormat != 3 ? 8 : 12); i++) {
                if (!b.U(1))
                    continue;
                int32_t last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && next != 0; j++) {
                    const int32_t delta = b.Se();
                    if (delta < -128 || delta > 127)
                        return false; // beyond delta_scale's range: no SPS an encoder makes
                    // Adding 256 keeps the left side of % positive. From last = 8 a delta of -8
                    // gives 0, which ends the list after one code.
                    next = (last + delta + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    b.Ue(); // log2_max_frame_num_minus4
    const uint32_t pocType = b.Ue();
    if (pocType == 0) {
        b.Ue();
    } else if (pocType == 1) {
        b.U(1);
        b.Se(), b.Se();
        const uint32_t cycle = b.Ue();
        // Bounds the loop below, whose count comes straight from the stream.
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle; i++)
            b.Se();
    }
    b.Ue(); // max_num_ref_frames
    b.U(1); // gaps_in_frame_num_value_allowed_flag
    // Widened to 64 bits so that the multiplication by 16 below can't wrap.
    const uint64_t mbsW = uint64_t(b.Ue()) + 1, mapUnitsH = uint64_t(b.Ue()) + 1;
    const uint32_t frameMbsOnly = b.U(1);
    if (!frameMbsOnly)
        b.U(1); // mb_adaptive_frame_field_flag
    b.U(1);     // direct_8x8_inference_flag
    uint32_t crop[4] = {};
    if (b.U(1))
        for (uint32_t &c : crop)
            c = b.Ue();
    // Without frame_mbs_only a map unit covers two macroblock rows, hence the factor of 2 on the
    // height.
    const uint64_t codedW = mbsW * 16, codedH = mapUnitsH * 16 * (2 - frameMbsOnly);
    if (b.Bad() || codedW > 0xFFFF || codedH > 0xFFFF)
        return false;
    // Separately coded planes are cropped like monochrome, in single samples.
    const uint32_t arrayType = separatePlanes ? 0 : out->chromaFormat;
    const uint32_t subW = arrayType == 1 || arrayType == 2 ? 2 : 1, subH = arrayType == 1 ? 2 : 1;
    // The vertical unit doubles for field coding: 4:2:0 with frameMbsOnly 0 crops in steps of 4
    // rows.
    return Crop(uint32_t(codedW), uint32_t(codedH), arrayType == 0 ? 1 : subW,
                (arrayType == 0 ? 1 : subH) * (2 - frameMbsOnly), crop, out);
}

// Same approach as H264, but the coded size is given in pixels and the bit depths come after the
// cropping window.
bool H265(const std::vector<uint8_t> &rbsp, SpsInfo *out)
{
    Bits b(rbsp);
    b.U(4); // sps_video_parameter_set_id
    const uint32_t subLayersMinus1 = b.U(3);
    b.U(1);     // sps_temporal_id_nesting_flag
    b.Skip(96); // general profile, tier and level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayersMinus1; i++) {
        profilePresent[i] = b.U(1) != 0;
        levelPresent[i] = b.U(1) != 0;
    }
    // The flags are padded to eight pairs when there are sub-layers: with 2 of them, 4 bits are
    // read above and 12 skipped here.
    if (subLayersMinus1 > 0)
        b.Skip(2 * (8 - subLayersMinus1));
    // The sub-layer data follows all the flags, so it takes a second loop: 88 bits of profile, 8
    // of level.
    for (uint32_t i = 0; i < subLayersMinus1; i++)
        b.Skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    b.Ue(); // sps_seq_parameter_set_id
    out->chromaFormat = b.Ue();
    bool separatePlanes = false;
    if (out->chromaFormat == 3)
        separatePlanes = b.U(1) != 0;
    const uint32_t codedW = b.Ue(), codedH = b.Ue();
    uint32_t crop[4] = {};
    if (b.U(1))
        for (uint32_t &c : crop)
            c = b.Ue();
    out->lumaDepthMinus8 = b.Ue();
    out->chromaDepthMinus8 = b.Ue();
    if (b.Bad() || codedW > 0xFFFF || codedH > 0xFFFF)
        return false;
    const uint32_t arrayType = separatePlanes ? 0 : out->chromaFormat;
    return Crop(codedW, codedH, arrayType == 1 || arrayType == 2 ? 2 : 1, arrayType == 1 ? 2 : 1, crop, out);
}

} // namespace

// Drops the NAL header of skip bytes and the 3 stuffed in after two zeros: 00 00 03 01 becomes 00
// 00 01. A NAL no longer than skip gives an empty result.
std::vector<uint8_t> Rbsp(const uint8_t *nal, size_t len, size_t skip)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = skip; i < len; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            // The count restarts, so that in 00 00 03 00 00 03 the second 3 is dropped too.
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

// Resets out first. When it returns false, out may still hold the fields read before the failure.
bool ParseSps(bool h265, const uint8_t *nal, size_t len, SpsInfo *out)
{
    *out = SpsInfo{};
    // The NAL header is two bytes in H.265 and one in H.264.
    const std::vector<uint8_t> rbsp = Rbsp(nal, len, h265 ? 2 : 1);
    return h265 ? H265(rbsp, out) : H264(rbsp, out);
}

} // namespace bmff

// Width and height are written on success alone. They fit 16 bits because the parsers refuse coded
// sizes above 0xFFFF and cropping can't enlarge them.
bool MP4GetSpsPictureSize(bool h265, const uint8_t *nal, size_t len, uint16_t *width, uint16_t *height)
{
    bmff::SpsInfo info;
    if (nal == nullptr || !bmff::ParseSps(h265, nal, len, &info))
        return false;
    *width = uint16_t(info.width);
    *height = uint16_t(info.height);
    return true;
}
