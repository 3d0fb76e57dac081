// The RTSP side started directly (server kit, live sources, the program's
// steps) and fed from files, checked with real clients and a raw one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "file_source.h"
#include "p2p_test_util.h"
#include "proc_sockets.h"
#include "rtsp_client.h"
#include "rtsp_live.h"
#include "test_support.h"

namespace {

class RtspServerTest;
RtspServerTest *g_test = nullptr;
std::atomic<int> g_keyRequests[2];
int g_codecs[4];

int StreamCodec(int stream);
int KeyFrame(int stream, int);

class RtspServerTest : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        g_test = this;
        g_keyRequests[0] = g_keyRequests[1] = 0;
        g_codecs[0] = RTSP_VIDEO_H265;
        g_codecs[1] = RTSP_VIDEO_H264;
        g_codecs[2] = g_codecs[3] = 0;
        rtsp_set_collaborators(StreamCodec, KeyFrame);
    }

    void TearDown() override
    {
        rtsp_stop();
        sources.clear();
        g_test = nullptr;
        TempRoot::TearDown();
    }

    // Starts the server on loopback with more config.xml elements and
    // feeds /video1 with H.265 640x360 and /video2 with H.264 320x180 (a
    // heavy 640x360 one when asked), the frames up to jitterMs late.
    void Start(const std::string &configElements = "", int needAuth = 0, bool heavySub = false, int jitterMs = 0,
               int videoLagMs = 0)
    {
        std::string cfg = WriteConfig(configElements);
        ASSERT_EQ(rtsp_start(cfg.c_str(), 0, needAuth, "video", "audio"), 1);
        port = rtsp_kit_port();
        ASSERT_GT(port, 0);
        std::string main = MakeTestStream(root, RTSP_VIDEO_H265, 640, 360, 2);
        std::string sub = heavySub ? MakeTestStream(root, RTSP_VIDEO_H264, 640, 360, 2, 25, "-qp 0")
                                   : MakeTestStream(root, RTSP_VIDEO_H264, 320, 180, 2);
        ASSERT_FALSE(main.empty());
        ASSERT_FALSE(sub.empty());
        sources.push_back(std::make_unique<FileSource>(0, RTSP_VIDEO_H265, main));
        sources.push_back(std::make_unique<FileSource>(1, RTSP_VIDEO_H264, sub));
        for (auto &s : sources) {
            s->SetJitter(jitterMs);
            s->SetVideoLag(videoLagMs);
            ASSERT_TRUE(s->Start());
        }
    }

    std::string WriteConfig(const std::string &elements)
    {
        std::string cfg = root + "/config.xml";
        std::ofstream(cfg) << "<config><serverip>127.0.0.1</serverip>" << elements << "</config>";
        return cfg;
    }

    std::string Url(const std::string &path, const std::string &auth = "") const
    {
        return "rtsp://" + auth + "127.0.0.1:" + std::to_string(port) + path;
    }

    std::string Probe(const std::string &url, const std::string &transport, int *status = nullptr)
    {
        return RunCapture("timeout 30 ffprobe -v error -rtsp_transport " + transport +
                              " -show_entries stream=codec_name,width,height,sample_rate,channels -of compact '" + url +
                              "' 2>&1",
                          status);
    }

    // ffmpeg's RTSP client over UDP tries port pairs from 5000 up and logs
    // each one another program holds before it takes the next: those lines
    // say nothing about the stream.
    static std::string WithoutPortSearch(const std::string &log)
    {
        std::istringstream in(log);
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.find("bind failed: Address already in use") == std::string::npos)
                kept += line + "\n";
        return kept;
    }

    // Decodes seconds of video and audio with ffmpeg's checks of the
    // timestamps on; returns what it complained about.
    std::string DecodeChecked(const std::string &url, const std::string &transport, int seconds)
    {
        return WithoutPortSearch(RunCapture("timeout 60 ffmpeg -nostdin -v warning -rtsp_transport " + transport +
                                            " -i '" + url + "' -t " + std::to_string(seconds) + " -f null - 2>&1"));
    }

    // Decodes seconds of video; returns the number of decoded frames and the
    // decoder's error output. With audioMs, the audio too, and how many ms
    // of it were decoded.
    int Decode(const std::string &url, const std::string &transport, int seconds, std::string *errors,
               int64_t *audioMs = nullptr)
    {
        std::string errFile = root + "/decode-" + transport + ".err";
        std::string out = RunCapture("timeout 60 ffmpeg -nostdin -v error -rtsp_transport " + transport + " -i '" +
                                     url + "' -t " + std::to_string(seconds) + " -map 0:v" +
                                     (audioMs ? " -map 0:a" : "") + " -f framecrc - 2>" + errFile);
        std::ifstream f(errFile);
        *errors = WithoutPortSearch(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
        // framecrc: "#tb 1: 1/8000" gives a stream's time base, then a line
        // "stream, dts, pts, duration, size, crc" a frame.
        int frames = 0;
        int64_t audioTicks = 0, audioRate = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("#tb 1: 1/", 0) == 0)
                audioRate = std::stoll(line.substr(9));
            if (line.empty() || line[0] == '#')
                continue;
            long long stream = -1, dts = 0, pts = 0, duration = 0;
            if (sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &dts, &pts, &duration) != 4)
                continue;
            if (stream == 0)
                frames++;
            else if (stream == 1)
                audioTicks += duration;
        }
        if (audioMs)
            *audioMs = audioRate > 0 ? audioTicks * 1000 / audioRate : 0;
        return frames;
    }

public:
    int port = 0;
    std::vector<std::unique_ptr<FileSource>> sources;
};

int StreamCodec(int stream) { return stream < 4 ? g_codecs[stream] : 0; }

int KeyFrame(int stream, int)
{
    if (stream < 2) {
        g_keyRequests[stream]++;
        if (g_test && stream < static_cast<int>(g_test->sources.size()))
            g_test->sources[stream]->RequestKeyFrame();
    }
    return 0;
}

// The code of a SETUP repeated every 100 ms while every slot is taken (453),
// at most `tries` times: the server frees slots at its once-a-second look.
int SetupOnceASlotIsFree(RtspClient &client, const std::string &url, const std::string &transport, int tries)
{
    int code = 453;
    for (int i = 0; i < tries && code == 453; i++) {
        code = client.Request("SETUP", url, transport).code;
        if (code == 453)
            usleep(100 * 1000);
    }
    return code;
}

} // namespace

TEST_F(RtspServerTest, ProbeShowsCodecSizeAndAudioOverTcpAndUdp)
{
    Start();
    struct Case {
        const char *path, *transport, *video;
    } cases[] = {
        {"/video1", "tcp", "codec_name=hevc|width=640|height=360"},
        {"/video1", "udp", "codec_name=hevc|width=640|height=360"},
        {"/video2", "tcp", "codec_name=h264|width=320|height=180"},
        {"/video2", "udp", "codec_name=h264|width=320|height=180"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " over " + c.transport);
        int status = -1;
        std::string out = Probe(Url(c.path), c.transport, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.video), std::string::npos) << out;
        EXPECT_NE(out.find("codec_name=pcm_alaw|sample_rate=8000|channels=1"), std::string::npos) << out;
    }
}

TEST_F(RtspServerTest, FfmpegDecodesWithoutErrors)
{
    Start();
    for (const char *transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        std::string errors;
        int frames = Decode(Url("/video2"), transport, 3, &errors);
        EXPECT_GE(frames, 60);
        EXPECT_EQ(errors, "");
    }
}

struct ArrivalCase {
    const char *name;
    int jitterMs;   // how late a frame may reach the server
    int videoLagMs; // how far the video's capture times trail the audio's
};

class RtpTimes : public RtspServerTest, public testing::WithParamInterface<ArrivalCase> {};

