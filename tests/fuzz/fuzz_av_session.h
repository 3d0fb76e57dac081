// The P2P session under the AV fuzz harnesses: nothing ever arrives on it,
// every write is taken whole, and the peer is a remote one of a fixed SDK
// version speaking packet protocol Proto.
#pragma once

#include "KiteAV_object.h"

namespace fuzz_av {

inline int Read(int, uint8_t, void *, int, unsigned, int *) { return KCL_ER_TIMEOUT; }
inline int Write(int, uint8_t, const void *, int len) { return len; }
inline int Zero(int) { return 0; }
inline int Info(int, KCLSessionInfo *info)
{
    info->mode = 2;
    info->peerSdkVersion = 0x03030400;
    return 0;
}
inline int Channel(int, uint8_t) { return 0; }
inline int CloseCb(int, int, KCLCloseCbArg, void *) { return 0; }
inline int Lite() { return 0; }
inline int KeyInstalled(const char *) { return 0; }

template <int Proto>
const KiteAvSessionOps *SessionOps()
{
    static const KiteAvSessionOps ops = {Read,    Write, Zero, Info,        [](int) { return Proto; }, Channel, Channel,
                                         CloseCb, Lite,  Zero, KeyInstalled};
    return &ops;
}

} // namespace fuzz_av
