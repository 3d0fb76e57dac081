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
#include <vector>

#include "annexb.h"
#include "cloud_peers.h"
#include "rtsp_push.h"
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
// only in the SETUP reply, as ffmpeg's listener does) and keeps every byte
// received after RECORD until the client closes.
class ScriptedIngest {
public:
    ScriptedIngest()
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
                std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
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
    EXPECT_EQ(RtspPushSdp("10.1.2.3", sps, pps),
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n"
              "a=tool:libavformat 58.35.100\r\nm=video 0 RTP/AVP 96\r\nb=AS:376\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAHtoCgA==,aM48gA==; profile-level-id=42C01E\r\n"
              "a=control:streamid=0\r\na=range:npt=0.000-\r\na=framerate:25\r\n"
              "m=audio 0 RTP/AVP 8\r\nb=AS:47\r\na=rtpmap:8 PCMA/8000/1\r\na=framerate:25\r\na=range:npt=0.000-\r\n"
              "a=control:streamid=1\r\n");
    // Unknown parameter sets: none named (the stream carries them in band).
    EXPECT_NE(RtspPushSdp("10.1.2.3", "", "").find("a=fmtp:96 packetization-mode=1\r\n"), std::string::npos);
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
    const size_t cuts[3][2] = {{0, 1466}, {1466, 1466}, {2932, 67}};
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
