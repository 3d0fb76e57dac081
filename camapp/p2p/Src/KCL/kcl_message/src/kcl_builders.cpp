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
    // The length field holds only the bytes after the header. kcl_ReceiveDatagram drops a message
    // whose received length differs from payloadLen plus the header, so each builder must return
    // the same total it passes here.
    kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), cmd, route,
                   static_cast<uint16_t>(total - KCL_HEADER_SIZE));
    return LeWriter(out + KCL_HEADER_SIZE, static_cast<size_t>(total - KCL_HEADER_SIZE));
}

// Static storage starts both counters at 0. They are atomic so that builders running on different
// threads draw different values.
std::atomic<uint32_t> gHelloCounter;
std::atomic<uint32_t> gHello2Counter;

}  // namespace

// Clears the header before filling it, so flags, seq, sessionId, channel and dataType start at 0.
// A builder that needs one of those must set it after begin(), because a value written earlier
// would be wiped.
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
    // Post-increment puts 0 in the first message of each kind. The two kinds count independently,
    // and each counter wraps to 0 after 2^32 messages.
    uint32_t counter = secondKind ? gHello2Counter++ : gHelloCounter++;
    begin(out, secondKind ? KCL_CMD_HELLO2 : KCL_CMD_HELLO, 0x003F, 24).u32(counter).u16(shortRandomId).u8(value).zeros(1);
    return 24;
}

int kcl_BuildDeviceQuery(uint8_t *out, const char *uid)
{
    // The payload is 20 + 16 + 1 + 1 = 38 bytes, which with the 16-byte header makes 54.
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
    // The text is exactly 12 characters and fills its field, leaving no room for a terminating
    // zero. 20 + 12 bytes of payload plus the header give 48.
    begin(out, KCL_CMD_WAKEUP, 0x24, 48).text(uid, KCL_UID_SIZE).text("WakeUpMsg!!!", 12);
    return 48;
}

// The port goes out only with KCL_CMD_KNOCK_PORT; any other cmd carries 0 in that field, so the
// layout stays at 52 bytes. A null connId is sent as two zero words.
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
    // The name field of 129 bytes is followed by 3 zeros, 132 in all, so the words after it stay
    // on 4-byte offsets. Payload: 20 + 16 + 132 + 4 * 4 = 184, plus 16 for the header = 200.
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
    // Peers up to version 9 get the uid alone (16 + 20 = 36), and the ids, value and loginId are
    // then ignored. Newer peers get 24 bytes more, so 60.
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
    // Must follow begin(), which zeroes the whole header including this field.
    reinterpret_cast<KCLHeader *>(out)->sessionId = relaySessionId;
    return 44;
}

int kcl_BuildConnectAnswer(uint8_t *out, uint16_t cmd, const char *uid, int32_t result,
                           const uint32_t *connId)
{
    // KCL_CMD_CONNECT_ANSWER_ID has a fixed place for the id, so it takes the long form even with
    // a null connId and then carries zeros. Other commands grow from 40 to 48 bytes only when an
    // id is given.
    bool withId = cmd == KCL_CMD_CONNECT_ANSWER_ID || connId != nullptr;
    int total = withId ? 48 : 40;
    LeWriter w = begin(out, cmd, 0x14, total);
    w.text(uid, KCL_UID_SIZE).u32(static_cast<uint32_t>(result));
    if (withId)
        w.u32(IdWord(connId, 0)).u32(IdWord(connId, 1));
    return total;
}

// The same clockMs value fills both of the last two words. Null masterWords are sent as zeros.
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
        // The flag is what tells a message with an id from one without, so it is set exactly when
        // the 8 id bytes are written. It has to come after begin(), which clears the flags.
        reinterpret_cast<KCLHeader *>(out)->flags |= KCL_FLAG_CONNID;
    }
    return total;
}

