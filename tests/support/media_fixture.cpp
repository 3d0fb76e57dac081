/*
 * Gives media tests a sandbox root with default video settings, an optional executor child and
 * helpers to record and decode streams. The settings live in the global runVideoCfg, which
 * UseSmallStreams changes and RecordStream reads to name its file. A recording's path can go
 * straight to LastFrameRgb, which has ffmpeg decode it and returns the pixels of its final
 * picture.
 */
#include "media_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ez_video.h"
#include "hi_buf.h"
#include "root_path.h"

void MediaRoot::SetUp()
{
    TempRoot::SetUp();
    VideoCfgLoadDef();
}

void MediaRoot::TearDown()
{
    // Only a real child's pid may reach kill: -1 would signal every process the user may signal.
    // The wait reaps the child before the base class takes down the root.
    if (executor > 0) {
        kill(executor, SIGTERM);
        waitpid(executor, nullptr, 0);
    }
    TempRoot::TearDown();
}

void MediaRoot::UseSmallStreams()
{
    runVideoCfg.MainStream.CompressionType = 264;
    runVideoCfg.MainStream.Width = 640;
    runVideoCfg.MainStream.Height = 360;
    runVideoCfg.SecondStream.CompressionType = 265;
    runVideoCfg.SecondStream.Width = 320;
    runVideoCfg.SecondStream.Height = 180;
    runVideoCfg.ThirdStream.CompressionType = 264;
    runVideoCfg.ThirdStream.Width = 352;
    runVideoCfg.ThirdStream.Height = 288;
}

void MediaRoot::StartExecutor()
{
    executor = fork();
    if (executor == 0) {
        std::string exe = BinDir() + "/camapp-exec";
        execl(exe.c_str(), exe.c_str(), nullptr);
        // Leaves without the exit handlers and buffered output copied from the test process. The
        // assertion below catches a failed fork, not a failed exec.
        _exit(127);
    }
    ASSERT_GT(executor, 0);
}

std::string MediaRoot::ReadFile(const std::string &abs) const
{
    std::ifstream in(Path(abs), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void MediaRoot::WriteFile(const std::string &abs, const std::vector<uint8_t> &bytes) const
{
    std::ofstream out(Path(abs), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::string MediaRoot::RecordStream(int stream, int ms, time_t *lastAt, uint64_t *lastPtsMs)
{
    using Clock = std::chrono::steady_clock;
    const VideoStreamInfo &cfg = stream == 0   ? runVideoCfg.MainStream
                                 : stream == 1 ? runVideoCfg.SecondStream
                                               : runVideoCfg.ThirdStream;
    // The suffix tells ffmpeg which raw format to expect, as the file has no container.
    std::string path = Path("/tmp/stream" + std::to_string(stream) + (cfg.CompressionType == 265 ? ".h265" : ".h264"));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    void *reader = nullptr;
    EXPECT_EQ(MID_STREAM_Add_Reader(stream, &reader), 0);
    // From the writer's place on (a reader starts at the ring's oldest frame),
    // with a key frame now rather than at the next interval (up to 2 s away).
    int policy = POSITION_POLICY_WRITER;
    MID_MPP_Venc_RequestIDR(stream, 0);
    bool keyed = false;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    // Recording runs past ms while no key frame has come, but by 20 s at most: with ms = 2000 it
    // gives up after 22 s.
    auto giveUp = end + std::chrono::seconds(20);
    while ((Clock::now() < end || !keyed) && Clock::now() < giveUp) {
        int type = -1;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        uint64_t pts = 0;
        int ret = VS_BUF_GetFramePtr(reader, policy, 0, &type, &data, nullptr, &len, &pts, nullptr, nullptr, nullptr, 0);
        // Only the first read jumps to the writer; later ones go on from the reader's own place,
        // so frames in between are not skipped.
        policy = POSITION_POLICY_CURRENT;
        if (ret == VS_BUF_ERR_NO_FRAME) {
            usleep(5000);
            continue;
        }
        if (ret != 0)
            break;
        // Writing begins with the first frame of type 0, so the file can be decoded from its
        // start. Type 3 is left out throughout.
        keyed = keyed || type == 0;
        if (type == 3 || !keyed)
            continue;
        out.write(reinterpret_cast<const char *>(data), len);
        if (lastAt != nullptr)
            *lastAt = time(nullptr);
        if (lastPtsMs != nullptr)
            *lastPtsMs = pts;
    }
    MID_STREAM_Del_Reader(reader);
    return path;
}

std::vector<uint8_t> MediaRoot::LastFrameRgb(const std::string &file, int x, int y, int w, int h)
{
    std::string raw = Path("/tmp/crop.rgb");
    int status = -1;
    RunCapture("ffmpeg -v error -threads 1 -y -i '" + file + "' -vf crop=" + std::to_string(w) + ":" +
                   std::to_string(h) + ":" + std::to_string(x) + ":" + std::to_string(y) +
                   " -f rawvideo -pix_fmt rgb24 '" + raw + "' 2>&1",
               &status);
    EXPECT_EQ(status, 0);
    std::string all = ReadFile("/tmp/crop.rgb");
    // ffmpeg writes the cropped pictures back to back, three bytes a pixel, so the last w * h * 3
    // bytes are the final one: 6144 bytes for 64 x 32.
    size_t frame = size_t(w) * h * 3;
    if (all.size() < frame)
        return {};
    return std::vector<uint8_t>(all.end() - std::ptrdiff_t(frame), all.end());
}

bool MakeAlawFile(const std::string &path, size_t bytes)
{
    int status = -1;
    // A-law takes one byte a sample, 8000 a second. Half a second extra leaves something to cut:
    // 16000 bytes asks for 2.5 s, about 20000 bytes, trimmed below to the exact size.
    RunCapture("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=8000:duration=" +
                   std::to_string(double(bytes) / 8000 + 0.5) + " -ac 1 -ar 8000 -f alaw '" + path + "' 2>&1",
               &status);
    std::error_code ec;
    if (status != 0 || std::filesystem::file_size(path, ec) < bytes)
        return false;
    std::filesystem::resize_file(path, bytes, ec);
    return !ec;
}
