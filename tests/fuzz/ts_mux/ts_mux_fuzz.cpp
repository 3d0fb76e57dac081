// The TS muxer and its section and PES-header readers on arbitrary input.
//
// The input is read twice: as bytes for pat_read, pmt_read and
// pes_read_header, and as a script of access units (stream, flags, times,
// length, bytes) for the muxer, whose every packet is checked as it comes
// out: 188 bytes, sync byte, adaptation field inside the packet, continuity
// counters without gaps, and PAT/PMT sections its own readers accept.
#include <cstdint>
#include <cstring>

#include "../fuzz_require.h"
#include "mpeg_ts.h"

namespace {

struct Sink {
    uint8_t packet[TS_PACKET_SIZE];
    int lastCc[0x2000];
    bool seen[0x2000];
};

void *Alloc(void *param, size_t bytes) { return bytes == TS_PACKET_SIZE ? static_cast<Sink *>(param)->packet : nullptr; }
void Free(void *, void *) {}

int Write(void *param, const void *data, size_t bytes)
{
    auto *s = static_cast<Sink *>(param);
    auto *p = static_cast<const uint8_t *>(data);
    require(bytes == TS_PACKET_SIZE && p[0] == 0x47);
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    int afc = (p[3] >> 4) & 3;
    require(afc & 1); // every packet carries payload
    int cc = p[3] & 0x0F;
    if (s->seen[pid])
        require(cc == ((s->lastCc[pid] + 1) & 0x0F));
    s->seen[pid] = true;
    s->lastCc[pid] = cc;
    size_t start = 4;
    if (afc == 3) {
        require(p[4] <= 182);
        start = 5 + p[4];
    }
    if ((p[1] & 0x40) && (pid == TS_PID_PAT || pid == TS_PID_PMT)) {
        require(p[start] == 0); // pointer_field
        const uint8_t *section = p + start + 1;
        size_t room = TS_PACKET_SIZE - start - 1;
        if (pid == TS_PID_PAT) {
            pat_info pat;
            require(pat_read(section, room, &pat) == 16);
        } else {
            pmt_info pmt;
            require(pmt_read(section, room, &pmt) > 0);
        }
    }
    if ((p[1] & 0x40) && pid > TS_PID_PMT) {
        pes_header_info pes;
        require(pes_read_header(p + start, TS_PACKET_SIZE - start, &pes) > 0);
    }
    return 0;
}

const mpeg_ts_func_t kFunc = {Alloc, Free, Write};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pat_info pat;
    pmt_info pmt;
    pes_header_info pes;
    pat_read(data, size, &pat);
    pmt_read(data, size, &pmt);
    pes_read_header(data, size, &pes);

    if (size < 1)
        return 0;
    static Sink sink;
    memset(sink.seen, 0, sizeof sink.seen);
    mpeg_ts_t *ts = mpeg_ts_create(&kFunc, &sink);
    if (ts == nullptr)
        return 0;
    static const uint8_t kTypes[] = {PSI_STREAM_H264, PSI_STREAM_H265, PSI_STREAM_AAC, 0x06};
    int streams = 1 + (data[0] & 3);
    for (int i = 0; i < streams; i++)
        require(mpeg_ts_add_stream(ts, kTypes[(data[0] >> (2 + 2 * i)) & 3], nullptr, 0) == 0x101 + i);
    size_t pos = 1;
    int64_t clock = 0;
    // Per access unit: stream, flags, time step (2 bytes), length (2 bytes), bytes.
    while (pos + 6 <= size) {
        const uint8_t *h = data + pos;
        pos += 6;
        int pid = 0x101 + h[0] % (streams + 1); // one past the last: refused
        int flags = ((h[1] & 1) ? MPEG_FLAG_IDR_FRAME : 0) | ((h[1] & 2) ? MPEG_FLAG_H264_H265_WITH_AUD : 0);
        clock += (h[2] << 8) | h[3];
        int64_t pts = (h[1] & 4) ? PTS_NO_VALUE : clock;
        int64_t dts = (h[1] & 8) ? PTS_NO_VALUE : clock - (h[1] >> 4);
        size_t len = (size_t(h[4]) << 8) | h[5];
        if (len > size - pos)
            len = size - pos;
        int ret = mpeg_ts_write(ts, pid, flags, pts, dts, data + pos, len);
        require(ret == 0 || (ret == MPEG_TS_ERR_PID && pid == 0x101 + streams));
        pos += len;
    }
    mpeg_ts_destroy(ts);
    return 0;
}
