// Alarm-clip bookkeeping of the cloud clip recorder: which of the six
// segment files the next segment goes to, the three segments closed last
// (the pre-alarm ring), and the open clip, whose segments are described in
// CloudFileInfo records and put into the upload queue as they close.
//
// A clip's id is its start in true UTC (epoch seconds); its window is
// counted on the steady clock, whatever the wall clock does meanwhile.
// Times are passed in by the caller. Thread-safe: the alarm
// thread opens clips while the recording thread closes segments.
#pragma once
#include <cstdint>
#include <mutex>

#include "cloud_file_queue.h"

constexpr int TS_SEGMENT_FILES = 6;
constexpr const char TS_HLS_DIR[] = "/data/cloud/alarm/hls";

// "/data/cloud/alarm/hls/ts<n>.ts"
void TsSegmentPath(int segNo, char *path, int size);

class TsClipBook {
public:
    // Opens a clip at now (utcMs on the wall clock, steadyMs on the steady
    // one), its start set back by the two oldest ring segments' length so
    // that the pre-alarm segments lie inside it: 0, -2 when a clip is open
    // already (it is not extended).
    int Open(int64_t utcMs, int64_t steadyMs);
    // The open clip's id, 0 when none.
    int ClipId();
    // Ends the open clip without queueing anything more.
    void Close();
    // The file for the next segment: `first`, or the next number after it
    // whose file no upload record still wants. The segment now owns it.
    int TakeSlot(int first);
    // The segment in file segNo, begun at startMs and holding durationMs of
    // frames, was closed at nowMs (both steady-clock times): it goes into the pre-alarm ring and, while
    // a clip is open, into the queue (after the clip's pre-alarm segments, at
    // the clip's first close). The first close more than 28 s after the
    // clip's id queues the clip's last segment (tag 4) and ends the clip; a
    // segment that began more than 30 s after the clip's start (recording
    // stalled) ends it without being queued.
    void SegmentClosed(int segNo, int64_t durationMs, int64_t startMs, int64_t nowMs);

private:
    struct RingEntry {
        CloudFileInfo info{};
        uint64_t serial = 0; // which writing of its file it describes; 0 unused
        bool inClip = false; // closed while a clip was open (or queued in one)
        int64_t clipStartMs = 0; // that clip's start (its id's second), steady ms
    };

    bool StillOnFile(const RingEntry &e) const;
    // Puts a closed segment into the pre-alarm ring; the oldest falls out.
    void Save_PreTsFile(const RingEntry &e);

    std::mutex mutex_;
    int clipId_ = 0;
    int64_t clipStartMs_ = 0; // the steady time of the clip id's second
    int nextIndex_ = 0;
    bool preQueued_ = false;
    RingEntry ring_[3]; // oldest first
    uint64_t slotSerial_[TS_SEGMENT_FILES] = {};
    uint64_t serial_ = 0;
};

// Seconds of a duration in ms: a remainder above 500 ms counts one more.
int TsRoundSeconds(int64_t ms);
