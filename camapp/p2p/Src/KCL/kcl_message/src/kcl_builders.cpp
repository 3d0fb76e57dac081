// Builders of the fixed-layout KCL messages. All fields are little-endian.
#include <atomic>
#include <cstring>

#include "kcl_message.h"
#include "le_bytes.h"

namespace {

// A connection id field: two words, zeros when there is none.
uint32_t IdWord(const uint32_t *id, int i) { return id != nullptr ? id[i] : 0; }

// Starts a message: header, then a writer positioned at the payload.
LeWriter begin(uint8_t *out, uint16_t cmd, uint16_t route, int total)
{
    kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), cmd, route,
                   static_cast<uint16_t>(total - KCL_HEADER_SIZE));
    return LeWriter(out + KCL_HEADER_SIZE, static_cast<size_t>(total - KCL_HEADER_SIZE));
}

std::atomic<uint32_t> gHelloCounter;
std::atomic<uint32_t> gHello2Counter;

}  // namespace

void kcl_FillHeader(KCLHeader *h, uint16_t cmd, uint16_t route, uint16_t payloadLen)
{
    memset(h, 0, sizeof *h);
    h->magic = KCL_MAGIC;
    h->version = KCL_PROTO_VERSION;
    h->payloadLen = payloadLen;
    h->cmd = cmd;
    h->route = route;
    KCL_Data_hton(h);
}

int kcl_BuildHello(uint8_t *out, int secondKind, uint16_t shortRandomId, uint8_t value)
{
    uint32_t counter = secondKind ? gHello2Counter++ : gHelloCounter++;
    begin(out, secondKind ? KCL_CMD_HELLO2 : KCL_CMD_HELLO, 0x003F, 24).u32(counter).u16(shortRandomId).u8(value).zeros(1);
    return 24;
}

int kcl_BuildDeviceQuery(uint8_t *out, const char *uid)
{
    begin(out, KCL_CMD_QUERY, 0x18, 54).text(uid, KCL_UID_SIZE).zeros(16).u8(6).u8(0);
    return 54;
}

int kcl_BuildOldDeviceQuery(uint8_t *out, const char *uid, uint8_t value)
{
    begin(out, KCL_CMD_QUERY_OLD, 0x18, 40).text(uid, KCL_UID_SIZE).u8(value).zeros(3);
    return 40;
}

int kcl_BuildWakeUp(uint8_t *out, const char *uid)
{
    begin(out, KCL_CMD_WAKEUP, 0x24, 48).text(uid, KCL_UID_SIZE).text("WakeUpMsg!!!", 12);
    return 48;
}

int kcl_BuildKnock(uint8_t *out, uint16_t cmd, const char *uid, const uint32_t connId[2], uint16_t port)
{
    begin(out, cmd, 0x33, 52)
        .text(uid, KCL_UID_SIZE)
        .u32(IdWord(connId, 0))
        .u32(IdWord(connId, 1))
        .u16(cmd == KCL_CMD_KNOCK_PORT ? port : 0)
        .zeros(2)
        .u32(KCL_STACK_VERSION);
    return 52;
}

int kcl_BuildLanSearchAnswer(uint8_t *out, const char *uid, const char *deviceName,
                             const uint32_t connId[2], int32_t result)
{
    begin(out, KCL_CMD_LAN_SEARCH_ANSWER, 0x12, 200)
        .text(uid, KCL_UID_SIZE)
        .zeros(16)
        .text(deviceName, 129)
        .zeros(3)
        .u32(KCL_STACK_VERSION)
        .u32(IdWord(connId, 0))
        .u32(IdWord(connId, 1))
        .u32(static_cast<uint32_t>(result));
    return 200;
}

int kcl_BuildSessionInfoRequest(uint8_t *out, const char *uid, uint32_t id1, uint32_t id2,
                                uint8_t value, int peerVersion, uint32_t loginId)
{
    int total = peerVersion > 9 ? 60 : 36;
    LeWriter w = begin(out, KCL_CMD_SESSION_INFO_REQ, 0x24, total);
    w.text(uid, KCL_UID_SIZE);
    if (total == 60)
        w.u32(id1).u32(id2).u8(value).zeros(3).u32(KCL_STACK_VERSION).u32(KCL_PROTO_VERSION).u32(loginId);
    return total;
}

int kcl_BuildRelayAnswer(uint8_t *out, int deviceSide, const char *uid, const uint32_t connId[2],
                         uint16_t relaySessionId)
{
    begin(out, KCL_CMD_RELAY_ANSWER, deviceSide ? 0x14 : 0x24, 44)
        .text(uid, KCL_UID_SIZE)
        .u32(IdWord(connId, 0))
        .u32(IdWord(connId, 1));
    reinterpret_cast<KCLHeader *>(out)->sessionId = relaySessionId;
    return 44;
}

int kcl_BuildConnectAnswer(uint8_t *out, uint16_t cmd, const char *uid, int32_t result,
                           const uint32_t *connId)
{
    bool withId = cmd == KCL_CMD_CONNECT_ANSWER_ID || connId != nullptr;
    int total = withId ? 48 : 40;
    LeWriter w = begin(out, cmd, 0x14, total);
    w.text(uid, KCL_UID_SIZE).u32(static_cast<uint32_t>(result));
    if (withId)
        w.u32(IdWord(connId, 0)).u32(IdWord(connId, 1));
    return total;
}

int kcl_BuildProbeAnswer(uint8_t *out, const char *probeUid, const uint32_t masterWords[2],
                         uint32_t clockMs)
{
    begin(out, KCL_CMD_PROBE_ANSWER, 0x14, 56)
        .text(probeUid, KCL_UID_SIZE)
        .u32(KCL_PROTO_VERSION)
        .u32(IdWord(masterWords, 0))
        .u32(IdWord(masterWords, 1))
        .u32(clockMs)
        .u32(clockMs);
    return 56;
}

int kcl_BuildSessionControl(uint8_t *out, uint16_t cmd, uint16_t route, const uint32_t *connId)
{
    int total = connId != nullptr ? 24 : 16;
    LeWriter w = begin(out, cmd, route, total);
    if (connId != nullptr) {
        w.u32(IdWord(connId, 0)).u32(IdWord(connId, 1));
        reinterpret_cast<KCLHeader *>(out)->flags |= KCL_FLAG_CONNID;
    }
    return total;
}

int kcl_BuildSessionData(uint8_t *out, uint16_t cmd, uint16_t route, uint16_t seq, uint16_t sessionId,
                         uint8_t channel, uint8_t dataType, const uint32_t *connId, const uint8_t *data,
                         int len)
{
    if (len < 0 || len > KCL_MAX_DATA)
        return -1;
    int block = connId != nullptr ? 12 : 0;
    int total = KCL_HEADER_SIZE + block + len;
    LeWriter w = begin(out, cmd, route, total);
    auto *h = reinterpret_cast<KCLHeader *>(out);
    h->seq = seq;
    h->sessionId = sessionId;
    h->channel = channel;
    h->dataType = dataType & 0x03;
    if (connId != nullptr) {
        h->flags |= KCL_FLAG_CONNID;
        w.u32(12).u32(IdWord(connId, 0)).u32(IdWord(connId, 1));
    }
    if (len > 0)
        memcpy(out + KCL_HEADER_SIZE + block, data, static_cast<size_t>(len));
    return total;
}
