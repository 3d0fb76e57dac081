// The legacy AV receive path: arbitrary packets handed to a started
// channel's packet handling, as its receive thread would after a valid start,
// with the readers run after each packet.
// Input: byte 0 sets the channel up (bit 0 server side, bit 1 resend in
// force, bit 2 audio as frames, bit 3 peer reports statistics, bits 4-7 the
// peer's version); then packets, each a 16-bit little-endian length and its
// bytes (cut to 1388, as one read).
#include <cstdint>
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
    IKiteAV *av = fuzz_av::StartedChannel(setup & 1, (setup >> 1) & 1, [setup](IKiteAV *a) {
        a->audioAsFrames = (setup >> 2) & 1;
        a->peerReportsStats = (setup >> 3) & 1;
        a->peerVersion = setup >> 4;
        a->peerProto = 20;
        a->videoResendWait = 50;
        a->ioctrlResendMs = 25;
    });
    if (!av)
        return 0;
    fuzz_av::FeedPackets(av, data + 1, size - 1, [](IKiteAV *a) {
        if (!a->server)
            drainReaders(a);
    });
    IKiteAVDelete(av);
    return 0;
}
