// media-dump against real peers: ffprobe reports the configured codec, size,
// frame rate and key-frame interval; ffmpeg decodes every file cleanly.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "media_fixture.h"

namespace {

struct Probe {
    std::string codec;
    int width = 0, height = 0;
    std::string rate;
    int frames = 0;
    std::vector<int> keyIndexes;
};

Probe ProbeFile(const std::string &path)
{
    Probe p;
    std::string out = RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
                                 path + "'");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name") p.codec = v;
        if (k == "width") p.width = atoi(v.c_str());
        if (k == "height") p.height = atoi(v.c_str());
        if (k == "r_frame_rate") p.rate = v;
        if (k == "nb_read_frames") p.frames = atoi(v.c_str());
    }
    std::string flags = RunCapture("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" +
                                   path + "'");
    std::istringstream fl(flags);
    for (int i = 0; std::getline(fl, line); i++)
        if (!line.empty() && line[0] == 'K')
            p.keyIndexes.push_back(i);
    return p;
}

bool DecodesCleanly(const std::string &args)
{
    int status = -1;
    std::string err = RunCapture("ffmpeg -v error " + args + " -f null - 2>&1", &status);
    return status == 0 && err.empty();
}

// A number of one line of media-dump's report: the value after key on the
// line that starts with line (UINT_MAX when missing).
unsigned Field(const std::string &out, const std::string &line, const std::string &key)
{
    size_t at = out.find("\n" + line);
    at = at == std::string::npos ? (out.rfind(line, 0) == 0 ? 0 : at) : at + 1;
    if (at == std::string::npos)
        return UINT_MAX;
    size_t end = out.find('\n', at);
    size_t k = out.find(" " + key, at);
    if (k == std::string::npos || (end != std::string::npos && k > end))
        return UINT_MAX;
    return static_cast<unsigned>(strtoul(out.c_str() + k + 1 + key.size(), nullptr, 10));
}

