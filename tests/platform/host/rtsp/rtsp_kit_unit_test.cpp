// Packetising, configuration, URL and live-source behaviour without a network.
#include <arpa/inet.h>

#include <fstream>

#include "rtp.h"
#include "rtsp_internal.h"
#include "rtsp_kit.h"
#include "test_support.h"

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
};

// The packets of a frame as the stream sends them over UDP.
std::vector<Packet> Packets(RtpStream &p, const RtpFrame &frame, uint32_t ts)
{
    RtpBatch batch;
    p.Stamp(frame, ts, -1, &batch);
    EXPECT_EQ(batch.iov.size(), 2 * batch.packets);
    std::vector<Packet> out(batch.packets);
    for (size_t i = 0; i < batch.iov.size(); i++) {
        const uint8_t *b = static_cast<const uint8_t *>(batch.iov[i].iov_base);
        out[i / 2].bytes.insert(out[i / 2].bytes.end(), b, b + batch.iov[i].iov_len);
    }
    return out;
}

std::vector<Packet> Packetize(int codec, const std::vector<uint8_t> &au, RtpStream &p)
{
    return Packets(p, *PacketizeVideo(codec, au.data(), au.size()), 1234);
}

std::vector<uint8_t> Nal(std::vector<uint8_t> header, size_t size, uint8_t fill)
{
    std::vector<uint8_t> n = header;
    for (size_t i = n.size(); i < size; i++)
        n.push_back(static_cast<uint8_t>(fill + i));
    return n;
}

void Append(std::vector<uint8_t> &au, const std::vector<uint8_t> &nal, bool longStart)
{
    if (longStart)
        au.push_back(0);
    au.insert(au.end(), {0, 0, 1});
    au.insert(au.end(), nal.begin(), nal.end());
}

// Rebuilds the NAL units from RTP payloads (single units and fragments).
std::vector<std::vector<uint8_t>> Depacketize(int codec, const std::vector<Packet> &packets)
{
    std::vector<std::vector<uint8_t>> nals;
    size_t hdr = codec == RTSP_VIDEO_H265 ? 2 : 1;
    int fuType = codec == RTSP_VIDEO_H265 ? 49 : 28;
    for (const Packet &p : packets) {
        const uint8_t *pl = p.bytes.data() + 12;
        size_t len = p.bytes.size() - 12;
        int type = codec == RTSP_VIDEO_H265 ? (pl[0] >> 1) & 0x3f : pl[0] & 0x1f;
        if (type != fuType) {
            nals.emplace_back(pl, pl + len);
            continue;
        }
        uint8_t fu = pl[hdr];
        if (fu & 0x80) {
            std::vector<uint8_t> n;
            if (codec == RTSP_VIDEO_H265) {
                n.push_back(static_cast<uint8_t>((pl[0] & 0x81) | ((fu & 0x3f) << 1)));
                n.push_back(pl[1]);
            } else {
                n.push_back(static_cast<uint8_t>((pl[0] & 0xe0) | (fu & 0x1f)));
            }
            nals.push_back(n);
        }
        nals.back().insert(nals.back().end(), pl + hdr + 1, pl + len);
    }
    return nals;
}

} // namespace

