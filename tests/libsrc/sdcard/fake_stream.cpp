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
    return Base() + uint64_t(40 * k);
}

int FakeStream::Get(int policy, uint8_t **data, uint32_t *len, int *type, uint64_t *pts)
{
    std::unique_lock<std::mutex> lk(mu_);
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
    if (afterKey_ && !released_ && holdAfterKey) {
        lk.unlock();
        bool hold = holdAfterKey();
        lk.lock();
        if (hold) {
            held_ = true;
            releasedCv_.wait(lk, [this] { return released_; });
        }
    }
    afterKey_ = false;
    auto ms = [&] {
        return long(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_).count());
    };
    if (policy == POSITION_POLICY_LAST_IFRAME) {
        long v = std::max(0l, ms() / 40 - videoLag); // the newest video frame in the buffer
        next_ = 2 * (v - v % gop_ + videoLag);
    }
    // Item 2k is video frame k - videoLag (none before frame 0), 2k + 1 the audio of moment k.
    long item = next_++;
    while (item % 2 == 0 && item / 2 < videoLag)
        item = next_++;
    long k = item / 2;
    long due = 40 * k + (item % 2 ? 20 : 0);
    lk.unlock();
    while (ms() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lk.lock();
    *pts = Base() + uint64_t(item % 2 ? due : 40 * (k - videoLag));
    if (item % 2) {
        for (int i = 0; i < 320; i++)
            audio_[i] = uint8_t(k + i);
        *data = audio_;
        *len = 320;
        *type = VS_FRAME_AUDIO;
    } else {
        k -= videoLag;
        const TestFrame &f = Frame(k);
        *data = const_cast<uint8_t *>(f.data.data());
        *len = uint32_t(f.data.size());
        *type = f.key ? VS_FRAME_I : VS_FRAME_P;
        afterKey_ = f.key;
        handed_.push_back(k);
        stallDue_ = long(handed_.size()) == stallAfter;
    }
    return 0;
}
