// The services a firmware transfer pauses while it runs, and their return.
//
// A firmware upload over the LAN and a firmware download for the remote app
// both stop what the transfer does not need (ONVIF, SD recording, the RTSP
// feeders, cloud clips, and for the hand-over to the boot loader the LAN
// protocol). Every way out of a transfer that does not end in the reboot must
// start again what was running before: the transfer holds a pause, and ends
// it on failure. A pause with a silence time-out ends by itself when its
// transfer goes quiet (a sender that stopped sending), and one with a time
// limit when that has passed however lively the sender, so a stalled or
// dragged-out upload cannot leave the camera without video for good.
//
// Pauses may overlap: a service stops at the first pause that names it and
// starts again (only when it ran at that moment) once no pause names it. A
// start that fails (RTSP feeders still stuck in their last read) is tried
// again every UPDATE_PAUSE_RETRY_MS until it works; the service counts as
// paused until then.
//
// Stops and starts take seconds (the recorder closing its segment, the
// feeders ending, the LAN threads finishing their datagram). They run outside
// the owner's lock, one at a time per service, so a transfer's keep-alive is
// never held up by them.
#pragma once
#include <cstdint>

enum UpdatePauseService : unsigned {
    UPDATE_PAUSE_ONVIF = 1u << 0,
    UPDATE_PAUSE_RECORDING = 1u << 1,
    UPDATE_PAUSE_RTSP_FEEDERS = 1u << 2,
    UPDATE_PAUSE_CLOUD_CLIPS = 1u << 3,
    UPDATE_PAUSE_LAN_PROTOCOL = 1u << 4,
};

// How long a failed start waits before it is tried again.
constexpr int UPDATE_PAUSE_RETRY_MS = 1000;

// Stops the named services (UpdatePauseService bits; 0 pauses nothing but
// still keeps the time-outs) for a transfer and returns once they are
// stopped. silenceMs > 0: the pause ends by itself when UpdatePause_KeepAlive
// was not called for that long; limitMs > 0: it ends by itself that long
// after it began. The pause's ticket: tickets count up from 1 in the order
// the pauses began.
uint64_t UpdatePause_Begin(unsigned services, int silenceMs, int limitMs = 0);
// The transfer is alive: restarts the silence time-out. true while the pause
// holds; false once it ended (timed out, over its limit, or ended by its
// holder).
bool UpdatePause_KeepAlive(uint64_t ticket);
// The transfer ends the reboot's way: its services stay stopped and neither
// time-out applies any more.
void UpdatePause_Commit(uint64_t ticket);
// The transfer ended without the reboot: the services only this pause held
// start again before it returns. Nothing for a ticket that ended already (or
// 0).
void UpdatePause_End(uint64_t ticket);
// The UpdatePauseService bits paused now (0 when every service runs as
// before), a service whose start is still being retried included.
unsigned UpdatePause_Paused();
