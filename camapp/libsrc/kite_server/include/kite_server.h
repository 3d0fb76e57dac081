// The program's P2P server: logs the device in to the P2P network under its
// UID, accepts viewer sessions, opens one AV server channel per session
// channel, authenticates the viewer, hands every remote command to the
// command callback, sends live video and audio and plays talk-back on the
// speaker (kite_stream.cpp), and restarts the P2P stack when the UID or the
// region changes.
//
// Threads: "Kite_Login" and "Kite_Listen" per start of the stack, one
// "Kite_Thread_AVServer" per session channel, one "Kite_Thread_Steamout" per
// session with live view, "KiteAudioRcv" for talk-back and
// "Kite_Thread_Unload" per restart. A session record has one owner count:
// the listen thread while it sets the session up, every channel thread, the
// sending thread and the talk-back thread each hold one; the last holder
// frees it. A restart stops every thread by flag and waits for them before
// the stack goes down.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

// The start-up block (88 bytes), copied by Kite_SeverInit.
struct KiteServerParam {
    char Uid[36];
    char UserName[20];
    char Password[20];
    int32_t MaxClientNum;   // clamped to 15
    int32_t MaxChannelNum;  // at least 1
    int32_t Region;         // 0..4, larger becomes 0
};
static_assert(sizeof(KiteServerParam) == 88);

// The 16-byte record sent with every frame, little-endian on the wire:
// codec id at 0 (16 bits), flags at 2, camera index at 3, online viewers at
// 4, reserved 5..11, timestamp at 12 (32 bits).
struct KiteFrameInfo {
    uint8_t bytes[16];
};
static_assert(sizeof(KiteFrameInfo) == 16);

enum KiteCodec : uint16_t { KITE_CODEC_H264 = 78, KITE_CODEC_H265 = 80, KITE_CODEC_G711A = 138 };

// A frame-info with the codec, flags and online-viewer count set, all else 0.
KiteFrameInfo KiteMakeFrameInfo(uint16_t codec, uint8_t flags, uint8_t online, uint32_t timestamp);

// The ring sequence numbers of the last video and audio frames a live
// channel sent: a frame that does not follow them was skipped or repeated
// by its reader.
struct KiteLiveSent {
    bool video = false;
    bool audio = false;
    uint32_t lastVideo = 0;
    uint32_t lastAudio = 0;
};

// One AV channel of a session. The flags are polled by other threads
// without the session lock; the reader is handed over under it.
struct KiteAvChannel {
    std::atomic<int32_t> avIndex{-1};
    std::atomic<int32_t> kclChannel{-1};
    std::atomic<int32_t> audioSend{0};    // 1: live audio goes with the video
    std::atomic<int32_t> speak{0};        // 1: talk-back receive is open
    std::atomic<int32_t> streamState{-1}; // 1 armed, -1 stopped, 0 cleared by a session close
    std::atomic<int32_t> keyWait{-1};     // -1: the next frame sent must be a key frame
    KiteLiveSent sent;                    // what went out since the arming (sending thread, readerLock)
    void *reader = nullptr;               // stream-buffer reader of the live stream (readerLock)
    std::atomic<int32_t> running{0};      // 1 while the channel thread serves commands
    int32_t reserved = 0;
    KiteFrameInfo videoInfo{};
    KiteFrameInfo audioInfo{};
    uint32_t resendKb = 0; // resend-buffer size in force (sending thread)
};

// One viewer session.
struct KiteSessionClient {
    std::atomic<int32_t> sID{-1};              // KCL session id; -1 once closed
    std::atomic<int32_t> Count{0};             // channels started
    std::atomic<int32_t> Channel{0};           // KCL channel of the last set-up, later talk-back's
    std::atomic<int32_t> isVideoThreadExe{-1}; // -1 none, 1 running, 0 asked to stop
    std::atomic<int32_t> closing{0};           // 1 once the peer went away
    int32_t evicted = 0;                       // 1 once a newcomer took its place (session lock)
    int32_t channelCount = 0;                  // entries in channels
    KiteAvChannel *channels = nullptr;
    // Held while a channel's reader is handed over, released or read from,
    // so a reader is never released under a frame read.
    std::mutex readerLock;
    // Owner count and the channel threads still alive; the last channel
    // thread closes the KCL session, the last owner frees the record.
    std::atomic<int32_t> owners{0};
    std::atomic<int32_t> channelThreads{0};
};

