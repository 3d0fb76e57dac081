// Wake-up of sleeping devices (see kcl_wakeup.h). The captured list and the
// sleep-reply list are written by the connection manager's thread (replies)
// and the task manager's thread (registrations) and read by the
// application: one lock guards both.
#include "kcl_wakeup.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kcl_internal.h"

namespace {

constexpr uint32_t kRecordVersion = 25;
constexpr uint32_t kDefaultBedMs = 6000;
constexpr uint16_t kCmdSleep = 0x0114;
constexpr uint16_t kCmdSleepTcp = 0x0118;
// Exactly 12 characters. The pattern builder copies those 12 bytes and leaves the terminator
// behind.
const char kWakeText[] = "WakeUpMsg!!!";

struct SleepReply {
    uint32_t ip;
    uint16_t port;
};

// Also guards gInitialised and gCaptureTcp. It is not recursive, and capture and the sleep-reply
// handler take it themselves, so neither may be called with it held.
std::mutex gLock;
bool gInitialised;
std::vector<KCLWakeUpRecord> gCaptured;
bool gCaptureTcp;
std::vector<SleepReply> gReplies;
KCLLoginPacketCb gPacketCb;
KCLLoginSleepCb gSleepCb;
KCLSleepCallback gAppCallback;
std::atomic<int> gAutoWakeUp{0};

// Records own two malloc buffers and are copied by pointer, so exactly one holder may free them.
// Resetting the record afterwards nulls the pointers, which makes a second call harmless.
void freeRecord(KCLWakeUpRecord &r)
{
    free(r.packet);
    free(r.pattern);
    r = KCLWakeUpRecord{};
}

// Keeps the first usable UDP login message of each server. The latest message alone decides
// gCaptureTcp; a TCP one adds nothing but leaves earlier records in place.
void capture(const uint8_t *msg, int len, uint32_t serverIp, uint16_t port, int tcp)
{
    std::lock_guard<std::mutex> lock(gLock);
    gCaptureTcp = tcp != 0;
    if (tcp)
        return;
    // Only the address is compared, so a second port of the same server adds no record.
    for (const KCLWakeUpRecord &r : gCaptured)
        if (r.serverIp == serverIp)
            return;
    KCLWakeUpRecord r;
    if (kcl_WakeUpBuildRecord(msg, len, serverIp, port, 0, &r))
        gCaptured.push_back(r);
}

// Starts one sleep round. The bed thread takes over the login thread's place, and its timeout
// handler later turns the collected replies into records.
int sleep(KCLSleepCallback cb, int timeoutMs, int kind)
{
    if (cb == nullptr || timeoutMs < 0)
        return KCL_ER_INVALID_ARG;
    auto *record = new (std::nothrow) KCLSleepRecord{kind, KCL_Get_RandomID32(KCL_INTERNAL_GUARD)};
    if (record == nullptr)
        return KCL_ER_FAIL_CREATE_TASK;
    {
        // Replies of an earlier round must go before this one starts, or they would be counted and
        // reported again.
        std::lock_guard<std::mutex> lock(gLock);
        gReplies.clear();
    }
    KCL_Register_LoginR_SleepCallback(KCL_LoginR_Sleep_CallBack, KCL_INTERNAL_GUARD);
    gAppCallback = cb;
    uint32_t flags = kind == 3 ? 3 : 1;
    // On success the record belongs to the timeout handler, which deletes it; on failure it is
    // still ours. A timeout of 0 becomes 6000 ms.
    if (KCL_Replace_LoginThread_With_OMWBedThread(KCL_WakeUp_OMWBedThreadTimeout, record,
                                                  timeoutMs == 0 ? kDefaultBedMs : timeoutMs, flags,
                                                  record->randomId) != 0) {
        delete record;
        return KCL_ER_FAIL_CREATE_TASK;
    }
    return 0;
}

} // namespace

void KCL_LoginR_Sleep_CallBack(uint32_t ip, uint16_t port)
{
    // The size limit is tested first, so a full list ignores everything. Unlike the captured list,
    // entries differ by address and port together.
    std::lock_guard<std::mutex> lock(gLock);
    if (gReplies.size() >= KCL_SLEEP_REPLIES_MAX)
        return;
    for (const SleepReply &r : gReplies)
        if (r.ip == ip && r.port == port)
            return;
    gReplies.push_back(SleepReply{ip, port});
}

