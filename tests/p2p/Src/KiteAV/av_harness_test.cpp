// A minute of real H.264 (made by ffmpeg: 25 fps, 2 Mbit/s) through the
// simulated session with loss and delay: with resend every frame arrives
// whole and in order and the output decodes; without resend a frame is
// whole, incomplete or dropped, never made of pieces of two frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "av_test_util.h"
#include "file_source.h"
#include "rtsp_kit.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

class AvHarness : public AvPair {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/avharness-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string path = MakeTestStream(dir, RTSP_VIDEO_H264, 640, 360, 60, 50, "-b:v 2M -maxrate 2M -bufsize 1M");
        ASSERT_FALSE(path.empty());
        std::ifstream in(path, std::ios::binary);
        Bytes all((std::istreambuf_iterator<char>(in)), {});
        units = SplitAccessUnits(RTSP_VIDEO_H264, all, &key);
    }
    static void TearDownTestSuite() { RunCapture("rm -rf " + dir); }

    // Sends every unit (retrying while the resend store is full) while a
    // reader takes frames; -> what the reader got per frame number.
    std::vector<Received> Stream()
    {
        std::vector<Received> got;
        std::thread reader([&] {
            got = ReadFrames([&](const std::vector<Received> &sofar, Idle idle) {
                return sofar.size() >= units.size() || idle >= std::chrono::seconds(10);
            });
        });
        uint8_t info[16] = {};
        for (size_t i = 0; i < units.size(); i++) {
            info[2] = key[i] ? 1 : 0;
            int r;
            while ((r = avSendFrameData(server, units[i].data(), int(units[i].size()), info, 16)) ==
                   AV_ER_EXCEED_MAX_SIZE)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(r, 0) << "frame " << i;
        }
        reader.join();
        return got;
    }

    // The frames decode with ffmpeg -xerror, all of them.
    static void ExpectDecodes(const Bytes &stream, int frames)
    {
        {
            std::ofstream out(dir + "/new.h264", std::ios::binary);
            out.write(reinterpret_cast<const char *>(stream.data()), long(stream.size()));
        }
        int status = -1;
        std::string errors = RunCapture("ffmpeg -v error -xerror -i " + dir + "/new.h264 -f null - 2>&1", &status);
        EXPECT_EQ(status, 0) << errors;
        EXPECT_EQ(errors, "");
        std::string n = RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 " +
                                   dir + "/new.h264");
        EXPECT_EQ(std::stoi(n), frames);
    }

    static std::string dir;
    static std::vector<Bytes> units;
    static std::vector<bool> key;
};
std::string AvHarness::dir;
std::vector<Bytes> AvHarness::units;
std::vector<bool> AvHarness::key;

TEST_F(AvHarness, WithResendEveryFrameArrivesWholeAndDecodes)
{
    ASSERT_GE(units.size(), 1499u); // a minute at 25 fps
    AvSimConfig cfg;
    cfg.seed = 17;
    cfg.loss = 0.05;
    cfg.delayMs = 50;
    ASSERT_GE(Start(cfg), 0);
    avServSetResendSize(server, 512);
    auto got = Stream();
    ASSERT_EQ(got.size(), units.size());
    std::ofstream out(dir + "/out.h264", std::ios::binary);
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].result, int(units[i].size())) << "frame " << i;
        ASSERT_EQ(got[i].number, i);
        ASSERT_TRUE(got[i].data == units[i]) << "frame " << i;
        out.write(reinterpret_cast<const char *>(got[i].data.data()), long(got[i].data.size()));
    }
    out.close();
    int status = -1;
    std::string errors = RunCapture("ffmpeg -v error -xerror -i " + dir + "/out.h264 -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
    std::string frames = RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 " +
                                    dir + "/out.h264");
    EXPECT_EQ(std::stoi(frames), int(units.size()));
}

// The new dialect through a 4 Mbit/s link with 5 % loss and 50 ms delay:
// paced, acknowledged and resent, every frame arrives whole and in order.
TEST_F(AvHarness, NewDialectDeliversEveryFrameWholeThroughALossyLink)
{
    AvSimConfig cfg;
    cfg.seed = 23;
    cfg.loss = 0.05;
    cfg.delayMs = 50;
    cfg.rateBytesPerSec = 4000000 / 8;
    ASSERT_GE(StartNew(cfg), 0);
    ASSERT_EQ(clientNewer, 1);
    avServSetResendSize(server, 512);
    auto got = Stream();
    ASSERT_EQ(got.size(), units.size());
    Bytes all;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].result, int(units[i].size())) << "frame " << i;
        ASSERT_EQ(got[i].number, i);
        ASSERT_TRUE(got[i].data == units[i]) << "frame " << i;
        all.insert(all.end(), got[i].data.begin(), got[i].data.end());
    }
    ExpectDecodes(all, int(units.size()));
}

// At 1 Mbit/s a live 2 Mbit/s stream cannot fit. The sender reacts as the
// remote-app service does: a refused frame (buffer full) makes it wait for
// the next key frame; a clean request (adaptive level on) makes it reset
// the buffer and wait likewise.
class AvHarnessSlowLink : public AvHarness {
protected:
    // 20 s of the stream: the link falls behind within a few seconds, and
    // refuses or cleans several times over.
    static constexpr size_t kSlowLinkUnits = 20 * 25;

    struct Outcome {
        int refused = 0;
        int cleans = 0;
        int resumed = 0;             // frames accepted after a clean
        std::vector<size_t> offered; // units the sender accepted, in order
        size_t keptFrom = 0;         // offered[keptFrom..] came after the last reset
        std::vector<Received> got;
    };

