// The main stream at its full default size (2880x1620 H.265), which every
// other end-to-end test makes at the small test picture: RTSP clients over
// TCP and UDP and a P2P live viewer take it side by side while camapp records
// it to the simulated card. Every frame received must be the frame recorded,
// decoded whole at that size, and every recorded segment must play and hold
// audio for as long as its video. The sensor sees a picture with a camera's
// fine grain, not the synthetic scene's flat fills: its key frames are the
// hundreds of KB a real scene makes at this size, which the stream rings,
// RTP and P2P fragmentation and the recordings' boxes must carry.
#include <filesystem>
#include <numeric>
#include <set>
#include <sstream>

#include "remote_app_fixture.h"
#include "test_picture.h"

namespace {

constexpr unsigned kWidth = 2880, kHeight = 1620;
// Three key-frame intervals (a key frame every 50 frames). Each peer's
// first frame is a key frame; each peer's start forces one, which starts the
// interval anew, so the two other peers' starts leave one whole interval at
// least in every peer's frames, ended by a key frame the encoder's rate
// control gave the whole budget of a key frame (one forced right after
// another gets a tenth of it).
constexpr long kFrames = 150;
constexpr int kSegment = 5; // the shortest recordings the recorder makes
// What that key frame holds at least: more than a 16-bit length can tell,
// which no frame of the small test picture reaches. This scene's came to 140
// to 220 KB on a quiet machine, but on two loaded cores the rate control gave
// the key frames after the forced ones about 80 KB (a flat scene's size), so
// a bound above that would fail on the machine rather than on the road.
constexpr long kBigKeyFrame = 64 * 1024;

// What ffmpeg decoded of a stream or file: the frames' checksums and sizes
// in order, and what it reported at -v error (a frame with missing pieces or
// references, a packet lost).
struct Decoded {
    int status = -1;
    std::string errors;
    std::vector<std::string> sums;
    std::vector<long> bytes; // of each decoded picture (YUV 4:2:0)
    bool Clean() const { return status == 0 && errors.empty(); }
};

Decoded Decode(const std::string &dir, const std::string &input, const std::string &format)
{
    Decoded d;
    const std::string err = dir + "/decode.err";
    std::istringstream in(RunCapture("ffmpeg -nostdin -v error -f " + format + " -i '" + input +
                                         "' -map 0:v -fps_mode passthrough -f framemd5 - 2>'" + err + "'",
                                     &d.status));
    d.errors = ReadFile(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // stream, dts, pts, duration, size, md5
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');)
            f.push_back(x);
        if (f.size() == 6) {
            d.bytes.push_back(atol(f[4].c_str()));
            d.sums.push_back(f[5].substr(f[5].find_first_not_of(' ')));
        }
    }
    return d;
}

// The coded video frames of a file as its demuxer splits them: size and
// whether it is a key frame.
struct Packet {
    long bytes;
    bool key;
};
std::vector<Packet> Packets(const std::string &input, const std::string &format)
{
    std::istringstream in(RunCapture("ffprobe -v error -f " + format + " -select_streams v:0 -show_entries " +
                                     "packet=size,flags -of csv=p=0 '" + input + "' 2>/dev/null"));
    std::vector<Packet> out;
    for (std::string line; std::getline(in, line);) {
        size_t comma = line.find(',');
        if (comma != std::string::npos)
            out.push_back({atol(line.c_str()), line.find('K', comma) != std::string::npos});
    }
    return out;
}

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

class FullSize : public RemoteApp {
protected:
    FullSize() { nsPrefix = "fullsize-e2e-"; }

