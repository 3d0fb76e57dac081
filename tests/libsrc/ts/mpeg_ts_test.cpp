// The transport stream muxer: section and header bytes, packetising with
// stuffing, PCR placement, PAT/PMT cadence, and failures.
#include <gtest/gtest.h>

#include <vector>

#include "mpeg_ts.h"
#include "ts_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects the packets; the allocation can be made to fail.
struct Sink {
    // Holds the written packets back to back, so its size divided by TS_PACKET_SIZE is the packet
    // count and the index of the next packet.
    Bytes out;
    // One buffer serves every allocation, so a packet has to be written out before the next one is
    // requested.
    uint8_t packet[TS_PACKET_SIZE];
    int allocs = 0;
    // Both failure numbers count from 0 and are compared with the counter before it goes up, so 2
    // fails the third call. The counters never reach -1, which therefore means no failure.
    int failAlloc = -1; // allocation number that fails
    int failWrite = -1; // write number that fails
    int writes = 0;

    static void *Alloc(void *param, size_t bytes)
    {
        auto *s = static_cast<Sink *>(param);
        // The conditional operator binds last: null comes back for the chosen call number and also
        // for any size other than one packet.
        return s->allocs++ == s->failAlloc || bytes != TS_PACKET_SIZE ? nullptr : s->packet;
    }
    static void Free(void *, void *) {}
    static int Write(void *param, const void *packet, size_t bytes)
    {
        auto *s = static_cast<Sink *>(param);
        // A failing write still counts but stores nothing, so `out` holds just the packets that
        // were accepted.
        if (s->writes++ == s->failWrite)
            return -1;
        auto *p = static_cast<const uint8_t *>(packet);
        // The bytes are copied because the next allocation hands out the same buffer again.
        s->out.insert(s->out.end(), p, p + bytes);
        return 0;
    }
};

const mpeg_ts_func_t kFunc = {Sink::Alloc, Sink::Free, Sink::Write};

// Gives 3, 10, 17 and so on. 7 is odd, so the values repeat only after 256 bytes, and a lost,
// doubled or shifted byte shows up in a comparison.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

// Start of packet n, counted from 0. There is no bounds check, and the pointer is valid only until
// the vector grows or is cleared.
const uint8_t *Packet(const Bytes &ts, size_t n) { return ts.data() + n * TS_PACKET_SIZE; }

// Each test gets a fresh muxer with one H.264 and one AAC stream, writing into its own sink.
class Muxer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ts = mpeg_ts_create(&kFunc, &sink);
        ASSERT_NE(ts, nullptr);
        video = mpeg_ts_add_stream(ts, PSI_STREAM_H264, nullptr, 0);
        audio = mpeg_ts_add_stream(ts, PSI_STREAM_AAC, nullptr, 0);
    }
    void TearDown() override { mpeg_ts_destroy(ts); }
    // A video access unit first, so that the PCR is on video and PAT/PMT are out.
    void Prime()
    {
        Bytes key = Pattern(1000);
        ASSERT_EQ(mpeg_ts_write(ts, video, MPEG_FLAG_IDR_FRAME, 3600, 3600, key.data(), key.size()), 0);
        // Only the bytes are dropped. The allocation and write counters keep running, so tests
        // that inject a failure set them back to 0 first.
        sink.out.clear();
    }
    Sink sink;
    mpeg_ts_t *ts = nullptr;
    int video = 0, audio = 0;
};

} // namespace

TEST(MpegTsSections, PatOfTheOneProgramIsPinned)
{
    pmt_t pmt{};
    pmt.pn = 1;
    pmt.pid = TS_PID_PMT;
    pat_t pat{1, 0, 0, 1, &pmt};
    uint8_t buf[64];
    // 16 bytes are 8 of header, 4 for the one program and 4 of CRC. The length field 0x0D is 13,
    // the bytes that follow it: 16 - 3.
    ASSERT_EQ(pat_write(&pat, buf, sizeof buf), 16u);
    Bytes expect = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00, 0xE8, 0xF9, 0x5E, 0x7D};
    EXPECT_EQ(Bytes(buf, buf + 16), expect);
    // One byte too little room yields 0 rather than a shortened section.
    EXPECT_EQ(pat_write(&pat, buf, 15), 0u);
}