// Lays out the header, an optional 12-byte id block, then the data. With an id and len 100 the
// total is 16 + 12 + 100 = 128, and payloadLen is 112 because the block counts as payload. A len
// outside 0..KCL_MAX_DATA returns -1 before out is touched.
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
    // Only the low two bits are kept, so a dataType of 5 is sent as 1.
    h->dataType = dataType & 0x03;
    if (connId != nullptr) {
        h->flags |= KCL_FLAG_CONNID;
        // The first word is the size of the block including itself: 4 + 8 = 12. It must agree with
        // the block value used for the total and for the data offset.
        w.u32(12).u32(IdWord(connId, 0)).u32(IdWord(connId, 1));
    }
    // The data is copied past the block straight into out. With len 0 the copy is skipped, so data
    // may then be null.
    if (len > 0)
        memcpy(out + KCL_HEADER_SIZE + block, data, static_cast<size_t>(len));
    return total;
}

namespace {

// Copies n bytes, or writes zeros when there are none.
LeWriter &bytesOrZeros(LeWriter &w, const uint8_t *b, size_t n)
{
    return b != nullptr ? w.bytes(b, n) : w.zeros(n);
}

}  // namespace

// A short form of the knock that carries one id word and no port or version: 16 + 20 + 4 = 40
// bytes. A set noFreeSession adds bit 0x0200 to the route.
int kcl_BuildShortKnock(uint8_t *out, const char *uid, uint32_t word1, int noFreeSession)
{
    begin(out, KCL_CMD_KNOCK, noFreeSession ? 0x0233 : 0x0033, 40).text(uid, KCL_UID_SIZE).u32(word1);
    return 40;
}

int kcl_BuildViewerPunch(uint8_t *out, const char *uid, const uint8_t addr[16])
{
    begin(out, KCL_CMD_PUNCH, 0x21, KCL_HEADER_SIZE + 36).text(uid, KCL_UID_SIZE).bytes(addr, 16);
    return KCL_HEADER_SIZE + 36;
}

// Uses the same command as kcl_BuildLanSearchAnswer but ends after the name, 16 bytes shorter (184
// against 200). The requester address takes the 16 bytes that the longer form leaves zero.
int kcl_BuildLanShortAnswer(uint8_t *out, const char *uid, const uint8_t requester[16], const char *deviceName)
{
    begin(out, KCL_CMD_LAN_SEARCH_ANSWER, 0x12, 184)
        .text(uid, KCL_UID_SIZE)
        .bytes(requester, 16)
        .text(deviceName, 129)
        .zeros(3);
    return 184;
}

int kcl_BuildLanRequest(uint8_t *out, const KCLLanRequest *r)
{
    // The plain form ends after the version word: 20 + 16 + 4 = 40. The full form adds 4 * 4 + 2 +
    // 8 + 6 = 32 bytes, giving 72.
    int total = KCL_HEADER_SIZE + (r->plain ? 40 : 72);
    LeWriter w = begin(out, r->cmd, 0x21, total);
    reinterpret_cast<KCLHeader *>(out)->dataType = r->searchMode;
    w.text(r->uid, KCL_UID_SIZE).zeros(16).u32(KCL_STACK_VERSION);
    if (!r->plain)
        w.u32(r->connId[0]).u32(r->connId[1]).u32(r->kind).u32(r->group).u16(r->port).text(r->key, 8).zeros(6);
    return total;
}

// The presence of a key selects both the command and the length. Both forms share the first 228
// payload bytes: 44 up to the version, 128 of addresses, 32 of change words, then 16 and 8. The
// form without a key adds the local address and zeros up to 272.
int kcl_BuildRegistration(uint8_t *out, const KCLRegistration *r)
{
    bool keyMode = r->key != nullptr;
    int total = KCL_HEADER_SIZE + (keyMode ? 228 : 272);
    LeWriter w = begin(out, keyMode ? KCL_CMD_REGISTER_KEY : KCL_CMD_REGISTER, 0x14, total);
    w.text(r->uid, KCL_UID_SIZE).bytes(r->localAddr, 16).u32(r->natType).u32(KCL_STACK_VERSION);
    // The public addresses go only once a server has reported the first.
    bool wan = r->wanList != nullptr && LeGet32(r->wanList + 4) != 0;
    // Absent addresses are replaced by zeros of the same size, so the fields behind them keep
    // their offsets. The change words below follow the same rule and are sent only together with
    // the addresses.
    bytesOrZeros(w, wan ? r->wanList : nullptr, 128);
    for (int i = 0; i < 8; i++)
        w.u32(wan && r->wanChanges != nullptr ? r->wanChanges[i] : 0);
    w.u32(r->sleepFlags).u32(keyMode ? 1 : 0).text(r->key, 8);
    w.u32(r->counter).u16(r->shortRandomId).u16(40);
    // The 228 shared bytes plus 2 + 4 + 2 reach 236, and the zeros fill the rest up to 272. The
    // local ip and port are copied byte for byte as they lie in memory, not through the
    // little-endian word writers.
    if (!keyMode)
        w.u16(r->localValid ? 1 : 0).bytes(&r->localIp, 4).bytes(&r->localPort, 2).zeros(272 - 236);
    return total;
}

