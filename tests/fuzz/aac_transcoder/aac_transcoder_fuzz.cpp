// The G.711/G.726-to-AAC transcoder on arbitrary input in arbitrary pieces,
// with arbitrary output room: it never writes past the room it is given, and
// what it writes is whole ADTS frames.
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "../fuzz_require.h"
#include "aac_encoder_api.h"

namespace {

// The encoder's closing statistics are not wanted once per input.
const int kQuiet = (av_log_set_level(AV_LOG_ERROR), 0);

void CheckAdts(const uint8_t *p, int len)
{
    int pos = 0;
    while (pos < len) {
        require(len - pos >= kAdtsHeaderSize && p[pos] == 0xFF && p[pos + 1] == 0xF9);
        int frame = ((p[pos + 3] & 3) << 11) | (p[pos + 4] << 3) | (p[pos + 5] >> 5);
        require(frame > kAdtsHeaderSize && frame <= len - pos);
        pos += frame;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: bit 1 clear, u-law (bit 0 set) or A-law; bit 1 set, G.726
    // with the rate code in the bits above (valid or not).
    const uint16_t codec = data[0] & 2 ? 0x0103 : data[0] & 1 ? 0x0100 : 0x0101;
    G7ToAac *h = Easy_AACEncoder_Init(codec, 8000, 16, data[0] >> 2);
    require(h != nullptr);
    size_t pos = 1;
    std::vector<uint8_t> out;
    int64_t t = 0;
    // Per call: piece length (2 bytes), room (2 bytes), then the piece.
    while (pos + 4 <= size) {
        size_t len = (size_t(data[pos]) << 8) | data[pos + 1];
        int room = ((data[pos + 2] << 8) | data[pos + 3]) & 0x0FFF;
        pos += 4;
        if (len > size - pos)
            len = size - pos;
        out.assign(size_t(room) + 8, 0xA5);
        int outLen = -1;
        int64_t outMs = 0;
        int ret = Easy_AACEncoder_EncodeEx(h, data + pos, int(len), t, out.data(), room, &outLen, &outMs);
        require(ret == outLen && outLen >= 0 && outLen <= room);
        for (int k = room; k < room + 8; k++)
            require(out[size_t(k)] == 0xA5);
        CheckAdts(out.data(), outLen);
        require(outLen > 0 || outMs == -1);
        t += int64_t(len) / 8;
        pos += len;
    }
    Easy_AACEncoder_Release(h);
    return 0;
}