// Frames reach the server late and in bursts, the video behind the audio of
// its moment by a little or by more than the clock jump the server looks for
// (the encoder's delay at full size on a loaded camera); the RTP times still
// step by exactly their capture times (40 ms: 3600 ticks of video, 320
// samples of audio), and a decoder that checks timestamps finds nothing to
// complain of. (A video that trailed by over 2 s had the source clock mapped
// anew at each change from audio to video: its RTP times followed the
// arrivals, and ran backwards where they bunched.)
TEST_P(RtpTimes, FollowCaptureTimesDespiteLateArrivals)
{
    Start("", 0, false, GetParam().jitterMs, GetParam().videoLagMs);
    for (const char *path : {"/video1", "/video2"}) {
        SCOPED_TRACE(path);
        RtspClient c(port);
        const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=";
        ASSERT_EQ(c.Request("SETUP", Url(std::string(path) + "/trackID=0"), transport + "0-1\r\n").code, 200);
        ASSERT_EQ(c.Request("SETUP", Url(std::string(path) + "/trackID=1"),
                            transport + "2-3\r\nSession: " + c.Session() + "\r\n")
                      .code,
                  200);
        ASSERT_EQ(c.Request("PLAY", Url(std::string(path) + "/"), "Session: " + c.Session() + "\r\n").code, 200);
        std::vector<uint32_t> video, audio;
        int channel;
        std::string pkt;
        while ((video.size() < 50 || audio.size() < 50) && c.NextPacket(5000, &channel, &pkt)) {
            ASSERT_GE(pkt.size(), 12u);
            uint32_t ts = ntohl(*reinterpret_cast<const uint32_t *>(&pkt[4]));
            if (channel == 0 && (pkt[1] & 0x80)) // last packet of a frame
                video.push_back(ts);
            else if (channel == 2)
                audio.push_back(ts);
        }
        ASSERT_GE(video.size(), 50u);
        ASSERT_GE(audio.size(), 50u);
        for (size_t i = 1; i < video.size(); i++)
            EXPECT_EQ(video[i] - video[i - 1], 3600u) << "video frame " << i;
        for (size_t i = 1; i < audio.size(); i++)
            EXPECT_EQ(audio[i] - audio[i - 1], 320u) << "audio frame " << i;
        for (const char *t : {"tcp", "udp"})
            EXPECT_EQ(DecodeChecked(Url(path), t, 4), "") << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Arrivals, RtpTimes,
                         testing::Values(ArrivalCase{"Jitter", 60, 0}, ArrivalCase{"JitterAndLateVideo", 60, 3000}),
                         [](const testing::TestParamInfo<ArrivalCase> &i) { return std::string(i.param.name); });

// rtspsrc reads an end-of-file only when the server closed a connection it
// still used (for its next request or its TEARDOWN): a server fault whether
// or not the pipeline had played to its end. Any other failure is told
// apart by whether gst-launch saw the end of its 40 buffers.
TEST_F(RtspServerTest, GstreamerPlays)
{
    Start();
    int status = -1;
    std::string out = RunCapture("timeout 30 gst-launch-1.0 rtspsrc location=" + Url("/video2") +
                                     " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=40 2>&1",
                                 &status);
    EXPECT_EQ(out.find("end-of-file"), std::string::npos) << "the server closed a connection rtspsrc still used\n"
                                                          << out;
    const bool ended = out.find("Got EOS from element") != std::string::npos;
    EXPECT_EQ(status, 0) << (ended ? "the pipeline played to its end and failed after it\n" : "no end of stream\n")
                         << out;
    EXPECT_TRUE(ended) << out;
}

TEST_F(RtspServerTest, PathsSelectStreamsAndUnknownOnesAreRefused)
{
    Start();
    struct Case {
        const char *path;
        int code;
        const char *codec;
    } cases[] = {
        {"/video1", 200, "H265/90000"}, {"/VIDEO2", 200, "H264/90000"},
        {"/audio1", 200, "H265/90000"}, {"/video0", 404, nullptr},
        {"/video5", 404, nullptr},      {"/video12", 404, nullptr},
        {"/camera1", 404, nullptr},     {"/", 404, nullptr},
    };
    RtspClient c(port);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        RtspReply r = c.Request("DESCRIBE", Url(k.path), "Accept: application/sdp\r\n");
        EXPECT_EQ(r.code, k.code);
        if (k.codec) {
            EXPECT_NE(r.body.find(k.codec), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("a=rtpmap:8 PCMA/8000/1"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(first_connect, 1);
    int status = -1;
    Probe(Url("/nothing"), "tcp", &status);
    EXPECT_NE(status, 0);
}

TEST_F(RtspServerTest, SdpCarriesTheStreamsParameterSets)
{
    Start();
    RtspClient c(port);
    RtspReply h264 = c.Request("DESCRIBE", Url("/video2"));
    ASSERT_EQ(h264.code, 200);
    EXPECT_TRUE(std::regex_search(h264.body, std::regex("profile-level-id=[0-9A-F]{6}"))) << h264.body;
    EXPECT_TRUE(std::regex_search(h264.body, std::regex("sprop-parameter-sets=[A-Za-z0-9+/=]+,[A-Za-z0-9+/=]+")))
        << h264.body;
    RtspReply h265 = c.Request("DESCRIBE", Url("/video1"));
    ASSERT_EQ(h265.code, 200);
    for (const char *p : {"sprop-vps=", "sprop-sps=", "sprop-pps="})
        EXPECT_NE(h265.body.find(p), std::string::npos) << h265.body;
}

// The announced codec follows the stream's settings; the first <output> of
// config.xml counts only for streams without settings, H.264 otherwise.
TEST_F(RtspServerTest, AnnouncedCodecFollowsStreamSettings)
{
    Start("<output><video><codec>H265</codec></video></output>");
    g_codecs[2] = RTSP_VIDEO_H264;
    RtspClient c(port);
    EXPECT_NE(c.Request("DESCRIBE", Url("/video2")).body.find("H264/90000"), std::string::npos);
    EXPECT_NE(c.Request("DESCRIBE", Url("/video3")).body.find("H264/90000"), std::string::npos);
    EXPECT_NE(c.Request("DESCRIBE", Url("/video4")).body.find("H265/90000"), std::string::npos);
}

TEST_F(RtspServerTest, WithoutOutputAnH264StreamIsAnnouncedAsH264)
{
    Start("<log_enable>1</log_enable>");
    RtspClient c(port);
    RtspReply r = c.Request("DESCRIBE", Url("/video2"));
    EXPECT_NE(r.body.find("H264/90000"), std::string::npos) << r.body;
    r = c.Request("DESCRIBE", Url("/video4"));
    EXPECT_NE(r.body.find("H264/90000"), std::string::npos) << r.body;
}

TEST_F(RtspServerTest, DigestAuthentication)
{
    Start("<user><username>admin</username><password>s3cret</password></user>", 1);
    RtspClient c(port);
    EXPECT_EQ(c.Request("OPTIONS", Url("/video2")).code, 200);
    RtspReply r = c.Request("DESCRIBE", Url("/video2"));
    EXPECT_EQ(r.code, 401);
    EXPECT_NE(r.Header("www-authenticate").find("Digest realm="), std::string::npos);
    // Every challenge brings a fresh nonce.
    std::string again = c.Request("DESCRIBE", Url("/video2")).Header("www-authenticate");
    auto nonceOf = [](const std::string &h) {
        std::smatch m;
        return std::regex_search(h, m, std::regex("nonce=\"([0-9a-f]{32})\"")) ? m[1].str() : std::string();
    };
    EXPECT_NE(nonceOf(r.Header("www-authenticate")), "");
    EXPECT_NE(nonceOf(again), "");
    EXPECT_NE(nonceOf(again), nonceOf(r.Header("www-authenticate")));

    int status = -1;
    std::string out = Probe(Url("/video2"), "tcp", &status);
    EXPECT_NE(status, 0) << out;
    out = Probe(Url("/video2", "admin:wrong@"), "tcp", &status);
    EXPECT_NE(status, 0) << out;
    out = Probe(Url("/video2", "admin:s3cret@"), "tcp", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
}

// The first DESCRIBE after a start has no parameter sets at hand: it asks
// the encoder for a key frame instead of waiting for the next natural one
// (ten seconds away here, far beyond what DESCRIBE waits).
TEST_F(RtspServerTest, FirstDescribeAsksForAKeyFrame)
{
    std::string cfg = WriteConfig("");
    ASSERT_EQ(rtsp_start(cfg.c_str(), 0, 0, "video", "audio"), 1);
    port = rtsp_kit_port();
    std::string stream = MakeTestStream(root, RTSP_VIDEO_H264, 320, 180, 12, 250);
    ASSERT_FALSE(stream.empty());
    sources.push_back(std::make_unique<FileSource>(0, RTSP_VIDEO_H265, "")); // channel 0 unfed
    sources.push_back(std::make_unique<FileSource>(1, RTSP_VIDEO_H264, stream));
    ASSERT_TRUE(sources[1]->Start());
    // The file's own first key frame goes by before anyone listens.
    while (sources[1]->FramesPushed() < 5)
        usleep(20 * 1000);
    RtspClient c(port);
    RtspReply r = c.Request("DESCRIBE", Url("/video2"));
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(g_keyRequests[1], 1);
    EXPECT_TRUE(std::regex_search(r.body, std::regex("sprop-parameter-sets=[A-Za-z0-9+/=]+,[A-Za-z0-9+/=]+")))
        << r.body;
    // Later ones find the sets at hand.
    EXPECT_EQ(c.Request("DESCRIBE", Url("/video2")).code, 200);
    EXPECT_EQ(g_keyRequests[1], 1);
}

TEST_F(RtspServerTest, PlayMakesBothEncodersSendAKeyFrame)
{
    Start();
    RtspClient c(port);
    ASSERT_EQ(c.Request("SETUP", Url("/video2/trackID=0"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
              200);
    RtspReply play = c.Request("PLAY", Url("/video2/"), "Session: " + c.Session() + "\r\nRange: npt=0.000-\r\n");
    EXPECT_EQ(play.code, 200);
    EXPECT_NE(play.Header("rtp-info").find("seq="), std::string::npos);
    EXPECT_EQ(g_keyRequests[0], 1);
    EXPECT_EQ(g_keyRequests[1], 1);

    EXPECT_EQ(c.Request("PAUSE", Url("/video2/"), "Session: " + c.Session() + "\r\n").code, 200);
    EXPECT_EQ(c.Request("PLAY", Url("/video2/"), "Session: " + c.Session() + "\r\n").code, 200);
    EXPECT_EQ(g_keyRequests[0], 2);
    EXPECT_EQ(g_keyRequests[1], 2);

    RtspReply replay = c.Request("PLAY", Url("/video2/"), "Session: " + c.Session() + "\r\nRequire: onvif-replay\r\n");
    EXPECT_EQ(replay.code, 551);
    EXPECT_EQ(c.Request("TEARDOWN", Url("/video2/"), "Session: " + c.Session() + "\r\n").code, 200);
    EXPECT_EQ(c.Request("PLAY", Url("/video2/"), "Session: " + c.Session() + "\r\n").code, 454);
}

TEST_F(RtspServerTest, IdleSessionsAreSweptButOpenInterleavedOnesStay)
{
    Start();
    RtspClient udp(port), tcp(port);
    RtspReply setup =
        udp.Request("SETUP", Url("/video1/trackID=0"), "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n");
    ASSERT_EQ(setup.code, 200);
    // RTP port pairs come from 30000 upward: an even RTP port, RTCP above it.
    std::smatch m;
    std::string transport = setup.Header("transport");
    ASSERT_TRUE(std::regex_search(transport, m, std::regex("server_port=([0-9]+)-([0-9]+)"))) << transport;
    int rtp = std::stoi(m[1]);
    EXPECT_GE(rtp, 30000);
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(std::stoi(m[2]), rtp + 1);
    ASSERT_EQ(tcp.Request("SETUP", Url("/video3/trackID=0"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
              200);
    auto inUse = [] {
        int n = 0;
        for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
            RtspSessionInfo info;
            rtsp_kit_session_info(i, &info);
            n += info.in_use;
        }
        return n;
    };
    ASSERT_EQ(inUse(), 2);
    uint64_t now = rtsp_kit_now_ms();
    rtsp_timer(now + 60 * 1000); // within time-out plus grace
    EXPECT_EQ(inUse(), 2);
    rtsp_timer(now + 71 * 1000);
    EXPECT_EQ(inUse(), 1);
    EXPECT_TRUE(udp.ClosedWithin(5000));
    // The interleaved session on its open connection still answers.
    EXPECT_EQ(tcp.Request("GET_PARAMETER", Url("/video3/"), "Session: " + tcp.Session() + "\r\n").code, 200);
}

TEST_F(RtspServerTest, FourSessionSlots)
{
    Start();
    std::vector<std::unique_ptr<RtspClient>> clients;
    for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
        clients.push_back(std::make_unique<RtspClient>(port));
        EXPECT_EQ(
            clients.back()
                ->Request("SETUP", Url("/video2/trackID=1"), "Transport: RTP/AVP;unicast;client_port=41000-41001\r\n")
                .code,
            200);
    }
    auto fifth = std::make_unique<RtspClient>(port);
    const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    EXPECT_EQ(fifth->Request("SETUP", Url("/video2/trackID=0"), transport).code, 453);
    ASSERT_EQ(clients[0]->Request("TEARDOWN", Url("/video2/"), "Session: " + clients[0]->Session() + "\r\n").code, 200);
    EXPECT_EQ(fifth->Request("SETUP", Url("/video2/trackID=0"), transport).code, 200);
    // A UDP session outlives its client's connection (clients come back on
    // another), but with every slot taken it gives its place to a newcomer.
    clients[1].reset();
    RtspClient sixth(port);
    const int code = SetupOnceASlotIsFree(sixth, Url("/video2/trackID=0"), transport, 50);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(clients[2]->Request("GET_PARAMETER", Url("/video2/"), "Session: " + clients[2]->Session() + "\r\n").code,
              200)
        << "a session on an open connection keeps its place";
    // An interleaved session ends with its connection.
    fifth.reset();
    RtspClient seventh(port);
    bool freed = false;
    for (int i = 0; i < 50 && !freed; i++) {
        freed = seventh.Request("SETUP", Url("/video2/trackID=0"), transport).code == 200;
        if (!freed)
            usleep(100 * 1000);
    }
    EXPECT_TRUE(freed);
}

namespace {

// A UDP socket on a free port of a loopback address.
int BindUdpPort(int *port, const char *ip = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Next datagram within timeoutMs ("" when none).
std::string NextDatagram(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return "";
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Packet types of a compound RTCP packet, and its CNAME ("" when none).
std::vector<int> RtcpTypes(const std::string &p, std::string *cname = nullptr)
{
    std::vector<int> types;
    for (size_t off = 0; off + 4 <= p.size();) {
        int type = static_cast<uint8_t>(p[off + 1]);
        size_t len = (((static_cast<uint8_t>(p[off + 2]) << 8) | static_cast<uint8_t>(p[off + 3])) + 1) * 4;
        if (off + len > p.size())
            break;
        types.push_back(type);
        if (type == 202 && cname && len >= 10 && p[off + 8] == 1)
            *cname = p.substr(off + 10, static_cast<uint8_t>(p[off + 9]));
        off += len;
    }
    return types;
}

bool HasType(const std::vector<int> &types, int type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace

// SETUPs alone hold no slot for long: one client without a login that sets
// up sessions and never plays them takes every slot only until the play wait
// ends; a recorder that then opens main and sub from the same address and
// plays both keeps its sessions past it.
TEST_F(RtspServerTest, SessionsThatNeverPlayGiveTheirSlotsBack)
{
    Start();
    rtsp_kit_set_play_wait_ms(1000);
    // Ports that take the media played.
    int rtpPort = 0, rtcpPort = 0;
    const int rtp = BindUdpPort(&rtpPort), rtcp = BindUdpPort(&rtcpPort);
    ASSERT_GE(rtp, 0);
    ASSERT_GE(rtcp, 0);
    const std::string udp =
        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort) + "\r\n";
    RtspClient hog(port);
    for (int i = 0; i < RTSP_MAX_SESSIONS; i++)
        ASSERT_EQ(hog.Request("SETUP", Url("/video2/trackID=0"), udp).code, 200);
    RtspClient main(port), sub(port);
    EXPECT_EQ(main.Request("SETUP", Url("/video1/trackID=0"), udp).code, 453) << "every slot is taken";
    // The kit looks once a second; the session time-out (60 s) is far off.
    int code = SetupOnceASlotIsFree(main, Url("/video1/trackID=0"), udp, 100);
    ASSERT_EQ(code, 200) << "the slots were not given back";
    // The hog's sessions end at the kit's passes after their waits, which a
    // loaded machine spreads over more than one pass.
    ASSERT_EQ(SetupOnceASlotIsFree(sub, Url("/video2/trackID=0"), udp, 100), 200);
    ASSERT_EQ(main.Request("PLAY", Url("/video1/"), "Session: " + main.Session() + "\r\n").code, 200);
    ASSERT_EQ(sub.Request("PLAY", Url("/video2/"), "Session: " + sub.Session() + "\r\n").code, 200);
    // A session set up after theirs and never played goes; theirs stay.
    RtspClient late(port);
    ASSERT_EQ(late.Request("SETUP", Url("/video2/trackID=0"), udp).code, 200);
    code = 200;
    for (int i = 0; i < 100 && code == 200; i++) {
        code = late.Request("GET_PARAMETER", Url("/video2/"), "Session: " + late.Session() + "\r\n").code;
        if (code == 200)
            usleep(100 * 1000);
    }
    EXPECT_EQ(code, 454);
    EXPECT_EQ(late.Request("PLAY", Url("/video2/"), "Session: " + late.Session() + "\r\n").code, 454);
    EXPECT_EQ(main.Request("GET_PARAMETER", Url("/video1/"), "Session: " + main.Session() + "\r\n").code, 200);
    EXPECT_EQ(sub.Request("GET_PARAMETER", Url("/video2/"), "Session: " + sub.Session() + "\r\n").code, 200);
    close(rtp);
    close(rtcp);
}

// Connections that send nothing hold no place: when all are taken the
// silent one of longest standing makes room for the newcomer, and silent
// connections without a session are closed after a few seconds anyway.
// Connections with a session stay.
TEST_F(RtspServerTest, SilentConnectionsLockNobodyOut)
{
    Start();
    // The holder never plays: its session must outlast the silent connections.
    rtsp_kit_set_play_wait_ms(120000);
    const int kMaxConnections = 16;
    RtspClient holder(port);
    ASSERT_EQ(
        holder.Request("SETUP", Url("/video2/trackID=1"), "Transport: RTP/AVP;unicast;client_port=42100-42101\r\n")
            .code,
        200);
    std::vector<std::unique_ptr<RtspClient>> silent;
    for (int i = 0; i < kMaxConnections - 1; i++) {
        silent.push_back(std::make_unique<RtspClient>(port));
        ASSERT_TRUE(silent.back()->Connected());
    }
    RtspClient newcomer(port);
    EXPECT_EQ(newcomer.Request("OPTIONS", Url("/video2")).code, 200);
    EXPECT_TRUE(silent[0]->ClosedWithin(1000)) << "the oldest silent connection made room";
    EXPECT_FALSE(silent[1]->ClosedWithin(100));
    EXPECT_TRUE(silent.back()->ClosedWithin(15000)) << "silence closes the others";
    EXPECT_EQ(holder.Request("GET_PARAMETER", Url("/video2/"), "Session: " + holder.Session() + "\r\n").code, 200);
    EXPECT_EQ(holder.Request("TEARDOWN", Url("/video2/"), "Session: " + holder.Session() + "\r\n").code, 200);
}

// A client between its requests is no silent connection: one that took
// longer from its DESCRIBE to its SETUP than a connection that never asked
// anything may stay silent (as gst-launch did on a loaded machine, its
// pipeline built in between) still sets up and plays on it.
TEST_F(RtspServerTest, AClientSlowBetweenItsRequestsKeepsItsConnection)
{
    Start();
    RtspClient client(port);
    ASSERT_EQ(client.Request("DESCRIBE", Url("/video2"), "Accept: application/sdp\r\n").code, 200);
    // Silent since after the client's DESCRIBE: once the server has closed
    // it, the client has been silent longer.
    RtspClient mute(port);
    ASSERT_TRUE(mute.Connected());
    ASSERT_TRUE(mute.ClosedWithin(15000)) << "a connection that never asked anything is closed";
    // The server looks at a silent connection once a second: two more see
    // the client's connection stay.
    EXPECT_FALSE(client.ClosedWithin(2000)) << "the server closed the connection of a client between its requests";
    // Ports that take the media played.
    int rtpPort = 0, rtcpPort = 0;
    const int rtp = BindUdpPort(&rtpPort), rtcp = BindUdpPort(&rtcpPort);
    ASSERT_GE(rtp, 0);
    ASSERT_GE(rtcp, 0);
    RtspReply setup = client.Request("SETUP", Url("/video2/trackID=0"),
                                     "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                                         std::to_string(rtcpPort) + "\r\n");
    ASSERT_EQ(setup.code, 200) << "the server closed the connection of a client between its requests";
    EXPECT_EQ(client.Request("PLAY", Url("/video2/"), "Session: " + client.Session() + "\r\n").code, 200);
    EXPECT_EQ(client.Request("TEARDOWN", Url("/video2/"), "Session: " + client.Session() + "\r\n").code, 200);
    close(rtp);
    close(rtcp);
}

// A UDP session is the client's, not its connection's: media keeps flowing
// when the connection closes, and another connection keeps it alive and
// tears it down (which says BYE on RTCP).
TEST_F(RtspServerTest, UdpSessionOutlivesItsConnection)
{
    Start();
    int rtpPort = 0, rtcpPort = 0;
    int rtp = BindUdpPort(&rtpPort), rtcp = BindUdpPort(&rtcpPort);
    ASSERT_GE(rtp, 0);
    ASSERT_GE(rtcp, 0);
    auto first = std::make_unique<RtspClient>(port);
    ASSERT_EQ(first
                  ->Request("SETUP", Url("/video2/trackID=0"),
                            "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                                std::to_string(rtcpPort) + "\r\n")
                  .code,
              200);
    std::string session = first->Session();
    ASSERT_EQ(first->Request("PLAY", Url("/video2/"), "Session: " + session + "\r\n").code, 200);
    EXPECT_NE(NextDatagram(rtp, 5000), "");
    first.reset();
    usleep(300 * 1000);
    while (NextDatagram(rtp, 0) != "") {
    }
    EXPECT_NE(NextDatagram(rtp, 3000), "") << "media goes on without the connection";

    RtspClient second(port);
    EXPECT_EQ(second.Request("GET_PARAMETER", Url("/video2/"), "Session: " + session + "\r\n").code, 200);
    EXPECT_EQ(second.Request("TEARDOWN", Url("/video2/"), "Session: " + session + "\r\n").code, 200);
    bool bye = false;
    std::string cname;
    for (std::string p = NextDatagram(rtcp, 3000); !p.empty() && !bye; p = NextDatagram(rtcp, 3000)) {
        std::vector<int> types = RtcpTypes(p, &cname);
        bye = HasType(types, 203);
        if (bye) {
            EXPECT_EQ(types.front(), 200) << "BYE goes in a compound packet led by a sender report";
            EXPECT_EQ(cname, "camera@127.0.0.1");
        }
    }
    EXPECT_TRUE(bye);
    EXPECT_EQ(second.Request("GET_PARAMETER", Url("/video2/"), "Session: " + session + "\r\n").code, 454);
    close(rtp);
    close(rtcp);
}

namespace {

// A receiver report (RFC 3550 6.4.2) from sender 0x0A0B0C0D with one block
// on the stream of ssrc.
std::string ReceiverReport(uint32_t ssrc)
{
    std::string p = std::string("\x81\xC9\x00\x07\x0A\x0B\x0C\x0D", 8);
    for (int shift = 24; shift >= 0; shift -= 8)
        p += static_cast<char>(ssrc >> shift);
    return p + std::string(20, '\0');
}

void SendTo(int fd, int port, const std::string &datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// The (local, remote) ports of this process's UDP sockets that are
// connected: the server's sockets of its UDP sessions.
std::vector<std::pair<int, int>> ConnectedUdpPorts()
{
    std::vector<std::pair<int, int>> ports;
    for (const ProcSocket &p : Sockets(getpid()))
        if (!p.tcp && p.peerPort != 0)
            ports.emplace_back(p.port, p.peerPort);
    return ports;
}

uint16_t InternetChecksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends, on the raw ICMP socket, a port unreachable from 127.0.0.1 quoting
// a UDP datagram from 127.0.0.1:from to 127.0.0.1:to, as the client's system
// would send it about the server's media (or anyone forging one).
bool SendPortUnreachable(int raw, int from, int to)
{
    uint8_t p[8 + 20 + 8] = {3, 3}; // destination unreachable, port
    uint8_t *ip = p + 8;
    ip[0] = 0x45;
    ip[3] = 20 + 8 + 160; // total length of the quoted datagram
    ip[8] = 64;           // TTL
    ip[9] = IPPROTO_UDP;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    memcpy(ip + 12, &loopback, 4);
    memcpy(ip + 16, &loopback, 4);
    const uint16_t ipSum = htons(InternetChecksum(ip, 20));
    memcpy(ip + 10, &ipSum, 2);
    uint8_t *udp = ip + 20;
    udp[0] = static_cast<uint8_t>(from >> 8);
    udp[1] = static_cast<uint8_t>(from);
    udp[2] = static_cast<uint8_t>(to >> 8);
    udp[3] = static_cast<uint8_t>(to);
    udp[5] = 8 + 160;
    const uint16_t sum = htons(InternetChecksum(p, sizeof p));
    memcpy(p + 2, &sum, 2);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = loopback;
    return sendto(raw, p, sizeof p, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) ==
           static_cast<ssize_t>(sizeof p);
}

uint64_t LastActiveMs(int slot)
{
    RtspSessionInfo info{};
    rtsp_kit_session_info(slot, &info);
    return info.last_active_ms;
}

} // namespace

// What keeps a UDP session alive is its client's receiver reports on the
// stream, from the client's RTCP port: not any datagram to the server's
// ports, not a report on another stream, not one from another port.
TEST_F(RtspServerTest, OnlyTheClientsReportsKeepAUdpSessionAlive)
{
    Start();
    int rtpPort = 0, rtcpPort = 0, otherPort = 0;
    const int rtp = BindUdpPort(&rtpPort), rtcp = BindUdpPort(&rtcpPort), other = BindUdpPort(&otherPort);
    ASSERT_GE(rtp, 0);
    ASSERT_GE(rtcp, 0);
    ASSERT_GE(other, 0);
    RtspClient client(port);
    RtspReply setup = client.Request("SETUP", Url("/video2/trackID=0"),
                                     "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                                         std::to_string(rtcpPort) + "\r\n");
    ASSERT_EQ(setup.code, 200);
    std::smatch m;
    const std::string transport = setup.Header("transport");
    ASSERT_TRUE(std::regex_search(transport, m, std::regex("server_port=([0-9]+)-([0-9]+);ssrc=([0-9A-F]{8})")))
        << transport;
    const int serverRtcp = std::stoi(m[2]);
    const uint32_t ssrc = static_cast<uint32_t>(std::stoul(m[3], nullptr, 16));
    ASSERT_EQ(client.Request("PLAY", Url("/video2/"), "Session: " + client.Session() + "\r\n").code, 200);
    ASSERT_NE(NextDatagram(rtp, 5000), "");
    int slot = -1;
    for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
        RtspSessionInfo info{};
        if (rtsp_kit_session_info(i, &info) == 0 && info.in_use)
            slot = i;
    }
    ASSERT_GE(slot, 0);
    const uint64_t before = LastActiveMs(slot);
    SendTo(rtcp, serverRtcp, std::string("\x80\xC9\x00\x01\x00\x00\x00\x00", 8)); // a report on nothing
    SendTo(rtcp, serverRtcp, ReceiverReport(ssrc + 1));
    SendTo(rtcp, serverRtcp, "keep me alive");
    SendTo(other, serverRtcp, ReceiverReport(ssrc));
    SendTo(rtp, serverRtcp - 1, ReceiverReport(ssrc));
    // The sender looks at its ports every 200 ms at most.
    usleep(1000 * 1000);
    EXPECT_EQ(LastActiveMs(slot), before) << "a datagram that is no report of the client's kept the session alive";
    SendTo(rtcp, serverRtcp, ReceiverReport(ssrc));
    uint64_t after = before;
    for (int i = 0; i < 50 && after == before; i++) {
        usleep(100 * 1000);
        after = LastActiveMs(slot);
    }
    EXPECT_GT(after, before) << "the client's report did not count";
    close(rtp);
    close(rtcp);
    close(other);
}

// A real client's receiver reports count: ffmpeg, watching over UDP, keeps
// its session alive by RTCP alone between its keep-alive requests (every
// half time-out, 30 s).
TEST_F(RtspServerTest, FfmpegsReceiverReportsKeepItsSessionAlive)
{
    Start();
    std::thread viewer([this] { DecodeChecked(Url("/video2"), "udp", 15); });
    int slot = -1;
    uint64_t firstSeen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint64_t last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (slot < 0) {
            for (int i = 0; i < RTSP_MAX_SESSIONS && slot < 0; i++) {
                RtspSessionInfo info{};
                if (rtsp_kit_session_info(i, &info) == 0 && info.in_use) {
                    slot = i;
                    firstSeen = rtsp_kit_now_ms();
                }
            }
        } else {
            last = LastActiveMs(slot);
            if (last >= firstSeen + 2000)
                break;
        }
        usleep(100 * 1000);
    }
    viewer.join();
    ASSERT_GE(slot, 0) << "ffmpeg set up no session";
    EXPECT_GE(last, firstSeen + 2000) << "nothing of ffmpeg's kept its session alive after its PLAY";
}

struct StrangerCase {
    const char *name;
    bool portsOpen;      // the stranger's client ports take the media (never read)
    bool connectionKept; // its control connections stay open, a request on each session now and then
    const char *ownerTransport;
};

class StrangersSessions : public RtspServerTest, public testing::WithParamInterface<StrangerCase> {};

// A stranger on another address (127.0.0.2) sets up and plays every session
// slot over UDP and sends a datagram to each server RTCP port (what once
// kept them for ever). Whether its client ports are closed (its system
// refuses the media) or bound and never read, and whether it closes its
// control connections or keeps them and its sessions alive with requests,
// the owner's ffprobe is served.
TEST_P(StrangersSessions, TheOwnersProbeIsServed)
{
    const StrangerCase &c = GetParam();
    Start();
    std::vector<std::unique_ptr<RtspClient>> stranger;
    std::vector<int> sockets;
    for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
        int rtpPort = 0, rtcpPort = 0;
        const int rtp = BindUdpPort(&rtpPort, "127.0.0.2"), rtcp = BindUdpPort(&rtcpPort, "127.0.0.2");
        ASSERT_GE(rtp, 0);
        ASSERT_GE(rtcp, 0);
        sockets.push_back(rtcp);
        if (c.portsOpen) {
            sockets.push_back(rtp);
        } else {
            close(rtp);
        }
        stranger.push_back(std::make_unique<RtspClient>(port, 0, "127.0.0.2"));
        RtspReply setup = stranger.back()->Request("SETUP", Url("/video2/trackID=0"),
                                                   "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) +
                                                       "-" + std::to_string(rtcpPort) + "\r\n");
        ASSERT_EQ(setup.code, 200);
        std::smatch m;
        const std::string transport = setup.Header("transport");
        ASSERT_TRUE(std::regex_search(transport, m, std::regex("server_port=[0-9]+-([0-9]+)"))) << transport;
        ASSERT_EQ(
            stranger.back()->Request("PLAY", Url("/video2/"), "Session: " + stranger.back()->Session() + "\r\n").code,
            200);
        SendTo(rtcp, std::stoi(m[1]), std::string(8, '\x80'));
    }
    std::atomic<bool> done{false};
    std::thread keeper;
    if (c.connectionKept) {
        // Two seconds of media refused or left unread, then requests on
        // every session while the owner probes.
        usleep(2000 * 1000);
        for (auto &s : stranger)
            EXPECT_EQ(s->Request("OPTIONS", Url("/video2/"), "Session: " + s->Session() + "\r\n").code, 200);
        keeper = std::thread([&] {
            while (!done) {
                for (auto &s : stranger)
                    s->Request("GET_PARAMETER", Url("/video2/"), "Session: " + s->Session() + "\r\n");
                usleep(500 * 1000);
            }
        });
    } else {
        // The owner comes once the server has seen the connections close.
        stranger.clear();
        bool seen = false;
        for (int i = 0; i < 100 && !seen; i++) {
            seen = true;
            for (int slot = 0; slot < RTSP_MAX_SESSIONS; slot++) {
                RtspSessionInfo info{};
                rtsp_kit_session_info(slot, &info);
                seen = seen && !(info.in_use && (info.flags2 & RTSP_SESS_CONN_OPEN));
            }
            if (!seen)
                usleep(50 * 1000);
        }
        ASSERT_TRUE(seen) << "the stranger's connections are still open";
    }
    int status = -1;
    const std::string out = Probe(Url("/video2"), c.ownerTransport, &status);
    done = true;
    if (keeper.joinable())
        keeper.join();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("codec_name=h264|width=320|height=180"), std::string::npos) << out;
    for (int fd : sockets)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrangersSessions,
                         testing::Values(StrangerCase{"ClosedPortsClosedConnections", false, false, "udp"},
                                         StrangerCase{"ClosedPortsOpenConnections", false, true, "udp"},
                                         StrangerCase{"OpenPortsClosedConnections", true, false, "udp"},
                                         StrangerCase{"OpenPortsOpenConnectionsOwnerOnUdp", true, true, "udp"},
                                         StrangerCase{"OpenPortsOpenConnectionsOwnerOnTcp", true, true, "tcp"}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// A session a test client plays over UDP from a loopback address, on ports
// that are bound and never read.
struct HeldSession {
    std::unique_ptr<RtspClient> client;
    std::string url; // of the stream
    int rtp = -1, rtcp = -1;
    int serverRtcp = 0;
    uint32_t ssrc = 0;
    ~HeldSession()
    {
        if (rtp >= 0)
            close(rtp);
        if (rtcp >= 0)
            close(rtcp);
    }
    // The code of its SETUP (and of its PLAY once that was 200).
    int Open(int port, const char *from)
    {
        int rtpPort = 0, rtcpPort = 0;
        rtp = BindUdpPort(&rtpPort, from);
        rtcp = BindUdpPort(&rtcpPort, from);
        client = std::make_unique<RtspClient>(port, 0, from);
        url = "rtsp://127.0.0.1:" + std::to_string(port) + "/video2/";
        const RtspReply setup = client->Request("SETUP", url + "trackID=0",
                                                "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) +
                                                    "-" + std::to_string(rtcpPort) + "\r\n");
        if (setup.code != 200)
            return setup.code;
        std::smatch m;
        const std::string transport = setup.Header("transport");
        if (!std::regex_search(transport, m, std::regex("server_port=[0-9]+-([0-9]+);ssrc=([0-9A-F]{8})")))
            return 0;
        serverRtcp = std::stoi(m[1]);
        ssrc = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
        return client->Request("PLAY", url, "Session: " + client->Session() + "\r\n").code;
    }
    // The code of a request on the session: 200 while it lives, 454 once ended.
    int Ask() { return client->Request("GET_PARAMETER", url, "Session: " + client->Session() + "\r\n").code; }
};

} // namespace

// With every place taken, a newcomer from another address takes the place
// of a session of an address beyond its share: of that address's sessions,
// the one whose client's reports stopped longest ago. An address within its
// share (the owner's one view) keeps its session, and neither the address
// beyond its share nor the newcomer gets more than its own. The client of
// the session that gave way, its control connection still open, hears 454
// to whatever request names it: OPTIONS, its keep-alive, too.
TEST_F(RtspServerTest, AnAddressBeyondItsShareGivesAPlaceToAnother)
{
    Start();
    HeldSession stranger[3], owner, newcomer, more;
    // The stranger's first two report on their streams; the third, set up
    // last, never does. The slots are taken in order.
    for (HeldSession &s : stranger)
        ASSERT_EQ(s.Open(port, "127.0.0.2"), 200);
    // The third's reports count as stopped at its SETUP, before its answer:
    // the first two's must come in a later millisecond.
    const uint64_t thirdSetUp = rtsp_kit_now_ms();
    ASSERT_EQ(owner.Open(port, "127.0.0.1"), 200);
    ASSERT_TRUE(WaitUntil([&] { return rtsp_kit_now_ms() > thirdSetUp; }, 1000));
    for (int i = 0; i < 2; i++)
        SendTo(stranger[i].rtcp, stranger[i].serverRtcp, ReceiverReport(stranger[i].ssrc));
    // Taken in by the sessions' senders (every 200 ms at most): a report
    // moves a session's last activity, which no request of theirs did since.
    ASSERT_TRUE(WaitUntil([&] { return LastActiveMs(0) > thirdSetUp && LastActiveMs(1) > thirdSetUp; }, 10000))
        << "the reports were not taken in";

    HeldSession fifth;
    EXPECT_EQ(fifth.Open(port, "127.0.0.2"), 453) << "an address beyond its share took another's place";
    EXPECT_EQ(newcomer.Open(port, "127.0.0.3"), 200) << "the address holding three of four kept them";
    // RFC 2326: 454 for a session id the server does not know, whatever the
    // method; the answer's bytes as they go.
    const std::string gone = stranger[2].client->Session();
    const std::string url = stranger[2].url;
    const char *methods[] = {"OPTIONS", "GET_PARAMETER", "SET_PARAMETER", "DESCRIBE",
                             "SETUP",   "PLAY",          "PAUSE",         "TEARDOWN"};
    int cseq = 40;
    for (const char *method : methods) {
        SCOPED_TRACE(method);
        const std::string target = std::string(method) == "SETUP" ? url + "trackID=1" : url;
        const RtspReply reply = stranger[2].client->Raw(
            std::string(method) + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + gone +
            "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
        EXPECT_EQ(reply.head,
                  "RTSP/1.0 454 Session Not Found\r\nCSeq: " + std::to_string(cseq) + "\r\nServer: RtspKit/1.0\r\n\r\n")
            << "not the session without reports gave its place, or its client was not told";
        cseq++;
    }
    EXPECT_EQ(stranger[0].Ask(), 200);
    EXPECT_EQ(stranger[1].Ask(), 200);
    EXPECT_EQ(owner.Ask(), 200) << "the owner's one session gave its place";
    // Now two, one and one: the newcomer has its share.
    EXPECT_EQ(more.Open(port, "127.0.0.3"), 453);
    EXPECT_EQ(newcomer.Ask(), 200);
}

// A forged ICMP port unreachable, quoting the server's port and the
// client's, ends nothing, on any track: ffmpeg watching over UDP, sending
// its reports, decodes its 8 s of video (200 frames, all but a few) and of
// audio while a flood of them comes at every RTP and RTCP port of both
// tracks from its PLAY on. Forged from a raw socket on loopback, which
// needs root.
TEST_F(RtspServerTest, ForgedPortUnreachablesLeaveAUdpViewRunning)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raw sockets need root";
    Start();
    std::string errors;
    int frames = 0;
    int64_t audioMs = 0;
    std::atomic<bool> viewed{false};
    std::thread viewer([&] {
        frames = Decode(Url("/video2"), "udp", 8, &errors, &audioMs);
        viewed = true;
    });
    // ffmpeg sets up every track, then plays them together; the program's
    // step after an accepted PLAY asks both encoders for a key frame, and
    // nothing else here asks the main stream's (nobody plays /video1).
    const bool played = WaitUntil([] { return g_keyRequests[0] > 0; }, 30000);
    // The session's sockets, connected to ffmpeg's ports: RTP and RTCP of
    // each track.
    const std::vector<std::pair<int, int>> tuples = ConnectedUdpPorts();
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    int sent = 0;
    for (int round = 0; played && raw >= 0 && !viewed; round++) {
        for (const auto &[local, remote] : tuples)
            sent += SendPortUnreachable(raw, local, remote) ? 1 : 0;
        usleep(10 * 1000);
    }
    if (raw >= 0)
        close(raw);
    viewer.join();
    ASSERT_TRUE(played) << "ffmpeg played nothing: " << errors;
    ASSERT_GE(raw, 0);
    EXPECT_EQ(tuples.size(), 4u) << "not both tracks' RTP and RTCP sockets";
    EXPECT_GE(sent, static_cast<int>(tuples.size()) * 100) << "the flood did not last";
    EXPECT_GE(frames, 160) << errors;
    EXPECT_GE(audioMs, 6400) << errors;
}

// A client that comes back on another connection after its first closed
// has a control connection again: its session keeps its place when every
// slot is taken, and gives it once that connection closes too.
TEST_F(RtspServerTest, ASessionWhoseClientCameBackKeepsItsPlace)
{
    Start();
    int rtpPort = 0, rtcpPort = 0;
    const int rtp = BindUdpPort(&rtpPort), rtcp = BindUdpPort(&rtcpPort);
    ASSERT_GE(rtp, 0);
    ASSERT_GE(rtcp, 0);
    const std::string udp =
        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort) + "\r\n";
    std::vector<std::unique_ptr<RtspClient>> clients;
    for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
        clients.push_back(std::make_unique<RtspClient>(port));
        ASSERT_EQ(clients.back()->Request("SETUP", Url("/video2/trackID=0"), udp).code, 200);
        ASSERT_EQ(
            clients.back()->Request("PLAY", Url("/video2/"), "Session: " + clients.back()->Session() + "\r\n").code,
            200);
    }
    const std::string session = clients[0]->Session();
    clients[0].reset();
    // Back on a new connection once the server has seen the first close.
    auto back = std::make_unique<RtspClient>(port);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; i++) {
        for (int slot = 0; slot < RTSP_MAX_SESSIONS; slot++) {
            RtspSessionInfo info{};
            rtsp_kit_session_info(slot, &info);
            closed = closed || (info.in_use && !(info.flags2 & RTSP_SESS_CONN_OPEN));
        }
        if (!closed)
            usleep(50 * 1000);
    }
    ASSERT_TRUE(closed);
    ASSERT_EQ(back->Request("GET_PARAMETER", Url("/video2/"), "Session: " + session + "\r\n").code, 200);
    RtspClient newcomer(port);
    EXPECT_EQ(newcomer.Request("SETUP", Url("/video2/trackID=0"), udp).code, 453) << "the session came back";
    EXPECT_EQ(back->Request("GET_PARAMETER", Url("/video2/"), "Session: " + session + "\r\n").code, 200);
    back.reset();
    const int code = SetupOnceASlotIsFree(newcomer, Url("/video2/trackID=0"), udp, 50);
    EXPECT_EQ(code, 200);
    close(rtp);
    close(rtcp);
}

// Every transport the client lists is considered in its order; client ports
// and interleaved channels are checked, and two tracks never share one.
TEST_F(RtspServerTest, TransportIsChosenFromTheWholeList)
{
    Start();
    struct Case {
        const char *what, *transport;
        int code;
        const char *chosen;
    } cases[] = {
        {"multicast first", "RTP/AVP;multicast;port=5000-5001,RTP/AVP;unicast;client_port=42010-42011", 200,
         "RTP/AVP;unicast;client_port=42010-42011;"},
        {"unknown profile first", "RTP/SAVP;unicast;client_port=42012-42013, RTP/AVP/TCP;unicast;interleaved=4-5", 200,
         "RTP/AVP/TCP;unicast;interleaved=4-5;"},
        {"one client port", "RTP/AVP;unicast;client_port=42014", 200, "client_port=42014-42015;"},
        {"RTCP port above 65535", "RTP/AVP;unicast;client_port=42016-70000", 461, nullptr},
        {"RTCP port 0", "RTP/AVP;unicast;client_port=42016-0", 461, nullptr},
        {"RTP port 0", "RTP/AVP;unicast;client_port=0-1", 461, nullptr},
        {"port not a number", "RTP/AVP;unicast;client_port=42a-42017", 461, nullptr},
        {"no client port", "RTP/AVP;unicast", 461, nullptr},
        {"no RTCP channel above 255", "RTP/AVP/TCP;unicast;interleaved=255", 461, nullptr},
        {"RTP and RTCP on one channel", "RTP/AVP/TCP;unicast;interleaved=6-6", 461, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RtspClient c(port);
        RtspReply r = c.Request("SETUP", Url("/video2/trackID=0"), std::string("Transport: ") + k.transport + "\r\n");
        EXPECT_EQ(r.code, k.code);
        if (k.chosen) {
            EXPECT_NE(r.Header("transport").find(k.chosen), std::string::npos) << r.Header("transport");
        }
        if (r.code == 200)
            c.Request("TEARDOWN", Url("/video2/"), "Session: " + c.Session() + "\r\n");
    }

    RtspClient c(port);
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=";
    ASSERT_EQ(c.Request("SETUP", Url("/video2/trackID=0"), tcp + "0-1\r\n").code, 200);
    const std::string session = "Session: " + c.Session() + "\r\n";
    EXPECT_EQ(c.Request("SETUP", Url("/video2/trackID=1"), tcp + "1-2\r\n" + session).code, 461);
    RtspReply r = c.Request("SETUP", Url("/video2/trackID=1"), tcp + "0-1,RTP/AVP/TCP;interleaved=2-3\r\n" + session);
    EXPECT_EQ(r.code, 200);
    EXPECT_NE(r.Header("transport").find("interleaved=2-3;"), std::string::npos) << r.Header("transport");

    // Without channels named, the next free pair.
    RtspClient d(port);
    ASSERT_EQ(d.Request("SETUP", Url("/video2/trackID=0"), tcp + "2-3\r\n").code, 200);
    r = d.Request("SETUP", Url("/video2/trackID=1"),
                  "Transport: RTP/AVP/TCP;unicast\r\nSession: " + d.Session() + "\r\n");
    EXPECT_EQ(r.code, 200);
    EXPECT_NE(r.Header("transport").find("interleaved=4-5;"), std::string::npos) << r.Header("transport");
}

// A client that stops reading loses frames; the feeder and other clients
// carry on.
TEST_F(RtspServerTest, SlowClientStallsNeitherFeederNorOthers)
{
    Start("", 0, true); // fills the stalled client's buffers quickly
    RtspClient stalled(port, 4096);
    ASSERT_EQ(
        stalled.Request("SETUP", Url("/video2/trackID=0"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
        200);
    ASSERT_EQ(stalled.Request("PLAY", Url("/video2/"), "Session: " + stalled.Session() + "\r\n").code, 200);
    uint64_t before = sources[1]->FramesPushed();
    std::string errors;
    int frames = Decode(Url("/video2"), "tcp", 3, &errors);
    EXPECT_GE(frames, 60);
    EXPECT_EQ(errors, "");
    EXPECT_GE(sources[1]->FramesPushed() - before, 60u);
    uint32_t dropped = 0;
    for (int wait = 0; wait < 100 && dropped == 0; wait++) {
        for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
            RtspSessionInfo info;
            rtsp_kit_session_info(i, &info);
            dropped += info.dropped_frames;
        }
        usleep(100 * 1000);
    }
    EXPECT_GT(dropped, 0u);
    // The stalled session lives on and answers once its client reads again.
    EXPECT_EQ(stalled.Request("GET_PARAMETER", Url("/video2/"), "Session: " + stalled.Session() + "\r\n").code, 200);
}

// Neither the port nor the fallback can be bound: the start fails and
// leaves nothing behind, so the next one works. In a network namespace of
// its own, where 554 and 8554 are the test's.
TEST_F(RtspServerTest, StartFailsWhenNoPortCanBeBound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a network namespace of its own";
    std::string cfg = WriteConfig("");
    int rc = RunInOwnNetns([&cfg] {
        int taken = ListenTcp(554), fallback = ListenTcp(RTSP_FALLBACK_PORT);
        if (taken < 0 || fallback < 0)
            return 10;
        if (rtsp_start(cfg.c_str(), 554, 0, "video", "audio") != 0 || rtsp_kit_port() != 0)
            return 11;
        close(taken);
        return rtsp_start(cfg.c_str(), 554, 0, "video", "audio") == 1 && rtsp_kit_port() == 554 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(RtspServerTest, RestartKeepsLiveSourcesServing)
{
    Start();
    rtsp_stop();
    ASSERT_EQ(rtsp_start((root + "/config.xml").c_str(), 0, 0, "video", "audio"), 1);
    port = rtsp_kit_port();
    int status = -1;
    std::string out = Probe(Url("/video2"), "tcp", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
}

// After PLAY the video starts with a key frame and sender reports follow
// the media on the RTCP channel.
TEST_F(RtspServerTest, InterleavedStreamStartsAtKeyFrameWithSenderReports)
{
    Start();
    RtspClient c(port);
    const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=";
    ASSERT_EQ(c.Request("SETUP", Url("/video2/trackID=0"), transport + "0-1\r\n").code, 200);
    ASSERT_EQ(c.Request("SETUP", Url("/video2/trackID=1"), transport + "2-3\r\nSession: " + c.Session() + "\r\n").code,
              200);
    ASSERT_EQ(c.Request("PLAY", Url("/video2/"), "Session: " + c.Session() + "\r\n").code, 200);
    int channel;
    std::string pkt;
    bool firstVideo = true, sawAudio = false, videoReport = false;
    for (int i = 0; i < 2000 && !(videoReport && sawAudio) && c.NextPacket(5000, &channel, &pkt); i++) {
        ASSERT_GE(pkt.size(), 12u);
        if (channel == 0 && firstVideo) {
            int type = pkt[12] & 0x1f;
            EXPECT_TRUE(type == 7 || type == 5) << "first video unit has type " << type;
            firstVideo = false;
        } else if (channel == 1) {
            std::string cname;
            EXPECT_EQ(RtcpTypes(pkt, &cname), std::vector<int>({200, 202}));
            EXPECT_EQ(cname, "camera@127.0.0.1");
            videoReport = true;
        } else if (channel == 2) {
            EXPECT_EQ(pkt[1] & 0x7f, 8); // PCMA
            EXPECT_EQ(pkt.size(), 12u + 320u);
            sawAudio = true;
        }
    }
    EXPECT_FALSE(firstVideo);
    EXPECT_TRUE(sawAudio);
    EXPECT_TRUE(videoReport);
    // TEARDOWN: both tracks say BYE before the reply comes.
    ASSERT_TRUE(c.Send("TEARDOWN", Url("/video2/"), "Session: " + c.Session() + "\r\n"));
    std::set<int> byes;
    while (byes.size() < 2 && c.NextPacket(5000, &channel, &pkt)) {
        if ((channel == 1 || channel == 3) && HasType(RtcpTypes(pkt), 203))
            byes.insert(channel);
    }
    EXPECT_EQ(byes, std::set<int>({1, 3}));
}

// Not allowed to bind 554, the server logs it and takes 8554.
TEST_F(RtspServerTest, UnprivilegedProcessFallsBackTo8554)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user";
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(RTSP_FALLBACK_PORT);
    int free8554 = bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(probe);
    if (free8554 != 0)
        GTEST_SKIP() << "port 8554 is in use";
    char dir[] = "/tmp/rtsp-unpriv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);
    std::string stream = MakeTestStream(dir, RTSP_VIDEO_H264, 320, 180, 1);
    ASSERT_FALSE(stream.empty());
    chmod(stream.c_str(), 0644);
    std::string out = RunCapture("timeout -s INT 3 setpriv --reuid=65534 --regid=65534 --clear-groups " + BinDir() +
                                 "/rtsp-file-serve -p 554 -l 127.0.0.1 " + stream + " 2>&1");
    EXPECT_NE(out.find("cannot bind 127.0.0.1:554 (Permission denied), using 8554"), std::string::npos) << out;
    EXPECT_NE(out.find("port=8554"), std::string::npos) << out;
    std::filesystem::remove_all(dir);
}

TEST_F(RtspServerTest, MalformedRequestsAreRefused)
{
    Start();
    struct Case {
        const char *what;
        std::string bytes;
        int code; // 0: the connection is closed without a reply
    } cases[] = {
        {"no version", "DESCRIBE rtsp://x/video1\r\nCSeq: 1\r\n\r\n", 400},
        {"HTTP version", "DESCRIBE rtsp://x/video1 HTTP/1.1\r\nCSeq: 1\r\n\r\n", 400},
        {"unknown method", "RECORD rtsp://x/video1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
        {"bad URL", "DESCRIBE video1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"huge body", "SET_PARAMETER rtsp://x/video1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n", 0},
        {"endless header", "OPTIONS * RTSP/1.0\r\nX: " + std::string(70000, 'a'), 0},
        {"no transport", "SETUP rtsp://x/video1/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 461},
        {"multicast", "SETUP rtsp://x/video1/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;multicast\r\n\r\n",
         461},
        {"bad track", "SETUP rtsp://x/video1/trackID=7 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n", 404},
        {"no session", "PLAY rtsp://x/video1 RTSP/1.0\r\nCSeq: 1\r\nSession: 1234\r\n\r\n", 454},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RtspClient raw(port);
        EXPECT_EQ(raw.Raw(c.bytes).code, c.code);
    }
    // The server still serves.
    RtspClient good(port);
    EXPECT_EQ(good.Request("DESCRIBE", Url("/video2")).code, 200);
}