TEST(RtpPacketizer, SplitsAndFragmentsBothCodecsLosslessly)
{
    struct Case {
        int codec;
        std::vector<std::vector<uint8_t>> nals;
    } cases[] = {
        {RTSP_VIDEO_H264, {Nal({0x67, 0x42, 0x00, 0x1f}, 12, 1), Nal({0x68}, 5, 2), Nal({0x65}, 5000, 3)}},
        {RTSP_VIDEO_H264, {Nal({0x41}, 1400, 4)}}, // exactly one packet
        {RTSP_VIDEO_H264, {Nal({0x41}, 1401, 5)}}, // just too big
        {RTSP_VIDEO_H265,
         {Nal({0x40, 0x01}, 20, 6), Nal({0x42, 0x01}, 40, 7), Nal({0x44, 0x01}, 8, 8), Nal({0x26, 0x01}, 9000, 9)}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> au;
        for (size_t i = 0; i < c.nals.size(); i++)
            Append(au, c.nals[i], i % 2 == 0);
        au.push_back(0); // trailing zero before a following start code
        RtpStream p(96, 0x11223344, 65534);
        std::vector<Packet> packets = Packetize(c.codec, au, p);
        ASSERT_FALSE(packets.empty());
        for (size_t i = 0; i < packets.size(); i++) {
            const std::vector<uint8_t> &b = packets[i].bytes;
            ASSERT_GE(b.size(), 13u);
            EXPECT_LE(b.size(), 12 + kRtpMaxPayload);
            EXPECT_EQ(b[0], 0x80);
            EXPECT_EQ(b[1] & 0x7f, 96);
            EXPECT_EQ((b[1] & 0x80) != 0, i + 1 == packets.size()) << "marker only on the last packet";
            EXPECT_EQ((b[2] << 8) | b[3], (65534 + i) & 0xffff);
            EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(&b[4])), 1234u);
            EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(&b[8])), 0x11223344u);
        }
        EXPECT_EQ(Depacketize(c.codec, packets), c.nals);
    }
}

// The sender reports' wall-clock time is the program's true UTC (its clock
// holds another time in most zones), as NTP time; without one, the clock.
int64_t FixedUtcUs() { return 1803859198250000; } // 2027-02-28 23:59:58.25 UTC

uint64_t RealtimeSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec);
}

TEST(RtpPacketizer, SenderReportTimeIsTheProgramsUtc)
{
    rtsp_kit_set_utc_clock(FixedUtcUs);
    const uint64_t ntp = NtpNow();
    rtsp_kit_set_utc_clock(nullptr);
    EXPECT_EQ(ntp >> 32, 1803859198ULL + 2208988800ULL);
    EXPECT_EQ(ntp & 0xffffffffULL, 0x40000000ULL); // a quarter second
    // Bounded by the clock the kit reads: time() is the kernel's coarse
    // clock, which can still show the last second a few milliseconds into
    // the next.
    const uint64_t before = RealtimeSeconds();
    const uint64_t own = NtpNow() >> 32;
    EXPECT_GE(own, before + 2208988800ULL);
    EXPECT_LE(own, RealtimeSeconds() + 2208988800ULL);
}

TEST(RtpPacketizer, SenderReportAndAudio)
{
    RtpStream p(8, 0xabcdef01, 10);
    std::vector<uint8_t> frame(320, 0xd5);
    std::vector<Packet> sent = Packets(p, *PacketizeAudio(frame.data(), frame.size()), 8000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 332u);
    // Sender report, SDES with the CNAME (zero-ended, padded to a word) and,
    // when the stream ends, BYE.
    const std::vector<uint8_t> report = {
        0x80, 0xc8, 0x00, 0x06, 0xab, 0xcd, 0xef, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
        0x00, 0x00, 0x1f, 0xe0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x40, // packets 1, octets 320
        0x81, 0xca, 0x00, 0x03, 0xab, 0xcd, 0xef, 0x01, 0x01, 0x03, 'c',  'a',  'm',  0x00, 0x00, 0x00,
    };
    EXPECT_EQ(p.SenderReport(0x0102030405060708ULL, 8160, "cam"), report);
    std::vector<uint8_t> bye = report;
    bye.insert(bye.end(), {0x81, 0xcb, 0x00, 0x01, 0xab, 0xcd, 0xef, 0x01});
    EXPECT_EQ(p.SenderReport(0x0102030405060708ULL, 8160, "cam", true), bye);
    // A CNAME that fills its last word still gets a zero byte of its own.
    std::vector<uint8_t> even = p.SenderReport(0, 0, "came");
    ASSERT_EQ(even.size(), 28u + 16u);
    EXPECT_EQ(even[31], 3); // words after the SDES header
    EXPECT_EQ(std::vector<uint8_t>(even.begin() + 38, even.end()), std::vector<uint8_t>({'c', 'a', 'm', 'e', 0, 0}));
}

