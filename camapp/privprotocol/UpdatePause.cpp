#include "UpdatePause.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "Alexa_Push.h"
#include "Cfg_System.h"
#include "Private_Protocol.h"
#include "RtspServer.h"
#include "app_log.h"
#include "libSDCardRecordMp4.h"
#include "onvif_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pause {
    unsigned services;
    int silenceMs;    // 0: no silence time-out
    bool silenceRuns; // false while its services are being stopped
    Clock::time_point lastSign;
    bool limited;          // the time limit applies
    Clock::time_point end; // the time limit
};

// One service a pause stops: stop() stops it and says whether it ran (then
// it starts again); start() starts it again and says whether it did (false:
// try again later).
struct Service {
    unsigned bit;
    const char *name;
    bool (*stop)();
    bool (*start)();
};

int g_cloudEnable = 0; // the cloud switch as it was (under the cloud clips' turn)

bool StopOnvif() { return onvif_stop() == 0; }
// Started meanwhile by the supervision loop's restart counts as started.
bool StartOnvif() { return onvif_start() == 0 || onvif_kit_port() > 0; }

bool StopRecording()
{
    const bool ran = Record_GetRecordFlag() != 0;
    Record_StopRecord();
    return ran;
}
bool StartRecording() { return Record_StartRecord() == 1; }

// Feeders the network supervisor starts meanwhile end at once too, so the
// resume is owed even when none ran yet.
bool StopFeeders() { return Stop_Rtsp_Server(1) == 1; }
// Fails while the stopped feeders are still stuck in a read (no frame came).
bool StartFeeders() { return Resume_Rtsp_Server() >= 0; }

bool StopCloudClips()
{
    g_cloudEnable = runSystemCfg.CloudAlexa.CloudEnable;
    Orv_StopCloudRecord(0);
    return g_cloudEnable != 0;
}
bool StartCloudClips()
{
    runSystemCfg.CloudAlexa.CloudEnable = g_cloudEnable;
    return true;
}

bool StopLanProtocol()
{
    const bool ran = Broad_Thread_Exist == 1 || Private_Thread_Exist == 1;
    Stop_Private_Protocol();
    return ran;
}
bool StartLanProtocol()
{
    UDP_InitServer();
    return true;
}

// In the order a transfer stops them.
const Service kServices[] = {
    {UPDATE_PAUSE_ONVIF, "ONVIF", StopOnvif, StartOnvif},
    {UPDATE_PAUSE_RECORDING, "SD recording", StopRecording, StartRecording},
    {UPDATE_PAUSE_RTSP_FEEDERS, "RTSP feeders", StopFeeders, StartFeeders},
    {UPDATE_PAUSE_LAN_PROTOCOL, "LAN protocol", StopLanProtocol, StartLanProtocol},
    {UPDATE_PAUSE_CLOUD_CLIPS, "cloud clips", StopCloudClips, StartCloudClips},
};
constexpr size_t kServiceCount = std::size(kServices);

