// TS files written by TSWRITE from real H.264/H.265 access units and our AAC
// audio, judged by ffprobe and ffmpeg; the section and PES-header readers
// against a transport stream that ffmpeg wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TS_Write.h"
#include "aac_encoder_api.h"
#include "mpeg_ts.h"
#include "test_support.h"
#include "ts_check.h"
#include "ts_media.h"

namespace {

struct WriterCase {
    const char *name;
    const char *codec; // ffmpeg's name
    int type;
    uint8_t streamType;
};

void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class TsWriter : public TempRoot, public ::testing::WithParamInterface<WriterCase> {};

} // namespace

TEST_P(TsWriter, FileIsCleanForFfprobeAndFfmpeg)
{
    const WriterCase &c = GetParam();
    std::vector<AccessUnit> video = MakeVideo(root, c.codec, 4);
    ASSERT_EQ(video.size(), 100u);
    ASSERT_TRUE(MakeAlawTone(root + "/tone.alaw", 4, 1000));
    std::vector<uint8_t> alaw = ReadBytes(root + "/tone.alaw");

    std::string path = root + "/out.ts";
    TSWRITE_ *w = TSWRITE_Open(path.c_str(), c.type);
    ASSERT_NE(w, nullptr);
    G7ToAac *aac = Orv_EasyG711ToAcc_Init();
    ASSERT_NE(aac, nullptr);
    // Camera order: a video frame every 40 ms, an A-law frame of 40 ms beside it.
    int aacFrames = 0;
    const uint64_t t0 = 5000;
    for (size_t i = 0; i < video.size(); i++) {
        uint64_t t = t0 + 40 * i;
        ASSERT_EQ(TSWRITE_Write(w, c.type, video[i].data.data(), int(video[i].data.size()), t, video[i].key ? 1 : 0), 0);
        uint8_t out[2048];
        int outLen = 0;
        int64_t outMs = -1;
        ASSERT_GE(Easy_AACEncoder_EncodeEx(aac, alaw.data() + 320 * i, 320, int64_t(t), out, sizeof out, &outLen, &outMs), 0);
        if (outLen > 0) {
            ASSERT_EQ(TSWRITE_Write(w, TSWRITE_TYPE_AAC, out, outLen, uint64_t(outMs), 0), 0);
            aacFrames++;
        }
    }
    EXPECT_EQ(TSWRITE_Write(w, 5, alaw.data(), 10, t0, 0), -4);
    EXPECT_EQ(TSWRITE_Close(w), 0);
    Easy_AACEncoder_Release(aac);
    EXPECT_GT(aacFrames, 25);

    int status = -1;
    EXPECT_EQ(ProbeErrors(path, &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(DecodeErrors(path), "");
    // One program (number 1) with the video and the audio stream.
    std::string program = RunCapture("ffprobe -v error -show_entries program=program_id,nb_streams -of csv=p=0 '" +
                                     path + "'");
    EXPECT_EQ(program.substr(0, program.find('\n')), "1,2,");
    // (ffprobe lists the program's streams, then the file's.)
    std::string streams = RunCapture("ffprobe -v error -show_entries stream=codec_name,id -of csv=p=0 '" + path + "'");
    EXPECT_EQ(streams.substr(0, streams.find("\n\n") + 1), std::string(c.codec) + ",0x101\naac,0x102\n");
    std::string frames = RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 '" + path + "'");
    EXPECT_EQ(frames.substr(0, frames.find('\n')), "100");

    TsCheck check = ParseTs(ReadBytes(path));
    ASSERT_EQ(check.error, "");
    pmt_info pmt{};
    const auto &sec = check.pids[0x100].sections.at(0);
    ASSERT_GT(pmt_read(sec.data(), sec.size(), &pmt), 0);
    ASSERT_EQ(pmt.count, 2u);
    EXPECT_EQ(pmt.streams[0].stream_type, c.streamType);
    EXPECT_EQ(pmt.streams[1].stream_type, PSI_STREAM_AAC);
    EXPECT_EQ(pmt.PCR_PID, 0x101);
    for (const auto &[pid, s] : check.pids)
        EXPECT_EQ(s.ccErrors, 0) << pid;
    // Video PTS = DTS = ms x 90, as written.
    const auto &pes = check.pids[0x101].pes;
    ASSERT_EQ(pes.size(), 100u);
    EXPECT_EQ(pes[0].pts, int64_t(t0) * 90);
    EXPECT_EQ(pes[99].pts, int64_t(t0 + 40 * 99) * 90);
}

INSTANTIATE_TEST_SUITE_P(TsWrite, TsWriter,
                         ::testing::Values(WriterCase{"H264", "h264", TSWRITE_TYPE_H264, PSI_STREAM_H264},
                                           WriterCase{"H265", "hevc", TSWRITE_TYPE_H265, PSI_STREAM_H265}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TsWriterErrors, OpenAndNullHandles)
{
    EXPECT_EQ(TSWRITE_Open("/nonexistent-folder/x.ts", TSWRITE_TYPE_H264), nullptr);
    EXPECT_EQ(TSWRITE_Write(nullptr, TSWRITE_TYPE_H264, nullptr, 0, 0, 0), -1);
    EXPECT_EQ(TSWRITE_Sync(nullptr), -1);
    EXPECT_EQ(TSWRITE_Close(nullptr), -1);
}

// The writer hands the file system 64 KB at a time, not the C library's
// default 4 KB: on an SD card every write call costs a block update.
class TsWriterFile : public TempRoot {};

TEST_F(TsWriterFile, WritesInLargePieces)
{
    std::string path = root + "/big.ts";
    TSWRITE_ *w = TSWRITE_Open(path.c_str(), TSWRITE_TYPE_H264);
    ASSERT_NE(w, nullptr);
    // Write calls of this process: /proc/self/io counts them (syscw).
    auto writeCalls = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        long long value = -1;
        while (io >> key >> value)
            if (key == "syscw:")
                return value;
        return -1LL;
    };
    std::vector<uint8_t> frame(20000, 0x55);
    const uint8_t start[] = {0, 0, 0, 1, 0x65};
    std::copy(std::begin(start), std::end(start), frame.begin());
    long long before = writeCalls();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(TSWRITE_Write(w, TSWRITE_TYPE_H264, frame.data(), int(frame.size()), 40 * i, i == 0), 0);
    long long calls = writeCalls() - before;
    ASSERT_EQ(TSWRITE_Close(w), 0);
    auto bytes = std::filesystem::file_size(path);
    ASSERT_GT(bytes, 2000000u);
    // About 2 MB: 31 pieces of 64 KB, 490 of 4 KB. Other threads of the
    // process (the sanitizers' among them) may write a few times meanwhile.
    EXPECT_LE(calls, (long long)(bytes / 32768)) << bytes << " bytes";
}

// ---- Readers against ffmpeg's muxer ---------------------------------------------

class TsReaders : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        std::string path = root + "/ff.ts";
        int status = -1;
        RunCapture("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 "
                   "-f mpegts '" + path + "' 2>&1",
                   &status);
        ASSERT_EQ(status, 0);
        check = ParseTs(ReadBytes(path), {0, 0x1000});
        ASSERT_EQ(check.error, "");
        ASSERT_FALSE(check.pids[0].sections.empty());
        ASSERT_FALSE(check.pids[0x1000].sections.empty());
        pat = check.pids[0].sections[0];
        pmt = check.pids[0x1000].sections[0];
        ASSERT_FALSE(check.pids[0x100].pes.empty());
        pes = check.pids[0x100].pes[0].bytes;
    }
    TsCheck check;
    std::vector<uint8_t> pat, pmt, pes;
};