int kcl_BuildConnectionReport(uint8_t *out, const KCLConnectReport *r)
{
    // The fixed fields take 60 + 384 bytes before the two word arrays and 20 after them. That
    // leaves 528 - 464 = 64 bytes, so wanChanges and punchWords must hold 16 words between them;
    // resizing either changes this total.
    int total = KCL_HEADER_SIZE + 528;
    LeWriter w = begin(out, KCL_CMD_CONNECT_REPORT, 0x24, total);
    w.text(r->uid, KCL_UID_SIZE).bytes(r->peerAddr, 16).u8(r->peerNat).u8(r->ownNat).u8(r->mode).u8(0);
    w.u32(static_cast<uint32_t>(r->result)).u32(r->peerSdkVersion).u32(KCL_STACK_VERSION);
    w.u32(r->connId[0]).u32(r->connId[1]);
    w.bytes(r->localAddrs, 64).bytes(r->wanList, 128).bytes(r->peerLanAddrs, 64).bytes(r->peerCandidates, 128);
    for (uint32_t v : r->wanChanges)
        w.u32(v);
    for (uint32_t v : r->punchWords)
        w.u32(v);
    w.bytes(r->relayAddr, 16).u32(r->elapsedMs);
    return total;
}

int kcl_BuildKnockReply(uint8_t *out, uint16_t cmd, const char *uid, const uint32_t connId[2], uint16_t at28,
                        bool longForm, int noFreeSession)
{
    // The long form has the field layout of kcl_BuildKnock and the short one that of
    // kcl_BuildShortKnock. In the long form at28 lands at payload offset 28, after the uid (20)
    // and two id words (8).
    int total = KCL_HEADER_SIZE + (longForm ? 36 : 24);
    LeWriter w = begin(out, cmd, noFreeSession ? 0x0233 : 0x0033, total);
    w.text(uid, KCL_UID_SIZE).u32(IdWord(connId, 0));
    if (longForm)
        w.u32(IdWord(connId, 1)).u16(at28).zeros(2).u32(KCL_STACK_VERSION);
    return total;
}

int kcl_BuildPreCheck(uint8_t *out, const char *uid, const char *key)
{
    // Without a key the message is the uid alone under its own command. With one, 4 zero bytes
    // separate uid and key: 20 + 4 + 8 = 32.
    if (key == nullptr) {
        begin(out, KCL_CMD_PRECHECK, 0x24, KCL_HEADER_SIZE + 20).text(uid, KCL_UID_SIZE);
        return KCL_HEADER_SIZE + 20;
    }
    begin(out, KCL_CMD_PRECHECK_KEY, 0x24, KCL_HEADER_SIZE + 32).text(uid, KCL_UID_SIZE).zeros(4).text(key, 8);
    return KCL_HEADER_SIZE + 32;
}

int kcl_BuildConnectSuccess(uint8_t *out, const char *uid, const uint8_t peerShort[16], uint8_t peerNat, uint8_t ownNat,
                            uint8_t mode)
{
    begin(out, KCL_CMD_CONNECT_SUCCESS, 0x24, KCL_HEADER_SIZE + 40)
        .text(uid, KCL_UID_SIZE)
        .bytes(peerShort, 16)
        .u8(peerNat)
        .u8(ownNat)
        .u8(mode)
        .u8(0);
    return KCL_HEADER_SIZE + 40;
}

