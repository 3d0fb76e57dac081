/*
 * Plays a list of test frames to the recorder in real time, in place of a live stream buffer.
 * Install makes one instance current and registers the callbacks; AddReader gives that instance
 * out as the handle, and GetFrame passes each read on to Get. Get walks a grid of 40 ms moments
 * counted from t0_, each with a video slot and an audio slot 20 ms later. It drops mu_ while it
 * sleeps or waits, so another thread can call Held, Handed or Release meanwhile.
 */
#include "fake_stream.h"

#include <algorithm>
#include <thread>

#include "hi_buf.h"
#include "libSDCardRecordMp4.h"

FakeStream *FakeStream::current = nullptr;

namespace {

int AddReader(int, void **handle)
{
    *handle = FakeStream::current;
    return 0;
}

int DelReader(void *) { return 0; }

int GetFrame(void *handle, int policy, int, uint8_t **data, uint32_t *len, int *type, uint64_t *pts)
{
    return static_cast<FakeStream *>(handle)->Get(policy, data, len, type, pts);
}

} // namespace

FakeStream::FakeStream(std::vector<TestFrame> frames, int gop) : frames_(std::move(frames)), gop_(gop)
{
    t0_ = std::chrono::steady_clock::now();
}

void FakeStream::Install()
{
    current = this;
    Record_SetCallBackMPP(AddReader, GetFrame, nullptr);
    Record_SetCallBackDelReader(DelReader);
}

std::vector<long> FakeStream::Handed()
{
    std::lock_guard<std::mutex> lk(mu_);
    return handed_;
}

bool FakeStream::Held()
{
    std::lock_guard<std::mutex> lk(mu_);
    return held_;
}

void FakeStream::Release()
{
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    releasedCv_.notify_all();
}

uint64_t FakeStream::Base() const
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t0_.time_since_epoch()).count());
}

uint64_t FakeStream::Pts(long k)
{
    std::lock_guard<std::mutex> lk(mu_);
    return Base() + uint64_t(40 * MomentOf(k));
}

// Each group of gop_ frames follows pauseBeforeKeys empty moments: with gop_ 25 and a pause of 2,
// frame 25 is at moment 29, and VideoAt gives -1 for moments 27 and 28.
long FakeStream::MomentOf(long k) const { return k / gop_ * (gop_ + pauseBeforeKeys) + pauseBeforeKeys + k % gop_; }

long FakeStream::VideoAt(long moment) const
{
    const long group = gop_ + pauseBeforeKeys, r = moment % group;
    return r < pauseBeforeKeys ? -1 : moment / group * gop_ + r - pauseBeforeKeys;
}

int FakeStream::Get(int policy, uint8_t **data, uint32_t *len, int *type, uint64_t *pts)
{
    std::unique_lock<std::mutex> lk(mu_);
    // The clock starts at the first read, not at construction, so timestamps taken from Pts before
    // it can still shift.
    if (!called_) {
        called_ = true;
        if (keysOnTheSecond)
            t0_ = std::chrono::steady_clock::now() + std::chrono::seconds(1) -
                  std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1);
        t0_ += std::chrono::milliseconds(startDelayMs);
    }
    if (stallDue_) {
        stallDue_ = false;
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        lk.lock();
    }
    const std::function<bool()> *holdHere = afterKey_ && holdAfterKey       ? &holdAfterKey
                                            : afterVideo_ && holdAfterFrame ? &holdAfterFrame
                                                                            : nullptr;
    // The predicate runs unlocked, so it may call this object's locking methods. Once released_ is
    // set, no later read holds.
    if (holdHere != nullptr && !released_) {
        lk.unlock();
        bool hold = (*holdHere)();
        lk.lock();
        if (hold) {
            held_ = true;
            releasedCv_.wait(lk, [this] { return released_; });
        }
    }
    afterKey_ = afterVideo_ = false;
    auto ms = [&] {
        return long(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_).count());
    };
    // Item 2m is the video of moment m - videoLag (none before moment 0),
    // 2m + 1 the audio of moment m, each due at its place in real time.
    auto due = [](long item) { return 40 * (item / 2) + (item % 2 ? 20 : 0); };
    // Goes back to the key frame of the newest group. At 1500 ms with gop_ 25, no pause and no
    // lag, frame 37 leads to key 25, item 50; items already due then come without waiting.
    if (policy == POSITION_POLICY_LAST_IFRAME) {
        const long newest = std::max(0l, ms() / 40 - videoLag); // the newest video moment in the buffer
        long frame = VideoAt(newest);
        if (frame < 0) // in a pause: the frame before it
            frame = std::max(0l, VideoAt(newest - newest % (gop_ + pauseBeforeKeys) + pauseBeforeKeys) - 1);
        next_ = 2 * (MomentOf(frame - frame % gop_) + videoLag);
        lapped_ = false;
    } else if (ringMs > 0 && due(next_) < ms() - ringMs) {
        // The reader fell more than ringMs behind: it resumes at the next moment, and noVideo
        // skips video up to a key frame while audio goes on.
        next_ = 2 * (ms() / 40 + 1);
        lapped_ = true;
    }
    auto noVideo = [&](long item) {
        const long frame = item / 2 < videoLag ? -1 : VideoAt(item / 2 - videoLag);
        return frame < 0 || (lapped_ && !Frame(frame).key);
    };
    long item = next_++;
    while (item % 2 == 0 && noVideo(item))
        item = next_++;
    const long k = item / 2;
    lk.unlock();
    while (ms() < due(item))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Video is stamped with its own moment, not its delivery: with videoLag 3, item 20 is due at
    // 400 ms but stamped 280.
    lk.lock();
    *pts = Base() + uint64_t(item % 2 ? due(item) : 40 * (k - videoLag));
    if (item % 2) {
        for (int i = 0; i < 320; i++)
            audio_[i] = uint8_t(k + i);
        *data = audio_;
        *len = 320;
        *type = VS_FRAME_AUDIO;
    } else {
        lapped_ = false;
        const long frame = VideoAt(k - videoLag);
        const TestFrame &f = Frame(frame);
        *data = const_cast<uint8_t *>(f.data.data());
        *len = uint32_t(f.data.size());
        *type = f.key ? VS_FRAME_I : VS_FRAME_P;
        afterKey_ = f.key;
        afterVideo_ = true;
        handed_.push_back(frame);
        // The stall comes at the start of the next read, after this frame has been handed over.
        stallDue_ = long(handed_.size()) == stallAfter;
    }
    return 0;
}
