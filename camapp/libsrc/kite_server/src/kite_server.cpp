#include "kite_server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

#include "app_log.h"
#include "kcl_api.h"
#include "kite_internal.h"
#include "kiteav_api.h"
#include "le_bytes.h"
#include "root_path.h"
#include "secret_compare.h"
#include "sleep.h"

namespace kite {

KiteServerParam gParam{};
KiteCmdFn gCmd = nullptr;
KiteGetStreamFn gGetStream = nullptr;
KiteDelReaderFn gDelReader = nullptr;
KiteFeedBackFn gFeedBack = nullptr;
std::mutex gLock;
std::atomic<int32_t> gUnload{0};
std::atomic<int32_t> gSessionCount{0};
TalkClient curAvClient;
LoginSteps gLoginSteps{KCL_Device_Login, 5000, 30000};
std::mutex gAuthLock;
LoginBackoff gAuthBackoff;

namespace {

constexpr char kLibVer[] = "KiteServerLibVer:V1.0.0";
// Seconds a viewer has from its connect to its login: a session that never
// logs in must not hold a place for the AV start's 20 s.
constexpr int kLoginDeadlineSeconds = 10;
constexpr int kUidLength = 20;
// Between the starts of one session's channels.
constexpr int kChannelStartGapMs = 200;
// How long an eviction waits for the evicted session's channels to stop:
// a channel notices at its next command wait's end, a second at most.
constexpr int kChannelsLetGoMs = 3000;

// Every session record alive, so a stop can end the waits of its channels.
std::vector<KiteSessionClient *> gLive;

std::atomic<int32_t> gLogInCount{0}; // LogINcnt: never reset
std::atomic<int32_t> gRestarting{0};

// Worker threads and the stop signal. The idle signal is never destroyed: a
// detached worker (a talk-back receive thread) may still give it while the
// program exits.
std::mutex gWorkerLock;
std::condition_variable &gWorkerIdle = *new std::condition_variable;
int gWorkers = 0;
std::mutex gStopLock;
std::condition_variable gStopWake;
// Joined by the stop; never destroyed with the process's globals (a
// program that exits with the service running must not abort).
std::thread *gLoginThread = nullptr;
std::thread *gListenThread = nullptr;

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void NameThread(const char *name)
{
    // The kernel keeps 15 characters of a thread name.
    char cut[16] = {};
    memcpy(cut, name, std::min(strlen(name), sizeof cut - 1));
    pthread_setname_np(pthread_self(), cut);
}

// A UID the stack accepts: 20 letters or digits.
bool ValidUid(const char *uid)
{
    for (int i = 0; i < kUidLength; i++)
        if (!isalnum(static_cast<unsigned char>(uid[i])))
            return false;
    return uid[kUidLength] == '\0';
}

void FreeSession(KiteSessionClient *client)
{
    {
        std::lock_guard<std::mutex> lock(gLock);
        gLive.erase(std::remove(gLive.begin(), gLive.end(), client), gLive.end());
    }
    delete[] client->channels;
    delete client;
}

// Closes the KCL session once (its id may be reused by the stack right
// after) and takes the record out of the table. Session lock held. -> the
// id closed, or -1 when it was closed already.
int CloseSessionLocked(KiteSessionClient *client, KiteSessionClient **tableRef)
{
    int sid = client->sID.exchange(-1);
    if (sid < 0)
        return -1;
    APP_LOG_INFO_LIMITED("Close Session sID:%d", sid);
    KCL_Session_Close(sid);
    for (KiteSessionClient *&slot : gTable)
        if (slot == client) {
            slot = nullptr;
            *tableRef = client;
            if (gSessionCount > 0)
                gSessionCount--;
        }
    return sid;
}

// Stops the live stream of a session and its channels, waits for them to
// let their AV channels and stream readers go, and closes the session when
// it is still open (an eviction to make room for another viewer). The stack
// hands a closed session's id to the next viewer at once: closed while one
// of its channels still served, the newcomer's channel on that id found the
// old one in use (AV_ER_CHANNEL_IN_USE) and its login was cut.
void EvictSession(KiteSessionClient *client)
{
    Kite_CloseSessionAV(client->sID, client);
    for (int i = 0; i < client->channelCount; i++)
        client->channels[i].running = 0;
    MsSleep(100);
    for (int waited = 100; waited < kChannelsLetGoMs && client->Count > 0; waited += 10)
        MsSleep(10);
    KiteSessionClient *tableRef = nullptr;
    {
        std::lock_guard<std::mutex> lock(gLock);
        CloseSessionLocked(client, &tableRef);
    }
    if (tableRef != nullptr)
        SessionRelease(tableRef);
}

} // namespace

KiteSessionClient *gTable[kTableSlots];

void EvictForNewcomer()
{
    KiteSessionClient *client = nullptr;
    int idle[kTableSlots];
    int slot;
    {
        std::lock_guard<std::mutex> lock(gLock);
        for (int i = 0; i < kTableSlots; i++) {
            const KiteSessionClient *held = gTable[i];
            idle[i] =
                held == nullptr || held->sID < 0 || held->evicted ? kNoSession : KCL_Session_Idle_Seconds(held->sID);
        }
        slot = EvictionSlot(idle, kTableSlots);
        if (slot < 0)
            return;
        client = gTable[slot];
        // It stays listed (and counted) until its close below, a while
        // away; another newcomer meanwhile must pick another.
        client->evicted = 1;
        SessionHold(client);
    }
    APP_LOG_INFO("evicting session %d (idle %d)", client->sID.load(), idle[slot]);
    EvictSession(client);
    SessionRelease(client);
}

namespace {

void LogSessionInfo(int sid, int channel)
{
    KCLSessionInfo info{};
    info.size = sizeof info;
    if (KCL_Session_Check_Ex(sid, &info) != 0 || !isdigit(static_cast<unsigned char>(info.peerAddr[0])))
        return;
    static const char *const kModes[] = {"P2P", "RLY", "LAN"};
    APP_LOG_INFO("Client is from[IP:%s, Port:%d] Mode[%s] VPG[%d:%d:%d] VER[%X] NAT[%d] AES[%d]", info.peerAddr,
                 info.peerPort, info.mode < 3 ? kModes[info.mode] : "UNKNOWN", info.vpg[0], info.vpg[1], info.vpg[2],
                 info.peerSdkVersion, info.natType, 0);
    FeedBack(KITE_FB_SESSION, channel + sid * 256, info.peerAddr);
}

// The end of one channel thread: the last one closes the KCL session.
void ChannelThreadDone(KiteSessionClient *client)
{
    if (--client->channelThreads == 0) {
        StopWait(1000);
        KiteSessionClient *tableRef = nullptr;
        int closed;
        {
            std::lock_guard<std::mutex> lock(gLock);
            closed = CloseSessionLocked(client, &tableRef);
            APP_LOG_INFO_LIMITED("free sClient sInfo.sCount=%d", gSessionCount.load());
        }
        if (tableRef != nullptr)
            SessionRelease(tableRef);
        FeedBack(KITE_FB_SESSION_FREED, closed >= 0 ? closed : 0);
    }
    SessionRelease(client);
}

// Lists a session once its first channel has logged in, however long the
// login took: only a listed session is counted, shown to the app and can
// give its place to a newcomer.
void EnterTable(KiteSessionClient *client, int channel)
{
    int sid;
    {
        std::lock_guard<std::mutex> lock(gLock);
        sid = client->sID;
        if (sid < 0 || sid >= kTableSlots || client->closing != 0 || gTable[sid] != nullptr)
            return;
        gTable[sid] = client;
        SessionHold(client);
        gSessionCount++;
    }
    LogSessionInfo(sid, channel);
}

} // namespace

// Newcomers are admitted one at a time: the count one reads and the place it
// takes are one step. Otherwise a second newcomer that came while the first
// one's eviction was closing its session found the count one below the
// maximum, entered without an eviction of its own, and the two shared the
// one place (and the one stream reader) that eviction freed: one of them
// got no video.
void AdmitNewcomer(KiteSessionClient *client, int channel)
{
    static std::mutex admitLock;
    std::lock_guard<std::mutex> admit(admitLock);
    if (gSessionCount >= gParam.MaxClientNum) {
        APP_LOG_INFO("Max link number error SetParam.MaxClientNum=%d,sInfo.sCount=%d ", gParam.MaxClientNum,
                     gSessionCount.load());
        EvictForNewcomer();
    }
    EnterTable(client, channel);
}

namespace {

// One AV server channel: authenticate the viewer, then serve its commands.
void AvServerThread(KiteSessionClient *client, int index)
{
    KiteAvChannel &entry = client->channels[index];
    // A session's channels start kChannelStartGapMs apart, each waiting on
    // its own thread.
    if (index > 0)
        StopWait(kChannelStartGapMs * index);
    int sid = client->sID;
    if (sid < 0 || client->closing == 1 || gUnload != 0) {
        ChannelThreadDone(client);
        return;
    }
    int resend = 1;
    int av = avServStart3(sid, Check_AuthCallBack, 20, 0, uint8_t(entry.kclChannel.load()), &resend);
    if (av < 0) {
        APP_LOG_ERROR_LIMITED("1:avServStart3 start error:%d,sID=%d,Channel=%d,sClient->Count=%d,isVideoThreadExe=%d",
                              av, sid, entry.kclChannel.load(), client->Count.load(), client->isVideoThreadExe.load());
        int running = 1;
        if ((av == AV_ER_SESSION_CLOSE_BY_REMOTE || av == AV_ER_PEER_TIMED_OUT))
            client->isVideoThreadExe.compare_exchange_strong(running, 0);
        ChannelThreadDone(client);
        return;
    }
    avServSetResendSize(av, 512);
    entry.resendKb = 512;
    entry.running = 1;
    entry.avIndex = av;
    bool first;
    {
        std::lock_guard<std::mutex> lock(gLock);
        first = client->Count == 0;
        if (client->Count < client->channelCount)
            client->Count++;
    }
    // A viewer beyond the maximum takes a listed one's place once it has
    // logged in (one that has not never pushes out one that has), and
    // before its first command: the live view it asks for needs the stream
    // reader the place held.
    if (first)
        AdmitNewcomer(client, entry.kclChannel);
    // One byte more than the largest request, always 0: a text field that
    // fills the whole request still ends.
    uint8_t request[1025];
    while (entry.running == 1) {
        if (gUnload == 1) {
            entry.running = 0;
            break;
        }
        uint32_t command = 0;
        memset(request, 0, sizeof request);
        int n = avRecvIOCtrl(av, &command, request, 1024, 1000);
        if (n > 0) {
            gCmd(av, request, n, int(command), client);
            continue;
        }
        if (n == AV_ER_TIME_OUT)
            continue;
        if (n == KCL_ER_INVALID_SID || n == AV_ER_SESSION_CLOSE_BY_REMOTE || n == AV_ER_PEER_TIMED_OUT) {
            if (n == AV_ER_PEER_TIMED_OUT)
                FeedBack(KITE_FB_DISCONNECT, av, "DISCONNECT");
            client->closing = 1;
            int live = client->isVideoThreadExe;
            APP_LOG_INFO("avRecvIOCtrl ----isVideoThreadExe=%d,error, code[%d]", live, n);
            if (live == 1) {
                client->isVideoThreadExe = 0;
            } else if (live == -1) {
                MsSleep(400);
                break;
            } else {
                FeedBack(KITE_FB_DISCONNECT, n);
                Kite_CloseSessionAV(client->sID, client);
            }
        }
        APP_LOG_INFO("avRecvIOCtrl sClient->sID=%d,error, code[%d]", client->sID.load(), n);
        break;
    }
    {
        std::lock_guard<std::mutex> lock(client->readerLock);
        if (entry.reader != nullptr) {
            gDelReader(entry.reader);
            entry.reader = nullptr;
        }
    }
    avServStop(av);
    APP_LOG_INFO("Close AvChannel :sid=%d,avIndex=%d", sid, av);
    entry.avIndex = -1;
    entry.keyWait = -1;
    entry.reserved = -1;
    entry.kclChannel = -1;
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (client->Count > 0)
            client->Count--;
        APP_LOG_INFO("sid:%d,sClient->Count=%d,sInfo.sCount=%d", sid, client->Count.load(), gSessionCount.load());
    }
    ChannelThreadDone(client);
}

// Sets up a new session: its record and one AV server thread per channel,
// which enters it in the table once its viewer has logged in. Returns at
// once, so the listen thread hands the next session over without delay: a
// set-up that waited on the listen thread made every viewer's login wait for
// all the sessions handed over before it, and under a stranger's stream of
// sessions the owner's login deadline ran out in that queue.
void CreateAvChannel(int sid)
{
    auto *client = new (std::nothrow) KiteSessionClient;
    KiteAvChannel *channels = new (std::nothrow) KiteAvChannel[size_t(gParam.MaxChannelNum)];
    if (client == nullptr || channels == nullptr) {
        APP_LOG_ERROR("avchannel malloc error");
        delete client;
        delete[] channels;
        KCL_Session_Close(sid);
        return;
    }
    client->sID = sid;
    client->channels = channels;
    client->channelCount = gParam.MaxChannelNum;
    client->owners = 1; // this thread, until the set-up is done
    for (int i = 0; i < client->channelCount; i++)
        channels[i].kclChannel = i;
    {
        std::lock_guard<std::mutex> lock(gLock);
        gLive.push_back(client);
    }
    for (int i = 0; i < client->channelCount; i++) {
        SessionHold(client);
        client->channelThreads++;
        if (!StartWorker("Kite_Thread_AVServer", [client, i] { AvServerThread(client, i); })) {
            APP_LOG_ERROR("KITE recvcmd: %d Error %s", __LINE__, strerror(errno));
            client->channelThreads--;
            SessionRelease(client);
            if (client->channelThreads == 0) {
                KiteSessionClient *tableRef = nullptr;
                std::lock_guard<std::mutex> lock(gLock);
                CloseSessionLocked(client, &tableRef);
            }
            break;
        }
        APP_LOG_INFO_LIMITED("sClient addr =%p,avChannel Num=%d", static_cast<void *>(client), i);
    }
    SessionRelease(client);
}

void Kite_Thread_Listen()
{
    NameThread("Kite_Listen");
    while (gUnload == 0) {
        int sid = KCL_Listen(60000);
        if (gUnload != 0)
            break;
        if (sid == KCL_ER_TIMEOUT) {
            StopWait(1000);
            continue;
        }
        if (sid == KCL_ER_EXCEED_MAX_SESSION) {
            // Every place is taken by viewers that are logged in and heard,
            // or by ended sessions about to be closed: no viewer goes for a
            // newcomer that has not logged in.
            StopWait(1000);
            continue;
        }
        if (sid < 0) {
            // The stack is going down or restarting: do not spin on it.
            if (sid == KCL_ER_NOT_INITIALIZED || sid == KCL_ER_LISTEN_EXIT)
                StopWait(100);
            continue;
        }
        APP_LOG_INFO_LIMITED("0:Listenthread SessionID=%d,sInfo.sCount=%d,SetParam.MaxClientNum=%d,MaxChannelNum=%d.",
                             sid, gSessionCount.load(), gParam.MaxClientNum, gParam.MaxChannelNum);
        CreateAvChannel(sid);
        APP_LOG_INFO_LIMITED("1:Listenthread SessionID=%d,sInfo.sCount=%d,SetParam.MaxClientNum=%d", sid,
                             gSessionCount.load(), gParam.MaxClientNum);
    }
}

bool StartRestart();

// What a failed login leaves the user without, by its code: the internet
// road of the phone app.
const char *LoginFailure(int ret)
{
    switch (ret) {
    case KCL_ER_NO_QUERY_ANSWER: return "the P2P masters cannot be reached (none answered)";
    case KCL_ER_LOGIN_FAILED: return "no P2P master took the camera's login";
    case KCL_ER_DEVICE_OFFLINE: return "the P2P masters do not list this camera's UID";
    case KCL_ER_MASTER_TOO_OLD: return "the P2P masters are too old for this camera";
    case KCL_ER_INVALID_UID: return "the camera's UID is not valid or was refused";
    default: return "the P2P login could not be made";
    }
}

void Kite_Thread_Login()
{
    NameThread("Kite_Login");
    int pause = gLoginSteps.retryMs;
    bool online = false;
    while (gUnload == 0) {
        if (!online) {
            // The account and password are never logged; the UID is the
            // device's public name.
            int ret = gLoginSteps.login(gParam.Uid, gParam.UserName, gParam.Password);
            if (ret == 0) {
                APP_LOG_INFO("===login ret =%d ,uid=%s", ret, gParam.Uid);
            } else {
                APP_LOG_INFO_LIMITED("===login ret =%d ,uid=%s", ret, gParam.Uid);
                APP_LOG_ERROR_LIMITED("phone app over the internet: %s (login %d); the phone app still reaches "
                                      "the camera on the local network; trying again",
                                      LoginFailure(ret), ret);
            }
            if (ret == 0) {
                online = true;
            } else if (ret == KCL_ER_LOGIN_FAILED && strstr(gParam.Uid, "111A") != nullptr) {
                int next = gLogInCount + 1;
                if (next == 24 || next == 50 || next == 240) {
                    gLogInCount += 2;
                    APP_LOG_ERROR("LogINcnt=%d ===login ret =%d ,uid=%s", gLogInCount.load(), ret, gParam.Uid);
                    if (StartRestart())
                        return;
                    APP_LOG_ERROR("Kite_Thread_Unload Createthread : %d Error %s", __LINE__, strerror(errno));
                    gLogInCount = 20;
                    continue;
                }
                gLogInCount++;
                pause = gLoginSteps.retryMs;
            }
            FeedBack(KITE_FB_LOGIN, ret);
        }
        unsigned flags = 0;
        KCL_Get_Login_Info(&flags);
        if (flags == 1) {
            APP_LOG_INFO_LIMITED("Link Lan OK,Link internet error,please check route set!");
            pause = gLoginSteps.retryMs;
        } else if (flags == 3) {
            APP_LOG_INFO_LIMITED("Link Internet Ok! Link kite server error Num =%d!", 0);
        } else if (flags == 7) {
            pause = gLoginSteps.onlineMs;
        }
        if (StopWait(pause))
            break;
    }
}

// Stops the login, listen and worker threads and the pending AV starts,
// and empties the table. The unload flag stays set until the caller clears it.
void StopService()
{
    gUnload = 1;
    {
        std::lock_guard<std::mutex> lock(gStopLock);
        gStopWake.notify_all();
    }
    KCL_Listen_Exit();
    {
        // Viewers still authenticating and talk-back clients still starting.
        std::lock_guard<std::mutex> lock(gLock);
        for (KiteSessionClient *client : gLive) {
            int sid = client->sID;
            if (sid < 0)
                continue;
            for (int i = 0; i < client->channelCount; i++)
                avServExit(sid, uint8_t(i));
            if (curAvClient.sid == sid && curAvClient.channel >= 0)
                avClientExit(sid, uint8_t(curAvClient.channel.load()));
        }
    }
    for (std::thread **t : {&gLoginThread, &gListenThread}) {
        if (*t == nullptr)
            continue;
        (*t)->join();
        delete *t;
        *t = nullptr;
    }
    WaitWorkers();
    std::vector<KiteSessionClient *> entered;
    {
        std::lock_guard<std::mutex> lock(gLock);
        for (KiteSessionClient *&slot : gTable)
            if (slot != nullptr) {
                entered.push_back(slot);
                slot = nullptr;
            }
        gSessionCount = 0;
    }
    for (KiteSessionClient *client : entered)
        SessionRelease(client);
}

void StopStack()
{
    // A stack never started (no UID yet) has nothing to stop.
    const int av = avDeInitialize();
    if (av < 0 && av != AV_ER_NOT_READY)
        APP_LOG_ERROR("avDeInitialize Error");
    const int kcl = KCL_DeInitialize();
    if (kcl != 0 && kcl != KCL_ER_NOT_INITIALIZED)
        APP_LOG_ERROR("KCL_DeInitialize Error");
}

void Kite_Thread_Unload()
{
    NameThread("Kite_Thread_Unload");
    StopService();
    StopStack();
    gUnload = 0;
    Kite_Init();
    gRestarting = 0;
    FeedBack(KITE_FB_RESTART, 1);
}

// Starts the restart thread unless one runs; false (errno set) when the
// thread cannot be created.
bool StartRestart()
{
    int idle = 0;
    if (!gRestarting.compare_exchange_strong(idle, 1))
        return true;
    gUnload = 1;
    try {
        std::thread(Kite_Thread_Unload).detach();
    } catch (const std::system_error &e) {
        errno = e.code().value();
        gRestarting = 0;
        gUnload = 0;
        return false;
    }
    return true;
}

} // namespace