int kcl_BuildDeviceCheck(uint8_t *out, const char *uid, const char *key)
{
    LeWriter w = begin(out, KCL_CMD_DEVICE_CHECK, 0x24, KCL_HEADER_SIZE + 28).text(uid, KCL_UID_SIZE);
    // Unlike kcl_BuildPreCheck, the command and size do not depend on the key; a missing one is
    // sent as 8 zeros.
    if (key != nullptr)
        w.text(key, 8);
    else
        w.zeros(8);
    return KCL_HEADER_SIZE + 28;
}

int kcl_BuildP2PRequest(uint8_t *out, const KCLP2PRequest *r)
{
    if (r->uidOnly) {
        begin(out, KCL_CMD_P2P_REQUEST, 0x34, KCL_HEADER_SIZE + 36).text(r->uid, KCL_UID_SIZE).zeros(16);
        return KCL_HEADER_SIZE + 36;
    }
    // The short form is 20 + 4 * 16 + 12 = 96 bytes. A wanList adds 128 + 32 + 16, giving 272;
    // without it wanChanges and key are not sent.
    int total = KCL_HEADER_SIZE + (r->wanList != nullptr ? 272 : 96);
    LeWriter w = begin(out, KCL_CMD_P2P_REQUEST, 0x34, total);
    w.text(r->uid, KCL_UID_SIZE);
    // Both the array and its single entries may be null. A missing entry becomes 16 zeros, so the
    // others stay in their slots.
    for (int i = 0; i < 4; i++)
        bytesOrZeros(w, r->localAddrs != nullptr ? r->localAddrs[i] : nullptr, 16);
    w.u32(r->connId[0]).u32(r->connId[1]).u32(r->natType);
    if (r->wanList != nullptr) {
        w.bytes(r->wanList, 128);
        for (int i = 0; i < 8; i++)
            w.u32(r->wanChanges != nullptr ? r->wanChanges[i] : 0);
        w.text(r->key, 8).zeros(8);
    }
    return total;
}

// A port or key turns the request into KCL_CMD_RELAY_REQUEST_PORT, yet the caller's cmd still
// decides which fields follow the uid. In that form the port sits at payload offset 36 and the key
// at 40, whatever came before.
int kcl_BuildRelayRequest(uint8_t *out, uint16_t cmd, const char *uid, const uint32_t *connId, uint16_t port,
                          const char *key)
{
    bool extended = port != 0 || key != nullptr;
    int payload = cmd == KCL_CMD_RELAY_REQUEST2 ? 36 : connId != nullptr ? 32 : 20;
    int total = KCL_HEADER_SIZE + (extended ? 48 : payload);
    LeWriter w = begin(out, extended ? uint16_t(KCL_CMD_RELAY_REQUEST_PORT) : cmd, 0x24, total);
    w.text(uid, KCL_UID_SIZE);
    if (cmd == KCL_CMD_RELAY_REQUEST2)
        w.u32(IdWord(connId, 0)).u32(IdWord(connId, 1)).u32(60).u32(5);
    else if (connId != nullptr)
        w.u32(connId[0]).u32(connId[1]).u32(60000);
    if (extended) {
        // Pads the basic part to 36 bytes. With a connId the basic part is 32, so 4 zeros go in;
        // with the uid alone it is 20, so 16 do; KCL_CMD_RELAY_REQUEST2 already fills 36. The 12
        // bytes after the padding complete the 48.
        w.zeros(36 - payload).u16(port).zeros(2);
        if (key != nullptr)
            w.text(key, 8);
        else
            w.zeros(8);
    }
    return total;
}

int kcl_BuildRelaySessionAck(uint8_t *out, const char *uid, const uint32_t connId[2])
{
    // connId is read directly here, not through IdWord, so it must not be null.
    begin(out, KCL_CMD_RELAY_SESSION_ACK, 0x24, KCL_HEADER_SIZE + 24)
        .text(uid, KCL_UID_SIZE)
        .u32(connId[0])
        .u32(connId[1]);
    return KCL_HEADER_SIZE + 24;
}