using KiteCmdFn = int (*)(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// Reads one frame of a live reader; seq is the frame's sequence number in
// its stream (video and audio count apart).
using KiteGetStreamFn = int (*)(void *handle, int policy, int n, uint8_t **data, uint32_t *len, int *type,
                                uint64_t *pts, uint32_t *seq);
using KiteDelReaderFn = int (*)(void *handle);
using KiteFeedBackFn = void (*)(int event, int value, const char *text);
// Talk-back audio sink: speaker channel, one received audio frame, session id.
using KiteAudioRcvFn = int (*)(int speakerChannel, const void *audio, int length, int sid);
// Where a talk-back plays: every received audio frame goes to frame; hold is
// called once as its receive thread starts and release once as that thread
// ends, however it ends (the stop command, a lost session, a restart), so
// each talking viewer holds the speaker exactly while it talks.
struct KiteTalkSink {
    KiteAudioRcvFn frame;
    void (*hold)();
    void (*release)();
};

// Feedback events given to the feedback callback.
enum KiteFeedBackEvent {
    KITE_FB_DISCONNECT = 0,  // an AV send or receive met a session error
    KITE_FB_RESEND_FULL = 1, // resend buffer above 60 %, value in percent
    KITE_FB_LOGIN = 2,       // a login attempt finished, value its result
    KITE_FB_RESTART = 3,     // 0 a region change starts a restart, 1 restart done
    KITE_FB_LIVE_CLOSED = 4, // a session's live stream was closed
    KITE_FB_SESSION = 5,     // a session entered: channel + sid * 256, remote IP
    KITE_FB_SESSION_FREED = 6,
    KITE_FB_TALK_ERROR = 7, // talk-back receive ended on an error
};

// ---- start-up and restart ---------------------------------------------------
// 1 started; 0 for a null callback or a failed Kite_Init; -1 when the lock
// cannot be made.
int Kite_SeverInit(const KiteServerParam *param, KiteCmdFn cmd, KiteGetStreamFn getStream, KiteDelReaderFn delReader,
                   KiteFeedBackFn feedBack);
// 1 ok, 0 when the stack does not start, 2 when a thread cannot be created.
int Kite_Init();
// Stops every thread of the service (waiting for them) and the P2P stack.
// For the program's exit; the service can be started again afterwards.
void Kite_ServerExit();
// 1, or 0 when either is null. Later authentications use the new pair.
int Kite_SetUserNamePwd(const char *name, const char *password);
// 0 when region > 4; else restarts the stack: 1, or 2 when the restart
// thread cannot be created.
int Kite_SetMasterRegion(unsigned region, KiteSessionClient *client);
// Takes the UID from "/data/random_UID" and restarts the stack: 1, 2 when
// the restart thread cannot be created, 0 when the file is missing or does
// not hold a valid UID (the UID in use is kept and nothing restarts).
int Kite_SetMasterUid();

// ---- sessions and channels ----------------------------------------------------
// Stops the live stream of one session: 0 for a bad sid, else 1.
int Kite_CloseSessionAV(int sid, KiteSessionClient *client);
// The password check of every AV server start: 1 when both equal the
// configured account and password. Refusals count towards the back-off of
// the viewer's address (on a relayed session the address the relay saw),
// during which that viewer's checks are refused unchecked; viewers elsewhere
// are checked as before.
int Check_AuthCallBack(char *account, char *password);
// KCL channel of the entry with this avIndex, -1 when none.
int Kite_GetChannelNum(int avIndex, KiteSessionClient *client);
int GetChannelNum(int avIndex, KiteSessionClient *client);
int Kite_SetCallback(KiteCmdFn cmd, KiteGetStreamFn getStream);
int Kite_SetResendBufSize(int avIndex, uint32_t kb);
void Kite_GetLibVer(char *out); // 24 bytes
int Kite_StopAvServer(int avIndex);
int Kite_GetSessionFreeChannel(int sid);

// Playback AV servers (the record's first int32 is the session id, avIndex
// receives the result).
struct KitePlayBackRecord {
    int32_t sid;
    int32_t avIndex;
};
int Kite_StartPlayBlack(int key, int channel, KitePlayBackRecord *rec);
int Kite_StopPlayBlack(int avIndex, KitePlayBackRecord *rec);

// The application's feedback callback: logs the login result and the remote
// address of new sessions.
void Kite_FeedBackInfomation(int event, int value, const char *text);
// ---- live stream-out and talk-back (kite_stream.cpp) -------------------------
// 0 main stream, 1 sub stream (1 at start).
extern std::atomic<int32_t> LiveStreamSel;

// Frame handed to Kite_SendAudioVideoData.
struct KiteFrameSend {
    const void *data;
    int32_t length;
    const KiteFrameInfo *info;
    int32_t infoSize; // 16
    int32_t type;     // 0 key frame, 1 other video frame, 3 audio
};

// Arms live sending on the entry with this avIndex; -> KCL channel of the
// session's first entry, or 0 on error.
int Kite_StartSteamOut(int avIndex, KiteSessionClient *client, void *reader, KiteFrameInfo video, KiteFrameInfo audio);
int Kite_StopSteamOut(int avIndex, KiteSessionClient *client);
int Kite_CreateSteamOutThread(KiteSessionClient *client);
int Kite_StartAudioSend(int avIndex, KiteSessionClient *client);
int Kite_StopAudioSend(int avIndex, KiteSessionClient *client);
// Starts the talk-back receive thread of the entry with this avIndex into
// sink: 1 started or already open, 0 for a bad argument (a member of sink
// missing) or a thread that cannot start. The thread ends, and lets the
// speaker go, at the stop, at the session's end, or once no talk came for
// KITE_TALK_SILENCE_MS (a viewer gone without the stop must not keep the
// alarm sounds muted until its session times out).
constexpr int KITE_TALK_SILENCE_MS = 5000;
int Kite_StartAudioRecv(int avIndex, int speakerChannel, const KiteTalkSink &sink, KiteSessionClient *client);
int Kite_StopAudioRecv(int avIndex, KiteSessionClient *client);
int Kite_SendAudioVideoData(int avIndex, const KiteFrameSend *frame, const int *sid);