TEST(MpegTsSections, PmtOfVideoAndAacIsPinned)
{
    Sink sink;
    mpeg_ts_t *ts = mpeg_ts_create(&kFunc, &sink);
    EXPECT_EQ(mpeg_ts_add_stream(ts, PSI_STREAM_H264, nullptr, 0), 0x101);
    EXPECT_EQ(mpeg_ts_add_stream(ts, PSI_STREAM_AAC, nullptr, 0), 0x102);
    uint8_t frame[10] = {};
    ASSERT_EQ(mpeg_ts_write(ts, 0x101, 1, 0, 0, frame, sizeof frame), 0);
    mpeg_ts_destroy(ts);

    // PAT, PMT, then the frame's packet.
    ASSERT_EQ(sink.out.size(), 3 * TS_PACKET_SIZE);
    const uint8_t *pmt = Packet(sink.out, 1);
    Bytes head(pmt, pmt + 5);
    // Sync byte, then payload start with PID 0x100, then payload only with continuity counter 0.
    // The last 0x00 is the pointer field, so the section starts at byte 5.
    EXPECT_EQ(head, (Bytes{0x47, 0x41, 0x00, 0x10, 0x00}));
    // Length 0x17 is 23, the 26 bytes less the first 3. 0xC5 carries version 2 and the current
    // flag. 0xE1 0x01 is the PCR PID 0x101, followed by a 5-byte entry for each stream (types 0x1B
    // and 0x0F) and the CRC.
    Bytes expect = {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC5, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00, 0x1B, 0xE1,
                    0x01, 0xF0, 0x00, 0x0F, 0xE1, 0x02, 0xF0, 0x00, 0xC1, 0x64, 0x03, 0xA9};
    EXPECT_EQ(Bytes(pmt + 5, pmt + 5 + expect.size()), expect);
    // A section packet is filled up with 0xFF after the section, not with an adaptation field as
    // PES packets are.
    for (size_t i = 5 + expect.size(); i < TS_PACKET_SIZE; i++)
        ASSERT_EQ(pmt[i], 0xFF) << i;
}

TEST(MpegTsSections, CrcOverAWholeSectionIsZero)
{
    const uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                           0x00, 0x01, 0xE1, 0x00, 0xE8, 0xF9, 0x5E, 0x7D};
    // The CRC has no final inversion and is stored high byte first, so running it over the section
    // with its own CRC leaves 0. A reader can check a section this way without locating the CRC.
    EXPECT_EQ(mpeg_crc32(0xFFFFFFFF, pat, sizeof pat), 0u);
    EXPECT_EQ(mpeg_crc32(0xFFFFFFFF, pat, 12), 0xE8F95E7Du);
}

struct PesCase {
    const char *name;
    uint8_t sid;
    bool key;
    int64_t pts, dts;
    Bytes expect;
};

// GoogleTest finds this by argument lookup and prints the case name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const PesCase &c, std::ostream *os) { *os << c.name; }

class PesHeader : public ::testing::TestWithParam<PesCase> {};

TEST_P(PesHeader, BytesArePinned)
{
    const PesCase &c = GetParam();
    pes_t pes{};
    pes.sid = c.sid;
    pes.random_access = c.key;
    pes.pts = c.pts;
    pes.dts = c.dts;
    uint8_t buf[32];
    size_t len = pes_write_header(&pes, buf, sizeof buf);
    EXPECT_EQ(Bytes(buf, buf + len), c.expect);
    // A buffer one byte short must give 0, so a caller never sees part of a header.
    EXPECT_EQ(pes_write_header(&pes, buf, len - 1), 0u);

    pes_header_info info{};
    // The reader has to use exactly the bytes that the writer produced, which keeps the two in
    // step.
    ASSERT_EQ(pes_read_header(buf, len, &info), int(len));
    EXPECT_EQ(info.sid, c.sid);
}