struct Owner {
    std::mutex m;
    std::condition_variable cv; // the watcher's wake-up: a pause or a retry to time
    std::map<uint64_t, Pause> pauses;
    uint64_t next = 1;
    unsigned stopped = 0; // the services a pause stopped and that are not running again yet
    unsigned owed = 0;    // of those, the ones that ran then and start again
    unsigned retry = 0;   // of those, the ones whose start failed, tried again at retryAt
    Clock::time_point retryAt{};
    bool watching = false;
    // One stop or start of a service at a time, taken before m.
    std::mutex turns[kServiceCount];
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

void Watch();

// Under g.m.
void EnsureWatcher()
{
    if (!g.watching) {
        std::thread(Watch).detach();
        g.watching = true;
    }
}

// Brings each named service in line with the pauses: stops the ones a pause
// names, starts again the ones none names any more. Called without g.m.
void Settle(unsigned services)
{
    for (size_t i = 0; i < kServiceCount; i++) {
        const Service &s = kServices[i];
        if ((services & s.bit) == 0)
            continue;
        std::lock_guard<std::mutex> turn(g.turns[i]);
        std::unique_lock<std::mutex> lock(g.m);
        const bool want = (Held() & s.bit) != 0;
        const bool stopped = (g.stopped & s.bit) != 0;
        if (want || !stopped)
            g.retry &= ~s.bit;
        if (want == stopped)
            continue;
        if (want) {
            lock.unlock();
            const bool ran = s.stop();
            lock.lock();
            g.stopped |= s.bit;
            if (ran)
                g.owed |= s.bit;
            continue;
        }
        bool started = true;
        if ((g.owed & s.bit) != 0) {
            lock.unlock();
            started = s.start();
            lock.lock();
        }
        if (started) {
            if ((g.owed & s.bit) != 0)
                APP_LOG_INFO("update pause over: %s running again", s.name);
            g.stopped &= ~s.bit;
            g.owed &= ~s.bit;
            g.retry &= ~s.bit;
            continue;
        }
        if ((g.retry & s.bit) == 0)
            APP_LOG_ERROR("update pause over: %s did not start again, tried again every %d ms", s.name,
                          UPDATE_PAUSE_RETRY_MS);
        g.retry |= s.bit;
        g.retryAt = Clock::now() + std::chrono::milliseconds(UPDATE_PAUSE_RETRY_MS);
        EnsureWatcher();
        g.cv.notify_all();
    }
}

// Ends the pauses whose transfer went quiet or ran out of time and retries
// the starts that failed, then sleeps until the next of these is due.
void Watch()
{
    std::unique_lock<std::mutex> lock(g.m);
    for (;;) {
        const Clock::time_point now = Clock::now();
        unsigned due = 0;
        bool timed = false;
        Clock::time_point wake{};
        auto wakeAt = [&](Clock::time_point t) {
            if (!timed || t < wake)
                wake = t;
            timed = true;
        };
        for (auto it = g.pauses.begin(); it != g.pauses.end();) {
            const Pause &p = it->second;
            const unsigned long long ticket = it->first;
            const bool silenceTimed = p.silenceMs > 0 && p.silenceRuns;
            const Clock::time_point quiet = p.lastSign + std::chrono::milliseconds(p.silenceMs);
            if (silenceTimed && now >= quiet) {
                APP_LOG_ERROR("update pause %llu: transfer silent for %d ms, given up", ticket, p.silenceMs);
            } else if (p.limited && now >= p.end) {
                APP_LOG_ERROR("update pause %llu: transfer over its time limit, given up", ticket);
            } else {
                if (silenceTimed)
                    wakeAt(quiet);
                if (p.limited)
                    wakeAt(p.end);
                ++it;
                continue;
            }
            due |= p.services;
            it = g.pauses.erase(it);
        }
        if (g.retry != 0) {
            if (now >= g.retryAt)
                due |= g.retry;
            else
                wakeAt(g.retryAt);
        }
        if (due != 0) {
            lock.unlock();
            Settle(due);
            lock.lock();
            continue;
        }
        if (timed)
            g.cv.wait_until(lock, wake);
        else
            g.cv.wait(lock);
    }
}

} // namespace

uint64_t UpdatePause_Begin(unsigned services, int silenceMs, int limitMs)
{
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(g.m);
        ticket = g.next++;
        const Clock::time_point now = Clock::now();
        g.pauses[ticket] =
            Pause{services, silenceMs, false, now, limitMs > 0, now + std::chrono::milliseconds(limitMs)};
        if (silenceMs > 0 || limitMs > 0)
            EnsureWatcher();
        g.cv.notify_all();
    }
    Settle(services);
    // The transfer's silence counts from here: stopping took its time.
    std::lock_guard<std::mutex> lock(g.m);
    auto it = g.pauses.find(ticket);
    if (it != g.pauses.end()) {
        it->second.silenceRuns = true;
        it->second.lastSign = Clock::now();
        g.cv.notify_all();
    }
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
    if (it != g.pauses.end()) {
        it->second.silenceMs = 0;
        it->second.limited = false;
    }
}

void UpdatePause_End(uint64_t ticket)
{
    unsigned services;
    {
        std::lock_guard<std::mutex> lock(g.m);
        auto it = g.pauses.find(ticket);
        if (it == g.pauses.end())
            return;
        services = it->second.services;
        g.pauses.erase(it);
    }
    Settle(services);
}

unsigned UpdatePause_Paused()
{
    std::lock_guard<std::mutex> lock(g.m);
    return g.stopped;
}
