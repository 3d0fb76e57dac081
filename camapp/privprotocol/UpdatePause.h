// The services a firmware transfer pauses while it runs, and their return.
//
// A firmware upload over the LAN and a firmware download for the remote app
// both stop what the transfer does not need (ONVIF, SD recording, the RTSP
// feeders, cloud clips). Every way out of a transfer that does not end in the
// reboot must start again what was running before: the transfer holds a
// pause, and ends it on failure; a pause with a silence time-out ends by
// itself when its transfer goes quiet (a sender that stopped sending), so a
// stalled upload cannot leave the camera without video for good.
//
// Pauses may overlap: a service stops at the first pause that names it and
// starts again (only when it ran at that moment) once no pause names it.
#pragma once
#include <cstdint>

enum UpdatePauseService : unsigned {
    UPDATE_PAUSE_ONVIF = 1u << 0,
    UPDATE_PAUSE_RECORDING = 1u << 1,
    UPDATE_PAUSE_RTSP_FEEDERS = 1u << 2,
    UPDATE_PAUSE_CLOUD_CLIPS = 1u << 3,
};

// Stops the named services (UpdatePauseService bits; 0 pauses nothing but
// still keeps the time-out) for a transfer. silenceMs > 0: the pause ends by
// itself when UpdatePause_KeepAlive was not called for that long. The pause's
// ticket: tickets count up from 1 in the order the pauses began.
uint64_t UpdatePause_Begin(unsigned services, int silenceMs);
// The transfer is alive: restarts the silence time-out. true while the pause
// holds; false once it ended (timed out, or ended by its holder).
bool UpdatePause_KeepAlive(uint64_t ticket);
// The transfer ends the reboot's way: its services stay stopped and the
// silence time-out no longer applies.
void UpdatePause_Commit(uint64_t ticket);
// The transfer ended without the reboot: the services only this pause held
// start again. Nothing for a ticket that ended already (or 0).
void UpdatePause_End(uint64_t ticket);
// The UpdatePauseService bits paused now (0 when every service runs as before).
unsigned UpdatePause_Paused();
