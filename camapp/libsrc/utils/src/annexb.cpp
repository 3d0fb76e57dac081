#include "annexb.h"

void AnnexBSplit(const uint8_t *data, uint32_t len, std::vector<AnnexBNal> *out)
{
    // Find each 00 00 01; a NAL unit runs to the next one, less trailing zeros
    // (which also drops the leading zero of a 4-byte start code).
    const uint8_t *end = data + len;
    const uint8_t *start = nullptr;
    const uint8_t *p = data;
    while (p + 3 <= end) {
        if (p[2] > 1) {
            p += 3;
        } else if (p[2] == 1 && p[1] == 0 && p[0] == 0) {
            if (start != nullptr) {
                const uint8_t *e = p;
                while (e > start && e[-1] == 0)
                    e--;
                if (e > start)
                    out->push_back({start, uint32_t(e - start)});
            }
            p += 3;
            start = p;
        } else {
            p += p[2] == 1 ? 3 : 1;
        }
    }
    if (start != nullptr) {
        const uint8_t *e = end;
        while (e > start && e[-1] == 0)
            e--;
        if (e > start)
            out->push_back({start, uint32_t(e - start)});
    }
}
