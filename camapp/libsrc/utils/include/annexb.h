// H.264/H.265 Annex-B byte streams: the NAL units between start codes.
#pragma once
#include <cstdint>
#include <vector>

// One NAL unit of an Annex-B buffer (without start code and trailing zeros).
struct AnnexBNal {
    const uint8_t *data;
    uint32_t len;
};

// Splits an Annex-B buffer (3- or 4-byte start codes) into its NAL units;
// bytes before the first start code are ignored. Appends to out.
void AnnexBSplit(const uint8_t *data, uint32_t len, std::vector<AnnexBNal> *out);
