#include "ts_clip.h"

#include <cstdio>

#include "app_log.h"

namespace {

constexpr int kClipLastAfter = 28;   // s: the first close later than this ends the clip
constexpr int kClipExpireAfter = 30; // s: a segment begun later than this ends it unqueued
constexpr int kBothPreAfter = 33;    // s since the previous clip: two pre-alarm segments
constexpr int kOnePreAfter = 31;     // s since the previous clip: one

constexpr int kTagPreAlarm = 2;
constexpr int kTagSegment = 3;
constexpr int kTagLast = 4;
constexpr int kTypeSegment = 3;

// Hands a clip's record to the uploader; the line names what the clip
// recorder made, for the upload's own lines to be read against.
void Queue(const CloudFileInfo &info)
{
    APP_LOG_INFO("clip %d: %s queued as index %d, tag %d, %d ms", info.clipId, info.path, info.hlsIndex, info.tag,
                 info.durationMs);
    Orv_PushToCloudFileQueue(&info);
}

} // namespace

void TsSegmentPath(int segNo, char *path, int size) { snprintf(path, size_t(size), "%s/ts%d.ts", TS_HLS_DIR, segNo); }

int TsRoundSeconds(int64_t ms)
{
    int64_t s = ms / 1000 + (ms % 1000 > 500 ? 1 : 0);
    return int(s);
}

int TsClipBook::Open(int64_t utcMs, int64_t steadyMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (clipId_ != 0)
        return -2;
    const int before = TsRoundSeconds(int64_t(ring_[0].info.durationMs) + ring_[1].info.durationMs);
    const int64_t utcSec = utcMs / 1000;
    clipId_ = int(utcSec - before);
    // The steady time at which the clock read the clip id's second: the
    // window's seconds are the id's own.
    clipStartMs_ = steadyMs - (utcMs - int64_t(clipId_) * 1000);
    preQueued_ = false;
    APP_LOG_INFO("..................................>>>\tSet alarm Rec ts m3u8 =%d, tm=%d \n", clipId_, int(utcSec));
    return 0;
}

int TsClipBook::ClipId()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clipId_;
}

void TsClipBook::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    clipId_ = 0;
}

int TsClipBook::TakeSlot(int first)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int slot = first;
    for (int k = 0; k < TS_SEGMENT_FILES; k++) {
        int n = (first + k) % TS_SEGMENT_FILES;
        char path[sizeof(CloudFileInfo::path)];
        TsSegmentPath(n, path, sizeof path);
        if (!Orv_CloudFileWanted(path)) {
            slot = n;
            break;
        }
        APP_LOG_INFO("segment file %s still waits for upload: skipped", path);
    }
    slotSerial_[slot] = ++serial_;
    return slot;
}

bool TsClipBook::StillOnFile(const RingEntry &e) const
{
    return e.serial != 0 && slotSerial_[e.info.segNo] == e.serial;
}

void TsClipBook::Save_PreTsFile(const RingEntry &e)
{
    ring_[0] = ring_[1];
    ring_[1] = ring_[2];
    ring_[2] = e;
}

void TsClipBook::SegmentClosed(int segNo, int64_t durationMs, int64_t startMs, int64_t nowMs)
{
    // The clip's window is counted on the steady clock: a clock set back
    // while the clip is open would otherwise hold it open (and its index
    // growing past what a clip may hold) for as long as the set-back.
    std::lock_guard<std::mutex> lock(mutex_);
    CloudFileInfo info{};
    info.duration = TsRoundSeconds(durationMs);
    if (info.duration < 1)
        info.duration = 1;
    info.durationMs = int32_t(durationMs);
    info.type = kTypeSegment;
    info.tag = kTagSegment;
    TsSegmentPath(segNo, info.path, sizeof info.path);
    info.clipId = clipId_;
    info.segNo = segNo;
    Save_PreTsFile(RingEntry{info, slotSerial_[segNo], clipId_ != 0, clipStartMs_});

    if (clipId_ == 0) {
        preQueued_ = false;
        return;
    }
    if (startMs >= clipStartMs_ + (kClipExpireAfter + 1) * 1000) {
        APP_LOG_INFO("clip %d ended: no segment closed in time", clipId_);
        clipId_ = 0;
        return;
    }
    if (!preQueued_) {
        preQueued_ = true;
        // The two segments closed before this one, by how long ago the
        // previous clip (if any) began.
        const RingEntry &previous = ring_[1];
        RingEntry *pre[2] = {nullptr, nullptr};
        // Whole seconds apart, as the ids are (half a second for the two
        // clocks' drift between them).
        const int64_t apartMs = clipStartMs_ - previous.clipStartMs;
        if (!previous.inClip || apartMs > kBothPreAfter * 1000 + 500) {
            pre[0] = &ring_[0];
            pre[1] = &ring_[1];
        } else if (apartMs > kOnePreAfter * 1000 + 500) {
            pre[1] = &ring_[1];
        }
        nextIndex_ = 0;
        for (RingEntry *e : pre) {
            if (e == nullptr || !StillOnFile(*e))
                continue;
            e->info.clipId = clipId_;
            e->inClip = true;
            e->clipStartMs = clipStartMs_;
            e->info.hlsIndex = nextIndex_;
            e->info.tag = nextIndex_ == 0 ? kTagPreAlarm : kTagSegment;
            nextIndex_++;
            Queue(e->info);
        }
    }
    bool last = nowMs >= clipStartMs_ + (kClipLastAfter + 1) * 1000;
    info.tag = last ? kTagLast : kTagSegment;
    info.hlsIndex = nextIndex_++;
    Queue(info);
    if (last)
        clipId_ = 0;
}
