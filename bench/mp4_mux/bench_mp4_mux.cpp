// CPU time our MP4 writer spends per second of recorded stream, against
// ffmpeg's muxing alone of the same Annex-B video and A-law audio into an
// ISO file (QuickTime flavour: ffmpeg's mp4 muxer takes no A-law). Both run
// in this process on the same access units, already in memory, each turning
// them into length-prefixed samples in a file: libavformat's mov muxer is
// timed from its header to its trailer, so ffmpeg's start-up and Annex-B
// parsing, which ours never does, stay out (a whole `ffmpeg -c copy` process
// less a `-f null` run was a small difference of two large figures that
// load on the machine swamped). Our writer makes each finished file
// durable (fdatasync: the card may be pulled), so libavformat's file is
// synced too before its clock stops; each run writes a new file, so neither
// times freeing the previous run's blocks. Each figure is the least of 7 runs.
// Prints one line per codec and, last, the worse of the two ratios:
//   mp4_mux ratio_to_ffmpeg_mux_alone=<ours / libavformat's mov muxer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench_cli.h"
#include "bench_files.h"
#include "libmp4mux.h"
#include "test_video.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 25, kSeconds = 15, kRuns = 7;
constexpr int kAudioBytes = 320; // 40 ms of A-law at 8 kHz

double Cpu(const struct rusage &r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double SelfCpu()
{
    struct rusage r {};
    getrusage(RUSAGE_SELF, &r);
    return Cpu(r);
}

double OursOnce(const std::vector<TestFrame> &frames, const std::string &path, int videoType)
{
    static uint8_t audio[kAudioBytes];
    RemoveOldOutput(path);
    double start = SelfCpu();
    Mp4MuxParam p{};
    p.path = path.c_str();
    p.width = kWidth, p.height = kHeight, p.frameRate = kFps, p.videoType = videoType;
    p.audioSampleRate = 8000, p.audioChannels = 1;
    Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&p);
    for (size_t i = 0; i < frames.size(); i++) {
        Mp4MuxFrame v{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, 40 * i};
        MP4V2_MUX_WriteVideo(h, &v);
        Mp4MuxFrame au{audio, kAudioBytes, 0, 40 * i + 20};
        MP4V2_MUX_WriteAudio(h, &au);
    }
    MP4V2_MUX_CloseFile(h);
    return SelfCpu() - start;
}

// The parameter-set NAL units (Annex-B) in front of a key frame's first
// slice: the sample entry's configuration, as ffmpeg's parser would find it.
std::vector<uint8_t> ParameterSets(const std::vector<uint8_t> &au, bool hevc)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= au.size(); i++)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<uint8_t> sets;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        while (end > starts[k] && au[end - 1] == 0)
            end--;
        int type = hevc ? (au[starts[k]] >> 1) & 0x3f : au[starts[k]] & 0x1f;
        if (hevc ? type >= 32 && type <= 34 : type == 7 || type == 8) {
            sets.insert(sets.end(), {0, 0, 0, 1});
            sets.insert(sets.end(), au.begin() + long(starts[k]), au.begin() + long(end));
        }
    }
    return sets;
}

