// Sessions of one live source: every session gets the same RTP payloads for
// each frame under headers of its own (SSRC, sequence numbers), and over TCP
// a frame goes out in one write however many packets it makes. The kit runs
// without listeners: the test sets sessions up and plays them on connections
// over socket pairs, and plays the program's live source itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtsp_internal.h"
#include "rtsp_kit.h"
#include "rtsp_live_source.h"
#include "test_support.h"

// The program's video and audio sources of channel 0, as small as the kit
// needs: the call-backs the kit registers, called by SetRtspVideo and
// SetRtspAudio; every reference the kit takes is counted.
namespace {
int g_videoRefs = 0, g_audioRefs = 0;
CLiveVideo *g_video = nullptr;
CLiveAudio *g_audio = nullptr;
} // namespace

CLiveVideo::CLiveVideo(int channel) : m_channel(channel), m_refCount(0)
{
    pthread_mutex_init(&m_captureMutex, nullptr);
    pthread_mutex_init(&m_callbackMutex, nullptr);
}
CLiveVideo::~CLiveVideo() = default;
CLiveVideo *CLiveVideo::getInstance(int channel)
{
    if (channel != 0)
        return nullptr;
    if (g_video == nullptr)
        g_video = new CLiveVideo(0);
    g_videoRefs++;
    return g_video;
}
void CLiveVideo::freeInstance(int) { g_videoRefs--; }
int CLiveVideo::initCapture(int, int, int, int, int) { return 1; }
int CLiveVideo::startCapture() { return 1; }
int CLiveVideo::stopCapture() { return 1; }
const char *CLiveVideo::getAuxSDPLine(int) { return nullptr; }
void CLiveVideo::captureThread() {}
int CLiveVideo::addCallback(LiveVideoCallback fn, void *user)
{
    pthread_mutex_lock(&m_callbackMutex);
    m_callbacks.push_back({fn, user});
    pthread_mutex_unlock(&m_callbackMutex);
    return 1;
}
int CLiveVideo::delCallback(LiveVideoCallback fn, void *user)
{
    pthread_mutex_lock(&m_callbackMutex);
    m_callbacks.remove_if([&](const auto &n) { return n.callback == fn && n.user == user; });
    pthread_mutex_unlock(&m_callbackMutex);
    return 1;
}
int CLiveVideo::SetRtspVideo(int channel, char *data, int len)
{
    if (channel != 0 || g_video == nullptr)
        return 0;
    pthread_mutex_lock(&g_video->m_callbackMutex);
    for (const auto &n : g_video->m_callbacks)
        n.callback(reinterpret_cast<unsigned char *>(data), len, n.user);
    pthread_mutex_unlock(&g_video->m_callbackMutex);
    return 1;
}

CLiveAudio::CLiveAudio(int channel) : m_channel(channel), m_refCount(0)
{
    pthread_mutex_init(&m_captureMutex, nullptr);
    pthread_mutex_init(&m_callbackMutex, nullptr);
}
CLiveAudio::~CLiveAudio() = default;
CLiveAudio *CLiveAudio::getInstance(int channel)
{
    if (channel != 0)
        return nullptr;
    if (g_audio == nullptr)
        g_audio = new CLiveAudio(0);
    g_audioRefs++;
    return g_audio;
}
void CLiveAudio::freeInstance(int) { g_audioRefs--; }
int CLiveAudio::initCapture(int, int, int, int) { return 1; }
int CLiveAudio::startCapture() { return 1; }
int CLiveAudio::stopCapture() { return 1; }
const char *CLiveAudio::getAuxSDPLine(int) { return nullptr; }
void CLiveAudio::captureThread() {}
int CLiveAudio::addCallback(LiveAudioCallback fn, void *user)
{
    pthread_mutex_lock(&m_callbackMutex);
    m_callbacks.push_back({fn, user});
    pthread_mutex_unlock(&m_callbackMutex);
    return 1;
}
int CLiveAudio::delCallback(LiveAudioCallback fn, void *user)
{
    pthread_mutex_lock(&m_callbackMutex);
    m_callbacks.remove_if([&](const auto &n) { return n.callback == fn && n.user == user; });
    pthread_mutex_unlock(&m_callbackMutex);
    return 1;
}
int CLiveAudio::SetRtspAudio(int channel, char *data, int len, int extra)
{
    if (channel != 0 || g_audio == nullptr)
        return 0;
    pthread_mutex_lock(&g_audio->m_callbackMutex);
    for (const auto &n : g_audio->m_callbacks)
        n.callback(reinterpret_cast<unsigned char *>(data), len, extra, n.user);
    pthread_mutex_unlock(&g_audio->m_callbackMutex);
    return 1;
}

