// What the server's sources share: the copy of the start-up block, the
// callbacks, the session lock and table, the thread bookkeeping and the
// talk-back record.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "kcl_api.h"
#include "kite_server.h"
#include "login_backoff.h"

namespace kite {

extern KiteServerParam gParam;
extern KiteCmdFn gCmd;
extern KiteGetStreamFn gGetStream;
extern KiteDelReaderFn gDelReader;
extern KiteFeedBackFn gFeedBack;

// The session lock: the table, Count, reader hand-over and arming.
extern std::mutex gLock;
// 1 while a restart or the exit stops the service; every loop polls it.
extern std::atomic<int32_t> gUnload;
// Sessions entered in the table.
extern std::atomic<int32_t> gSessionCount;

// The talk-back record (device-wide): session id, a spare word, speaker
// channel; all -1 while no viewer talks.
struct TalkClient {
    std::atomic<int32_t> sid{-1};
    std::atomic<int32_t> spare{-1};
    std::atomic<int32_t> channel{-1};
};
extern TalkClient curAvClient;

void FeedBack(int event, int value, const char *text = "");

// The back-off of refused viewer authentications, by the viewer's address
// (KCL_Session_Peer_Address); under gAuthLock.
extern std::mutex gAuthLock;
extern LoginBackoff gAuthBackoff;

// The login thread's login call and its pauses (ms) after an attempt and
// between checks once online; tests replace them.
struct LoginSteps {
    int (*login)(const char *uid, const char *account, const char *password);
    int retryMs;
    int onlineMs;
};
extern LoginSteps gLoginSteps;

// Runs fn on a new named thread counted as a worker of the service (the
// stop waits for every worker). false (errno set) when it cannot start.
bool StartWorker(const char *name, std::function<void()> fn);
// Waits until every worker has ended.
void WaitWorkers();
// Sleeps ms milliseconds or until the service is told to stop; -> true when
// it stops.
bool StopWait(int ms);

// Whether the sending thread sends a frame its live reader gave (type 0 key
// frame, 1 other video, 3 audio; seq its sequence number). Video starts at a
// key frame and, once the reader skipped frames, waits for the next one;
// video and audio the reader hands again are not sent twice; audio waits
// with the video. Sets keyWait. Reader lock held.
bool AdmitLiveFrame(KiteAvChannel &e, int type, uint32_t seq);

// Session ids run up to the connection layer's table: its maximum of at
// most 15 + 2, KCL_PENDING_PLACES times as many places for sessions not yet
// logged in, and as many as the maximum for ended sessions until they are
// closed here.
constexpr int kTableSlots = (KCL_PENDING_PLACES + 2) * (15 + 2);
// Sessions entered by their KCL id, under gLock; each entry holds an owner
// count.
extern KiteSessionClient *gTable[kTableSlots];

// Makes room for a logged-in newcomer beyond the maximum: evicts the table
// session EvictionSlot picks, passing over those another newcomer already
// took (they stay listed until their close, after a pause), so newcomers
// at once each free a place of their own.
void EvictForNewcomer();

// Lists a session whose first channel has logged in (KITE_FB_SESSION with
// `channel`), first evicting a session as EvictForNewcomer does when the
// table holds the maximum. One newcomer at a time: each that finds the
// table full frees a place of its own.
void AdmitNewcomer(KiteSessionClient *client, int channel);

// A table slot as EvictionSlot sees it: no session in it.
constexpr int kNoSession = INT32_MIN;
// A newcomer beyond the maximum takes the place of one table session: the
// slot whose session gives way, from what the connection layer says of each
// of the `slots` slots (KCL_Session_Idle_Seconds: seconds silent, or a
// negative code once the layer holds the session no longer connected;
// kNoSession for an empty slot). A gone session first, then the one silent
// longest of those silent KCL_SESSION_SILENT_SECONDS or more (a viewer that
// went away, a killed app, whose session would otherwise wait out the
// layer's 60 s alive time-out); with none of these, the first slot held, so
// among viewers that are there the newcomer evicts the first listed. Ties
// go to the lower slot. -> the slot, -1 when every slot is empty.
int EvictionSlot(const int *idle, int slots);

// Owner count of a session record: the last release frees it.
void SessionHold(KiteSessionClient *client);
void SessionRelease(KiteSessionClient *client);

} // namespace kite
