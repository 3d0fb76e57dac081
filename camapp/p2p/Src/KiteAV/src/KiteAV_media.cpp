// Legacy media transfer: video pieces with their resend store, loss reports
// and acknowledgements, and audio frames in slots with their resend.
#include <cstdlib>
#include <cstring>

#include "KiteAV_object.h"
#include "le_bytes.h"

void avFreeAudioSlots(IKiteAV *av)
{
    for (AvAudioSlot &s : av->slots) {
        free(s.buf);
        s = {};
    }
}

void avReleaseAudioSlots(IKiteAV *av)
{
    for (AvAudioSlot &s : av->slots)
        s.state = AV_SLOT_FREE;
}

int avHeldAudioSlots(IKiteAV *av)
{
    int n = 0;
    for (uint32_t i = 0; i < av->slotCount; i++)
        n += av->slots[i].state == AV_SLOT_HELD;
    return n;
}

int avLegacySendFrame(IKiteAV *, int, const void *, int, const void *, int) { return AV_ER_UNSUPPORTED; }
int avLegacyRecvFrame(IKiteAV *, int, void *, int, void *, int, AvRecvFrameOut *) { return AV_ER_UNSUPPORTED; }
void avClientMedia(IKiteAV *, const AvLegacyHeader &, const uint8_t *, int) {}
void avServerMediaFeedback(IKiteAV *, const AvLegacyHeader &, const uint8_t *, int, const uint8_t *) {}
void avClientMediaFeedback(IKiteAV *, const AvLegacyHeader &, const uint8_t *, int) {}
int avLocalVideoClean(IKiteAV *) { return AV_ER_UNSUPPORTED; }
int avLocalAudioClean(IKiteAV *) { return AV_ER_UNSUPPORTED; }
