// On-line checks of a device by a viewer. KCL_Check_Device_On_Line runs the
// roads of a connect up to the masters' pre-check, whose answer (or a LAN
// answer) shows the device on line. KCL_Check_Device_OnlineEx asks the
// masters of the device's group over TCP with the device check 0x231; their
// answers 0x232 say whether the device is on line and when it was last seen.
#include <unistd.h>

#include <cctype>

#include "kcl_internal.h"

namespace {

constexpr uint32_t kOnlineTickMs = 10;
constexpr int kCheckPollMs = 100;
// Bits of checkWords[0], the first word of a server's answer; checkResult tests them.
constexpr uint32_t kFlagOnline = 0x01;
constexpr uint32_t kFlagSleeping = 0x10;
// A server whose protoVersion is known and below this is not waited for. Version 0 means that none
// has been shown yet, so it does not count as old.
constexpr uint8_t kDeviceCheckVersion = 25;

// Either transport is enough: kcl_OnPreCheckAnswer moves masterState for an answer over UDP and
// tcpPathState for one over TCP.
bool found(const KCLSession *s)
{
    return s->pre.onlineCheck == 2 || s->masterState == KCL_MASTER_PRECHECKED || s->tcpPathState == KCL_TCP_PRECHECKED;
}

// The on-line check's task: every 10 ms for the time-out; ends the check
// with the device found, an error, or -13.
void onlineTask(KiteTask *task, uint32_t, uint16_t sid, void *, int expired)
{
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr || s->pre.onlineCheck == 0)
        return;
    int result = CheckConnectErrors(s);
    if (result == 0 && !found(s)) {
        // An internet error ends the check early only once the LAN search is over too, since the
        // device may still answer there. If the LAN search is still running at expiry, the result
        // is the time-out and not the road's error.
        int road = kcl_ClientInternetCheck(s);
        bool lanOver = s->lanState == KCL_LAN_ENDED || s->lanState == KCL_LAN_OFF;
        if (road < 0 && lanOver)
            result = road;
        else if (expired)
            result = KCL_ER_TIMEOUT;
        else
            return;
    }
    // Copied out first, so that the call below does not depend on what the session holds after its
    // reset.
    KCLOnlineCallback cb = s->onlineCb;
    void *user = s->onlineUser;
    SessionTaskDeleteNode(&s->pre.tasks, task, expired ? 0 : 1);
    kcl_SessionReset(s);
    cb(result, user);
}

bool validKey(const char key[8])
{
    // All 8 characters are tested and no terminator is expected, so a shorter, zero-terminated key
    // fails. The cast keeps negative char values out of isalnum, where they are undefined.
    for (int i = 0; i < 8; i++)
        if (!isalnum(static_cast<unsigned char>(key[i])))
            return false;
    return true;
}

// A server still has something to say: its connection may come up, or it
// is up and the server has not answered the check (nor shown a version too
// old for it).
bool progressing(const KCLServerEntry &e)
{
    if (e.conn == nullptr || e.state == KCL_ENTRY_CHECKED)
        return false;
    int st = e.conn->state;
    if (st == TCONN_STATE_NEW || st == TCONN_STATE_CONNECTING)
        return true;
    // On a ready connection, version 0 or 25 is still waited for, while 24 is given up.
    return st == TCONN_STATE_READY && (e.protoVersion == 0 || e.protoVersion >= kDeviceCheckVersion);
}

bool checkOver(const KCLSession *s)
{
    // The servers are looked at only in the pre-check state; the four failures end the check at
    // once, and any other state keeps the caller polling.
    switch (s->tcpPathState) {
    case KCL_TCP_MASTERS_FAILED:
    case KCL_TCP_QUERY_FAILED:
    case KCL_TCP_GROUP_FAILED:
    case KCL_TCP_PRECHECK_FAILED: return true;
    case KCL_TCP_PRECHECK: break;
    default: return false;
    }
    // With no servers in the list the loop finds nothing to wait for, and the check is over.
    for (int i = 0; i < s->serverCount; i++)
        if (progressing(s->servers[i]))
            return false;
    return true;
}

// The result of a device check from the servers' answers.
int checkResult(const KCLSession *s, int32_t result[2])
{
    const KCLServerEntry *latest = nullptr;
    bool relay = false;
    bool asked = false;
    bool allOld = true;
    for (int i = 0; i < s->serverCount; i++) {
        const KCLServerEntry &e = s->servers[i];
        relay = relay || e.type == KCL_SERVER_RELAY;
        // Silent servers do not affect the verdict: versions 0 and 24 without an answer give "too
        // old", 24 and 25 give the time-out.
        if (e.protoVersion != 0) {
            asked = true;
            allOld = allOld && e.protoVersion < kDeviceCheckVersion;
        }
        // The answer with the greatest last-seen word wins; on a tie the earlier entry stays.
        if (e.state == KCL_ENTRY_CHECKED && (latest == nullptr || e.checkWords[1] > latest->checkWords[1]))
            latest = &e;
    }
    if (latest == nullptr) {
        if (relay)
            return KCL_ER_ONLY_RELAYS;
        return asked && allOld ? KCL_ER_MASTER_TOO_OLD : KCL_ER_TIMEOUT;
    }
    result[1] = static_cast<int32_t>(latest->checkWords[1]);
    // On line takes precedence: 0x11 gives 1 and 0 gives 0, while 0x10 alone leaves result[0] as
    // the caller set it.
    uint32_t flags = latest->checkWords[0];
    if (flags & kFlagOnline)
        result[0] = 1;
    else if (!(flags & kFlagSleeping))
        result[0] = 0;
    return 0;
}

} // namespace

