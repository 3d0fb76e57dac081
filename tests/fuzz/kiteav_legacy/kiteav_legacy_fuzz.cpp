// The legacy AV receive path: arbitrary packets handed to a started
// channel's packet handling, as its receive thread would after a valid start,
// with the readers run after each packet.
// Input: byte 0 sets the channel up (bit 0 server side, bit 1 resend in
// force, bit 2 audio as frames, bit 3 peer reports statistics, bits 4-7 the
// peer's version); then packets, each a 16-bit little-endian length and its
// bytes (cut to 1388, as one read).
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_av_session.h"

namespace {

void drainReaders(IKiteAV *av)
{
    static std::vector<uint8_t> buf(1 << 20);
    uint8_t info[2048];
    AvRecvFrameOut out{};
    av->recvFrame(av, 0, buf.data(), int(buf.size()), info, sizeof info, &out);
    av->recvFrame(av, 1, buf.data(), 2048, info, sizeof info, &out);
    uint32_t type;
    av->recvIOCtrl(av, buf.data(), 1024, &type, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        kiteav_SetSessionOps(fuzz_av::SessionOps<20>());
        return avInitialize(1) == 1;
    }();
    if (!ready || size < 1)
        return 0;
    uint8_t setup = data[0];
    IKiteAV *av = nullptr;
    if (IKiteAVNew(3, setup & 1, 0, 0, &av) != 0)
        return 0;
    avConnectionLock(av);
    avChannelReset(av);
    av->sid = 0;
    av->server = setup & 1;
    av->resendOn = (setup >> 1) & 1;
    av->audioAsFrames = (setup >> 2) & 1;
    av->peerReportsStats = (setup >> 3) & 1;
    av->peerVersion = setup >> 4;
    av->peerProto = 20;
    av->videoResendWait = 50;
    av->ioctrlResendMs = 25;
    av->started = 1;
    av->startAccepted = 1;
    av->startResult = 0;
    avConnectionUnlock(av);
    for (size_t at = 1; at + 2 <= size;) {
        size_t len = size_t(data[at] | (data[at + 1] << 8));
        at += 2;
        if (len > size - at)
            len = size - at;
        uint8_t pkt[AV_LEGACY_MAX_PACKET];
        size_t n = len < sizeof pkt ? len : sizeof pkt;
        memcpy(pkt, data + at, n);
        at += len;
        avConnectionLock(av);
        avHandlePacket(av, pkt, int(n));
        avConnectionUnlock(av);
        if (!av->server)
            drainReaders(av);
    }
    IKiteAVDelete(av);
    return 0;
}