namespace {

using namespace rtspkit;

struct RtpPacket {
    uint16_t seq;
    uint32_t ts, ssrc;
    bool marker;
    std::string payload;
};

RtpPacket ParseRtp(const std::string &b)
{
    EXPECT_GE(b.size(), 13u);
    auto word = [&b](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
                                     static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]));
    };
    return {static_cast<uint16_t>(word(0)), word(4), word(8), (b[1] & 0x80) != 0, b.substr(12)};
}

std::string Nal(std::vector<uint8_t> header, size_t size, uint8_t fill)
{
    std::string n(header.begin(), header.end());
    for (size_t i = n.size(); i < size; i++)
        n.push_back(static_cast<char>(fill + i * 7));
    return n;
}

std::string AccessUnit(const std::vector<std::string> &nals)
{
    std::string au;
    for (const std::string &n : nals)
        au += std::string("\0\0\0\1", 4) + n;
    return au;
}

// What a client of one session received: the video packets, and for an
// interleaved one the writes (records of a packet socket) that carried them.
struct Received {
    std::vector<RtpPacket> video;
    std::vector<RtpPacket> audio; // interleaved on channel 2
    int videoWrites = 0;
    int Frames() const
    {
        int n = 0;
        for (const RtpPacket &p : video)
            n += p.marker;
        return n;
    }
};

// Interleaved packets of channel 0 out of a byte string; the rest of an
// incomplete one stays.
void TakeInterleaved(std::string *buf, Received *r)
{
    while (buf->size() >= 4 && (*buf)[0] == '$') {
        size_t len = static_cast<uint8_t>((*buf)[2]) << 8 | static_cast<uint8_t>((*buf)[3]);
        if (buf->size() < 4 + len)
            return;
        if ((*buf)[1] == 0)
            r->video.push_back(ParseRtp(buf->substr(4, len)));
        else if ((*buf)[1] == 2)
            r->audio.push_back(ParseRtp(buf->substr(4, len)));
        buf->erase(0, 4 + len);
    }
    ASSERT_TRUE(buf->empty() || (*buf)[0] == '$') << "lost the interleaved framing";
}

// Reads fd until `frames` whole video frames came, or 10 s passed. A packet
// socket (SOCK_SEQPACKET, UDP) gives one write per read; a stream socket
// any number of bytes.
Received ReadFrames(int fd, bool interleaved, bool stream, int frames)
{
    Received r;
    std::string buf;
    std::vector<char> chunk(2 * 1024 * 1024);
    uint64_t deadline = rtsp_kit_now_ms() + 10000;
    while (r.Frames() < frames && rtsp_kit_now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0)
            break;
        if (!interleaved) {
            r.video.push_back(ParseRtp(std::string(chunk.data(), static_cast<size_t>(n))));
            continue;
        }
        size_t before = r.video.size();
        buf.append(chunk.data(), static_cast<size_t>(n));
        TakeInterleaved(&buf, &r);
        if (!stream && r.video.size() > before)
            r.videoWrites++;
    }
    return r;
}

int BoundUdp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    return fd;
}

int PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

class RtspFanOutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RtspConfig cfg;
        rtsp_config_load(nullptr, &cfg);
        RtspKitSteps steps{};
        steps.get_url_suffix = [](const char *url) -> char * {
            char host[64], path[128];
            int port;
            return rtsp_parse_url(url, host, sizeof host, &port, path, sizeof path) == 0 ? strdup(path) : nullptr;
        };
        steps.parse_live_suffix = [](const char *name, RtspLiveParams *live) {
            if (strcmp(name, "video1") != 0)
                return 0;
            live->live = 1;
            live->has_video = 1;
            live->video_codec = RTSP_VIDEO_H264;
            live->video_index = 0;
            live->framerate = 25;
            live->has_audio = 1;
            live->audio_codec = RTSP_AUDIO_G711A;
            live->samplerate = 8000;
            live->channels = 1;
            return 1;
        };
        steps.play_req = [](int) {};
        steps.timer = [](uint64_t) {};
        steps.key_frame = [](int) {};
        steps.live_video = [](int channel) { return CLiveVideo::getInstance(channel); };
        steps.live_audio = [](int channel) { return CLiveAudio::getInstance(channel); };
        ASSERT_EQ(rtsp_kit_init(&cfg, 60, &steps), 0);
    }

    void TearDown() override
    {
        for (int i = 0; i < RTSP_MAX_SESSIONS; i++)
            TakeSlot(i).reset();
        EXPECT_EQ(g_videoRefs, 0) << "the kit's references to the sources balance out";
        EXPECT_EQ(g_audioRefs, 0) << "the kit's references to the sources balance out";
        for (int fd : fds)
            close(fd);
        for (const auto &c : conns)
            close(c->fd);
    }

    // A connection of the kit over one end of a socket pair of the given
    // type; the client's end in *client.
    std::shared_ptr<Connection> Connect(int type, int *client)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
        fds.push_back(sv[1]);
        *client = sv[1];
        auto c = std::make_shared<Connection>();
        c->fd = sv[0];
        c->local.sin_family = c->peer.sin_family = AF_INET;
        c->local.sin_addr.s_addr = c->peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c->localIp = "127.0.0.1";
        conns.push_back(c);
        return c;
    }

    // SETUP of a track of /video1 on the connection, in the session when
    // one is given; the SSRC the SETUP announced, the session in *session.
    uint32_t SetupTrack(const std::shared_ptr<Connection> &c, int track, const std::string &transport,
                        std::string *session)
    {
        Request r;
        r.method = "SETUP";
        r.url = "rtsp://127.0.0.1/video1/trackID=" + std::to_string(track);
        r.headers["transport"] = transport;
        if (!session->empty())
            r.headers["session"] = *session;
        Reply rep;
        EXPECT_EQ(rtspkit::Setup(c, r, &rep), 200) << transport;
        size_t at = rep.headers.find("Session: "), ssrcAt = rep.headers.find("ssrc=");
        EXPECT_NE(at, std::string::npos);
        EXPECT_NE(ssrcAt, std::string::npos);
        *session = rep.headers.substr(at + 9, rep.headers.find(';', at) - at - 9);
        return static_cast<uint32_t>(strtoul(rep.headers.c_str() + ssrcAt + 5, nullptr, 16));
    }

    // What PAUSE does.
    void PauseSession(const std::string &session)
    {
        Request pause;
        pause.headers["session"] = session;
        std::shared_ptr<Session> s = FindSession(pause);
        ASSERT_TRUE(s);
        std::lock_guard<std::mutex> lock(s->qMutex);
        s->playing = false;
    }

    void PlaySession(const std::string &session)
    {
        Request play;
        play.method = "PLAY";
        play.url = "rtsp://127.0.0.1/video1/";
        play.headers["session"] = session;
        Reply rep;
        int slot = -1;
        EXPECT_EQ(rtspkit::Play(play, &rep, &slot), 200);
    }

    // SETUP and PLAY of /video1's video on the connection; the SSRC the
    // SETUP announced.
    uint32_t Play(const std::shared_ptr<Connection> &c, const std::string &transport)
    {
        std::string session;
        uint32_t ssrc = SetupTrack(c, 0, transport, &session);
        PlaySession(session);
        return ssrc;
    }

    std::vector<int> fds;
    std::vector<std::shared_ptr<Connection>> conns;
};

