// H.264/H.265 Annex-B byte streams: the NAL units between start codes.
#pragma once
#include <cstdint>
#include <vector>

// One NAL unit of an Annex-B buffer (without start code and trailing zeros).
struct AnnexBNal {
    const uint8_t *data;
    uint32_t len;
};

// The first start code (00 00 01) in [p, end): a pointer to its first zero,
// or end when there is none. The leading zero of a 4-byte start code is not
// part of the result (it reads as the trailing zero of what comes before).
const uint8_t *p_avc_find_startcode(const uint8_t *p, const uint8_t *end);

// Splits an Annex-B buffer (3- or 4-byte start codes) into its NAL units;
// bytes before the first start code are ignored. Appends to out.
void AnnexBSplit(const uint8_t *data, uint32_t len, std::vector<AnnexBNal> *out);
