// CPU time our MP4 writer spends per second of recorded stream, against
// ffmpeg's muxing alone of the same Annex-B video and A-law audio into an
// ISO file (QuickTime flavour: ffmpeg's mp4 muxer takes no A-law). ffmpeg's
// whole process also starts up and parses the Annex-B input, which ours has
// in memory already; a run of the same inputs with `-f null` (start-up,
// parsing, no muxer, no file) is subtracted from the `-c copy` run into the
// file. Both sides write their file; each figure is the least of 7 runs.
// Prints one line per codec and, last, the worse of the two ratios:
//   mp4_mux ratio_to_ffmpeg_mux_alone=<ours / (ffmpeg mov - ffmpeg null)>
// (-1 when ffmpeg's two runs are too close to tell apart for a codec)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libmp4mux.h"
#include "test_video.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 25, kSeconds = 15, kRuns = 7;

double Cpu(const struct rusage &r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double OursOnce(const std::vector<TestFrame> &frames, const std::string &path, int videoType)
{
    static uint8_t audio[320];
    struct rusage a {
    }, b{};
    getrusage(RUSAGE_SELF, &a);
    Mp4MuxParam p{};
    p.path = path.c_str();
    p.width = kWidth, p.height = kHeight, p.frameRate = kFps, p.videoType = videoType;
    p.audioSampleRate = 8000, p.audioChannels = 1;
    Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&p);
    for (size_t i = 0; i < frames.size(); i++) {
        Mp4MuxFrame v{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, 40 * i};
        MP4V2_MUX_WriteVideo(h, &v);
        Mp4MuxFrame au{audio, 320, 0, 40 * i + 20};
        MP4V2_MUX_WriteAudio(h, &au);
    }
    MP4V2_MUX_CloseFile(h);
    getrusage(RUSAGE_SELF, &b);
    return Cpu(b) - Cpu(a);
}

// ffmpeg's CPU for muxing into out, or, with out empty, for the same run
// into the null muxer.
double FfmpegOnce(const std::string &video, const std::string &audio, const std::string &out, const char *fmt)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<const char *> argv = {
            "ffmpeg", "-nostdin", "-v",  "error", "-y",  "-framerate", "25", "-f",          fmt,  "-i",  video.c_str(),
            "-f",     "alaw",     "-ar", "8000",  "-ac", "1",          "-i", audio.c_str(), "-c", "copy"};
        if (out.empty())
            argv.insert(argv.end(), {"-f", "null", "-"});
        else
            argv.push_back(out.c_str());
        argv.push_back(nullptr);
        execvp("ffmpeg", const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int st = 0;
    struct rusage r {};
    wait4(pid, &st, 0, &r);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        exit(1);
    }
    return Cpu(r);
}

// The least of a run's figures: the one other load on the machine disturbed
// least. ffmpeg's muxing alone is a small difference of two large figures,
// which a median of loaded runs can swamp.
double Least(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

} // namespace

int main()
{
    std::string dir = std::filesystem::temp_directory_path() / ("bench_mp4_mux." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    double worst = 0;
    struct Case {
        const char *encoder, *fmt;
        int type;
    };
    for (Case c : {Case{"libx264", "h264", MP4MUX_VIDEO_H264}, Case{"libx265", "hevc", MP4MUX_VIDEO_H265}}) {
        std::vector<TestFrame> frames = EncodeTestVideo(c.encoder, kWidth, kHeight, kFps, kFps * kSeconds, 2 * kFps);
        if (frames.empty()) {
            fprintf(stderr, "%s missing\n", c.encoder);
            return 1;
        }
        size_t bytes = 0;
        std::ofstream v(dir + "/in.es", std::ios::binary);
        for (auto &f : frames) {
            v.write(reinterpret_cast<const char *>(f.data.data()), std::streamsize(f.data.size()));
            bytes += f.data.size();
        }
        v.close();
        std::ofstream(dir + "/in.al", std::ios::binary) << std::string(320 * frames.size(), '\xd5');
        std::vector<double> ours, theirs, theirsNull;
        for (int i = 0; i < kRuns; i++) {
            ours.push_back(OursOnce(frames, dir + "/ours.mp4", c.type));
            theirs.push_back(FfmpegOnce(dir + "/in.es", dir + "/in.al", dir + "/ffmpeg.mov", c.fmt));
            theirsNull.push_back(FfmpegOnce(dir + "/in.es", dir + "/in.al", "", c.fmt));
        }
        double secs = double(frames.size()) / kFps;
        double o = Least(ours) / secs * 1000, t = Least(theirs) / secs * 1000, n = Least(theirsNull) / secs * 1000;
        double ratio = t > n ? o / (t - n) : -1;
        printf("%s %dx%d %d fps %.0f s %.1f Mbit/s: ours %.3f ms CPU per recorded s, ffmpeg -c copy %.3f ms, "
               "-f null %.3f ms, muxing alone %.3f ms, ratio %.3f\n",
               c.fmt, kWidth, kHeight, kFps, secs, double(bytes) * 8 / secs / 1e6, o, t, n, t - n, ratio);
        worst = ratio < 0 || worst < 0 ? -1 : std::max(worst, ratio);
    }
    std::filesystem::remove_all(dir);
    printf("mp4_mux ratio_to_ffmpeg_mux_alone=%.3f\n", worst);
    return 0;
}
