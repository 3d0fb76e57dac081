// bench_ts_mux: CPU per second of stream of our TS muxer (through the clip
// recorder's file writer) against ffmpeg's own (libavformat's mpegts muxer)
// on the same access units: camera-like H.264 (640x360, 25 fps, key frame
// every 2 s, about 1.5 Mbit/s, no B-frames) with AAC in ADTS at 8 kHz.
//
//   bench_ts_mux [--seconds N]     (default 300 s of stream)
//
// What is compared is muxing alone: both muxers run in this process on the
// same access units, already in memory, each writing its file; ffmpeg's is
// libavformat's mpegts muxer, timed from its header to its trailer. A whole
// `ffmpeg -c copy` process also starts up and demuxes the input, a cost
// that does not grow with the muxer and made the ratio move with the
// stream's length; less a `-f null` run, it left a difference small beside
// the two figures, which load on the machine swamps. Our writer makes each
// finished file durable (fsync: the card may be pulled), so libavformat's
// file is synced too before its clock stops; each run writes a new file, so
// neither times freeing the previous run's blocks. Each figure is the least
// of five runs.
//
// Last line: ts_mux ratio_to_ffmpeg_mux_alone=<ours / libavformat's mpegts muxer> ours_ms_per_s=<n>
//            ffmpeg_mux_ms_per_s=<n>
#include <sys/resource.h>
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
#include "bench_cli.h"
#include "bench_files.h"
#include "bench_spawn.h"

namespace {

struct Unit {
    std::vector<uint8_t> data;
    int stream; // in the input, and in libavformat's output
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

bool Run(const std::string &cmd) { return Sh(cmd) == 0; }

// The access units of a file, and each stream's codec parameters (the
// caller frees them).
std::vector<Unit> Load(const std::string &path, std::vector<AVCodecParameters *> *params)
{
    std::vector<Unit> units;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return units;
    avformat_find_stream_info(fmt, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        params->push_back(avcodec_parameters_alloc());
        avcodec_parameters_copy(params->back(), fmt->streams[i]->codecpar);
    }
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        AVStream *st = fmt->streams[pkt->stream_index];
        bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        uint64_t ms = uint64_t(av_rescale_q(t, st->time_base, AVRational{1, 1000}));
        units.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->stream_index,
                         video ? TSWRITE_TYPE_H264 : TSWRITE_TYPE_AAC, ms, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return units;
}

// libavformat's mpegts muxer on the units; its CPU seconds, -1 on failure.
double LibavformatOnce(const std::vector<Unit> &units, const std::vector<AVCodecParameters *> &params,
                       const std::string &path)
{
    RemoveOldOutput(path);
    double start = SelfCpu();
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mpegts", path.c_str()) < 0)
        return -1;
    for (const AVCodecParameters *p : params) {
        AVStream *st = avformat_new_stream(oc, nullptr);
        avcodec_parameters_copy(st->codecpar, p);
        st->time_base = {1, 1000};
    }
    bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    AVPacket *pkt = av_packet_alloc();
    for (size_t i = 0; ok && i < units.size(); i++) {
        const Unit &u = units[i];
        pkt->stream_index = u.stream;
        pkt->data = const_cast<uint8_t *>(u.data.data());
        pkt->size = int(u.data.size());
        pkt->pts = pkt->dts = av_rescale_q(int64_t(u.ms), {1, 1000}, oc->streams[u.stream]->time_base);
        pkt->flags = u.key ? AV_PKT_FLAG_KEY : 0;
        ok = av_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    ok = ok && av_write_trailer(oc) >= 0;
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    ok = ok && SyncFileData(path);
    double cpu = SelfCpu() - start;
    return ok ? cpu : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = int(BenchCommandLine(argc, argv,
                                             "CPU per second of stream of our TS muxer against libavformat's mpegts "
                                             "muxer on the same access units\n(--seconds of 640x360 H.264 with AAC, "
                                             "300). Last line:\n  ts_mux ratio_to_ffmpeg_mux_alone=<r> "
                                             "ours_ms_per_s=<n> ffmpeg_mux_ms_per_s=<n>",
                                             {{"--seconds", 300, 1, 86400}})[0]);
    BenchDir work("bench-ts-mux");
    if (work.Path().empty())
        return 1;
    const std::string &dir = work.Path();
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
    std::vector<AVCodecParameters *> params;
    std::vector<Unit> units = made ? Load(dir + "/in.nut", &params) : std::vector<Unit>{};
    if (units.empty()) {
        fprintf(stderr, "could not make the input with ffmpeg\n");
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
        RemoveOldOutput(out);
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

    // libavformat: best of five.
    double ff = 1e9;
    for (int run = 0; run < 5; run++) {
        double c = LibavformatOnce(units, params, dir + "/ff.ts");
        if (c < 0) {
            fprintf(stderr, "libavformat's mpegts muxer failed\n");
            return 1;
        }
        ff = std::min(ff, c);
    }
    for (AVCodecParameters *p : params)
        avcodec_parameters_free(&p);
    size_t ffSize = std::filesystem::file_size(dir + "/ff.ts");
    work.Remove();

    printf("input: %zu access units, %.1f MB\n", units.size(), double(bytes) / 1e6);
    printf("ours: %.2f ms CPU per s of stream (%.2f ms in the kernel: writes, fsync), %.1f MB written (%.2f%% over "
           "the payload)\n",
           ours * 1000 / seconds, oursSys * 1000 / seconds, double(ourSize) / 1e6,
           100.0 * (double(ourSize) - double(bytes)) / double(bytes));
    printf("libavformat mpegts: %.2f ms CPU per s of stream, %.1f MB written\n", ff * 1000 / seconds,
           double(ffSize) / 1e6);
    printf("ts_mux ratio_to_ffmpeg_mux_alone=%.3f ours_ms_per_s=%.3f ffmpeg_mux_ms_per_s=%.3f\n", ours / ff,
           ours * 1000 / seconds, ff * 1000 / seconds);
    return 0;
}