// A timestamp is split into 3, 15 and 15 bits, each followed by a marker bit. For 90000 these are
// 0, 2 and 0x5F90, giving 0x21, 0x0005 and 0xBF21. The first four bits are 2 for a lone PTS, 3 for
// a PTS with a DTS after it and 1 for that DTS. Equal stamps are sent once, so the header data is
// 5 bytes, not 10.
INSTANTIATE_TEST_SUITE_P(
    MpegTs, PesHeader,
    ::testing::Values(
        PesCase{"KeyVideoPtsEqualsDts", 0xE0, true, 90000, 90000,
                {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x84, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
        PesCase{"VideoPtsAndDts", 0xE0, false, 183000, 180000,
                {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xC0, 0x0A, 0x31, 0x00, 0x0B, 0x95, 0xB1, 0x11, 0x00,
                 0x0B, 0x7E, 0x41}},
        PesCase{"AudioPtsOnly", 0xC0, false, 90000, PTS_NO_VALUE,
                {0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
        // A DTS alone ('01') is forbidden: it goes out as the PTS.
        PesCase{"DtsAloneBecomesPts", 0xE0, false, PTS_NO_VALUE, 90000,
                {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
        PesCase{"NoTimestamps", 0xBD, false, PTS_NO_VALUE, PTS_NO_VALUE,
                {0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x80, 0x00, 0x00}},
        // 33 bits: the value wraps.
        PesCase{"PtsWrapsAt33Bits", 0xC0, false, 0x3FFFFFFFFll, PTS_NO_VALUE,
                {0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MpegTsSections, PcrFieldIsPinned)
{
    uint8_t buf[6];
    // The PCR is a 33-bit base times 300 plus an extension of 0 to 299. Here the base is 90000 and
    // the extension 299 (0x12B): its ninth bit ends up in 0x7F, below six reserved one bits, and
    // the rest is 0x2B.
    pcr_write(buf, 90000ll * 300 + 299);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x00, 0x00, 0xAF, 0xC8, 0x7F, 0x2B}));
    // The largest base with extension 0: all 33 base bits are set, the lowest being the top bit of
    // 0xFE.
    pcr_write(buf, 0x1FFFFFFFFll * 300);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00}));
}

// ---- Packetising ---------------------------------------------------------------

struct PacketCase {
    const char *name;
    bool video;       // else audio
    bool key;
    bool withPts;
    size_t bytes;
    size_t packets;
    // After the first packet each one has room for 184 bytes. For 70000 bytes, 69844 remain after
    // 156: 379 full packets and 108 bytes, so 381 packets in all. The last has a field length of
    // 183 - 108 = 75, as 4 + 1 + 75 + 108 = 188.
    int lastAf;       // adaptation_field_length of the last packet, -1 none
};

void PrintTo(const PacketCase &c, std::ostream *os) { *os << c.name; }

// Muxer already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Packetising : public Muxer, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(Packetising, AccessUnitEndsExactlyAtAPacketEnd)
{
    const PacketCase &c = GetParam();
    // Without this the output would begin with PAT and PMT, and the packet counts and PCR
    // placement in the table would not hold.
    Prime();
    Bytes au = Pattern(c.bytes);
    int64_t t = c.withPts ? 7200 : PTS_NO_VALUE;
    int pid = c.video ? video : audio;
    // Video gets a DTS equal to its PTS, which keeps the PES header at 14 bytes with a single
    // timestamp.
    ASSERT_EQ(mpeg_ts_write(ts, pid, c.key ? MPEG_FLAG_IDR_FRAME : 0, t, c.video ? t : PTS_NO_VALUE, au.data(),
                            au.size()),
              0);
    ASSERT_EQ(sink.out.size(), c.packets * TS_PACKET_SIZE);
    const uint8_t *last = Packet(sink.out, c.packets - 1);
    // In byte 3, 0x10 marks payload and 0x20 an adaptation field. When the payload fills the
    // packet exactly, the field must be missing altogether.
    if (c.lastAf < 0) {
        EXPECT_EQ(last[3] & 0x30, 0x10);
    } else {
        EXPECT_EQ(last[3] & 0x30, 0x30);
        EXPECT_EQ(last[4], c.lastAf);
        // Stuffing after any flags is 0xFF.
        if (c.packets > 1 && c.lastAf > 0) {
            EXPECT_EQ(last[5], 0x00);
            for (int i = 6; i < 5 + c.lastAf; i++)
                ASSERT_EQ(last[i], 0xFF) << i;
        }
    }
    TsCheck check = ParseTs(sink.out);
    ASSERT_EQ(check.error, "");
    const TsPid &s = check.pids[pid];
    ASSERT_EQ(s.pes.size(), 1u);
    Bytes payload = s.pes[0].Payload();
    if (c.video) // the delimiter comes first
        payload.erase(payload.begin(), payload.begin() + 6);
    EXPECT_EQ(payload, au);
    // PES_packet_length counts everything after it.
    const Bytes &pes = s.pes[0].bytes;
    size_t length = pes.size() - 6;
    // The field has 16 bits, and 0 stands for an unbounded length. The 70000-byte frame comes to
    // 14 + 6 + 70000 - 6 = 70014, above 65535, so it must carry 0.
    EXPECT_EQ(size_t((pes[4] << 8) | pes[5]), length > 0xFFFF ? 0 : length);
}

// First packet of a key video frame on the PCR stream: 4 + 8 (PCR, RAI) + 14
// (PES header) + 6 (delimiter) = 32 bytes before the payload, so 156 fill it.
// An audio frame: 4 + 2 (RAI) + 14 = 20 bytes, 168 fill it. Audio without a
// PTS: no adaptation field, 4 + 9, 175 fill it.
INSTANTIATE_TEST_SUITE_P(
    MpegTs, Packetising,
    ::testing::Values(PacketCase{"KeyFrameFillsOnePacket", true, true, true, 156, 1, 7},
                      PacketCase{"KeyFrameOneShortGetsOneStuffingByte", true, true, true, 155, 1, 8},
                      PacketCase{"KeyFrameOneOverTakesASecondPacket", true, true, true, 157, 2, 182},
                      PacketCase{"PFrameCarriesPcrWithoutRai", true, false, true, 156, 1, 7},
                      PacketCase{"AudioFillsOnePacket", false, false, true, 168, 1, 1},
                      PacketCase{"Audio300BytesInTwoPackets", false, false, true, 300, 2, 51},
                      PacketCase{"AudioWithoutPtsFillsOnePacket", false, false, false, 175, 1, -1},
                      PacketCase{"AudioWithoutPtsOneShortGetsALengthZeroField", false, false, false, 174, 1, 0},
                      PacketCase{"LargeFrame", true, true, true, 70000, 1 + (70000 - 156 + 183) / 184, 183 - (70000 - 156) % 184}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Muxer, AdaptationFieldFlagsOfFirstPackets)
{
    Prime();
    Bytes au = Pattern(400);
    ASSERT_EQ(mpeg_ts_write(ts, video, MPEG_FLAG_IDR_FRAME, 7200, 7200, au.data(), au.size()), 0);
    const uint8_t *p = Packet(sink.out, 0);
    EXPECT_EQ(p[5], 0x50); // RAI and PCR
    ASSERT_EQ(mpeg_ts_write(ts, video, 0, 10800, 10800, au.data(), au.size()), 0);
    TsCheck check = ParseTs(sink.out);
    ASSERT_EQ(check.error, "");
    ASSERT_EQ(check.pcrs.size(), 2u);
    // The PCR runs at 27 MHz and the timestamps at 90 kHz, hence the factor 300. The expected PCR
    // equals the DTS with no offset.
    EXPECT_EQ(check.pcrs[0].value, 7200 * 300);
    EXPECT_EQ(check.pcrs[1].value, 10800 * 300);
    const auto &pes = check.pids[video].pes;
    EXPECT_TRUE(pes[0].rai);
    EXPECT_FALSE(pes[1].rai);
    EXPECT_EQ(pes[0].bytes[6], 0x84); // data_alignment_indicator on the key frame
    EXPECT_EQ(pes[1].bytes[6], 0x80);
    // Cleared so that packet 0 is the first packet of the audio frame.
    sink.out.clear();
    ASSERT_EQ(mpeg_ts_write(ts, audio, 0, 9000, PTS_NO_VALUE, au.data(), au.size()), 0);
    EXPECT_EQ(Packet(sink.out, 0)[5], 0x40); // audio: RAI, no PCR
}

TEST(MpegTsDelimiter, H265AccessUnitsStartWithTheirDelimiter)
{
    Sink sink;
    mpeg_ts_t *ts = mpeg_ts_create(&kFunc, &sink);
    int pid = mpeg_ts_add_stream(ts, PSI_STREAM_H265, nullptr, 0);
    Bytes au = Pattern(50);
    ASSERT_EQ(mpeg_ts_write(ts, pid, 1, 0, 0, au.data(), au.size()), 0);
    ASSERT_EQ(mpeg_ts_write(ts, pid, MPEG_FLAG_H264_H265_WITH_AUD, 3600, 3600, au.data(), au.size()), 0);
    mpeg_ts_destroy(ts);
    TsCheck check = ParseTs(sink.out);
    ASSERT_EQ(check.pids[pid].pes.size(), 2u);
    Bytes first = check.pids[pid].pes[0].Payload();
    // A 4-byte start code, the two-byte NAL header 0x46 0x01 (type 35, access unit delimiter) and
    // one payload byte. This is 7 bytes, one more than for H.264.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 7), (Bytes{0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50}));
    EXPECT_EQ(check.pids[pid].pes[1].Payload(), au); // the caller's own delimiter: none added
}

// ---- PAT/PMT and PCR ---------------------------------------------------------------

TEST_F(Muxer, PatAndPmtEveryHalfSecondOfVideoNeverForAudio)
{
    Bytes frame = Pattern(200);
    std::vector<int> withPat;
    for (int i = 0; i < 40; i++) {
        // Index of the first packet that the next write will produce, where a PAT would have to
        // be.
        size_t before = sink.out.size() / TS_PACKET_SIZE;
        int64_t dts = 3600 + 3600ll * i;
        ASSERT_EQ(mpeg_ts_write(ts, video, i % 25 == 0, dts, dts, frame.data(), frame.size()), 0);
        // Payload start with PID 0, which is the PAT.
        if (Packet(sink.out, before)[1] == 0x40 && Packet(sink.out, before)[2] == 0x00)
            withPat.push_back(i);
        // Two audio frames per video frame, none of which brings a PAT.
        for (int a = 0; a < 2; a++) {
            size_t at = sink.out.size() / TS_PACKET_SIZE;
            ASSERT_EQ(mpeg_ts_write(ts, audio, 0, dts + 1800 * a, PTS_NO_VALUE, frame.data(), 100), 0);
            // PID 0 and PID 0x100 both have a low byte of 0, so this rules out PAT and PMT alike.
            ASSERT_NE(Packet(sink.out, at)[2], 0x00) << "PAT before audio frame at video " << i;
        }
    }
    // Frames are 3600 ticks apart and half a second is 45000. Twelve frames make 43200, too few;
    // thirteen make 46800. The flag set at frame 25 does not bring the tables early.
    EXPECT_EQ(withPat, (std::vector<int>{0, 13, 26, 39}));
    TsCheck check = ParseTs(sink.out);
    ASSERT_EQ(check.error, "");
    EXPECT_EQ(check.pids[0].ccErrors + check.pids[0x100].ccErrors + check.pids[video].ccErrors +
                  check.pids[audio].ccErrors,
              0);
    EXPECT_EQ(check.pids[0].sections.size(), 4u);
    EXPECT_EQ(check.pids[0x100].sections.size(), 4u);
    // One PCR per video frame: 40 ms apart, within the standard's 100 ms.
    ASSERT_EQ(check.pcrs.size(), 40u);
    for (size_t i = 1; i < check.pcrs.size(); i++)
        ASSERT_EQ(check.pcrs[i].value - check.pcrs[i - 1].value, 3600 * 300);
}

TEST_F(Muxer, PcrMovesToVideoWithItsFirstAccessUnit)
{
    Bytes frame = Pattern(100);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(mpeg_ts_write(ts, audio, 0, 1000 + 11520 * i, PTS_NO_VALUE, frame.data(), frame.size()), 0);
    // Only 39000 ticks after the first audio frame, short of the 45000 interval, so the tables
    // repeated here come from the arrival of video and not from the timer.
    ASSERT_EQ(mpeg_ts_write(ts, video, 1, 40000, 40000, frame.data(), frame.size()), 0);
    ASSERT_EQ(mpeg_ts_write(ts, audio, 0, 41000, PTS_NO_VALUE, frame.data(), frame.size()), 0);
    ASSERT_EQ(mpeg_ts_write(ts, video, 0, 43600, 43600, frame.data(), frame.size()), 0);

    TsCheck check = ParseTs(sink.out);
    ASSERT_EQ(check.error, "");
    // PAT/PMT once for the first audio frame, again at the first video frame.
    ASSERT_EQ(check.patPackets.size(), 2u);
    // PAT, PMT, then video: a receiver learns the new PCR PID before the first packet that uses
    // it.
    EXPECT_EQ(check.patPackets[1], check.pids[video].pes[0].firstPacket - 2);
    pmt_info first{}, second{};
    ASSERT_GT(pmt_read(check.pids[0x100].sections[0].data(), check.pids[0x100].sections[0].size(), &first), 0);
    ASSERT_GT(pmt_read(check.pids[0x100].sections[1].data(), check.pids[0x100].sections[1].size(), &second), 0);
    EXPECT_EQ(first.PCR_PID, audio);
    EXPECT_EQ(second.PCR_PID, video);
    std::vector<int> pcrPids;
    for (const TsPcr &p : check.pcrs)
        pcrPids.push_back(p.pid);
    // The audio frame at 41000 adds no entry: once video has taken over, audio carries no PCR.
    EXPECT_EQ(pcrPids, (std::vector<int>{audio, audio, audio, video, video}));
}

TEST_F(Muxer, ResetBringsPatAndPmtWithTheNextAccessUnit)
{
    Prime();
    Bytes frame = Pattern(100);
    ASSERT_EQ(mpeg_ts_write(ts, video, 0, 7200, 7200, frame.data(), frame.size()), 0);
    EXPECT_EQ(sink.out.size(), TS_PACKET_SIZE);
    mpeg_ts_reset(ts);
    ASSERT_EQ(mpeg_ts_write(ts, video, 0, 10800, 10800, frame.data(), frame.size()), 0);
    // One packet from before the reset, then PAT, PMT and the frame. Only 7200 ticks have passed
    // since Prime(), so the tables would not be due without the reset.
    EXPECT_EQ(sink.out.size(), 4 * TS_PACKET_SIZE);
}

// ---- Failures ------------------------------------------------------------------------

TEST_F(Muxer, UnknownPidIsRefused)
{
    uint8_t b[4] = {};
    // The fixture's streams have 0x101 and 0x102, so this is the first PID not in use.
    EXPECT_EQ(mpeg_ts_write(ts, 0x103, 0, 0, 0, b, sizeof b), MPEG_TS_ERR_PID);
    EXPECT_TRUE(sink.out.empty());
}

TEST_F(Muxer, FailedPacketAllocationIsReported)
{
    Prime();
    // Prime() has already used up some numbers; from 0 again, failAlloc counts within the next
    // write.
    sink.allocs = 0;
    sink.failAlloc = 2;
    Bytes au = Pattern(1000);
    EXPECT_EQ(mpeg_ts_write(ts, video, 0, 7200, 7200, au.data(), au.size()), MPEG_TS_ERR_NOMEM);
    // The frame needs six packets and the third allocation fails. The two already handed to the
    // sink stay there, so an error does not mean that nothing was output.
    EXPECT_EQ(sink.out.size(), 2 * TS_PACKET_SIZE);
}

TEST_F(Muxer, FailedWriteIsReported)
{
    Prime();
    sink.writes = 0;
    // The second packet is refused, so the failure comes in the middle of the access unit.
    sink.failWrite = 1;
    Bytes au = Pattern(1000);
    EXPECT_EQ(mpeg_ts_write(ts, video, 0, 7200, 7200, au.data(), au.size()), MPEG_TS_ERR_WRITE);
}

TEST(MpegTsStreams, PidsInOrderAndAtMostSixteen)
{
    Sink sink;
    mpeg_ts_t *ts = mpeg_ts_create(&kFunc, &sink);
    // PIDs follow the order of adding, from 0x101 to 0x110. One more stream gets an error code
    // instead of a PID.
    for (int i = 0; i < MPEG_TS_MAX_STREAMS; i++)
        ASSERT_EQ(mpeg_ts_add_stream(ts, PSI_STREAM_AAC, nullptr, 0), 0x101 + i);
    EXPECT_EQ(mpeg_ts_add_stream(ts, PSI_STREAM_AAC, nullptr, 0), MPEG_TS_ERR_FULL);
    mpeg_ts_destroy(ts);
    mpeg_ts_func_t none = {nullptr, nullptr, nullptr};
    // A muxer without callbacks is refused at creation, so there is nothing to destroy.
    EXPECT_EQ(mpeg_ts_create(&none, &sink), nullptr);
}

TEST(MpegTsStreams, EsInfoIsCopiedIntoThePmt)
{
    Sink sink;
    mpeg_ts_t *ts = mpeg_ts_create(&kFunc, &sink);
    Bytes desc = {0x0A, 0x04, 'e', 'n', 'g', 0x00}; // ISO 639 language descriptor
    int pid = mpeg_ts_add_stream(ts, PSI_STREAM_AAC, desc.data(), desc.size());
    desc[2] = 'x'; // the muxer keeps its own copy
    uint8_t b[10] = {};
    ASSERT_EQ(mpeg_ts_write(ts, pid, 0, 0, PTS_NO_VALUE, b, sizeof b), 0);
    mpeg_ts_destroy(ts);
    TsCheck check = ParseTs(sink.out);
    const Bytes &sec = check.pids[0x100].sections.at(0);
    pmt_info pmt{};
    ASSERT_EQ(pmt_read(sec.data(), sec.size(), &pmt), int(sec.size()));
    ASSERT_EQ(pmt.count, 1u);
    EXPECT_EQ(pmt.streams[0].esinfo_len, 6);
    // The stream entry follows 12 bytes of section header and takes 5 bytes itself, so its
    // descriptors start at 17. The 'e' proves that the later change to `desc` had no effect.
    EXPECT_EQ(Bytes(sec.begin() + 17, sec.begin() + 23), (Bytes{0x0A, 0x04, 'e', 'n', 'g', 0x00}));
}