void KCL_WakeUp_OMWBedThreadTimeout(void *arg)
{
    auto *record = static_cast<KCLSleepRecord *>(arg);
    std::vector<SleepReply> replies;
    {
        // Works on a copy so that the application's callback runs without the lock and may itself
        // call functions that take it, such as KCL_WakeUp_ResponsedServerNum.
        std::lock_guard<std::mutex> lock(gLock);
        replies = gReplies;
    }
    KCLSleepCallback cb = gAppCallback;
    if (replies.empty()) {
        if (cb != nullptr)
            cb(nullptr, 0, KCL_ER_TIMEOUT);
        delete record;
        return;
    }
    uint8_t packet[KCL_SLEEP_PACKET_SIZE];
    int len = 0;
    // One packet serves every server; the records differ only in address and port.
    KCL_Get_SleepingDevicePacket(packet, &len, record, KCL_INTERNAL_GUARD);
    std::vector<KCLWakeUpRecord> out;
    for (const SleepReply &r : replies) {
        KCLWakeUpRecord w;
        if (kcl_WakeUpBuildRecord(packet, len, r.ip, r.port, record->kind, &w))
            out.push_back(w);
    }
    // The records are freed right after the callback returns, so the application must copy the
    // packets and patterns it wants to keep. If no record could be built, it gets count 0 with
    // result 0.
    if (cb != nullptr)
        cb(out.data(), static_cast<int>(out.size()), 0);
    for (KCLWakeUpRecord &w : out)
        freeRecord(w);
    delete record;
}