void FeedBack(int event, int value, const char *text)
{
    if (gFeedBack != nullptr)
        gFeedBack(event, value, text);
}

bool StartWorker(const char *name, std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(gWorkerLock);
        gWorkers++;
    }
    try {
        std::thread([name, fn = std::move(fn)] {
            NameThread(name);
            fn();
            std::lock_guard<std::mutex> lock(gWorkerLock);
            if (--gWorkers == 0)
                gWorkerIdle.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        errno = e.code().value();
        std::lock_guard<std::mutex> lock(gWorkerLock);
        if (--gWorkers == 0)
            gWorkerIdle.notify_all();
        return false;
    }
    return true;
}

bool StopWait(int ms)
{
    std::unique_lock<std::mutex> lock(gStopLock);
    return gStopWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return gUnload != 0; });
}

void WaitWorkers()
{
    std::unique_lock<std::mutex> lock(gWorkerLock);
    gWorkerIdle.wait(lock, [] { return gWorkers == 0; });
}

int EvictionSlot(const int *idle, int slots)
{
    // A session's silence, 0 while its viewer is there; a gone one's above
    // every count.
    auto silence = [](int v) -> int64_t {
        if (v < 0)
            return INT64_MAX;
        return v >= KCL_SESSION_SILENT_SECONDS ? v : 0;
    };
    int pick = -1;
    for (int i = 0; i < slots; i++)
        if (idle[i] != kNoSession && (pick < 0 || silence(idle[i]) > silence(idle[pick])))
            pick = i;
    return pick;
}