struct RtcpCase {
    const char *name;
    std::vector<uint8_t> datagram;
    bool reports; // on stream 0x11223344
};

void PrintTo(const RtcpCase &c, std::ostream *os) { *os << c.name; }

// A receiver report with one block on source `on`, from sender 0xA1B2C3D4.
std::vector<uint8_t> Rr(uint32_t on)
{
    std::vector<uint8_t> p = {
        0x81,       0xc9, 0x00, 0x07, 0xa1, 0xb2, 0xc3, 0xd4, uint8_t(on >> 24), uint8_t(on >> 16), uint8_t(on >> 8),
        uint8_t(on)};
    p.resize(32, 0);
    return p;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SDES with CNAME "ffp" (zero-ended, padded to a word).
const std::vector<uint8_t> kSdes = {0x81, 0xca, 0x00, 0x03, 0xa1, 0xb2, 0xc3, 0xd4,
                                    0x01, 0x03, 'f',  'f',  'p',  0x00, 0x00, 0x00};

class RtcpReports : public testing::TestWithParam<RtcpCase> {};

// What the server takes as a client's receiver report on one of its
// streams: a well-formed compound packet with a block on that stream.
TEST_P(RtcpReports, CountOnlyWholeReportsOnTheStream)
{
    const RtcpCase &c = GetParam();
    EXPECT_EQ(RtcpReportsOn(c.datagram.data(), c.datagram.size(), 0x11223344), c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcpReports,
    testing::Values(
        RtcpCase{"ReceiverReport", Rr(0x11223344), true}, RtcpCase{"WithSdes", Join(Rr(0x11223344), kSdes), true},
        // a sender report with a block after its 20 bytes of sender information
        RtcpCase{"SenderReportBlock",
                 Join({0x81, 0xc8, 0x00, 0x0c, 0xa1, 0xb2, 0xc3, 0xd4, 1, 2, 3, 4, 5, 6,
                       7,    8,    0,    0,    0,    9,    0,    0,    0, 1, 0, 0, 1, 0x40},
                      Join({0x11, 0x22, 0x33, 0x44}, std::vector<uint8_t>(20, 0))),
                 true},
        RtcpCase{"OtherStream", Rr(0x11223345), false},
        RtcpCase{"EmptyReport", {0x80, 0xc9, 0x00, 0x01, 0xa1, 0xb2, 0xc3, 0xd4}, false},
        RtcpCase{"EightBytesOfJunk", std::vector<uint8_t>(8, 0x80), false},
        RtcpCase{"SdesFirst", Join(kSdes, Rr(0x11223344)), false},
        RtcpCase{"Version1",
                 [] {
                     auto p = Rr(0x11223344);
                     p[0] = 0x41;
                     return p;
                 }(),
                 false},
        RtcpCase{"LengthBeyond",
                 [] {
                     auto p = Rr(0x11223344);
                     p[3] = 0x08;
                     return p;
                 }(),
                 false},
        RtcpCase{"BytesLeftOver", Join(Rr(0x11223344), {0x81, 0xca}), false},
        RtcpCase{"BlockCountBeyondLength",
                 [] {
                     auto p = Rr(0x11223344);
                     p[0] = 0x82;
                     return p;
                 }(),
                 false},
        RtcpCase{"PaddingOnFirst",
                 [] {
                     auto p = Rr(0x11223344);
                     p[0] |= 0x20;
                     p[31] = 4;
                     return p;
                 }(),
                 false},
        RtcpCase{"PaddingOnLast",
                 Join(Rr(0x11223344),
                      {0xa1, 0xca, 0x00, 0x03, 0xa1, 0xb2, 0xc3, 0xd4, 0x01, 0x01, 'f', 0x00, 0x00, 0x00, 0x00, 0x04}),
                 true},
        RtcpCase{"PaddingTooLong", Join(Rr(0x11223344), {0xa1, 0xca, 0x00, 0x01, 0xa1, 0xb2, 0xc3, 0xd4}), false},
        RtcpCase{"Nothing", {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RtpPacketizer, KeyFramesAndParameterSetsAreFound)
{
    std::vector<uint8_t> idr, p;
    Append(idr, Nal({0x09, 0x10}, 2, 0), true); // access unit delimiter
    Append(idr, Nal({0x67, 0x64}, 10, 1), true);
    Append(idr, Nal({0x68}, 4, 2), false);
    Append(idr, Nal({0x65}, 100, 3), false);
    Append(p, Nal({0x41}, 100, 4), true);
    std::vector<std::string> sets;
    EXPECT_TRUE(ScanAccessUnit(RTSP_VIDEO_H264, idr.data(), idr.size(), &sets));
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].size(), 10u);
    EXPECT_FALSE(ScanAccessUnit(RTSP_VIDEO_H264, p.data(), p.size(), nullptr));
    std::string attrs = VideoSdpAttributes(RTSP_VIDEO_H264, 96, sets);
    EXPECT_NE(attrs.find("profile-level-id=640304"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("sprop-parameter-sets="), std::string::npos) << attrs;
}

class RtspConfigTest : public TempRoot {};

TEST_F(RtspConfigTest, ReadsTheFileOverDefaults)
{
    std::string path = root + "/config.xml";
    std::ofstream(path) << "<config><serverip>10.0.0.9</serverip><serverport>8555</serverport>"
                           "<need_auth>1</need_auth><log_enable>0</log_enable>"
                           "<user><username>admin</username><password>pw</password></user>"
                           "<OUTPUT><url>live</url><video><codec>h265</codec><width>640</width>"
                           "<bitrate>-5</bitrate></video><audio><codec>G711U</codec><channels>7</channels>"
                           "</audio></OUTPUT><output><video><codec>MJPEG</codec></video></output></config>";
    RtspConfig cfg;
    ASSERT_EQ(rtsp_config_load(path.c_str(), &cfg), 0);
    EXPECT_EQ(cfg.serverip_num, 1);
    EXPECT_STREQ(cfg.serverip[0], "10.0.0.9");
    EXPECT_EQ(cfg.serverport, 8555);
    EXPECT_EQ(cfg.need_auth, 1);
    EXPECT_EQ(cfg.log_enable, 0);
    ASSERT_EQ(cfg.user_num, 1);
    EXPECT_STREQ(cfg.users[0].password, "pw");
    ASSERT_EQ(cfg.output_num, 2);
    EXPECT_STREQ(cfg.outputs[0].url, "live");
    EXPECT_EQ(cfg.outputs[0].video.codec, RTSP_VIDEO_H265);
    EXPECT_EQ(cfg.outputs[0].video.width, 640);
    EXPECT_EQ(cfg.outputs[0].video.bitrate, 0);
    EXPECT_EQ(cfg.outputs[0].audio.codec, RTSP_AUDIO_G711U);
    EXPECT_EQ(cfg.outputs[0].audio.channels, 2);
    EXPECT_EQ(cfg.outputs[1].video.codec, RTSP_VIDEO_NONE);

    for (const char *bad : {"", "<config><serverport>1"}) {
        std::ofstream(path) << bad;
        EXPECT_EQ(rtsp_config_load(path.c_str(), &cfg), *bad ? -1 : 0);
        EXPECT_EQ(cfg.serverport, RTSP_DEFAULT_PORT);
        EXPECT_EQ(cfg.output_num, 0);
        EXPECT_STREQ(cfg.video_id, "video");
    }
    EXPECT_EQ(rtsp_config_load((root + "/missing.xml").c_str(), &cfg), 0);
}

TEST(RtspUrl, ParsesHostPortAndPath)
{
    struct Case {
        const char *url;
        int ok;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"rtsp://192.168.1.5/video1", 0, "192.168.1.5", 554, "/video1"},
        {"RTSP://cam:8554/video2/trackID=0", 0, "cam", 8554, "/video2/trackID=0"},
        {"rtsp://user:pw@cam:10554", 0, "cam", 10554, "/"},
        {"http://cam/video1", -1, "", 0, ""},
        {"rtsp://cam:99999/video1", -1, "", 0, ""},
        {"rtsp:///video1", -1, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        char host[64], path[64];
        int port = 0;
        ASSERT_EQ(rtsp_parse_url(c.url, host, sizeof host, &port, path, sizeof path), c.ok);
        if (c.ok == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_STREQ(path, c.path);
        }
    }
}

// The kit reaches the program only through the steps given at init: a table
// with a gap is refused rather than called later.
TEST(RtspKitInit, RefusesAMissingOrIncompleteStepTable)
{
    RtspConfig cfg;
    rtsp_config_load(nullptr, &cfg);
    EXPECT_EQ(rtsp_kit_init(&cfg, 60, nullptr), -1);
    RtspKitSteps steps{};
    steps.get_url_suffix = [](const char *) -> char * { return nullptr; };
    steps.parse_live_suffix = [](const char *, RtspLiveParams *) { return 0; };
    steps.play_req = [](int) {};
    steps.timer = [](uint64_t) {};
    steps.key_frame = [](int) {};
    steps.live_video = [](int) -> CLiveVideo * { return nullptr; };
    EXPECT_EQ(rtsp_kit_init(&cfg, 60, &steps), -1); // no audio source
    steps.live_audio = [](int) -> CLiveAudio * { return nullptr; };
    EXPECT_EQ(rtsp_kit_init(&cfg, 60, &steps), 0);
}

// Digest answers pinned with vectors computed outside (RFC 2617, MD5): the
// answer must match the nonce the connection issued, the request's own URL
// and a nonce still within its lifetime.
TEST(RtspDigest, AnswersAreCheckedAgainstNonceUriAndNonceAge)
{
    using namespace rtspkit;
    const RtspConfig saved = g_kit.cfg;
    g_kit.cfg.need_auth = 1;
    g_kit.cfg.user_num = 1;
    snprintf(g_kit.cfg.users[0].username, sizeof g_kit.cfg.users[0].username, "admin");
    snprintf(g_kit.cfg.users[0].password, sizeof g_kit.cfg.users[0].password, "s3cret");
    const std::string url = "rtsp://127.0.0.1/video2";
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    const std::string plain = "fe745e18dd6b1db0a79b61231da4f8e7";
    const std::string withQop = "1ffcedbbafbeaf5990894bb9f39aaff6";
    struct Case {
        const char *what;
        std::string requestUrl, uri, nonce, response, qop;
        uint64_t ageMs;
        Auth expect;
    } cases[] = {
        {"plain", url, url, nonce, plain, "", 0, Auth::Granted},
        {"qop=auth", url, url, nonce, withQop, ", qop=auth, nc=00000001, cnonce=\"c0ffee\"", 0, Auth::Granted},
        {"upper-case response", url, url, nonce, "FE745E18DD6B1DB0A79B61231DA4F8E7", "", 0, Auth::Granted},
        {"wrong response", url, url, nonce, "fe745e18dd6b1db0a79b61231da4f8e8", "", 0, Auth::Refused},
        {"another connection's nonce", url, url, "00112233445566778899aabbccddeeff", plain, "", 0, Auth::Refused},
        {"answer for another URL", "rtsp://127.0.0.1/video1", url, nonce, plain, "", 0, Auth::Refused},
        {"expired nonce", url, url, nonce, plain, "", kNonceLifetimeMs + 1000, Auth::Stale},
        {"expired nonce, wrong response", url, url, nonce, withQop, "", kNonceLifetimeMs + 1000, Auth::Refused},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Connection c;
        c.nonce = nonce;
        c.nonceMs = rtsp_kit_now_ms() - k.ageMs;
        Request r;
        r.method = "DESCRIBE";
        r.url = k.requestUrl;
        r.headers["authorization"] = "Digest username=\"admin\", realm=\"IPCamera\", nonce=\"" + k.nonce +
                                     "\", uri=\"" + k.uri + "\", response=\"" + k.response + "\"" + k.qop;
        EXPECT_EQ(Authorise(c, r), k.expect);
    }
    g_kit.cfg = saved;
}

// A TEARDOWN finds its session, then takes it out of its slot: between the
// two the session may be dropped (never played, or its connection closed)
// and its slot given to a newcomer. Taking it out then ends nothing else:
// the request is answered that the session is gone, and the newcomer's
// session stays in the slot.
TEST(RtspSlots, ASessionThatLeftItsSlotTakesNothingFromIt)
{
    using namespace rtspkit;
    const int slot = RTSP_MAX_SESSIONS - 1;
    auto held = std::make_shared<Session>();
    auto newcomer = std::make_shared<Session>();
    held->slot = newcomer->slot = slot;
    auto place = [&](std::shared_ptr<Session> s) {
        std::lock_guard<std::mutex> lock(g_kit.m);
        g_kit.slots[slot] = std::move(s);
    };
    auto inSlot = [&] {
        std::lock_guard<std::mutex> lock(g_kit.m);
        return g_kit.slots[slot];
    };
    Request teardown;
    teardown.method = "TEARDOWN";
    teardown.headers["session"] = held->id;

    place(held);
    const std::shared_ptr<Session> named = FindSession(teardown);
    ASSERT_TRUE(named == held);
    place(newcomer); // the slot given to a newcomer meanwhile
    EXPECT_FALSE(TakeSession(named));
    EXPECT_TRUE(inSlot() == newcomer) << "the newcomer's session was ended";

    place(nullptr); // the slot left empty: nothing to end either
    EXPECT_FALSE(TakeSession(named));
    EXPECT_TRUE(inSlot() == nullptr);

    place(newcomer); // a session still in its slot is taken out
    EXPECT_TRUE(TakeSession(newcomer));
    EXPECT_TRUE(inSlot() == nullptr);
}

// RTP times of a track: frames with a duration run on from the one before
// while within 100 ms of their own time (across the 32-bit wrap too), and
// start again from their own time beyond it; exact times stand as they are.
TEST(RtpStamp, FramesRunOnUntilTheyDriftFromTheirOwnTime)
{
    struct Step {
        uint32_t own, step, expect;
    };
    struct Case {
        const char *what;
        int clock;
        std::vector<Step> steps;
    } cases[] = {
        {"audio, late and early arrivals",
         8000,
         {{1000, 320, 1000}, {1330, 320, 1320}, {1900, 320, 1640}, {1700, 320, 1960}, {2280, 320, 2280}}},
        {"audio, a gap beyond the drift limit",
         8000,
         {{0, 320, 0}, {320, 320, 320}, {1441, 320, 1441}, {1761, 320, 1761}}},
        {"audio across the wrap", 8000, {{0xffffff00u, 320, 0xffffff00u}, {0x50, 320, 0x40}, {0x1c0, 320, 0x180}}},
        {"video with capture times", 90000, {{5000, 0, 5000}, {8700, 0, 8700}, {12200, 0, 12200}}},
        {"video by frame rate",
         90000,
         {{5000, 3600, 5000}, {9000, 3600, 8600}, {12000, 3600, 12200}, {30000, 3600, 30000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rtspkit::Track t;
        t.clock = c.clock;
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(t.Stamp(c.steps[i].own, c.steps[i].step), c.steps[i].expect) << "frame " << i;
    }
}
