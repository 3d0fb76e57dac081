#include "annexb.h"

#include <cstring>

void AnnexBSplit(const uint8_t *data, uint32_t len, std::vector<AnnexBNal> *out)
{
    // Find each 00 00 01; a NAL unit runs to the next one, less trailing zeros
    // (which also drops the leading zero of a 4-byte start code). The search
    // looks for the 01 with memchr, which scans many bytes a step: in coded
    // slices a 01 byte is rare, so few candidates need their two zeros checked.
    const uint8_t *end = data + len;
    const uint8_t *start = nullptr;
    const uint8_t *p = len >= 3 ? data + 2 : end;
    while (p < end) {
        p = static_cast<const uint8_t *>(memchr(p, 1, size_t(end - p)));
        if (p == nullptr)
            break;
        if (p[-1] == 0 && p[-2] == 0) {
            if (start != nullptr) {
                const uint8_t *e = p - 2;
                while (e > start && e[-1] == 0)
                    e--;
                if (e > start)
                    out->push_back({start, uint32_t(e - start)});
            }
            start = p + 1;
        }
        p++;
    }
    if (start != nullptr) {
        const uint8_t *e = end;
        while (e > start && e[-1] == 0)
            e--;
        if (e > start)
            out->push_back({start, uint32_t(e - start)});
    }
}
