// The new AV dialect's receive side: arbitrary packets handed to a channel
// that started in the new dialect, as its receive thread would, with the
// send step (acknowledgements, resends, reports) and the readers run after
// each packet. Two frames and an IO-control message are queued first, so
// acknowledgements and reports meet data in flight.
// Input: byte 0 sets the channel up (bit 0 server side, bit 1 resend and FEC
// in force, bits 4-7 the peer's packet version, above 10 for JSON bodies);
// then packets, each a 16-bit little-endian length and its bytes (cut to
// 1388, as one read).
#include <cstdint>
#include <vector>

#include "../fuzz_av_session.h"
#include "KiteAV_newchan.h"

namespace {

void drain(IKiteAV *av)
{
    static std::vector<uint8_t> buf(1 << 20);
    uint8_t info[2048];
    AvRecvFrameOut out{};
    for (int which = 0; which < 3; which++)
        av->recvFrame(av, which, buf.data(), int(buf.size()), info, sizeof info, &out);
    uint32_t type;
    av->recvIOCtrl(av, buf.data(), 1 << 18, &type, 0);
    avConnectionLock(av);
    av->newChan->lastDoSendUs = 0;
    avNewMaybeAck(av, avNowMs());
    KAV_BBR_DoSend(av, 1 << 16);
    avConnectionUnlock(av);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        kiteav_SetSessionOps(fuzz_av::SessionOps<25>());
        return avInitialize(1) == 1;
    }();
    if (!ready || size < 1)
        return 0;
    uint8_t setup = data[0];
    IKiteAV *av = fuzz_av::StartedChannel(setup & 1, (setup >> 1) & 1, [setup](IKiteAV *a) {
        a->peerVersion = setup >> 4;
        a->newerAllowed = 2;
        a->newerInForce = 1;
        a->newChan->fecOn = a->resendOn;
    });
    if (!av)
        return 0;
    std::vector<uint8_t> frame(3000, 0x11);
    uint8_t info[16] = {0, 0, 1};
    av->sendFrame(av, 0, frame.data(), int(frame.size()), info, sizeof info);
    av->sendFrame(av, 1, frame.data(), 200, info, sizeof info);
    avConnectionLock(av);
    avPutDataToIOFrameFifo(av, 0x1234, frame.data(), 1500, av->newChan->nextIoMsg++, AVNEW_SUB_IOCTRL_USER, nullptr,
                           nullptr);
    avConnectionUnlock(av);
    fuzz_av::FeedPackets(av, data + 1, size - 1, drain);
    IKiteAVDelete(av);
    return 0;
}
