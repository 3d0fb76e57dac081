// A stream buffer stand-in for the recorder: encoded video at 25 fps with one
// 320-byte A-law frame after each video frame, delivered in real time through
// the recorder's reader callbacks, with a record of what it handed out. Time
// stamps are the stream buffer's, ms of the monotonic clock: moment m lasts
// from 40 m ms on; video frame k is of moment MomentOf(k) (k itself unless
// the encoder pauses) and stamped Pts(k), the audio frame of moment m
// 20 ms into it, holding the bytes m + i.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "test_video.h"

class FakeStream {
public:
    // frames loop; key frames must sit at multiples of gop.
    FakeStream(std::vector<TestFrame> frames, int gop);
    void Install(); // as the recorder's reader callbacks
    // Video frame numbers handed out so far, in order.
    std::vector<long> Handed();
    const TestFrame &Frame(long k) const { return frames_[size_t(k) % frames_.size()]; }
    static FakeStream *current;
    // Video frames reach the buffer this many frame times after the audio
    // of their moment (an encoder behind the microphone). Set before the
    // first read.
    long videoLag = 0;
    // Called (on the reader's thread) at each read that follows a key frame,
    // once the reader has had that frame: the first read for which it is
    // true waits for Release, so the test acts at that point of the stream
    // (Held tells it has come). Set before the first read.
    std::function<bool()> holdAfterKey;
    // As holdAfterKey, at each read that follows any video frame.
    std::function<bool()> holdAfterFrame;
    bool Held();
    void Release();
    // The reader's thread stops for stallMs right after it has been handed
    // its stallAfter-th video frame (from 1), as a card that blocks the
    // recorder's writes would stop it; the frames of that time wait in the
    // buffer. Set before the first read.
    long stallAfter = 0;
    int stallMs = 0;
    // Frame 0, and so every key frame, is due at the start of a second of
    // the wall clock, where time() may still give the second before for a
    // few milliseconds. Set before the first read.
    bool keysOnTheSecond = false;
    // The encoder begins this long after the reader's first read (a camera
    // that starts recording before its encoder has made a frame): nothing
    // is in the buffer before. Set before the first read.
    int startDelayMs = 0;
    // The encoder makes no frame for this many moments before each key frame
    // (an encoder that stalls, or drops the frames before one); the audio
    // goes on. Set before the first read.
    long pauseBeforeKeys = 0;
    // The buffer holds this much (ms, 0: all): a reader that falls further
    // behind is lapped and resumes at the writer's position, its video at
    // the next key frame, as the stream buffers do. Set before the first read.
    int ringMs = 0;
    // Video frame k's time stamp, once the first read was made.
    uint64_t Pts(long k);
    long MomentOf(long k) const;
    int Get(int policy, uint8_t **data, uint32_t *len, int *type, uint64_t *pts);

private:
    uint64_t Base() const;           // the stamp of moment 0
    long VideoAt(long moment) const; // the video frame of a moment, -1 for none
    std::vector<TestFrame> frames_;
    int gop_;
    std::chrono::steady_clock::time_point t0_;
    std::mutex mu_;
    long next_ = 0; // item: 2k video k, 2k+1 audio k
    bool afterKey_ = false, afterVideo_ = false, held_ = false, released_ = false;
    std::condition_variable releasedCv_;
    std::vector<long> handed_;
    bool called_ = false;
    bool stallDue_ = false;
    bool lapped_ = false; // video waits for a key frame
    uint8_t audio_[320];
};