// Returns 0 once the check is started; the outcome then comes through cb from onlineTask. A
// non-zero return means that no such task was created.
int KCL_Check_Device_On_Line(const char *uid, int timeoutMs, KCLOnlineCallback cb, void *user)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (!kcl_ValidUid(uid))
        return KCL_ER_INVALID_UID;
    if (cb == nullptr || timeoutMs <= 0)
        return KCL_ER_INVALID_ARG;
    if (kcl_CreateMainSocket() != 0)
        return KCL_ER_FAIL_CREATE_SOCKET;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    int sid = kcl_AllocSession();
    if (sid < 0)
        return KCL_ER_EXCEED_MAX_SESSION;
    KCLSession *s = &gKcl.sessions[sid];
    // Set before the roads start: onlineTask ignores a session where this is 0, and roadTask
    // starts neither P2P nor relay after the pre-check while it is set.
    s->pre.onlineCheck = 1;
    s->onlineCb = cb;
    s->onlineUser = user;
    int ret = kcl_ClientPrepare(s, uid, 0, nullptr, kcl_NowMs(), true);
    if (ret != 0)
        return ret;
    KiteTask *t = kite_TaskMng_Create(kOnlineTickMs, static_cast<uint32_t>(timeoutMs), static_cast<uint16_t>(sid),
                                      onlineTask, nullptr);
    if (t == nullptr) {
        kcl_SessionReset(s);
        return KCL_ER_FAIL_MALLOC;
    }
    SessionTaskAddNode(&s->pre.tasks, KCL_TASK_ONLINE_CHECK, t);
    return 0;
}

// Blocks the calling thread, polling every 100 ms until the servers are done, the time-out passes
// or *abortFlag is non-zero. A timeoutMs of 0 or less sets no time limit. On an error or abort,
// result is not written.
int KCL_Check_Device_OnlineEx(const char *uid, const KCLCheckOptions *options, int32_t result[2], int timeoutMs,
                              const volatile int *abortFlag)
{
    if (result == nullptr ||
        (options != nullptr && (options->size != sizeof *options || options->zero != 0 || !validKey(options->key))))
        return KCL_ER_INVALID_ARG;
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (!kcl_ValidUid(uid))
        return KCL_ER_INVALID_UID;
    if (kcl_CreateMainSocket() != 0)
        return KCL_ER_FAIL_CREATE_SOCKET;
    uint32_t start = kcl_NowMs();
    int sid;
    {
        // Held only while the session is set up; the polling below must sleep without it.
        ScopedLock<TtkMutex> lock(&gSessionLock);
        sid = kcl_AllocSession();
        if (sid < 0)
            return KCL_ER_EXCEED_MAX_SESSION;
        KCLSession *s = &gKcl.sessions[sid];
        s->deviceCheck = 1;
        int ret = kcl_ClientPrepare(s, uid, 0, options != nullptr ? options->key : nullptr, start, false);
        if (ret != 0)
            return ret;
    }
    bool aborted = false;
    for (;;) {
        usleep(kCheckPollMs * 1000);
        aborted = abortFlag != nullptr && *abortFlag != 0;
        ScopedLock<TtkMutex> lock(&gSessionLock);
        // Looked up again on each pass, because the session can go away while the lock is
        // released.
        KCLSession *s = kcl_Session(sid);
        if (s == nullptr || !kcl_Running())
            return KCL_ER_NOT_INITIALIZED;
        // The unsigned difference stays right when the clock wraps: from 0xFFFFFF00 to 0x100 is
        // 512 ms.
        if (aborted || checkOver(s) || (timeoutMs > 0 && kcl_NowMs() - start >= static_cast<uint32_t>(timeoutMs)))
            break;
    }
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KCLSession *s = kcl_Session(sid);
    // After a time-out the answers received so far still count, so one answered server is enough
    // for a return of 0.
    int ret = aborted ? KCL_ER_CHECK_ABORTED : checkResult(s, result);
    kcl_SessionReset(s);
    return ret;
}

void kcl_OnDeviceCheckAnswer(const KclRx &rx)
{
    if (rx.transport != KCL_TRANSPORT_TCP)
        return;
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession &s = gKcl.sessions[i];
        if (s.pre.inUse != KCL_SESSION_CONNECTING || s.pre.deviceSide != 0)
            continue;
        // The answer is matched by its connection, not by a UID; the first entry that has it takes
        // the answer.
        for (int k = 0; k < s.serverCount; k++) {
            KCLServerEntry &e = s.servers[k];
            if (e.conn != rx.conn)
                continue;
            e.checkWords[0] = rx.pl.u32(20);
            e.checkWords[1] = rx.pl.u32(24);
            // Ends the wait for this server in progressing and lets checkResult use the two words.
            e.state = KCL_ENTRY_CHECKED;
            return;
        }
    }
}