void SessionHold(KiteSessionClient *client) { client->owners++; }

void SessionRelease(KiteSessionClient *client)
{
    if (--client->owners == 0)
        FreeSession(client);
}

} // namespace kite

using namespace kite;

KiteFrameInfo KiteMakeFrameInfo(uint16_t codec, uint8_t flags, uint8_t online, uint32_t timestamp)
{
    KiteFrameInfo info{};
    LePut16(info.bytes, codec);
    info.bytes[2] = flags;
    info.bytes[4] = online;
    LePut32(info.bytes + 12, timestamp);
    return info;
}

int Kite_SeverInit(const KiteServerParam *param, KiteCmdFn cmd, KiteGetStreamFn getStream, KiteDelReaderFn delReader,
                   KiteFeedBackFn feedBack)
{
    if (param == nullptr || cmd == nullptr || getStream == nullptr || delReader == nullptr || feedBack == nullptr) {
        APP_LOG_ERROR("Function address is NULL Error!");
        return 0;
    }
    gCmd = cmd;
    gGetStream = getStream;
    gDelReader = delReader;
    gFeedBack = feedBack;
    gParam = *param;
    gParam.Uid[sizeof gParam.Uid - 1] = '\0';
    gParam.UserName[sizeof gParam.UserName - 1] = '\0';
    gParam.Password[sizeof gParam.Password - 1] = '\0';
    gParam.MaxClientNum = std::clamp(gParam.MaxClientNum, 1, 15);
    gParam.MaxChannelNum = std::max(gParam.MaxChannelNum, 1);
    if (gParam.Region < 0 || gParam.Region > 4)
        gParam.Region = 0;
    {
        // The owner's addresses of the last run are checked at once, even
        // when this start falls in an attack.
        std::lock_guard<std::mutex> lock(gAuthLock);
        const std::string trusted = RootPath("/data/trusted_logins_p2p");
        if (gAuthBackoff.KeepTrustedIn(trusted))
            APP_LOG_ERROR("%s is not a regular file: not read, set aside to %s.bad", trusted.c_str(), trusted.c_str());
    }
    if (Kite_Init() != 1) {
        APP_LOG_ERROR("Kite_Init error !");
        return 0;
    }
    return 1;
}