// Two interleaved sessions and a UDP one on the same source: the same
// payloads in the same packets, each session with its own SSRC and
// consecutive sequence numbers, the marker on each frame's last packet, and
// each interleaved frame in one write.
TEST_F(RtspFanOutTest, SessionsShareEachFramesPacketsUnderTheirOwnHeaders)
{
    int tcpA, tcpB;
    uint32_t ssrcA = Play(Connect(SOCK_SEQPACKET, &tcpA), "RTP/AVP/TCP;unicast;interleaved=0-1");
    uint32_t ssrcB = Play(Connect(SOCK_SEQPACKET, &tcpB), "RTP/AVP/TCP;unicast;interleaved=0-1");
    int rtp = BoundUdp(), rtcp = BoundUdp();
    ASSERT_GE(rtp, 0);
    ASSERT_GE(rtcp, 0);
    fds.insert(fds.end(), {rtp, rtcp});
    int control;
    uint32_t ssrcU = Play(Connect(SOCK_STREAM, &control), "RTP/AVP;unicast;client_port=" + std::to_string(PortOf(rtp)) +
                                                              "-" + std::to_string(PortOf(rtcp)));

    // A key frame (parameter sets and a slice of four fragments) and two
    // P-frames of three fragments each: 12 packets.
    const std::vector<std::string> frames = {
        AccessUnit({Nal({0x67, 0x42, 0x00, 0x1f}, 12, 1), Nal({0x68}, 5, 2), Nal({0x65}, 5000, 3)}),
        AccessUnit({Nal({0x41}, 3000, 4)}),
        AccessUnit({Nal({0x41}, 3500, 5)}),
    };
    for (const std::string &f : frames)
        CLiveVideo::SetRtspVideo(0, const_cast<char *>(f.data()), static_cast<int>(f.size()));

    Received a = ReadFrames(tcpA, true, false, 3), b = ReadFrames(tcpB, true, false, 3),
             u = ReadFrames(rtp, false, false, 3);
    ASSERT_EQ(a.video.size(), 12u);
    EXPECT_EQ(a.videoWrites, 3) << "one write a frame";
    EXPECT_EQ(b.videoWrites, 3) << "one write a frame";
    const std::vector<int> frameEnds = {5, 8, 11};
    for (const auto &[r, ssrc] : {std::pair<const Received &, uint32_t>{a, ssrcA}, {b, ssrcB}, {u, ssrcU}}) {
        ASSERT_EQ(r.video.size(), a.video.size());
        for (size_t i = 0; i < r.video.size(); i++) {
            SCOPED_TRACE("packet " + std::to_string(i));
            EXPECT_EQ(r.video[i].payload, a.video[i].payload);
            EXPECT_EQ(r.video[i].ssrc, ssrc);
            EXPECT_EQ(r.video[i].seq, static_cast<uint16_t>(r.video[0].seq + i));
            bool last = std::find(frameEnds.begin(), frameEnds.end(), static_cast<int>(i)) != frameEnds.end();
            EXPECT_EQ(r.video[i].marker, last);
            if (i > 0 && !r.video[i - 1].marker) {
                EXPECT_EQ(r.video[i].ts, r.video[i - 1].ts) << "one time a frame";
            }
        }
    }
    EXPECT_NE(ssrcA, ssrcB);
    EXPECT_NE(ssrcA, ssrcU);
    // The key frame's slice: its first byte goes into the FU header.
    EXPECT_EQ(a.video[2].payload.substr(0, 2), std::string("\x7c\x85", 2));
    EXPECT_EQ(a.video[2].payload.substr(2), frames[0].substr(4 + 12 + 4 + 5 + 4 + 1, 1398));
}

// A frame of more packets than one write may carry buffers still arrives
// whole and in order on an interleaved connection.
TEST_F(RtspFanOutTest, AFrameBeyondOneWritesBuffersArrivesWhole)
{
    int client;
    Play(Connect(SOCK_STREAM, &client), "RTP/AVP/TCP;unicast;interleaved=0-1");
    const std::string slice = Nal({0x65}, 1200 * 1000, 9); // about 860 packets
    const std::string key = AccessUnit({slice});
    CLiveVideo::SetRtspVideo(0, const_cast<char *>(key.data()), static_cast<int>(key.size()));
    Received r = ReadFrames(client, true, true, 1);
    ASSERT_EQ(r.video.size(), (slice.size() - 1 + 1397) / 1398);
    std::string rebuilt(1, static_cast<char>((r.video[0].payload[0] & 0xe0) | (r.video[0].payload[1] & 0x1f)));
    for (size_t i = 0; i < r.video.size(); i++) {
        EXPECT_EQ(r.video[i].seq, static_cast<uint16_t>(r.video[0].seq + i));
        rebuilt += r.video[i].payload.substr(2);
    }
    EXPECT_EQ(rebuilt, slice);
}

