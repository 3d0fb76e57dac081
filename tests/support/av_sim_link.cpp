/*
 * Runs two queue sets, one per receiving end, behind the session calls that AvSimStart installs. A
 * write by one end is counted, perhaps captured, timed against the rate limit and then lost or
 * queued for the other end with a due time; a read sleeps until its channel's earliest packet
 * falls due. The Sim behind gSim holds this state, its mutex guards the queues, and its one
 * condition variable serves readers and AvSimTake alike. AvSimStart must come before the other
 * calls, which use gSim unchecked.
 */
#include "av_sim_link.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "KiteAV_object.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Datagram {
    Clock::time_point due;
    uint64_t seq;
    std::vector<uint8_t> data;
};

struct Sim {
    std::mutex mu;
    std::condition_variable cv;
    AvSimConfig cfg;
    std::mt19937 rng;
    // Inbound queues of each SID's session channels, ordered by due time then
    // sequence: a channel reads only what the other end wrote on it.
    std::map<uint8_t, std::multimap<std::pair<Clock::time_point, uint64_t>, std::vector<uint8_t>>> inbound[2];
    std::deque<std::vector<uint8_t>> captured[2];
    bool capture[2] = {false, false};
    // When each sender's link will have finished the packets already written; used only with a
    // rate limit.
    Clock::time_point linkFree[2];
    uint64_t seq = 0;
    bool closed = false;
    AvSimCounters counters{};
    std::function<bool(int, const uint8_t *, int)> drop;
    std::string authKey; // what the device's key install was given last
};

Sim *gSim = nullptr;

// Both directions draw from this one generator, so a seed repeats its losses only if the writes
// come in the same order. A share of 0 never triggers, as no draw is below 0.
double chance(Sim &s) { return std::uniform_real_distribution<double>(0, 1)(s.rng); }

int simRead(int sid, uint8_t ch, void *buf, int size, unsigned waitMs, int *dataType)
{
    Sim &s = *gSim;
    std::unique_lock<std::mutex> lock(s.mu);
    auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    // The reference stays good while the wait releases the lock: adding other channels to a
    // std::map moves no entry.
    auto &q = s.inbound[sid & 1][ch];
    for (;;) {
        // Checked before the queue, so packets still waiting at the close are never delivered.
        if (s.closed)
            return KCL_ER_SESSION_CLOSE_BY_REMOTE;
        auto now = Clock::now();
        if (!q.empty() && q.begin()->first.first <= now) {
            auto node = q.extract(q.begin());
            // A packet longer than the buffer is cut, and its rest is gone with the extracted
            // node.
            int n = int(node.mapped().size()) < size ? int(node.mapped().size()) : size;
            memcpy(buf, node.mapped().data(), size_t(n));
            if (dataType)
                *dataType = 0;
            return n;
        }
        if (now >= until)
            return KCL_ER_TIMEOUT;
        // Sleeps to the deadline or the first due time, whichever is earlier; an earlier packet
        // arriving meanwhile notifies and the loop works this out again.
        auto wake = until;
        if (!q.empty() && q.begin()->first.first < wake)
            wake = q.begin()->first.first;
        s.cv.wait_until(lock, wake);
    }
}

int simWrite(int sid, uint8_t ch, const void *data, int len)
{
    Sim &s = *gSim;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed)
        return KCL_ER_SESSION_CLOSE_BY_REMOTE;
    int from = sid & 1;
    s.counters.packets[from]++;
    s.counters.bytes[from] += uint64_t(len);
    const auto *p = static_cast<const uint8_t *>(data);
    if (s.capture[from])
        s.captured[from].emplace_back(p, p + len);
    auto now = Clock::now();
    auto sent = now;
    if (s.cfg.rateBytesPerSec > 0) {
        if (s.linkFree[from] < now)
            s.linkFree[from] = now;
        // Packets queue behind each other: at 100000 bytes/s, two of 1000 bytes written together
        // leave after 10 and 20 ms.
        s.linkFree[from] += std::chrono::microseconds(int64_t(len) * 1000000 / s.cfg.rateBytesPerSec);
        sent = s.linkFree[from];
    }
    // A lost packet has still been counted, captured and given link time, and its sender sees
    // success. drop runs with the mutex held, so it must not call back into the AvSim functions.
    if (chance(s) < s.cfg.loss || (s.drop && s.drop(from, p, len)))
        return len;
    int copies = chance(s) < s.cfg.duplicate ? 2 : 1;
    for (int i = 0; i < copies; i++) {
        auto due = sent + std::chrono::milliseconds(s.cfg.delayMs);
        // Each copy draws for itself, so a duplicate may arrive well after its twin.
        if (chance(s) < s.cfg.reorder)
            due += std::chrono::milliseconds(s.cfg.reorderMs);
        s.inbound[from ^ 1][ch].emplace(std::make_pair(due, s.seq++), std::vector<uint8_t>(p, p + len));
    }
    s.cv.notify_all();
    return len;
}