class MediaDump : public MediaRoot {
protected:
    std::string Run(int seconds, int settle = 0)
    {
        std::string dir = Path("/out");
        std::filesystem::create_directories(dir);
        int status = -1;
        std::string out = RunCapture(BinDir() + "/media-dump --seconds " + std::to_string(seconds) + " --settle " +
                                         std::to_string(settle) + " --out " + dir + " 2>/dev/null",
                                     &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // A stream's file as `out` (the dump's report) describes it; minFrames
    // stays low where a loaded machine may drop many frames at the source.
    void ExpectStream(const std::string &out, const std::string &file, const char *codec, int w, int h, int gop,
                      int minFrames = 10)
    {
        std::string path = Path("/out/" + file);
        ASSERT_TRUE(std::filesystem::exists(path)) << file;
        Probe p = ProbeFile(path);
        EXPECT_EQ(p.codec, codec) << file;
        EXPECT_EQ(p.width, w) << file;
        EXPECT_EQ(p.height, h) << file;
        EXPECT_EQ(p.rate, "25/1") << file;
        EXPECT_GE(p.frames, minFrames) << file;
        ASSERT_FALSE(p.keyIndexes.empty()) << file;
        EXPECT_EQ(p.keyIndexes[0], 0) << file << " starts with a key frame";
        // Key frames come every gop frames of the source: fewer frames apart
        // in the file when the encoder dropped some, or when the dump's
        // reader fell a ring's length behind (moved up to the writer: a break
        // in the sequence numbers; or a frame overwritten while it was copied
        // out, skipped to the next key frame), all of a loaded machine.
        const std::string stream = file.substr(0, file.find('.')) + ":";
        const unsigned dropped = Field(out, stream, "dropped_total="), gaps = Field(out, stream, "gaps="),
                       torn = Field(out, stream, "torn=");
        ASSERT_NE(dropped, UINT_MAX) << out;
        ASSERT_NE(gaps, UINT_MAX) << out;
        ASSERT_NE(torn, UINT_MAX) << out;
        for (size_t i = 1; i < p.keyIndexes.size(); i++) {
            if (dropped == 0 && gaps == 0 && torn == 0)
                EXPECT_EQ(p.keyIndexes[i] - p.keyIndexes[i - 1], gop) << file << "\n" << out;
            else
                EXPECT_LE(p.keyIndexes[i] - p.keyIndexes[i - 1], gop)
                    << file << ", " << dropped << " dropped, " << gaps << " gaps, " << torn << " torn";
        }
        EXPECT_TRUE(DecodesCleanly("-i '" + path + "'")) << file;
    }
};

} // namespace

TEST_F(MediaDump, DefaultSettingsGiveThreeStreamsAndAudio)
{
    // The default settings' main stream as the camera encodes it.
    UseFullPicture();
    // The audio goes with the main stream, whose reader starts at its first
    // key frame: on a loaded machine that comes seconds late (the dump waits
    // for it).
    std::string out = Run(4, 3);
    // The full-size main stream may lose frames at the source on a loaded
    // machine; what it made must still land whole: the file holds exactly the
    // frames the dump counted, the ring lost none, and a short file is
    // explained by frames the encoder dropped.
    ExpectStream(out, "main.h265", "hevc", 2880, 1620, 50, 1);
    const unsigned dumped = Field(out, "main:", "dumped="), dropped = Field(out, "main:", "dropped_at_source=");
    EXPECT_EQ(ProbeFile(Path("/out/main.h265")).frames, static_cast<int>(dumped)) << out;
    EXPECT_EQ(Field(out, "main:", "gaps="), 0u) << out;
    EXPECT_TRUE(dumped >= 10 || dropped > 0) << out;
    ExpectStream(out, "sub.h265", "hevc", 640, 360, 50);
    ExpectStream(out, "third.h264", "h264", 640, 360, 50);
    std::string audio = Path("/out/audio.alaw");
    ASSERT_TRUE(std::filesystem::exists(audio));
    EXPECT_GT(std::filesystem::file_size(audio), 320u * 25);
    EXPECT_EQ(std::filesystem::file_size(audio) % 320, 0u);
    EXPECT_TRUE(DecodesCleanly("-f alaw -ar 8000 -ac 1 -i '" + audio + "'"));
    EXPECT_NE(out.find("process: cpu="), std::string::npos) << out;
}

TEST_F(MediaDump, CodecSwitchInTheSettingsChangesWhatLands)
{
    UseSmallStreams();
    runVideoCfg.MainStream.CompressionType = 265;
    runVideoCfg.SecondStream.CompressionType = 264;
    runVideoCfg.ThirdStream.CompressionType = 265;
    runVideoCfg.ThirdStream.MaxKeyInterval = 10;
    runVideoCfg.ThirdStream.EncodeAudio = 0;
    runVideoCfg.MainStream.EncodeAudio = 0;
    ASSERT_EQ(VideoCfgSave(), 1);
    std::string out = Run(3);
    ExpectStream(out, "main.h265", "hevc", 640, 360, 50);
    ExpectStream(out, "sub.h264", "h264", 320, 180, 50);
    ExpectStream(out, "third.h265", "hevc", 352, 288, 10);
    EXPECT_FALSE(std::filesystem::exists(Path("/out/main.h264")));
    EXPECT_FALSE(std::filesystem::exists(Path("/out/third.h264")));
    // The audio comes from the first stream that carries it (the second).
    EXPECT_TRUE(std::filesystem::exists(Path("/out/audio.alaw")));
}

namespace {

// Mean of one signalstats value over a file's frames (ffprobe's lavfi input).
double MeanStat(const std::string &path, const char *key)
{
    std::string cmd = "ffmpeg -v error -i '" + path +
                      "' -vf signalstats,metadata=print:file=-:key=lavfi.signalstats." + key + " -f null - 2>&1";
    std::string text = RunCapture(cmd);
    double sum = 0;
    int n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t eq = text.find('=', at);
        if (eq == std::string::npos)
            break;
        sum += atof(text.c_str() + eq + 1);
        n++;
    }
    return n ? sum / n : -1;
}

} // namespace

// The sensor and the microphone can play a video file and a WAV file.
TEST_F(MediaDump, VideoFileAndWavFileSources)
{
    std::string video = Path("/red.mp4"), wav = Path("/loud.wav");
    int status = -1;
    RunCapture("ffmpeg -v error -y -f lavfi -i color=c=red:s=320x240:r=25:d=1 -pix_fmt yuv420p '" + video + "' 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    RunCapture("sox -n -r 16000 -b 16 -c 2 '" + wav + "' synth 1 sine 300 vol 0.8 2>&1", &status);
    ASSERT_EQ(status, 0);
    UseSmallStreams();
    ASSERT_EQ(VideoCfgSave(), 1);
    setenv("CAMAPP_VIDEO_SOURCE", video.c_str(), 1);
    setenv("CAMAPP_AUDIO_SOURCE", wav.c_str(), 1);
    Run(2);
    unsetenv("CAMAPP_VIDEO_SOURCE");
    unsetenv("CAMAPP_AUDIO_SOURCE");
    // Red: high V (Cr) on every stream's picture, unlike the synthetic scene.
    EXPECT_GT(MeanStat(Path("/out/main.h264"), "VAVG"), 200);
    EXPECT_GT(MeanStat(Path("/out/third.h264"), "VAVG"), 200);
    // The loud WAV, not the quiet default tone, reached the A-law stream.
    std::string stat = RunCapture("sox -t al -r 8000 -c 1 '" + Path("/out/audio.alaw") + "' -n stat 2>&1");
    auto at = stat.find("RMS     amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_GT(atof(stat.c_str() + at + strlen("RMS     amplitude:")), 0.3);
}
