// The RTSP push client: reply heads and the SDP, the wire form of what it
// sends (requests, interleaved RTP with FU-A fragments and timestamps) to a
// scripted ingest server, and a push to ffmpeg's RTSP listener whose
// recording must decode whole.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "annexb.h"
#include "cloud_peers.h"
#include "rtsp_push_session.h"
#include "test_support.h"

namespace {

// A listening socket on 127.0.0.1:port.
int ListenLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An ingest server that answers ANNOUNCE, SETUP and RECORD (the session id
// only in the SETUP reply, as ffmpeg's listener does; a refusal for the
// method named) and keeps every byte received after RECORD until the client
// closes.
class ScriptedIngest {
public:
    explicit ScriptedIngest(std::string refuse = "") : refuse_(std::move(refuse))
    {
        port = FreeLoopbackPort();
        fd_ = ListenLoopback(port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedIngest()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/live/cam"; }
    // Waits until the client closed; the requests and the media bytes.
    bool Finish()
    {
        for (int i = 0; i < 200 && !closed_; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return closed_;
    }
    std::vector<std::string> requests;
    std::string media;
    int port;

private:
    void Run()
    {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        std::string buf;
        char chunk[4096];
        bool recording = false;
        for (;;) {
            const ssize_t n = recv(c, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            if (recording) {
                media.append(chunk, static_cast<size_t>(n));
                continue;
            }
            buf.append(chunk, static_cast<size_t>(n));
            size_t end;
            while (!recording && (end = buf.find("\r\n\r\n")) != std::string::npos) {
                size_t len = end + 4;
                const size_t cl = buf.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    len += std::stoul(buf.substr(cl + 16));
                if (buf.size() < len)
                    break;
                const std::string req = buf.substr(0, len);
                buf.erase(0, len);
                requests.push_back(req);
                const size_t cs = req.find("CSeq: ");
                const std::string cseq = req.substr(cs + 6, req.find("\r\n", cs) - cs - 6);
                const bool refused = !refuse_.empty() && req.rfind(refuse_, 0) == 0;
                std::string reply =
                    (refused ? "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " : "RTSP/1.0 200 OK\r\nCSeq: ") +
                    cseq + "\r\n";
                if (req.rfind("SETUP", 0) == 0)
                    reply += "Session: 7e3a91c2;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;mode=record\r\n";
                reply += "\r\n";
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                recording = req.rfind("RECORD", 0) == 0;
            }
            if (recording) {
                media += buf;
                buf.clear();
            }
        }
        close(c);
        closed_ = true;
    }

    std::string refuse_;
    int fd_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
};

struct RtpPacket {
    int channel;
    bool marker;
    int pt;
    uint16_t seq;
    uint32_t ts;
    std::string payload;
};

std::vector<RtpPacket> SplitInterleaved(const std::string &s)
{
    std::vector<RtpPacket> out;
    for (size_t i = 0; i + 4 <= s.size();) {
        EXPECT_EQ(s[i], '$');
        const size_t len = (uint8_t(s[i + 2]) << 8) | uint8_t(s[i + 3]);
        if (i + 4 + len > s.size() || len < 12)
            break;
        const auto *r = reinterpret_cast<const uint8_t *>(s.data() + i + 4);
        EXPECT_EQ(r[0], 0x80);
        out.push_back({uint8_t(s[i + 1]), (r[1] & 0x80) != 0, r[1] & 0x7F, uint16_t((r[2] << 8) | r[3]),
                       uint32_t((r[4] << 24) | (r[5] << 16) | (r[6] << 8) | r[7]), s.substr(i + 16, len - 12)});
        i += 4 + len;
    }
    return out;
}

std::string Nal(uint8_t header, size_t len)
{
    std::string n(1, char(header));
    for (size_t i = 1; i < len; i++)
        n += char(0x10 + i % 200); // no start-code pattern inside
    return n;
}

std::string StartCode() { return std::string("\0\0\0\1", 4); }

} // namespace

TEST(RtspPushReply, HeadsAreRead)
{
    RtspPushReply r;
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nsession:  4F2a;timeout=60\r\nContent-Length: 12\r\n\r\n";
    ASSERT_TRUE(RtspPushParseReply(ok.data(), ok.size(), &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.session, "4F2a");
    EXPECT_EQ(r.contentLength, 12u);
    const std::string refused = "RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n\r\n";
    ASSERT_TRUE(RtspPushParseReply(refused.data(), refused.size(), &r));
    EXPECT_EQ(r.status, 454);
    EXPECT_EQ(r.session, "");
    for (const std::string bad :
         {"HTTP/1.1 200 OK\r\n\r\n", "RTSP/1.0 2x0 OK\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "RTSP/1.0 20"})
        EXPECT_FALSE(RtspPushParseReply(bad.data(), bad.size(), &r)) << bad;
}

TEST(RtspPushSdp, CarriesTheStreamsOwnParameterSets)
{
    const std::string sps("\x67\x42\xC0\x1E\xDA\x02\x80", 7);
    const std::string pps("\x68\xCE\x3C\x80", 4);
    EXPECT_EQ(rstp_session_sdp_build("10.1.2.3", rtp_h264_sdp_build(sps, pps) + rtp_raw_sdp_build()),
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n"
              "a=tool:libavformat 58.35.100\r\nm=video 0 RTP/AVP 96\r\nb=AS:376\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAHtoCgA==,aM48gA==; profile-level-id=42C01E\r\n"
              "a=control:streamid=0\r\na=range:npt=0.000-\r\na=framerate:25\r\n"
              "m=audio 0 RTP/AVP 8\r\nb=AS:47\r\na=rtpmap:8 PCMA/8000/1\r\na=framerate:25\r\na=range:npt=0.000-\r\n"
              "a=control:streamid=1\r\n");
    // Unknown parameter sets: none named (the stream carries them in band).
    EXPECT_NE(rtp_h264_sdp_build("", "").find("a=fmtp:96 packetization-mode=1\r\n"), std::string::npos);
}

TEST(RtspPushStart, AddressesWithoutPortOrHostAreRefused)
{
    for (const char *url : {"rtsp://127.0.0.1/live", "127.0.0.1:554/live", "rtsp://:554/live", "rtsp://127.0.0.1:0/x",
                            "rtsp://127.0.0.1:70000/x", "rtsp://no-such-host.invalid:554/x"})
        EXPECT_EQ(rtsp_push_start(url), 0) << url;
    EXPECT_EQ(rtsp_push_stop(), 0);
}

// What goes on the wire: the three requests (the session id of the SETUP
// reply in every later request), P frames before the first key frame
// dropped, parameter sets and slices as their own NAL units, a long slice
// as FU-A fragments, 90 kHz and 8 kHz timestamps from the frame times.
TEST(RtspPushWire, RequestsAndPackets)
{
    ScriptedIngest ingest;
    const std::string sps = Nal(0x67, 10);
    const std::string pps = Nal(0x68, 4);
    const std::string idr = Nal(0x65, 3000);
    const std::string key = StartCode() + sps + StartCode() + pps + StartCode() + idr;
    const std::string early = StartCode() + Nal(0x41, 50);
    ASSERT_EQ(rtsp_push_data(early.data(), int(early.size()), 960, RTSP_PUSH_VIDEO), 0); // before any session
    ASSERT_EQ(rtsp_push_start(ingest.Url().c_str()), 1);
    EXPECT_EQ(rtsp_push_start(ingest.Url().c_str()), 1); // the same URL: the session goes on
    const std::string p = StartCode() + Nal(0x41, 700);
    const std::string audio(2000, '\xD5');
    ASSERT_EQ(rtsp_push_data(key.data(), int(key.size()), 1000, RTSP_PUSH_VIDEO), 0);
    ASSERT_EQ(rtsp_push_data(audio.data(), int(audio.size()), 1000, RTSP_PUSH_AUDIO), 0);
    ASSERT_EQ(rtsp_push_data(p.data(), int(p.size()), 1040, RTSP_PUSH_VIDEO), 0);
    const std::string audio2(320, '\x55');
    ASSERT_EQ(rtsp_push_data(audio2.data(), int(audio2.size()), 1040, RTSP_PUSH_AUDIO), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(rtsp_push_stop(), 1);
    ASSERT_TRUE(ingest.Finish());

    ASSERT_EQ(ingest.requests.size(), 4u);
    EXPECT_EQ(ingest.requests[0].rfind("ANNOUNCE " + ingest.Url() +
                                           " RTSP/1.0\r\nContent-Type: application/sdp\r\n"
                                           "CSeq: 1\r\nUser-Agent: Lavf58.35.100\r\nContent-Length: ",
                                       0),
              0u)
        << ingest.requests[0];
    EXPECT_EQ(ingest.requests[1], "SETUP " + ingest.Url() +
                                      "/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Lavf58.35.100\r\n"
                                      "Cache-Control: no-cache\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;"
                                      "mode=record\r\nRange: npt=0.000-\r\n\r\n");
    EXPECT_EQ(ingest.requests[2], "SETUP " + ingest.Url() +
                                      "/streamid=1 RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: Lavf58.35.100\r\n"
                                      "Cache-Control: no-cache\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3;"
                                      "mode=record\r\nRange: npt=0.000-\r\nSession: 7e3a91c2\r\n\r\n");
    EXPECT_EQ(ingest.requests[3], "RECORD " + ingest.Url() +
                                      " RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: 4\r\nCache-Control: no-cache\r\n"
                                      "User-Agent: Lavf58.35.100\r\nSession: 7e3a91c2\r\n\r\n");

    const std::vector<RtpPacket> pk = SplitInterleaved(ingest.media);
    std::vector<RtpPacket> video;
    std::vector<RtpPacket> aud;
    for (const RtpPacket &r : pk)
        (r.channel == 0 ? video : aud).push_back(r);
    ASSERT_EQ(video.size(), 6u); // SPS, PPS, three fragments, the P slice
    EXPECT_EQ(video[0].payload, sps);
    EXPECT_EQ(video[1].payload, pps);
    const std::string body = idr.substr(1);
    const size_t cuts[3][2] = {{0, 1465}, {1465, 1466}, {2931, 68}};
    for (int i = 0; i < 3; i++) {
        const RtpPacket &f = video[2 + i];
        ASSERT_GE(f.payload.size(), 2u);
        EXPECT_EQ(uint8_t(f.payload[0]), 0x60 | 28);
        EXPECT_EQ(uint8_t(f.payload[1]), 5 | (i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0));
        EXPECT_EQ(f.payload.substr(2), body.substr(cuts[i][0], cuts[i][1])) << i;
    }
    EXPECT_EQ(video[5].payload, p.substr(4));
    for (size_t i = 0; i < video.size(); i++) {
        EXPECT_EQ(video[i].pt, 96);
        EXPECT_EQ(video[i].marker, i == 4 || i == 5) << i;
        EXPECT_EQ(uint16_t(video[i].seq - video[0].seq), i);
        EXPECT_EQ(video[i].ts - video[0].ts, i == 5 ? 3600u : 0u) << i;
    }
    ASSERT_EQ(aud.size(), 3u);
    EXPECT_EQ(aud[0].payload, audio.substr(0, 1420));
    EXPECT_EQ(aud[1].payload, audio.substr(1420));
    EXPECT_EQ(aud[2].payload, audio2);
    EXPECT_EQ(aud[1].ts - aud[0].ts, 1420u);
    EXPECT_EQ(aud[2].ts - aud[0].ts, 320u);
    EXPECT_EQ((std::vector<bool>{aud[0].marker, aud[1].marker, aud[2].marker}), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(aud[0].pt, 8);
    EXPECT_EQ(aud[0].ts, video[0].ts); // one time origin for both
}

// Thirty seconds of a 25 fps H.264 stream with A-law audio pushed to ffmpeg's
// RTSP listener: the recording decodes without error, with every frame,
// 40 ms apart, and thirty seconds of audio.
TEST(RtspPushFfmpeg, ThirtySecondsDecodeWhole)
{
    char tmpl[] = "/tmp/rtsp-push-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    int st = -1;
    RunCapture(
        "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 30 -c:v libx264 -preset ultrafast "
        "-bf 0 -x264-params keyint=25:repeat-headers=1:sliced-threads=0:slices=1 -bsf:v h264_mp4toannexb -f h264 '" +
            dir +
            "/v.h264' && ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 30 "
            "-c:a pcm_alaw -f alaw '" +
            dir + "/a.alaw'",
        &st);
    ASSERT_EQ(st, 0);
    const std::string es = ReadFile(dir + "/v.h264");
    const std::string alaw = ReadFile(dir + "/a.alaw");
    ASSERT_EQ(alaw.size(), 240000u);
    // Access units: the NAL units up to and including each slice.
    std::vector<AnnexBNal> nals;
    AnnexBSplit(reinterpret_cast<const uint8_t *>(es.data()), uint32_t(es.size()), &nals);
    std::vector<std::string> units(1);
    for (const AnnexBNal &n : nals) {
        units.back() += StartCode() + std::string(reinterpret_cast<const char *>(n.data), n.len);
        const int type = n.data[0] & 0x1F;
        if (type == 1 || type == 5)
            units.emplace_back();
    }
    units.pop_back();
    ASSERT_EQ(units.size(), 750u);

    const int port = FreeLoopbackPort();
    TestProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start("ffmpeg -v error -y -rtsp_flags listen -i rtsp://127.0.0.1:" + std::to_string(port) +
                                 "/live -c copy -f matroska " + dir + "/out.mkv",
                             dir + "/ffmpeg.log"));
    // The listener takes one connection only: watch for the socket instead of probing it.
    ASSERT_TRUE(WaitTcpListening(uint16_t(port))) << ReadFile(dir + "/ffmpeg.log");
    ASSERT_EQ(rtsp_push_start(("rtsp://127.0.0.1:" + std::to_string(port) + "/live").c_str()), 1);
    // At the camera's pace: the queue holds four seconds of it, for a sender
    // (or a peer) that falls behind for that long; a faster feed shrinks that
    // margin (at ten times the pace, a sender starved for 0.4 s on a loaded
    // machine dropped frames up to the next key frame, as it should).
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 750; i++) {
        std::this_thread::sleep_until(began + std::chrono::milliseconds(40 * i));
        ASSERT_EQ(rtsp_push_data(units[i].data(), int(units[i].size()), 5000 + 40 * i, RTSP_PUSH_VIDEO), 0);
        ASSERT_EQ(rtsp_push_data(alaw.data() + 320 * i, 320, 5000 + 40 * i, RTSP_PUSH_AUDIO), 0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(rtsp_push_stop(), 1);
    // ffmpeg ends its recording when the connection closes.
    const std::string stat = "/proc/" + std::to_string(ffmpeg.pid()) + "/stat";
    for (int i = 0; i < 200 && ReadFile(stat).find(") Z") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ffmpeg.Stop();
    const std::string out = dir + "/out.mkv";
    RunCapture("ffmpeg -v error -xerror -i " + out + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0) << ReadFile(dir + "/ffmpeg.log");
    EXPECT_EQ(RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,"
                         "nb_read_frames -of csv=p=0 " +
                         out),
              "h264,750\n");
    // Video 40 ms apart throughout.
    const std::string pts =
        RunCapture("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " + out +
                   " | sort -n | awk 'NR>1 && $1-p!=40 {bad++} {p=$1} END {print NR, bad+0}'");
    EXPECT_EQ(pts, "750 0\n");
    EXPECT_EQ(RunCapture("ffmpeg -v error -i " + out + " -map 0:a -f alaw - | wc -c"), "240000\n");
    EXPECT_EQ(RunCapture("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate -of "
                         "csv=p=0 " +
                         out),
              "pcm_alaw,8000\n");
    RunCapture("rm -rf '" + dir + "'");
}

namespace {

// An RTP session whose connection is one end of a socket pair: what the
// packetisers write is read back whole from the other end.
class RtpPair : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        ASSERT_TRUE(rtp_session_init(&r, fds_[0], cfg));
    }
    void TearDown() override
    {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    // Everything written so far.
    std::string Sent()
    {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, size_t(n));
        return out;
    }
    void ClosePeer()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    rtsp_session_cfg_t cfg;
    rtp_session_typedef r;
    int fds_[2] = {-1, -1};
};

std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s += char(x);
    return s;
}

struct FuCase {
    uint8_t header;
    bool first;
    bool last;
    uint8_t indicator;
    uint8_t fuHeader;
};

class RtpFuBytes : public testing::TestWithParam<FuCase> {};

// The FU indicator keeps the unit's importance (NRI) with type 28; the FU
// header its type with the start and end bits.
TEST_P(RtpFuBytes, IndicatorAndHeader)
{
    const FuCase &c = GetParam();
    uint8_t fu[2];
    p_rtp_h264_single_fu_build(c.header, c.first, c.last, fu);
    EXPECT_EQ(fu[0], c.indicator);
    EXPECT_EQ(fu[1], c.fuHeader);
}

INSTANTIATE_TEST_SUITE_P(Units, RtpFuBytes,
                         testing::Values(FuCase{0x65, true, false, 0x7C, 0x85}, FuCase{0x65, false, false, 0x7C, 0x05},
                                         FuCase{0x65, false, true, 0x7C, 0x45}, FuCase{0x41, true, false, 0x5C, 0x81},
                                         FuCase{0x21, false, true, 0x3C, 0x41}, FuCase{0x01, true, false, 0x1C, 0x81}));

struct UnitCase {
    size_t length;               // of the NAL unit, header included
    std::vector<size_t> carried; // bytes of the unit in each packet (after the FU bytes)
};

void PrintTo(const UnitCase &c, std::ostream *os) { *os << c.length << " bytes"; }

class RtpUnitCuts : public RtpPair, public testing::WithParamInterface<UnitCase> {};

// A unit up to the payload limit goes whole; a longer one as FU-A fragments
// cut at every multiple of the limit in the unit (the first one less its
// header byte), never one fragment with both the start and the end bit. The
// marker on the last packet only; one timestamp.
TEST_P(RtpUnitCuts, SingleOrFragments)
{
    const UnitCase &c = GetParam();
    const std::string nal = Nal(0x41, c.length);
    r.video.seq = 0xFFFE; // the sequence number wraps
    ASSERT_TRUE(p_rtp_h264_video_pkt_tx(&r, reinterpret_cast<const uint8_t *>(nal.data()), nal.size(), true, 7777));
    const std::vector<RtpPacket> pk = SplitInterleaved(Sent());
    ASSERT_EQ(pk.size(), c.carried.size());
    size_t off = c.carried.size() == 1 ? 0 : 1;
    for (size_t i = 0; i < pk.size(); i++) {
        EXPECT_EQ(pk[i].channel, 0);
        EXPECT_EQ(pk[i].pt, 96);
        EXPECT_EQ(pk[i].ts, 7777u);
        EXPECT_EQ(pk[i].seq, uint16_t(0xFFFE + i));
        EXPECT_EQ(pk[i].marker, i + 1 == pk.size()) << i;
        if (pk.size() == 1) {
            EXPECT_EQ(pk[i].payload, nal);
            continue;
        }
        ASSERT_EQ(pk[i].payload.size(), 2 + c.carried[i]) << i;
        EXPECT_EQ(uint8_t(pk[i].payload[0]), 0x5C);
        EXPECT_EQ(uint8_t(pk[i].payload[1]), 0x01 | (i == 0 ? 0x80 : 0) | (i + 1 == pk.size() ? 0x40 : 0)) << i;
        EXPECT_EQ(pk[i].payload.substr(2), nal.substr(off, c.carried[i])) << i;
        off += c.carried[i];
    }
    EXPECT_EQ(r.video.packets, c.carried.size());
}

INSTANTIATE_TEST_SUITE_P(Lengths, RtpUnitCuts,
                         testing::Values(UnitCase{1, {1}}, UnitCase{1466, {1466}}, UnitCase{1467, {1465, 1}},
                                         UnitCase{2932, {1465, 1466}}, UnitCase{2933, {1465, 1466, 1}},
                                         UnitCase{2996, {1465, 1466, 64}}));

using RtpSend = RtpPair;

// A failed send marks the session dead; later frames are not tried.
TEST_F(RtpSend, AFailedSendMarksTheConnectionDead)
{
    const std::string key = StartCode() + Nal(0x67, 8) + StartCode() + Nal(0x65, 40);
    const RtpPacket_t frame{std::vector<uint8_t>(key.begin(), key.end()), RTSP_PUSH_VIDEO, 0};
    ASSERT_TRUE(send_rtp(&r, frame));
    EXPECT_EQ(SplitInterleaved(Sent()).size(), 2u);
    ClosePeer();
    EXPECT_FALSE(send_rtp(&r, frame));
    EXPECT_TRUE(r.dead);
    const uint32_t packets = r.video.packets;
    EXPECT_FALSE(send_rtp(&r, RtpPacket_t{std::vector<uint8_t>(160, 0xD5), RTSP_PUSH_AUDIO, 20}));
    EXPECT_EQ(r.video.packets + r.audio.packets, packets);
}

// The sender report of a stream on its RTCP channel, with the stream's
// SSRC and counts.
TEST_F(RtpSend, SenderReportBytes)
{
    r.video.ssrc = 0x11223344;
    r.audio.ssrc = 0x55667788;
    const uint8_t payload[10] = {};
    uint8_t head[16];
    for (int i = 0; i < 2; i++) {
        p_rtp_video_build(&r, false, 1000, sizeof payload, head);
        ASSERT_TRUE(p_rtp_tcp_tx(fds_[0], head, nullptr, 0, payload, sizeof payload));
    }
    Sent();
    ASSERT_TRUE(p_rtp_rtcp_tx(&r, RTSP_PUSH_VIDEO, 0xE1B2C3D4A0000000ull, 123456));
    EXPECT_EQ(Sent(),
              Bytes({0x24, 0x01, 0x00, 0x1C, 0x80, 0xC8, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0xE1, 0xB2, 0xC3, 0xD4,
                     0xA0, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x14}));
    ASSERT_TRUE(p_rtp_rtcp_tx(&r, RTSP_PUSH_AUDIO, 0, 0));
    EXPECT_EQ(Sent().substr(0, 12), Bytes({0x24, 0x03, 0x00, 0x1C, 0x80, 0xC8, 0x00, 0x06, 0x55, 0x66, 0x77, 0x88}));
}

class RtpAac : public RtpPair {
protected:
    void SetUp() override
    {
        cfg.audioKind = RTSP_PUSH_AUDIO_AAC;
        RtpPair::SetUp();
        r.audio.seq = 100;
    }
};

// An AAC access unit behind its AU header (16 bits of headers, AU-size 13
// bits, index 0): raw or from an ADTS frame, in pieces when long, each with
// the whole unit's size and the unit's timestamp; the marker on the last.
TEST_F(RtpAac, AccessUnitsBehindTheirHeader)
{
    EXPECT_EQ(r.audio.payloadType, 97);
    EXPECT_EQ(r.audio.ssrc, r.ssrcBase + 2);
    const std::vector<uint8_t> au(100, 0x21);
    std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC};
    adts.insert(adts.end(), au.begin(), au.end());
    ASSERT_TRUE(send_rtp(&r, RtpPacket_t{au, RTSP_PUSH_AUDIO, 0}));
    ASSERT_TRUE(send_rtp(&r, RtpPacket_t{adts, RTSP_PUSH_AUDIO, 0}));
    const std::string sent = Sent();
    ASSERT_EQ(sent.size(), 2 * (16 + 4 + 100u));
    for (int i = 0; i < 2; i++) {
        const std::string pkt = sent.substr(size_t(i) * 120, 120);
        EXPECT_EQ(pkt.substr(0, 8), Bytes({0x24, 0x02, 0x00, 116, 0x80, 0xE1, 0x00, 100 + i})) << i;
        EXPECT_EQ(pkt.substr(16), Bytes({0x00, 0x10, 0x03, 0x20}) + std::string(au.begin(), au.end())) << i;
    }
    const std::vector<uint8_t> big(2000, 0x33);
    ASSERT_TRUE(send_rtp(&r, RtpPacket_t{big, RTSP_PUSH_AUDIO, 1000}));
    std::vector<RtpPacket> pk = SplitInterleaved(Sent());
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[0].payload, Bytes({0x00, 0x10, 0x3E, 0x80}) + std::string(1416, 0x33));
    EXPECT_EQ(pk[1].payload, Bytes({0x00, 0x10, 0x3E, 0x80}) + std::string(584, 0x33));
    EXPECT_EQ((std::vector<bool>{pk[0].marker, pk[1].marker}), (std::vector<bool>{false, true}));
    EXPECT_EQ(pk[0].ts, pk[1].ts);
    EXPECT_EQ(pk[1].ts - 120000u, 8000u); // one second at the AAC clock
    // Beyond what AU-size can say: nothing is sent, the connection lives.
    EXPECT_TRUE(send_rtp(&r, RtpPacket_t{std::vector<uint8_t>(8192, 1), RTSP_PUSH_AUDIO, 2000}));
    EXPECT_EQ(Sent(), "");
}

// The AAC state names only what its configuration can say; its SDP section
// carries the AudioSpecificConfig of AAC LC at the rate and channels given,
// and a session of that audio kind announces it instead of PCMA.
TEST(RtpAacSdp, ConfigOfRateAndChannels)
{
    RtpState st;
    EXPECT_FALSE(rtp_aac_create(&st, 0, 22000, 1));
    EXPECT_FALSE(rtp_aac_create(&st, 0, 8000, 0));
    EXPECT_FALSE(rtp_aac_create(&st, 0, 8000, 8));
    ASSERT_TRUE(rtp_aac_create(&st, 0, 44100, 2));
    EXPECT_EQ(rtp_aac_sdp_build(st),
              "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
              "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
              "indexdeltalength=3;config=1210\r\na=range:npt=0.000-\r\na=control:streamid=1\r\n");
    rtsp_session_cfg_t cfg;
    cfg.audioKind = RTSP_PUSH_AUDIO_AAC;
    rtp_session_typedef r;
    ASSERT_TRUE(rtp_session_init(&r, -1, cfg));
    const std::string sdp = rtp_session_sdp_build(r, "", "");
    EXPECT_EQ(sdp.rfind(rtp_h264_sdp_build("", ""), 0), 0u);
    EXPECT_NE(sdp.find("a=rtpmap:97 MPEG4-GENERIC/8000/1\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("config=1588\r\n"), std::string::npos);
    EXPECT_EQ(sdp.find("PCMA"), std::string::npos);
    cfg.aacSampleRate = 22000;
    EXPECT_FALSE(rtp_session_init(&r, -1, cfg));
}

// The queue keeps the newest RTSP_PUSH_QUEUE_MAX frames in order, each with
// its kind, bytes and time.
TEST(RtspPushQueue, NewestFramesInOrder)
{
    RtpPacket_t p;
    while (pop_rtp_data_from_queue(&p)) {
    }
    const std::string key = StartCode() + Nal(0x67, 6) + StartCode() + Nal(0x65, 9);
    put_rtp_h264_data(reinterpret_cast<const uint8_t *>(key.data()), key.size(), 7);
    for (uint32_t t = 0; t < RTSP_PUSH_QUEUE_MAX; t++) {
        const uint8_t frame[3] = {uint8_t(t), 0xD5, uint8_t(t >> 8)};
        rtp_raw_process_data(frame, sizeof frame, 1000 + t);
    }
    std::vector<RtpPacket_t> got;
    while (pop_rtp_data_from_queue(&p))
        got.push_back(p);
    ASSERT_EQ(got.size(), RTSP_PUSH_QUEUE_MAX); // the key frame, the oldest, went
    for (uint32_t t = 0; t < RTSP_PUSH_QUEUE_MAX; t++) {
        const RtpPacket_t &f = got[t];
        EXPECT_EQ(f.kind, RTSP_PUSH_AUDIO);
        EXPECT_EQ(f.timeMs, 1000 + t);
        EXPECT_EQ(f.data, (std::vector<uint8_t>{uint8_t(t), 0xD5, uint8_t(t >> 8)}));
    }
    put_rtp_h264_data(reinterpret_cast<const uint8_t *>(key.data()), key.size(), 8);
    ASSERT_TRUE(pop_rtp_data_from_queue(&p));
    EXPECT_EQ(p.kind, RTSP_PUSH_VIDEO);
    EXPECT_EQ(p.timeMs, 8u);
    EXPECT_EQ(std::string(p.data.begin(), p.data.end()), key);
    EXPECT_FALSE(pop_rtp_data_from_queue(&p));
}

struct CfgCase {
    const char *name;
    std::string addr;
    int port;
    int transport;
    int video;
    int audio;
};

void PrintTo(const CfgCase &c, std::ostream *os) { *os << c.name; }

class RtspSessionCfg : public testing::TestWithParam<CfgCase> {};

// What a session cannot be made from is refused before anything is opened.
TEST_P(RtspSessionCfg, Refused)
{
    const CfgCase &c = GetParam();
    rtsp_session_cfg_t cfg;
    cfg.serverAddr = c.addr;
    cfg.url = "rtsp://x:554/live";
    cfg.port = c.port;
    cfg.transportMode = c.transport;
    cfg.videoKind = c.video;
    cfg.audioKind = c.audio;
    rtsp_session s;
    EXPECT_FALSE(rtsp_session_init(&s, cfg));
    EXPECT_EQ(rtsp_session_create(cfg), nullptr);
    EXPECT_EQ(s.cfg.url, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RtspSessionCfg,
                         testing::Values(CfgCase{"EmptyAddress", "", 554, 0, 1, 2},
                                         CfgCase{"HostName", "ingest.local", 554, 0, 1, 2},
                                         CfgCase{"NegativePort", "127.0.0.1", -1, 0, 1, 2},
                                         CfgCase{"PortZero", "127.0.0.1", 0, 0, 1, 2},
                                         CfgCase{"PortTooBig", "127.0.0.1", 65536, 0, 1, 2},
                                         CfgCase{"UdpTransport", "127.0.0.1", 554, 1, 1, 2},
                                         CfgCase{"NoVideoKind", "127.0.0.1", 554, 0, 0, 2},
                                         CfgCase{"AudioKind3", "127.0.0.1", 554, 0, 1, 3}),
                         [](const testing::TestParamInfo<CfgCase> &i) { return std::string(i.param.name); });

// OPTIONS: the next CSeq, no-cache and the session's id; true for 200 only.
TEST(RtspSessionOptions, RequestAndReply)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    rtsp_session_cfg_t cfg;
    cfg.serverAddr = "10.0.0.1";
    cfg.url = "rtsp://10.0.0.1:554/live";
    cfg.port = 554;
    rtsp_session s;
    ASSERT_TRUE(rtsp_session_init(&s, cfg));
    s.sock = fds[0];
    s.cseq = 4;
    s.sessionId = "7e3a91c2";
    // Each reply is there before its request goes (the client reads a reply whole).
    for (const std::string reply : {"RTSP/1.0 200 OK\r\nCSeq: 5\r\nPublic: ANNOUNCE, SETUP, RECORD\r\n\r\n",
                                    "RTSP/1.0 454 Session Not Found\r\nCSeq: 6\r\n\r\n"}) {
        ASSERT_EQ(send(fds[1], reply.data(), reply.size(), 0), ssize_t(reply.size()));
        EXPECT_EQ(rtsp_session_push_Options(&s), reply.find(" 200 OK") != std::string::npos);
    }
    char buf[1024];
    const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string one = "OPTIONS rtsp://10.0.0.1:554/live RTSP/1.0\r\nCSeq: 5\r\nUser-Agent: Lavf58.35.100\r\n"
                            "Cache-Control: no-cache\r\nSession: 7e3a91c2\r\n\r\n";
    std::string two = one;
    two.replace(two.find("CSeq: 5"), 7, "CSeq: 6");
    EXPECT_EQ(std::string(buf, size_t(n)), one + two);
    close(fds[0]);
    close(fds[1]);
}

// A start whose RECORD is refused sends nothing: the frames queued before it
// wait for the next session, whose sender is only released after RECORD.
TEST(RtspPushStart, ARefusedRecordLeavesTheQueue)
{
    RtpPacket_t p;
    while (pop_rtp_data_from_queue(&p)) {
    }
    const std::string key = StartCode() + Nal(0x67, 6) + StartCode() + Nal(0x65, 9);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(rtsp_push_data(key.data(), int(key.size()), 40 * i, RTSP_PUSH_VIDEO), 0);
    {
        ScriptedIngest ingest("RECORD");
        EXPECT_EQ(rtsp_push_start(ingest.Url().c_str()), 0);
        EXPECT_EQ(rtsp_push_stop(), 0);
        ASSERT_TRUE(ingest.Finish());
        EXPECT_EQ(ingest.requests.size(), 4u);
        EXPECT_EQ(ingest.media, "");
    }
    int left = 0;
    while (pop_rtp_data_from_queue(&p))
        left++;
    EXPECT_EQ(left, 5);
}

} // namespace