// libavformat's mov muxer on the same frames; its CPU seconds, -1 on failure.
double LibavformatOnce(const std::vector<TestFrame> &frames, const std::string &path, AVCodecID codec)
{
    static uint8_t audio[kAudioBytes];
    const std::vector<uint8_t> sets = ParameterSets(frames[0].data, codec == AV_CODEC_ID_HEVC);
    RemoveOldOutput(path);
    double start = SelfCpu();
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mov", path.c_str()) < 0)
        return -1;
    AVStream *video = avformat_new_stream(oc, nullptr);
    AVStream *sound = avformat_new_stream(oc, nullptr);
    video->time_base = {1, 1000};
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = codec;
    video->codecpar->width = kWidth;
    video->codecpar->height = kHeight;
    video->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    video->codecpar->extradata_size = int(sets.size());
    std::copy(sets.begin(), sets.end(), video->codecpar->extradata);
    sound->time_base = {1, 8000};
    sound->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    sound->codecpar->codec_id = AV_CODEC_ID_PCM_ALAW;
    sound->codecpar->sample_rate = 8000;
    av_channel_layout_default(&sound->codecpar->ch_layout, 1);
    bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    AVPacket *pkt = av_packet_alloc();
    for (size_t i = 0; ok && i < frames.size(); i++) {
        pkt->stream_index = video->index;
        pkt->data = const_cast<uint8_t *>(frames[i].data.data());
        pkt->size = int(frames[i].data.size());
        pkt->pts = pkt->dts = av_rescale_q(int64_t(40 * i), {1, 1000}, video->time_base);
        pkt->duration = av_rescale_q(40, {1, 1000}, video->time_base);
        pkt->flags = frames[i].key ? AV_PKT_FLAG_KEY : 0;
        ok = av_write_frame(oc, pkt) >= 0;
        pkt->stream_index = sound->index;
        pkt->data = audio;
        pkt->size = kAudioBytes;
        pkt->pts = pkt->dts = av_rescale_q(int64_t(40 * i + 20), {1, 1000}, sound->time_base);
        pkt->duration = kAudioBytes;
        pkt->flags = AV_PKT_FLAG_KEY;
        ok = ok && av_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    ok = ok && av_write_trailer(oc) >= 0;
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    ok = ok && SyncFileData(path);
    double cpu = SelfCpu() - start;
    return ok ? cpu : -1;
}

double Least(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

} // namespace

int main(int argc, char **argv)
{
    BenchCommandLine(argc, argv,
                     "CPU time of our MP4 writer per second of recorded 1080p stream (H.264 and H.265 with A-law), "
                     "against\nlibavformat's mov muxer on the same frames. Last line:\n"
                     "  mp4_mux ratio_to_ffmpeg_mux_alone=<ours / libavformat's mov muxer>");
    const BenchDir work("bench_mp4_mux");
    if (work.Path().empty())
        return 1;
    const std::string &dir = work.Path();
    av_log_set_level(AV_LOG_ERROR);
    double worst = 0;
    struct Case {
        const char *encoder, *name;
        int type;
        AVCodecID codec;
    };
    for (Case c : {Case{"libx264", "h264", MP4MUX_VIDEO_H264, AV_CODEC_ID_H264},
                   Case{"libx265", "hevc", MP4MUX_VIDEO_H265, AV_CODEC_ID_HEVC}}) {
        std::vector<TestFrame> frames = EncodeTestVideo(c.encoder, kWidth, kHeight, kFps, kFps * kSeconds, 2 * kFps);
        if (frames.empty()) {
            fprintf(stderr, "%s missing\n", c.encoder);
            return 1;
        }
        size_t bytes = 0;
        for (auto &f : frames)
            bytes += f.data.size();
        std::vector<double> ours, theirs;
        for (int i = 0; i < kRuns; i++) {
            ours.push_back(OursOnce(frames, dir + "/ours.mp4", c.type));
            theirs.push_back(LibavformatOnce(frames, dir + "/ffmpeg.mov", c.codec));
            if (theirs.back() < 0) {
                fprintf(stderr, "libavformat's mov muxer failed\n");
                return 1;
            }
        }
        double secs = double(frames.size()) / kFps;
        double o = Least(ours) / secs * 1000, t = Least(theirs) / secs * 1000;
        printf("%s %dx%d %d fps %.0f s %.1f Mbit/s: ours %.3f ms CPU per recorded s, libavformat mov %.3f ms, "
               "ratio %.3f\n",
               c.name, kWidth, kHeight, kFps, secs, double(bytes) * 8 / secs / 1e6, o, t, o / t);
        worst = std::max(worst, o / t);
    }
    printf("mp4_mux ratio_to_ffmpeg_mux_alone=%.3f\n", worst);
    return 0;
}