// A track set up while the session is paused gets its frames from the next
// PLAY on, beside the track that played before.
TEST_F(RtspFanOutTest, TrackSetUpAfterAPauseJoinsAtTheNextPlay)
{
    int client;
    std::shared_ptr<Connection> c = Connect(SOCK_SEQPACKET, &client);
    std::string session;
    SetupTrack(c, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", &session);
    PlaySession(session);
    PauseSession(session);
    SetupTrack(c, 1, "RTP/AVP/TCP;unicast;interleaved=2-3", &session);
    PlaySession(session);
    const std::string key = AccessUnit({Nal({0x67, 0x42, 0x00, 0x1f}, 12, 1), Nal({0x68}, 5, 2), Nal({0x65}, 900, 3)});
    std::string silence(320, '\xd5');
    CLiveAudio::SetRtspAudio(0, silence.data(), static_cast<int>(silence.size()), 0);
    CLiveVideo::SetRtspVideo(0, const_cast<char *>(key.data()), static_cast<int>(key.size()));
    Received r = ReadFrames(client, true, false, 1);
    ASSERT_EQ(r.video.size(), 3u);
    ASSERT_EQ(r.audio.size(), 1u);
    EXPECT_EQ(r.audio[0].payload, silence);
}

// A track set up while the session is paused, as its sending thread is
// still busy with a long frame of the other track (over UDP, whose datagrams
// go out without a lock): the SETUP fills the new track in while that thread
// runs on. Under ThreadSanitizer this shows whether the thread reads a
// track's fields without the session's lock; the new track then plays.
TEST_F(RtspFanOutTest, ATrackSetUpWhileTheSenderIsBusyJoinsCleanly)
{
    int videoRtp = BoundUdp(), videoRtcp = BoundUdp(), audioRtp = BoundUdp(), audioRtcp = BoundUdp();
    for (int fd : {videoRtp, videoRtcp, audioRtp, audioRtcp}) {
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int control;
    std::shared_ptr<Connection> c = Connect(SOCK_STREAM, &control);
    std::string session;
    SetupTrack(c, 0,
               "RTP/AVP;unicast;client_port=" + std::to_string(PortOf(videoRtp)) + "-" +
                   std::to_string(PortOf(videoRtcp)),
               &session);
    PlaySession(session);
    // About 3000 packets: the sender goes on long after the first one came.
    const std::string key =
        AccessUnit({Nal({0x67, 0x42, 0x00, 0x1f}, 12, 1), Nal({0x68}, 5, 2), Nal({0x65}, 4 << 20, 3)});
    CLiveVideo::SetRtspVideo(0, const_cast<char *>(key.data()), static_cast<int>(key.size()));
    pollfd first{videoRtp, POLLIN, 0};
    ASSERT_EQ(poll(&first, 1, 10000), 1) << "the frame is being sent";
    PauseSession(session);
    SetupTrack(c, 1,
               "RTP/AVP;unicast;client_port=" + std::to_string(PortOf(audioRtp)) + "-" +
                   std::to_string(PortOf(audioRtcp)),
               &session);
    PlaySession(session);
    std::string silence(320, '\xd5');
    CLiveAudio::SetRtspAudio(0, silence.data(), static_cast<int>(silence.size()), 0);
    pollfd audio{audioRtp, POLLIN, 0};
    ASSERT_EQ(poll(&audio, 1, 10000), 1);
    char packet[2048];
    ssize_t n = recv(audioRtp, packet, sizeof packet, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(12 + silence.size()));
    EXPECT_EQ(std::string(packet + 12, silence.size()), silence);
}

} // namespace