    // Every recording on the card by name, the open one included, in order.
    std::vector<std::string> Recordings()
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto &e : std::filesystem::recursive_directory_iterator(Path("/mnt/sdcard/video"), ec))
            if (e.is_regular_file() && e.path().extension() == ".mp4")
                out.push_back(e.path().parent_path().filename().string() + "/" + e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static bool Open(const std::string &name) { return name.find("-000000-") != std::string::npos; }

    // A received stream: decoded whole at full size, its first frame a key
    // frame and another within, every frame one the card holds, in the order
    // recorded.
    void CheckReceived(const std::string &what, const std::string &file, const std::vector<std::string> &recorded)
    {
        SCOPED_TRACE(what);
        const std::string dir = std::filesystem::path(file).parent_path();
        const Decoded d = Decode(dir, file, "hevc");
        EXPECT_TRUE(d.Clean()) << d.status << ": " << d.errors.substr(0, 2000);
        EXPECT_EQ(long(d.sums.size()), kFrames);
        for (size_t i = 0; i < d.bytes.size(); i++)
            EXPECT_EQ(d.bytes[i], long(kWidth * kHeight * 3 / 2))
                << "frame " << i << " is not " << kWidth << "x" << kHeight;
        const std::vector<Packet> packets = Packets(file, "hevc");
        EXPECT_EQ(long(packets.size()), kFrames);
        long keys = 0, biggest = 0;
        std::string keySizes;
        for (const Packet &p : packets)
            if (p.key) {
                keys++;
                biggest = std::max(biggest, p.bytes);
                keySizes += " " + std::to_string(p.bytes);
            }
        EXPECT_TRUE(!packets.empty() && packets[0].key);
        EXPECT_GE(keys, 2);
        EXPECT_GE(biggest, kBigKeyFrame) << "no key frame of the size this road is about";
        printf("%s: %zu frames, key frames of%s bytes\n", what.c_str(), packets.size(), keySizes.c_str());
        EXPECT_GE(RunAt(recorded, d.sums), 0)
            << "the " << d.sums.size() << " frames received are not one run of the " << recorded.size() << " recorded";
    }
};

// The road at full size: the main stream over RTSP (TCP and UDP) and P2P live
// view at once, each bounded to three key-frame intervals of frames, while the
// card records 5-s segments; then every segment recorded up to there.
TEST_F(FullSize, MainStreamArrivesWholeOverRtspAndP2pAndItsRecordingsPlay)
{
    const std::string video = Path("/data/config/VideoCfg.CFG");
    ASSERT_EQ(
        Trim(RunCapture("jq -r '\"\\(.MainStream.CompressionType) \\(.MainStream.Width)x\\(.MainStream.Height)\"' '" +
                        video + "'")),
        "265 " + std::to_string(kWidth) + "x" + std::to_string(kHeight))
        << "not the default main stream";
    UseFullPicture();
    // Ten frames of moving test pattern under fixed grain, looped; raw, so
    // that reading it costs camapp no decoding.
    const std::string scene = Path("/tmp/scene.y4m");
    int madeStatus = -1;
    const std::string made = RunCapture("ffmpeg -nostdin -v error -f lavfi -i 'testsrc2=s=" + std::to_string(kWidth) +
                                            "x" + std::to_string(kHeight) + ":r=25:d=0.4,noise=alls=20' " +
                                            "-pix_fmt yuv420p '" + scene + "' 2>&1",
                                        &madeStatus);
    ASSERT_EQ(madeStatus, 0) << made;
    InsertCard();
    const std::string uid =
        StartCamera("CAMAPP_RECORD_SEGMENT_SEC=" + std::to_string(kSegment) + " CAMAPP_VIDEO_SOURCE='" + scene + "'");
    ASSERT_EQ(uid.size(), 20u);
    // The recorder past its first hand-over and the RTSP server up: what the
    // peers receive from now on, the card holds.
    ASSERT_TRUE(WaitUntil([&] { return !Finished().empty(); }, 180000)) << AppTail();
    ASSERT_TRUE(WaitUntil([&] { return app->Output().find("RTSP: serving on") != std::string::npos; }, 60000))
        << AppTail();

    const std::string dir = Path("/tmp/received");
    for (const char *sub : {"tcp", "udp", "p2p"})
        std::filesystem::create_directories(dir + "/" + sub);
    // ffmpeg copies the frames as the RTP depacketizer put them together,
    // in the source's 90-kHz time (a coarser one would merge frames that
    // arrive close together); at -v warning it reports every lost packet.
    auto rtsp = [&](const std::string &transport) {
        return std::make_unique<Peer>(In("ffmpeg -nostdin -v warning -rtsp_transport " + transport +
                                         " -i rtsp://10.79.0.1:554/video1 -map 0:v -c copy -copytb 1 -frames:v " +
                                         std::to_string(kFrames) + " -f hevc '" + dir + "/" + transport +
                                         "/video.h265'"));
    };
    auto tcp = rtsp("tcp"), udp = rtsp("udp");
    auto p2p = Viewer("live " + uid + " --stream main --frames " + std::to_string(kFrames) + " --seconds 300 --out " +
                      dir + "/p2p");
    // Deadlines for a loaded machine only: the frames bound each peer.
    EXPECT_EQ(tcp->Wait(300000), 0) << tcp->Output();
    EXPECT_EQ(udp->Wait(300000), 0) << udp->Output();
    EXPECT_EQ(p2p->Wait(300000), 0) << p2p->Output() << AppTail();
    const std::string rtspTcp = tcp->Output(), rtspUdp = udp->Output(), live = p2p->Output();
    // No packet lost or late on the way (ffmpeg says "RTP: missed N packets"
    // or "max delay reached"), nothing else to warn about.
    EXPECT_EQ(rtspTcp, "");
    EXPECT_EQ(rtspUdp, "");
    EXPECT_EQ(Field(live, "frames"), kFrames) << live;
    EXPECT_EQ(Field(live, "first-key"), 1) << live;
    EXPECT_EQ(Field(live, "codec"), 80) << live;
    EXPECT_EQ(Field(live, "incomplete"), 0) << live;
    EXPECT_EQ(Field(live, "dropped"), 0) << live;

    // The recording up to past the last frame received: a segment begun
    // after the peers were done (its key frame was read after theirs), all
    // before it finished.
    const std::vector<std::string> before = Recordings();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> now = Recordings();
            return !now.empty() && std::find(before.begin(), before.end(), now.back()) == before.end() &&
                   std::none_of(now.begin(), now.end() - 1, Open);
        },
        120000))
        << AppTail();
    // The card as recorded (the segment an orderly stop finishes aside):
    // camapp would only slow the checks down.
    const std::vector<std::string> names = Finished();
    app.reset();
    ASSERT_GE(names.size(), 2u);
    std::vector<std::string> recorded;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string file = Path("/mnt/sdcard/video/" + name);
        int st = -1;
        const std::string probeErrors = RunCapture("ffprobe -v error '" + file + "' 2>&1", &st);
        EXPECT_TRUE(st == 0 && probeErrors.empty()) << probeErrors;
        std::istringstream streams(
            RunCapture("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + file + "'"));
        std::set<std::string> tracks;
        for (std::string line; std::getline(streams, line);)
            tracks.insert(line);
        EXPECT_EQ(tracks, std::set<std::string>(
                              {"hevc," + std::to_string(kWidth) + "," + std::to_string(kHeight), "pcm_alaw"}));
        const Decoded d = Decode(Path("/tmp"), file, "mov");
        EXPECT_TRUE(d.Clean()) << d.status << ": " << d.errors.substr(0, 2000);
        for (size_t i = 0; i < d.bytes.size(); i++)
            EXPECT_EQ(d.bytes[i], long(kWidth * kHeight * 3 / 2)) << "frame " << i;
        recorded.insert(recorded.end(), d.sums.begin(), d.sums.end());
        // Its length is its frames' time: the track's duration is the sum of
        // the stored frame durations, the file's that of its longest track.
        const std::vector<double> durations = StoredDurations(file);
        EXPECT_EQ(durations.size(), d.sums.size());
        const double frames = std::accumulate(durations.begin(), durations.end(), 0.0);
        auto number = [&](const std::string &entries, const std::string &stream) {
            return atof(
                RunCapture("ffprobe -v error " + stream + "-show_entries " + entries + " -of csv=p=0 '" + file + "'")
                    .c_str());
        };
        const double videoSeconds = number("stream=duration", "-select_streams v ");
        const double audioSeconds = number("stream=duration", "-select_streams a ");
        const double fileSeconds = number("format=duration", "");
        EXPECT_NEAR(videoSeconds, frames, 0.002);
        EXPECT_NEAR(fileSeconds, std::max(videoSeconds, audioSeconds), 0.002);
        // Audio for as long as the video, both running up to the next
        // segment's key frame (seen apart: 0.10 s).
        EXPECT_NEAR(audioSeconds, videoSeconds, std::max(0.3, 0.02 * videoSeconds + 0.1));
    }

    CheckReceived("RTSP over TCP", dir + "/tcp/video.h265", recorded);
    CheckReceived("RTSP over UDP", dir + "/udp/video.h265", recorded);
    CheckReceived("P2P live view", dir + "/p2p/video.h265", recorded);
}

} // namespace