TEST_F(TsReaders, ReadWhatFfmpegWrote)
{
    pat_info pi{};
    ASSERT_EQ(pat_read(pat.data(), pat.size(), &pi), int(pat.size()));
    EXPECT_EQ(pi.tsid, 1);
    ASSERT_EQ(pi.count, 1u);
    EXPECT_EQ(pi.programs[0].pn, 1);
    EXPECT_EQ(pi.programs[0].pid, 0x1000);

    pmt_info mi{};
    ASSERT_EQ(pmt_read(pmt.data(), pmt.size(), &mi), int(pmt.size()));
    EXPECT_EQ(mi.pn, 1);
    EXPECT_EQ(mi.PCR_PID, 0x100);
    ASSERT_EQ(mi.count, 1u);
    EXPECT_EQ(mi.streams[0].stream_type, PSI_STREAM_H264);
    EXPECT_EQ(mi.streams[0].pid, 0x100);

    pes_header_info hi{};
    int len = pes_read_header(pes.data(), pes.size(), &hi);
    ASSERT_GT(len, 9);
    EXPECT_EQ(hi.sid, 0xE0);
    std::string pts = RunCapture("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 "
                                 "-read_intervals %+#1 '" + root + "/ff.ts'");
    EXPECT_EQ(hi.pts, std::atoll(pts.c_str()));
    EXPECT_EQ(pes_read_header(pes.data(), size_t(len) - 1, &hi), 0);
}

TEST_F(TsReaders, RejectDamagedInput)
{
    pat_info pi{};
    pmt_info mi{};
    pes_header_info hi{};
    auto bad = pat;
    bad[4] ^= 1; // the CRC no longer matches
    EXPECT_EQ(pat_read(bad.data(), bad.size(), &pi), -1);
    EXPECT_EQ(pat_read(pat.data(), pat.size() - 1, &pi), -1); // shorter than section_length
    EXPECT_EQ(pat_read(pmt.data(), pmt.size(), &pi), -1);     // table_id 2
    EXPECT_EQ(pmt_read(pat.data(), pat.size(), &mi), -1);
    bad = pmt;
    bad[1] &= 0x7F; // section_syntax_indicator 0
    EXPECT_EQ(pmt_read(bad.data(), bad.size(), &mi), -1);
    bad = pmt;
    bad[6] = 1; // section_number 1
    EXPECT_EQ(pmt_read(bad.data(), bad.size(), &mi), -1);
    bad = pes;
    bad[2] = 2; // no start code
    EXPECT_EQ(pes_read_header(bad.data(), bad.size(), &hi), -1);
    bad = pes;
    bad[7] = 0x40; // PTS_DTS_flags '01' is forbidden
    EXPECT_EQ(pes_read_header(bad.data(), bad.size(), &hi), -1);
    bad = pes;
    bad[7] |= 0x20; // ESCR flagged, no room for it in the header data
    bad[8] = 5;
    EXPECT_EQ(pes_read_header(bad.data(), bad.size(), &hi), -1);
}
