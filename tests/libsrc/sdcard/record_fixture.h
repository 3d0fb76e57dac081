// A recorder running on a FakeStream and a card whose state and free space
// the test sets.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_stream.h"
#include "libSDCardRecordMp4.h"
#include "test_support.h"

// The finished recordings listed for playback (PlayBack_ListFiles) from day
// folder date (YYYYMMDD).
std::vector<RecordDayFile> ListedIn(int date);

class RecordTest : public TempRoot {
public:
    static std::atomic<uint32_t> cardState, cardFree;
    static std::atomic<int> cardReads; // of the card's figures by the recorder
    // Called at each of those reads on the reading thread, before the figures
    // are taken; none after SetUp.
    static std::function<void()> onCardRead;

protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the recorder (codec "H264" or "H265"). beforeRecording runs once
    // the test video is encoded (which takes long under the sanitizers),
    // right before the recorder starts.
    void Start(int mode, bool enable, const char *codec = "H264", int contSec = 3, int alarmSec = 2,
               const std::function<void()> &beforeRecording = {});

    struct File {
        std::string dir, name, path;
    };
    // Every recording on the card, in date and name order.
    std::vector<File> Files();
    // Stops recording and waits until the record thread has carried the stop
    // out: no segment left with the open one's end time (000000). False when
    // it has not within a generous deadline. Record_StopRecord gives up its
    // own wait after 3 s, which a starved record thread may need more than.
    bool StopRecording();
    // Once the stream's reader waits at its hold (holdAfterKey or
    // holdAfterFrame), asks for the stop and lets the reader go only once the
    // stop is asked: the recorder gets no frame after the hold point before
    // it. False when the hold or the stop did not come in time.
    bool StopAtTheHold();
    // The video NAL units (no parameter sets) of each video sample of a file.
    std::vector<std::vector<std::vector<uint8_t>>> Samples(const std::string &path);
    // The same for source frame k.
    std::vector<std::vector<uint8_t>> SourcePayload(long k);
    // Index of the source frame whose payload a sample holds (frames are
    // unique over the loop); -1 when none matches.
    long SourceIndex(const std::vector<std::vector<uint8_t>> &sample);
    // The samples (in order) are exactly the video frames the stream handed
    // out from its first key frame on: nothing lost, nothing repeated.
    void ExpectHandedFromFirstKey(const std::vector<std::vector<std::vector<uint8_t>>> &samples);
    bool WaitFor(const std::function<bool()> &cond, int seconds);

    std::unique_ptr<FakeStream> stream;
    // The frame rate the recorder is told the stream has (it has 25 fps): a
    // camera's own falls below its setting in the dark. Set before Start.
    int declaredFps = 25;
    int videoType = MP4MUX_VIDEO_H264;
    bool started = false;
};