int Kite_Init()
{
    APP_LOG_INFO("%s", kLibVer);
    // Without a UID the login could only count invalid tries against it.
    if (gCmd == nullptr || gParam.Uid[0] == '\0' || gLoginThread != nullptr)
        return 0;
    curAvClient.sid = -1;
    KCL_Set_Max_Session_Number(gParam.MaxClientNum + 2);
    KCL_Set_Login_Deadline(kLoginDeadlineSeconds);
    KCL_Set_Master_Region(gParam.Region);
    if (KCL_Initialize2(0) != 0) {
        printf("KCL_Initialize2 Error!!\n");
        return 0;
    }
    uint32_t kcl = 0;
    KCL_Get_Version(&kcl);
    uint32_t av = avGetAVLibVer();
    APP_LOG_INFO("KCLAPI version[%u.%u.%u.%u] KAV version[%u.%u.%u.%u]", kcl >> 24, (kcl >> 16) & 0xFF,
                 (kcl >> 8) & 0xFF, kcl & 0xFF, av >> 24, (av >> 16) & 0xFF, (av >> 8) & 0xFF, av & 0xFF);
    avInitialize(gParam.MaxClientNum * gParam.MaxChannelNum * 4);
    try {
        gLoginThread = new std::thread(Kite_Thread_Login);
        gListenThread = new std::thread(Kite_Thread_Listen);
    } catch (const std::system_error &e) {
        APP_LOG_ERROR("Kite_Thread_Login Createthread : %d Error %s", __LINE__, strerror(e.code().value()));
        return 2;
    }
    return 1;
}

