// Wake-up of sleeping devices. Before the main processor sleeps, a battery
// device collects for every master a ready-made scrambled datagram that a
// low-power network module can keep sending (the keep-alive packet) and the
// pattern the master sends to wake it; it tells the masters it sleeps and
// hands the per-server sleep packets to the application. A viewer asks the
// masters to wake a device. Nothing in the camera calls these: it does not
// sleep.
#pragma once
#include <cstdint>

enum {
    KCL_WAKEUP_ER_NOT_INIT = -66,
    KCL_WAKEUP_ER_TCP = -65,
    KCL_WAKEUP_BAD_GUARD = 9999,
    KCL_WAKEUP_PATTERN_SIZE = 48,
    KCL_WAKEUP_TCP_PATTERN_SIZE = 32,
    KCL_SLEEP_PACKET_SIZE = 40,
    KCL_SLEEP_REPLIES_MAX = 31,
};

// One server's packet.
struct KCLWakeUpRecord {
    uint32_t serverIp; // network order
    uint16_t port;     // network order
    uint32_t length;
    uint8_t *packet;  // as it goes on the wire (scrambled)
    uint32_t version; // 25
    uint32_t patternLength;
    uint8_t *pattern; // KCL_WAKEUP_PATTERN_SIZE bytes
};

// (records, count, result): result 0, or -13 when no master answered.
typedef void (*KCLSleepCallback)(KCLWakeUpRecord *records, int count, int result);

int KCL_WakeUp_Init(void *unused);
// The keep-alive records captured from the registrations: -> 0, -66, -65
// (the last registration went over TCP). The list stays the module's.
int KCL_WakeUp_Get_KeepAlivePacket(KCLWakeUpRecord **records, int *count);
void KCL_WakeUp_DeInit(KCLWakeUpRecord *records);
// Tells the masters the device sleeps; the callback gets the sleep packets.
// -> 0, -46 (null callback, negative time-out), -5. A time-out of 0 means 6 s.
int KCL_WakeUp_Get_SleepPacket(KCLSleepCallback cb, int timeoutMs);
int KCL_WakeUp_Get_SleepPacket2(KCLSleepCallback cb, int timeoutMs);
int KCL_WakeUp_ResponsedServerNum();
// A viewer asks the masters of the device's group to wake it (0x228): ->
// as KCL_Send_WakeUp_Internal.
int KCL_WakeUp_WakeDevice(const char *uid);
int KCL_WakeUp_Setup_Auto_WakeUp(int value);
int KCL_Setup_Auto_WakeUp_Internal(int value, uint32_t guard);
int KCL_Get_Auto_WakeUp();

// Registration capture and sleep notices (guarded by the internal word).
typedef void (*KCLLoginPacketCb)(const uint8_t *msg, int len, uint32_t serverIp, uint16_t port, int tcp);
typedef void (*KCLLoginSleepCb)(uint32_t serverIp, uint16_t port);
void KCL_Register_LoginPacketCallback(KCLLoginPacketCb cb, uint32_t guard);
void KCL_UnRegister_LoginPacketCallback(uint32_t guard);
void KCL_Register_LoginR_SleepCallback(KCLLoginSleepCb cb, uint32_t guard);
void KCL_UnRegister_LoginR_SleepCallback(uint32_t guard);

struct KCLSleepRecord {
    int kind; // 0, or 3 for the TCP form
    uint32_t randomId;
};
// The sleep callback of the registration replies: records a server that
// answered with the sleep notice, unless it is listed already or 31 are.
void KCL_LoginR_Sleep_CallBack(uint32_t serverIp, uint16_t port);
// The bed callback, with the sleep record (heap, freed here): the
// application's callback gets a sleep packet record per server that
// answered, or (null, 0, -13) when none did.
void KCL_WakeUp_OMWBedThreadTimeout(void *sleepRecord);
// The 40-byte sleep packet of the record: -> 0 or 9999.
int KCL_Get_SleepingDevicePacket(uint8_t *out, int *length, const KCLSleepRecord *record, uint32_t guard);
uint32_t KCL_Get_RandomID32(uint32_t guard);
// Builds one packet record from a message (kind 0 pattern, or 3: the TCP
// form); -> false when memory ran out. The record owns its buffers.
bool kcl_WakeUpBuildRecord(const uint8_t *msg, int len, uint32_t serverIp, uint16_t port, int kind,
                           KCLWakeUpRecord *out);