bool kcl_WakeUpBuildRecord(const uint8_t *msg, int len, uint32_t serverIp, uint16_t port, int kind,
                           KCLWakeUpRecord *out)
{
    *out = KCLWakeUpRecord{};
    // The minimum is 16 + 20 + 4 = 40 bytes, which covers the 24 payload bytes hashed below; the
    // maximum is the size of the local buffer.
    if (len < KCL_HEADER_SIZE + KCL_UID_SIZE + 4 || len > KCL_MAX_MESSAGE)
        return false;
    uint8_t plain[KCL_MAX_MESSAGE];
    memcpy(plain, msg, static_cast<size_t>(len));
    auto *h = reinterpret_cast<KCLHeader *>(plain);
    // The stored packet bypasses kcl_SendMessage, which would otherwise set this flag.
    h->flags |= KCL_FLAG_SENT;
    uint8_t *payload = plain + KCL_HEADER_SIZE;
    // The word at 204 ends at payload byte 208, so the message needs at least 224 bytes. The
    // command must be read before the header is put in wire order.
    if (h->cmd == KCL_CMD_REGISTER && len >= KCL_HEADER_SIZE + 208)
        LePut32(payload + 204, LeGet32(payload + 204) | 1);
    int span = (h->flags & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN : len;
    KCL_Data_hton(h);
    out->packet = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
    out->pattern = static_cast<uint8_t *>(calloc(1, KCL_WAKEUP_PATTERN_SIZE));
    if (out->packet == nullptr || out->pattern == nullptr) {
        freeRecord(*out);
        return false;
    }
    kcl_Scramble(plain, out->packet, len, span);
    out->serverIp = serverIp;
    out->port = port;
    out->length = static_cast<uint32_t>(len);
    out->version = kRecordVersion;
    if (kind == 3) {
        // Hashes the first 24 payload bytes. In a sleep packet these are the UID and the round's
        // random ID, so the pattern changes with each ID.
        uint8_t in[24];
        memcpy(in, payload, 24);
        uint8_t digest[32];
        mbedtls_sha256_ret(in, sizeof in, digest, 0);
        kcl_Scramble(digest, out->pattern, 32, 32);
        out->patternLength = KCL_WAKEUP_TCP_PATTERN_SIZE;
    } else {
        // Layout: 16 zero bytes, the UID at 16 to 35, the text at 36 to 47. Only scrambled bytes
        // 32 to 47 are kept, at the same offset; the first 32 pattern bytes stay zero from calloc.
        uint8_t block[48] = {};
        memcpy(block + 16, payload, KCL_UID_SIZE);
        memcpy(block + 36, kWakeText, 12);
        uint8_t scrambled[48];
        kcl_Scramble(block, scrambled, 48, 48);
        memcpy(out->pattern + 32, scrambled + 32, 16);
        out->patternLength = KCL_WAKEUP_PATTERN_SIZE;
    }
    return true;
}

void kcl_WakeUpCapture(const uint8_t *msg, int len, const char *dest, uint16_t destPort, int tcp)
{
    KCLLoginPacketCb cb = gPacketCb;
    struct in_addr a {};
    // Text that is not a dotted IPv4 address is dropped. The address is passed on in network
    // order.
    if (cb != nullptr && inet_pton(AF_INET, dest, &a) == 1)
        cb(msg, len, a.s_addr, destPort, tcp);
}

void kcl_WakeUpSleepReply(const char *src, uint16_t srcPort)
{
    KCLLoginSleepCb cb = gSleepCb;
    struct in_addr a {};
    if (cb != nullptr && inet_pton(AF_INET, src, &a) == 1)
        cb(a.s_addr, srcPort);
}

int KCL_WakeUp_Init(void *)
{
    {
        std::lock_guard<std::mutex> lock(gLock);
        // Frees the old buffers first, so a repeated call starts afresh without leaking them.
        for (KCLWakeUpRecord &r : gCaptured)
            freeRecord(r);
        gCaptured.clear();
        gReplies.clear();
        gCaptureTcp = false;
        gInitialised = true;
    }
    KCL_Register_LoginPacketCallback(capture, KCL_INTERNAL_GUARD);
    return 0;
}

int KCL_WakeUp_Get_KeepAlivePacket(KCLWakeUpRecord **records, int *count)
{
    if (records == nullptr || count == nullptr)
        return KCL_ER_INVALID_ARG;
    // Hands out the list's own storage, not a copy: the caller must not free it, and it holds only
    // until the list grows or is cleared.
    std::lock_guard<std::mutex> lock(gLock);
    if (!gInitialised)
        return KCL_WAKEUP_ER_NOT_INIT;
    if (gCaptureTcp)
        return KCL_WAKEUP_ER_TCP;
    *records = gCaptured.data();
    *count = static_cast<int>(gCaptured.size());
    return 0;
}

void KCL_WakeUp_DeInit(KCLWakeUpRecord *)
{
    // Unregistering comes first, so that later messages do not refill the lists being emptied.
    KCL_UnRegister_LoginPacketCallback(KCL_INTERNAL_GUARD);
    KCL_UnRegister_LoginR_SleepCallback(KCL_INTERNAL_GUARD);
    std::lock_guard<std::mutex> lock(gLock);
    for (KCLWakeUpRecord &r : gCaptured)
        freeRecord(r);
    gCaptured.clear();
    gReplies.clear();
    gInitialised = false;
}

int KCL_WakeUp_Get_SleepPacket(KCLSleepCallback cb, int timeoutMs) { return sleep(cb, timeoutMs, 0); }

int KCL_WakeUp_Get_SleepPacket2(KCLSleepCallback cb, int timeoutMs) { return sleep(cb, timeoutMs, 3); }

int KCL_WakeUp_ResponsedServerNum()
{
    // Counts distinct address and port pairs, up to KCL_SLEEP_REPLIES_MAX. The number survives the
    // timeout and drops to 0 when the next round starts.
    std::lock_guard<std::mutex> lock(gLock);
    return static_cast<int>(gReplies.size());
}

int KCL_WakeUp_WakeDevice(const char *uid) { return KCL_Send_WakeUp_Internal(uid, KCL_INTERNAL_GUARD); }

int KCL_Setup_Auto_WakeUp_Internal(int value, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return KCL_WAKEUP_BAD_GUARD;
    gAutoWakeUp = value;
    return 0;
}

int KCL_WakeUp_Setup_Auto_WakeUp(int value) { return KCL_Setup_Auto_WakeUp_Internal(value, KCL_INTERNAL_GUARD); }

int KCL_Get_Auto_WakeUp() { return gAutoWakeUp; }

void KCL_Register_LoginPacketCallback(KCLLoginPacketCb cb, uint32_t guard)
{
    // The first registration wins until it is removed; a later one is silently ignored.
    if (guard == KCL_INTERNAL_GUARD && gPacketCb == nullptr)
        gPacketCb = cb;
}

void KCL_UnRegister_LoginPacketCallback(uint32_t guard)
{
    if (guard == KCL_INTERNAL_GUARD)
        gPacketCb = nullptr;
}

void KCL_Register_LoginR_SleepCallback(KCLLoginSleepCb cb, uint32_t guard)
{
    if (guard == KCL_INTERNAL_GUARD && gSleepCb == nullptr)
        gSleepCb = cb;
}

void KCL_UnRegister_LoginR_SleepCallback(uint32_t guard)
{
    if (guard == KCL_INTERNAL_GUARD)
        gSleepCb = nullptr;
}

int KCL_Get_SleepingDevicePacket(uint8_t *out, int *length, const KCLSleepRecord *record, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD || out == nullptr || record == nullptr)
        return KCL_WAKEUP_BAD_GUARD;
    kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), record->kind == 3 ? kCmdSleepTcp : kCmdSleep, 0x14, 24);
    // Fills the 24 payload bytes announced in the header: 20 for the UID, 4 for the random ID. The
    // message is left unscrambled, as kcl_WakeUpBuildRecord expects.
    LeWriter(out + KCL_HEADER_SIZE, 24).text(gDeviceUid, KCL_UID_SIZE).u32(record->randomId);
    if (length != nullptr)
        *length = KCL_SLEEP_PACKET_SIZE;
    return 0;
}

uint32_t KCL_Get_RandomID32(uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return KCL_WAKEUP_BAD_GUARD;
    // Joins two short IDs: 0x1234 as the upper and 0xABCD as the lower half give 0x1234ABCD. The
    // cast keeps the shift unsigned.
    return static_cast<uint32_t>(GenShortRandomID()) << 16 | GenShortRandomID();
}
