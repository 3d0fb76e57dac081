#include "UpdatePause.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "Alexa_Push.h"
#include "Cfg_System.h"
#include "RtspServer.h"
#include "app_log.h"
#include "libSDCardRecordMp4.h"
#include "onvif_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pause {
    unsigned services;
    int silenceMs; // 0: no time-out
    Clock::time_point lastSign;
};

struct Owner {
    std::mutex m;
    std::condition_variable cv; // the watcher's wake-up: a pause began
    std::map<uint64_t, Pause> pauses;
    uint64_t next = 1;
    unsigned stopped = 0; // the services a pause stopped
    unsigned restart = 0; // of those, the ones that ran then and start again
    int cloudEnable = 0;  // the cloud switch as it was
    bool watching = false;
};

// Never destroyed: the watcher may still wait on it while the program exits.
Owner &g = *new Owner;

unsigned Held()
{
    unsigned held = 0;
    for (const auto &entry : g.pauses)
        held |= entry.second.services;
    return held;
}

// Stops the services no pause stopped yet, noting which ran (under g.m).
void StopServices(unsigned services)
{
    const unsigned fresh = services & ~g.stopped;
    if ((fresh & UPDATE_PAUSE_ONVIF) && onvif_stop() == 0)
        g.restart |= UPDATE_PAUSE_ONVIF;
    if (fresh & UPDATE_PAUSE_RECORDING) {
        if (Record_GetRecordFlag() != 0)
            g.restart |= UPDATE_PAUSE_RECORDING;
        Record_StopRecord();
    }
    if (fresh & UPDATE_PAUSE_RTSP_FEEDERS) {
        // Feeders the network supervisor starts meanwhile end at once too,
        // so the resume is owed even when none ran yet.
        Stop_Rtsp_Server(1);
        g.restart |= UPDATE_PAUSE_RTSP_FEEDERS;
    }
    if (fresh & UPDATE_PAUSE_CLOUD_CLIPS) {
        g.cloudEnable = runSystemCfg.CloudAlexa.CloudEnable;
        if (g.cloudEnable != 0)
            g.restart |= UPDATE_PAUSE_CLOUD_CLIPS;
        Orv_StopCloudRecord();
    }
    g.stopped |= fresh;
}

// Starts again what ran before among the services no pause holds any more
// (under g.m).
void RestartFreed()
{
    const unsigned freed = g.stopped & ~Held();
    const unsigned again = freed & g.restart;
    if (freed == 0)
        return;
    if ((again & UPDATE_PAUSE_RTSP_FEEDERS) && Resume_Rtsp_Server() < 0)
        APP_LOG_ERROR("update pause: the RTSP feeders did not start again");
    if (again & UPDATE_PAUSE_RECORDING)
        Record_StartRecord();
    if (again & UPDATE_PAUSE_ONVIF)
        onvif_start();
    if (again & UPDATE_PAUSE_CLOUD_CLIPS)
        runSystemCfg.CloudAlexa.CloudEnable = g.cloudEnable;
    g.stopped &= ~freed;
    g.restart &= ~freed;
    APP_LOG_INFO("update pause over: services %#x running again", again);
}

// Ends the pauses whose transfer went quiet, then sleeps until the next one
// could.
void Watch()
{
    std::unique_lock<std::mutex> lock(g.m);
    for (;;) {
        const Clock::time_point now = Clock::now();
        bool timed = false;
        Clock::time_point wake{};
        for (auto it = g.pauses.begin(); it != g.pauses.end();) {
            const Pause &p = it->second;
            const Clock::time_point due = p.lastSign + std::chrono::milliseconds(p.silenceMs);
            if (p.silenceMs > 0 && now >= due) {
                APP_LOG_ERROR("update pause %llu: transfer silent for %d ms, given up",
                              static_cast<unsigned long long>(it->first), p.silenceMs);
                it = g.pauses.erase(it);
                continue;
            }
            if (p.silenceMs > 0 && (!timed || due < wake))
                wake = due;
            timed = timed || p.silenceMs > 0;
            ++it;
        }
        RestartFreed();
        if (timed)
            g.cv.wait_until(lock, wake);
        else
            g.cv.wait(lock);
    }
}

} // namespace

uint64_t UpdatePause_Begin(unsigned services, int silenceMs)
{
    std::lock_guard<std::mutex> lock(g.m);
    StopServices(services);
    const uint64_t ticket = g.next++;
    g.pauses[ticket] = Pause{services, silenceMs, Clock::now()};
    if (silenceMs > 0 && !g.watching) {
        std::thread(Watch).detach();
        g.watching = true;
    }
    g.cv.notify_all();
    return ticket;
}

bool UpdatePause_KeepAlive(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(g.m);
    auto it = g.pauses.find(ticket);
    if (it == g.pauses.end())
        return false;
    it->second.lastSign = Clock::now();
    return true;
}

void UpdatePause_Commit(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(g.m);
    auto it = g.pauses.find(ticket);
    if (it != g.pauses.end())
        it->second.silenceMs = 0;
}

void UpdatePause_End(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(g.m);
    if (g.pauses.erase(ticket) != 0)
        RestartFreed();
}

unsigned UpdatePause_Paused()
{
    std::lock_guard<std::mutex> lock(g.m);
    return g.stopped;
}
