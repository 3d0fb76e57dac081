// bench_ts_mux: CPU per second of stream of our TS muxer (through the clip
// recorder's file writer) against ffmpeg's own, `ffmpeg -c copy -f mpegts`,
// on the same access units: camera-like H.264 (640x360, 25 fps, key frame
// every 2 s, about 1.5 Mbit/s, no B-frames) with AAC in ADTS at 8 kHz.
//
//   bench_ts_mux [--seconds N]     (default 300 s of stream)
//
// What is compared is muxing alone. ffmpeg's whole process also starts up
// and demuxes the input, a cost that does not grow with the muxer and would
// make the ratio move with the stream's length; a run of the same input
// with `-f null` (start-up, demuxing, no muxer, no file) is subtracted from
// the `-f mpegts` run. Ours covers muxing the access units, already in
// memory, into a file; both sides write their file.
//
// Last line: ts_mux ratio_to_ffmpeg_mux_alone=<ours / (ffmpeg mpegts - ffmpeg null)> ours_ms_per_s=<n>
//            ffmpeg_mux_ms_per_s=<n>
// (the ratio is -1 when ffmpeg's two runs are too close to tell apart)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "TS_Write.h"

namespace {

struct Unit {
    std::vector<uint8_t> data;
    int type;
    uint64_t ms;
    bool key;
};

double CpuSeconds(const rusage &r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double SelfCpu(double *sys = nullptr)
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    if (sys != nullptr)
        *sys = double(r.ru_stime.tv_sec) + double(r.ru_stime.tv_usec) / 1e6;
    return CpuSeconds(r);
}

// Runs a shell command line; its CPU time (user + system, children included), -1 on failure.
double ChildCpu(const std::string &cmd)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage r{};
    if (pid < 0 || wait4(pid, &status, 0, &r) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return CpuSeconds(r);
}

bool Run(const std::string &cmd) { return system(cmd.c_str()) == 0; }

std::vector<Unit> Load(const std::string &path)
{
    std::vector<Unit> units;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return units;
    avformat_find_stream_info(fmt, nullptr);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        AVStream *st = fmt->streams[pkt->stream_index];
        bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        uint64_t ms = uint64_t(av_rescale_q(t, st->time_base, AVRational{1, 1000}));
        units.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                         video ? TSWRITE_TYPE_H264 : TSWRITE_TYPE_AAC, ms, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return units;
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 300;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    char tmpl[] = "/tmp/bench-ts-mux-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    std::string s = std::to_string(seconds);
    printf("ts_mux bench: %d s of 640x360 H.264 at 25 fps with AAC, load %.2f\n", seconds, [] {
        double l[1] = {0};
        getloadavg(l, 1);
        return l[0];
    }());
    fflush(stdout);
    bool made = Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t " + s +
                    " -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -bf 0 -b:v 1500k -f h264 " + dir +
                    "/v.h264") &&
                Run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=1000:sample_rate=8000 -t " + s +
                    " -c:a aac -b:a 32k -ac 1 " + dir + "/a.aac") &&
                Run("ffmpeg -nostdin -v error -r 25 -i " + dir + "/v.h264 -i " + dir + "/a.aac -c copy -f nut " + dir +
                    "/in.nut");
    std::vector<Unit> units = made ? Load(dir + "/in.nut") : std::vector<Unit>{};
    if (units.empty()) {
        fprintf(stderr, "could not make the input with ffmpeg\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    size_t bytes = 0;
    for (const Unit &u : units)
        bytes += u.data.size();

    // Ours: best of five.
    double ours = 1e9, oursSys = 0;
    std::string out = dir + "/ours.ts";
    for (int run = 0; run < 5; run++) {
        double s0 = 0, s1 = 0;
        double t0 = SelfCpu(&s0);
        TSWRITE_ *w = TSWRITE_Open(out.c_str(), TSWRITE_TYPE_H264);
        if (w == nullptr)
            return 1;
        for (const Unit &u : units)
            TSWRITE_Write(w, u.type, u.data.data(), int(u.data.size()), u.ms, u.key ? 1 : 0);
        TSWRITE_Close(w);
        double t = SelfCpu(&s1) - t0;
        if (t < ours) {
            ours = t;
            oursSys = s1 - s0;
        }
    }
    size_t ourSize = std::filesystem::file_size(out);

    // ffmpeg: best of three, and its overhead without a muxer.
    double ff = 1e9, ffNull = 1e9;
    for (int run = 0; run < 3; run++) {
        double c = ChildCpu("ffmpeg -nostdin -v error -y -i " + dir + "/in.nut -map 0 -c copy -f mpegts " + dir +
                            "/ff.ts");
        double n = ChildCpu("ffmpeg -nostdin -v error -y -i " + dir + "/in.nut -map 0 -c copy -f null -");
        if (c < 0 || n < 0) {
            fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        ff = std::min(ff, c);
        ffNull = std::min(ffNull, n);
    }
    size_t ffSize = std::filesystem::file_size(dir + "/ff.ts");
    std::filesystem::remove_all(dir);

    printf("input: %zu access units, %.1f MB\n", units.size(), double(bytes) / 1e6);
    printf("ours: %.2f ms CPU per s of stream (%.2f ms in the kernel: writes, fsync), %.1f MB written (%.2f%% over "
           "the payload)\n",
           ours * 1000 / seconds, oursSys * 1000 / seconds, double(ourSize) / 1e6,
           100.0 * (double(ourSize) - double(bytes)) / double(bytes));
    printf("ffmpeg -c copy -f mpegts: %.2f ms CPU per s of stream, %.1f MB written\n", ff * 1000 / seconds,
           double(ffSize) / 1e6);
    printf("ffmpeg -c copy -f null (start-up and demuxing): %.2f ms CPU per s of stream\n", ffNull * 1000 / seconds);
    double ffMux = ff - ffNull;
    printf("ts_mux ratio_to_ffmpeg_mux_alone=%.3f ours_ms_per_s=%.3f ffmpeg_mux_ms_per_s=%.3f\n",
           ffMux > 0 ? ours / ffMux : -1.0, ours * 1000 / seconds, ffMux * 1000 / seconds);
    return 0;
}
