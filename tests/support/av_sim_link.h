// A simulated KCL session between two in-process AV endpoints: SID 0 is one
// end, SID 1 the other. Every write goes through seeded loss, delay,
// reordering, duplication and a rate limit before the other end's read of the
// same session channel sees it, so the AV layer is tested without the
// connection layer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct AvSimConfig {
    uint32_t seed = 1;
    double loss = 0;               // share of packets dropped
    double duplicate = 0;          // share of packets delivered twice
    double reorder = 0;            // share of packets held back by an extra delay
    int delayMs = 0;               // one-way delay
    int reorderMs = 20;            // extra delay of a reordered packet
    long rateBytesPerSec = 0;      // 0: unlimited
    uint8_t mode = 2;              // connection mode the AV layer sees (2 LAN)
    uint32_t peerSdk = 0x03030400; // what each end reports of the other
    int peerProto = 20;            // below the newer dialect's threshold
};

struct AvSimCounters {
    uint64_t packets[2]; // written by SID 0 and SID 1
    uint64_t bytes[2];
};

// Installs the simulated session as the AV layer's session (kiteav_SetSessionOps)
// and starts it afresh; AvSimStop restores the KCL layer's calls.
void AvSimStart(const AvSimConfig &config);
void AvSimStop();
// The session ends as if the peer closed it (reads and writes see -22).
void AvSimClose();
// Injects a packet as if the other end had written it to `sid` on the
// session channel (no loss or delay).
void AvSimInject(int sid, const void *data, int len, uint8_t channel = 0);
// Packets written by `sid` are also kept; AvSimTake hands the oldest back
// (-> length, or 0 when none within waitMs).
void AvSimCapture(int sid, bool on);
int AvSimTake(int sid, void *buf, int size, int waitMs);
AvSimCounters AvSimGetCounters();
// The key the device's authentication-key install (KCL_Device_Update_Authkey) was given last.
std::string AvSimAuthKey();
// Packets written by `from` for which drop(packet, len) is true are lost
// (besides the configured loss); an empty function ends it.
void AvSimDropIf(std::function<bool(int from, const uint8_t *pkt, int len)> drop);