int simStatus(int)
{
    std::lock_guard<std::mutex> lock(gSim->mu);
    return gSim->closed ? KCL_ER_SESSION_CLOSE_BY_REMOTE : 0;
}

int simInfo(int, KCLSessionInfo *info)
{
    // The first four bytes stay as the caller set them.
    memset(reinterpret_cast<uint8_t *>(info) + 4, 0, sizeof(*info) - 4);
    info->mode = gSim->cfg.mode;
    info->peerSdkVersion = gSim->cfg.peerSdk;
    return 0;
}

int simProto(int) { return gSim->cfg.peerProto; }
int simChannel(int, uint8_t) { return 0; }
int simCloseCb(int, int, KCLCloseCbArg, void *) { return 0; }
int simLite() { return 0; }
int simAuthType(int) { return 0; } // the device logs in with a key
int simUpdateAuthKey(const char *key)
{
    std::lock_guard<std::mutex> g(gSim->mu);
    gSim->authKey = key;
    return 0;
}

const KiteAvSessionOps kSimOps = {simRead,    simWrite,   simStatus, simInfo,     simProto,        simChannel,
                                  simChannel, simCloseCb, simLite,   simAuthType, simUpdateAuthKey};

} // namespace

void AvSimStart(const AvSimConfig &config)
{
    delete gSim;
    gSim = new Sim;
    gSim->cfg = config;
    gSim->rng.seed(config.seed);
    kiteav_SetSessionOps(&kSimOps);
}

void AvSimStop()
{
    // The calls are taken out first, so that new ones don't reach the deleted Sim.
    kiteav_SetSessionOps(nullptr);
    delete gSim;
    gSim = nullptr;
}

void AvSimClose()
{
    std::lock_guard<std::mutex> lock(gSim->mu);
    gSim->closed = true;
    gSim->cv.notify_all();
}

void AvSimInject(int sid, const void *data, int len, uint8_t channel)
{
    std::lock_guard<std::mutex> lock(gSim->mu);
    const auto *p = static_cast<const uint8_t *>(data);
    // Due at once, so it overtakes packets still held by the delay; the counters and capture don't
    // see it.
    gSim->inbound[sid & 1][channel].emplace(std::make_pair(Clock::now(), gSim->seq++),
                                            std::vector<uint8_t>(p, p + len));
    gSim->cv.notify_all();
}

void AvSimCapture(int sid, bool on)
{
    std::lock_guard<std::mutex> lock(gSim->mu);
    gSim->capture[sid & 1] = on;
}

int AvSimTake(int sid, void *buf, int size, int waitMs)
{
    std::unique_lock<std::mutex> lock(gSim->mu);
    auto &q = gSim->captured[sid & 1];
    auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    // Looks before checking the time, so a waitMs of 0 still takes a packet already captured.
    while (q.empty()) {
        if (Clock::now() >= until)
            return 0;
        gSim->cv.wait_until(lock, until);
    }
    int n = int(q.front().size()) < size ? int(q.front().size()) : size;
    memcpy(buf, q.front().data(), size_t(n));
    q.pop_front();
    return n;
}

AvSimCounters AvSimGetCounters()
{
    std::lock_guard<std::mutex> lock(gSim->mu);
    return gSim->counters;
}

void AvSimDropIf(std::function<bool(int from, const uint8_t *pkt, int len)> drop)
{
    std::lock_guard<std::mutex> lock(gSim->mu);
    gSim->drop = std::move(drop);
}

std::string AvSimAuthKey()
{
    std::lock_guard<std::mutex> g(gSim->mu);
    return gSim->authKey;
}
