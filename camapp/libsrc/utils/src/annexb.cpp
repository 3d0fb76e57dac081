#include "annexb.h"

#include <cstring>

const uint8_t *p_avc_find_startcode(const uint8_t *p, const uint8_t *end)
{
    // Looks for the 01 with memchr, which scans many bytes a step: in coded
    // slices a 01 byte is rare, so few candidates need their two zeros checked.
    if (end - p < 3)
        return end;
    for (const uint8_t *q = p + 2; q < end; q++) {
        q = static_cast<const uint8_t *>(memchr(q, 1, size_t(end - q)));
        if (q == nullptr)
            break;
        if (q[-1] == 0 && q[-2] == 0)
            return q - 2;
    }
    return end;
}

void AnnexBSplit(const uint8_t *data, uint32_t len, std::vector<AnnexBNal> *out)
{
    // A NAL unit runs from one start code to the next, less trailing zeros
    // (which also drops the leading zero of a 4-byte start code).
    const uint8_t *end = data + len;
    for (const uint8_t *code = p_avc_find_startcode(data, end); code < end;) {
        const uint8_t *start = code + 3;
        const uint8_t *next = p_avc_find_startcode(start, end);
        const uint8_t *e = next;
        while (e > start && e[-1] == 0)
            e--;
        if (e > start)
            out->push_back({start, uint32_t(e - start)});
        code = next;
    }
}