    Outcome PacedStream(bool adaptive)
    {
        AvSimConfig cfg;
        cfg.seed = 29;
        cfg.loss = 0.05;
        cfg.delayMs = 50;
        cfg.rateBytesPerSec = 1000000 / 8;
        Outcome o;
        EXPECT_GE(StartNew(cfg), 0);
        if (adaptive) {
            EXPECT_EQ(avASLSetting(server, 1, 3, 50, 5, 3, 50, 0), 0);
        }
        std::atomic<bool> done{false};
        std::thread reader([&] {
            o.got = ReadFrames(
                [&](const std::vector<Received> &, Idle idle) { return done && idle >= std::chrono::seconds(5); });
        });
        bool waitKey = false;
        uint8_t info[16] = {};
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kSlowLinkUnits; i++) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(40);
            if (waitKey && !key[i])
                continue;
            info[2] = key[i] ? 1 : 0;
            int r = avSendFrameData(server, units[i].data(), int(units[i].size()), info, 16);
            if (r == AV_ER_EXCEED_MAX_SIZE) {
                o.refused++;
                waitKey = true;
                continue;
            }
            if (r == AV_ER_ASL_CLEAN_BUFFER) {
                // The frame that raised the request went into the buffer
                // the reset now empties; the viewer may still have it.
                o.cleans++;
                o.offered.push_back(i);
                // Held until the reset, whatever comes.
                EXPECT_EQ(avSendFrameData(server, units[i].data(), int(units[i].size()), info, 16),
                          AV_ER_ASL_CLEAN_BUFFER);
                EXPECT_EQ(avServResetBuffer(server, 2, 5000), 0);
                o.keptFrom = o.offered.size();
                waitKey = true;
                continue;
            }
            EXPECT_EQ(r, 0) << "frame " << i;
            waitKey = false;
            o.offered.push_back(i);
            o.resumed += o.cleans > 0;
        }
        done = true;
        reader.join();
        return o;
    }

    // Every frame the viewer got is one the sender accepted, whole, in order;
    // a frame skipped is followed by a key frame, so the result decodes.
    void ExpectWholeFramesThatDecode(const Outcome &o)
    {
        Bytes all;
        size_t at = 0;
        long prev = -1;
        std::vector<size_t> delivered;
        for (const Received &r : o.got) {
            ASSERT_GE(r.result, 0);
            while (at < o.offered.size() && !(units[o.offered[at]] == r.data))
                at++;
            ASSERT_LT(at, o.offered.size()) << "a frame never sent or out of order";
            size_t unit = o.offered[at++];
            ASSERT_TRUE(long(unit) == prev + 1 || key[unit]) << "frame " << unit << " after " << prev;
            prev = long(unit);
            delivered.push_back(at - 1);
            all.insert(all.end(), r.data.begin(), r.data.end());
        }
        // What was accepted after the last reset all arrives.
        size_t tail = o.offered.size() - o.keptFrom;
        ASSERT_GE(delivered.size(), tail);
        for (size_t k = 0; k < tail; k++)
            EXPECT_EQ(delivered[delivered.size() - tail + k], o.keptFrom + k);
        ExpectDecodes(all, int(o.got.size()));
    }
};

TEST_F(AvHarnessSlowLink, NewDialectRefusesFramesBeyondTheLinkAndTheViewerDecodesTheRest)
{
    Outcome o = PacedStream(false);
    EXPECT_GT(o.refused, 0);
    EXPECT_EQ(o.cleans, 0);
    ExpectWholeFramesThatDecode(o);
}

// With the adaptive level on, the send buffer passing half its size asks for
// a clean: held frames until the reset, then the stream resumes at a key frame.
TEST_F(AvHarnessSlowLink, NewDialectAdaptiveLevelAsksForACleanAndTheViewerDecodesTheRest)
{
    Outcome o = PacedStream(true);
    EXPECT_GT(o.cleans, 0);
    EXPECT_GT(o.resumed, 0);
    ExpectWholeFramesThatDecode(o);
}

TEST_F(AvHarness, WithoutResendFramesAreWholeIncompleteOrDropped)
{
    AvSimConfig cfg;
    cfg.seed = 5;
    cfg.loss = 0.05;
    cfg.delayMs = 50;
    cfg.reorder = 0.02;
    ASSERT_GE(Start(cfg, "secret", 5, false), 0);
    auto got = Stream();
    int whole = 0, incomplete = 0, dropped = 0;
    for (const Received &r : got) {
        if (r.result == AV_ER_FRAME_DROPPED) {
            dropped++;
            continue;
        }
        ASSERT_LT(r.number, units.size());
        const Bytes &sent = units[r.number];
        if (r.result >= 0) {
            ASSERT_TRUE(r.data == sent) << "frame " << r.number;
            whole++;
            continue;
        }
        ASSERT_EQ(r.result, AV_ER_FRAME_INCOMPLETE);
        ASSERT_EQ(r.data.size(), sent.size());
        // Every piece present is the sent frame's own; missing ones are zero.
        for (size_t off = 0; off < sent.size(); off += 1024) {
            size_t len = std::min<size_t>(1024, sent.size() - off);
            bool present =
                !std::equal(r.data.begin() + long(off), r.data.begin() + long(off + len), Bytes(len, 0).begin());
            if (present) {
                ASSERT_TRUE(
                    std::equal(sent.begin() + long(off), sent.begin() + long(off + len), r.data.begin() + long(off)))
                    << "frame " << r.number << " piece at " << off;
            }
        }
        incomplete++;
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(incomplete + dropped, 0);
}

} // namespace
