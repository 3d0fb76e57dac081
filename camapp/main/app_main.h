// Start-up of camapp and its supervision loop: loads and repairs the
// settings and identity, starts every module in a fixed order, then watches
// the network status, feeds the watchdog and drops the page caches.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Loads the five settings files and repairs the identity fields, after
// removing what writes cut short left (CfgRemoveLeftovers); the result of
// the final SysCfgSave.
int Orv_LoadConfigInit();
// Binds the MP4 recorder to the stream buffers, the runner and the card.
int Orv_SDCardRecordInit();
// Starts the P2P server; 1 started, 0 failed.
int Orv_KiteInit();
int Orv_AlexaInit();
// An audible click of the IR-cut filter: day, night, day.
int Hint_StartOver();
// The write-protect query of the SD-card manager: no such input on this board.
uint64_t Read_SDCardWriteProtectStatus(void *arg, int len);
int HI_MPI_VB_Exit();
// A handler for fatal signals; nothing installs it.
void ctrlc_message(int sig);

// Steps 1 to 16 of the start-up, in their fixed order.
void App_StartUp();

// The page-cache drop, which goes through the command executor and may take
// its time (a sync on a busy disk): it runs beside the loop, so nothing it
// waits for delays a watchdog feed, on one thread of its own for the life of
// the loop (a thread started for each drop came and went every 5.5 s, and
// the process's thread count never held still while one waited).
class CacheDropper {
public:
    CacheDropper() = default;
    CacheDropper(const CacheDropper &) = delete;
    CacheDropper &operator=(const CacheDropper &) = delete;
    // Waits for a drop under way, then ends the thread.
    ~CacheDropper();
    // Starts a drop; none while one is under way.
    void Ask();
    // Returns once no drop is under way.
    void Wait();

private:
    void Run();
    std::mutex mu_;
    std::condition_variable cv_;
    bool asked_ = false, stop_ = false;
    std::thread thread_;
};

// The loop's state, one record per process.
struct DaemonState {
    bool kiteStarted = false;
    int kiteRetryPasses = 0;  // passes to wait before the next P2P start attempt
    int feedCounter = 0;      // 0..10: watchdog feed and cache drop on 10
    int ptzCounter = 1;
    bool ptzDone = false;
    CacheDropper cacheDrop;
};

// Passes between two P2P start attempts after a failed one (about 10 s).
constexpr int KITE_RETRY_PASSES = 20;
// The pass on which the saved pan/tilt activity is resumed (about 48 s).
// CAMAPP_PTZ_RESUME_SEC in the environment (1..47) makes it the pass after
// that many seconds instead, for tests that wait for the move.
constexpr int PTZ_RESUME_PASS = 96;

// Steps before the loop: SIGPIPE, LAN protocol, alarm threads, watchdog.
void Main_Daemon_Prepare();
// One pass's work (before its sleep) and the counter after it.
void Main_Daemon_Pass(DaemonState &st);
void Main_Daemon_AfterSleep(DaemonState &st);
// The supervision loop: a pass every 500 ms until the process is asked to
// stop (SIGINT or SIGTERM; on the camera it never is); then the recorder
// finishes its open segment and stops.
void Main_Daemon();
// Set by the stop signals.
void Main_Daemon_RequestStop();