void Kite_ServerExit()
{
    while (gRestarting != 0)
        MsSleep(10);
    StopService();
    StopStack();
    gUnload = 0;
}

int Kite_SetUserNamePwd(const char *name, const char *password)
{
    if (name == nullptr || password == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(gAuthLock);
    snprintf(gParam.UserName, sizeof gParam.UserName, "%s", name);
    snprintf(gParam.Password, sizeof gParam.Password, "%s", password);
    return 1;
}

int Kite_SetMasterRegion(unsigned region, KiteSessionClient *client)
{
    if (region > 4)
        return 0;
    FeedBack(KITE_FB_RESTART, 0);
    gParam.Region = int32_t(region);
    APP_LOG_INFO("Kite_SetMasterRegion Kite_CloseSessionAV");
    if (client != nullptr)
        Kite_CloseSessionAV(client->sID, client);
    if (!StartRestart()) {
        APP_LOG_ERROR("Kite_Thread_Unload Createthread : %d Error %s", __LINE__, strerror(errno));
        return 2;
    }
    APP_LOG_ERROR("Set Region Ok!");
    return 1;
}

int Kite_SetMasterUid()
{
    // The new UID is checked before it replaces the one in use: a missing
    // or bad file must not leave the device without a UID.
    char uid[sizeof gParam.Uid] = {};
    FILE *f = fopen(RootPath("/data/random_UID").c_str(), "rb");
    size_t n = f != nullptr ? fread(uid, 1, sizeof uid - 1, f) : 0;
    if (f != nullptr)
        fclose(f);
    while (n > 0 && (uid[n - 1] == '\n' || uid[n - 1] == '\r' || uid[n - 1] == '\0'))
        uid[--n] = '\0';
    if (f == nullptr || !ValidUid(uid)) {
        APP_LOG_ERROR("/data/random_UID FALSE");
        return 0;
    }
    memcpy(gParam.Uid, uid, sizeof uid);
    APP_LOG_INFO("Kite_SetMasterUid %s", gParam.Uid);
    if (!StartRestart()) {
        APP_LOG_ERROR("Kite_Thread_Unload Createthread : %d Error %s", __LINE__, strerror(errno));
        return 2;
    }
    APP_LOG_INFO("Set uid Ok!");
    return 1;
}

int Kite_CloseSessionAV(int sid, KiteSessionClient *client)
{
    if (client == nullptr || sid < 0 || sid != client->sID) {
        APP_LOG_ERROR("Kite_CloseSessionAV param error!");
        return 0;
    }
    int running = 1;
    if (!client->isVideoThreadExe.compare_exchange_strong(running, 0))
        return 1;
    FeedBack(KITE_FB_LIVE_CLOSED, 1);
    for (int i = 0; i < client->channelCount; i++) {
        KiteAvChannel &e = client->channels[i];
        if (e.avIndex < 0)
            continue;
        e.audioSend = 0;
        e.speak = 0;
        e.streamState = 0;
        e.running = 0;
    }
    curAvClient.sid = -1;
    curAvClient.spare = -1;
    curAvClient.channel = -1;
    APP_LOG_ERROR("Kite_CloseSessionAV exit!");
    return 1;
}

int Check_AuthCallBack(char *account, char *password)
{
    if (account == nullptr || password == nullptr)
        return 0;
    // The viewer is known by its address: a stranger's guesses back off that
    // stranger, never the owner elsewhere.
    char peer[64] = "";
    int sid = avPasswordCheckSID();
    if (sid >= 0)
        KCL_Session_Peer_Address(sid, peer, sizeof peer);
    std::lock_guard<std::mutex> lock(gAuthLock);
    uint64_t now = NowMs();
    // Nothing of a viewer that backs off is checked: its guesses learn
    // nothing. The account and password are never logged.
    if (gAuthBackoff.BackingOff(peer, now)) {
        APP_LOG_ERROR_LIMITED("viewer authentication refused (backing off %s)", peer);
        KCL_Session_Login_Refused(sid);
        return 0;
    }
    if (SecretEquals(account, gParam.UserName, sizeof gParam.UserName) &
        SecretEquals(password, gParam.Password, sizeof gParam.Password)) {
        gAuthBackoff.Passed(peer);
        // Logged in from the check itself, before the reply leaves: the
        // session keeps its place from here, even when this was the last
        // moment before its login deadline.
        KCL_Session_Logged_In(sid);
        return 1;
    }
    gAuthBackoff.Failed(peer, now);
    APP_LOG_ERROR_LIMITED("viewer authentication refused (%s)", peer);
    KCL_Session_Login_Refused(sid);
    return 0;
}

int Kite_GetChannelNum(int avIndex, KiteSessionClient *client)
{
    if (client == nullptr)
        return -1;
    for (int i = 0; i < client->channelCount; i++)
        if (client->channels[i].avIndex == avIndex)
            return client->channels[i].kclChannel;
    return -1;
}

int GetChannelNum(int avIndex, KiteSessionClient *client)
{
    if (client == nullptr || client->Count == 0 || client->channels[0].avIndex != avIndex)
        return -1;
    return client->channels[0].kclChannel;
}

int Kite_SetCallback(KiteCmdFn cmd, KiteGetStreamFn getStream)
{
    if (cmd == nullptr)
        return 0;
    gCmd = cmd;
    gGetStream = getStream;
    return 1;
}

int Kite_SetResendBufSize(int avIndex, uint32_t kb)
{
    avServSetResendSize(avIndex, kb);
    return 1;
}

void Kite_GetLibVer(char *out) { memcpy(out, kLibVer, sizeof kLibVer); }

int Kite_StopAvServer(int avIndex) { return avServStop(avIndex); }

int Kite_GetSessionFreeChannel(int sid) { return KCL_Session_Get_Free_Channel(sid); }

int Kite_StartPlayBlack(int key, int channel, KitePlayBackRecord *rec)
{
    if (key < 0 || rec == nullptr || rec->sid < 0) {
        APP_LOG_ERROR("Kite_StartPlayBlack function param error!");
        return -1;
    }
    int resend = 1;
    rec->avIndex = avServStart3(rec->sid, Check_AuthCallBack, 20, 0, uint8_t(channel), &resend);
    return rec->avIndex;
}

int Kite_StopPlayBlack(int avIndex, KitePlayBackRecord *rec)
{
    if (rec == nullptr || avIndex < 0 || rec->sid < 0 || avIndex != rec->avIndex) {
        APP_LOG_ERROR("Kite_StopPlayBlack function param error!");
        return 0;
    }
    avServStop(avIndex);
    return 1;
}

void Kite_FeedBackInfomation(int event, int value, const char *text)
{
    // Talk-back errors leave the microphone alone: live audio, recording and
    // sound detection keep it.
    if (event == KITE_FB_LOGIN && value == 0)
        APP_LOG_INFO("**********longin status:%d************", value);
    else if (event == KITE_FB_LOGIN)
        APP_LOG_INFO_LIMITED("**********longin status:%d************", value);
    else if (event == KITE_FB_SESSION)
        APP_LOG_INFO("RemoteIP:%s", text != nullptr ? text : "");
}
