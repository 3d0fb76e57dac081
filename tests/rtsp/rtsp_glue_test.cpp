// The program's RTSP glue over real stream rings: the feeders carry what the
// writers put into the main and sub rings to RTSP clients.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "Cfg_Video.h"
#include "RtspServer.h"
#include "file_source.h"
#include "rtsp_client.h"
#include "hi_buf.h"
#include "rtsp_live.h"
#include "test_support.h"

namespace {

// Writes a file's access units (and one audio frame each) into a ring at 25
// frames a second, as the capture threads do, each stamped 40 ms after the
// one before; with jitter, up to jitterMs late.
class RingWriter {
public:
    RingWriter(int stream, int codec, const std::string &path, int jitterMs = 0)
        : m_stream(stream), m_jitterMs(jitterMs)
    {
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        m_units = SplitAccessUnits(codec, data, &m_key);
    }
    ~RingWriter()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    void Start()
    {
        m_thread = std::thread([this] {
            std::vector<uint8_t> audio(320, 0xd5);
            tagVS_DATETIME_S dt{2026, 1, 1, 0, 0, 0, 0};
            uint64_t pts = 0;
            unsigned seed = 7;
            auto start = std::chrono::steady_clock::now();
            for (size_t i = 0; !m_stop; i = (i + 1) % m_units.size(), pts += 40) {
                VS_BUF_WriteFrame(0, m_stream, m_key[i] ? VS_FRAME_I : VS_FRAME_P, m_units[i].data(),
                                  static_cast<int>(m_units[i].size()), pts, &dt);
                VS_BUF_WriteFrame(0, m_stream, VS_FRAME_AUDIO, audio.data(), static_cast<int>(audio.size()), pts,
                                  nullptr);
                int late = m_jitterMs > 0 ? static_cast<int>(rand_r(&seed) % m_jitterMs) : 0;
                std::this_thread::sleep_until(start + std::chrono::milliseconds(pts + 40 + late));
            }
        });
    }
    size_t Units() const { return m_units.size(); }

private:
    int m_stream, m_jitterMs;
    std::vector<std::vector<uint8_t>> m_units;
    std::vector<bool> m_key;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class RtspGlueTest : public TempRoot {};

// The feeders start once per process, so one test carries them through:
// codecs of both streams, then the ring's capture times in the RTP times.
TEST_F(RtspGlueTest, FeedersServeMainAndSubStreamsWithTheirCodecs)
{
    ASSERT_EQ(VS_BUF_Init(), 0);
    ASSERT_EQ(VS_BUF_Create(0, 0, 819200, 4), 0);
    ASSERT_EQ(VS_BUF_Create(0, 1, 131072, 4), 0);
    runVideoCfg.MainStream.EncodeVideo = 1;
    runVideoCfg.MainStream.CompressionType = 265;
    runVideoCfg.SecondStream.EncodeVideo = 1;
    runVideoCfg.SecondStream.CompressionType = 264;
    runVideoCfg.ThirdStream.EncodeVideo = 0;
    RingWriter main(0, RTSP_VIDEO_H265, MakeTestStream(root, RTSP_VIDEO_H265, 640, 360, 2));
    RingWriter sub(1, RTSP_VIDEO_H264, MakeTestStream(root, RTSP_VIDEO_H264, 320, 180, 2), 60);
    ASSERT_GT(main.Units(), 0u);
    ASSERT_GT(sub.Units(), 0u);
    main.Start();
    sub.Start();

    // config.xml in the working folder: loopback only, any free port, so
    // tests run side by side.
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::ofstream("config.xml") << "<config><serverip>127.0.0.1</serverip></config>";
    RtspSetPort(0);
    EXPECT_EQ(RtspServer_Init(), 0);
    int port = rtsp_kit_port();
    ASSERT_GT(port, 0);
    struct Case {
        const char *path, *video;
    } cases[] = {{"/video1", "codec_name=hevc|width=640|height=360"},
                 {"/video2", "codec_name=h264|width=320|height=180"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int status = -1;
        std::string out = RunCapture("timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries "
                                     "stream=codec_name,width,height,sample_rate,channels -of compact "
                                     "rtsp://127.0.0.1:" +
                                         std::to_string(port) + c.path + " 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.video), std::string::npos) << out;
        EXPECT_NE(out.find("codec_name=pcm_alaw|sample_rate=8000|channels=1"), std::string::npos) << out;
    }

    // The sub stream's frames reach the ring late and in bursts: the RTP
    // times step by the capture times all the same.
    RtspClient c(port);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/video2";
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=";
    ASSERT_EQ(c.Request("SETUP", url + "/trackID=0", tcp + "0-1\r\n").code, 200);
    ASSERT_EQ(c.Request("SETUP", url + "/trackID=1", tcp + "2-3\r\nSession: " + c.Session() + "\r\n").code, 200);
    ASSERT_EQ(c.Request("PLAY", url + "/", "Session: " + c.Session() + "\r\n").code, 200);
    std::vector<uint32_t> video, audio;
    int channel;
    std::string pkt;
    while ((video.size() < 40 || audio.size() < 40) && c.NextPacket(5000, &channel, &pkt)) {
        ASSERT_GE(pkt.size(), 12u);
        uint32_t ts = ntohl(*reinterpret_cast<const uint32_t *>(&pkt[4]));
        if (channel == 0 && (pkt[1] & 0x80))
            video.push_back(ts);
        else if (channel == 2)
            audio.push_back(ts);
    }
    ASSERT_GE(video.size(), 40u);
    ASSERT_GE(audio.size(), 40u);
    for (size_t i = 1; i < video.size(); i++)
        EXPECT_EQ(video[i] - video[i - 1], 3600u) << "video frame " << i;
    for (size_t i = 1; i < audio.size(); i++)
        EXPECT_EQ(audio[i] - audio[i - 1], 320u) << "audio frame " << i;

    EXPECT_EQ(SetRtspVideo(4, nullptr, 0), 0);
    EXPECT_EQ(Stop_Rtsp_Server(7), 7);
    EXPECT_EQ(bLiveThreadExit, 1);
    rtsp_stop();
    usleep(300 * 1000); // the feeders end on their next frame, while the writers still write
}

// Whatever advertises the RTSP port asks RtspGetPort: after the fallback it
// names the port that serves, and a restart starts from the set port again.
// In a network namespace of its own, where 554 and 8554 are the test's.
TEST_F(RtspGlueTest, GetPortNamesThePortThatServes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a network namespace of its own";
    // The set port is the process's: a case run before may have set another.
    RtspSetPort(554);
    std::string cfg = root + "/config.xml";
    std::ofstream(cfg) << "<config><serverip>127.0.0.1</serverip></config>";
    int rc = RunInOwnNetns([&cfg] {
        int taken = ListenTcp(554);
        if (taken < 0 || RtspGetPort() != 554)
            return 10;
        if (RtspStart(cfg.c_str(), RtspGetPort(), 0, "video", "audio") != 1)
            return 11;
        if (RtspGetPort() != RTSP_FALLBACK_PORT)
            return 12;
        rtsp_stop();
        if (RtspGetPort() != 554)
            return 13;
        close(taken);
        if (RtspStart(cfg.c_str(), RtspGetPort(), 0, "video", "audio") != 1 || RtspGetPort() != 554)
            return 14;
        rtsp_stop();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
