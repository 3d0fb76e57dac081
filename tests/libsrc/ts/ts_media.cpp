/*
 * Produces test media by running ffmpeg through RunCapture and judges files by what ffmpeg and
 * ffprobe print. Video is encoded to a raw stream in the caller's folder, then read back with
 * libavformat to split it into access units. The two tone makers share one command and differ only
 * in their output options.
 */
#include "ts_media.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "test_support.h"

std::vector<AccessUnit> MakeVideo(const std::string &dir, const std::string &codec, double seconds)
{
    std::string path = dir + "/video." + codec;
    std::string enc = codec == "hevc" ? "-c:v libx265 -x265-params keyint=50:min-keyint=50:bframes=0:repeat-headers=1:log-level=error"
                                      : "-c:v libx264 -g 50 -keyint_min 50 -bf 0 -x264-params repeat-headers=1";
    // Starts as a failure, so that only a reported exit status of 0 counts as success.
    int status = -1;
    RunCapture("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t " + std::to_string(seconds) + " " +
                   enc + " -pix_fmt yuv420p -f " + codec + " '" + path + "' 2>&1",
               &status);
    std::vector<AccessUnit> aus;
    if (status != 0)
        return aus;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return aus;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // The bytes are copied because the packet's buffer is released by the unref that follows.
        aus.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return aus;
}

namespace {

// ffmpeg's sine source (1/8 of full scale) at 8 kHz mono, encoded as the
// output options say.
bool MakeTone(const std::string &path, double seconds, int frequency, const std::string &output)
{
    int status = -1;
    RunCapture("ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(frequency) +
                   ":sample_rate=8000:duration=" + std::to_string(seconds) + " -ac 1 " + output + " '" + path +
                   "' 2>&1",
               &status);
    return status == 0;
}

} // namespace

bool MakeAlawTone(const std::string &path, double seconds, int frequency)
{
    return MakeTone(path, seconds, frequency, "-f alaw");
}

bool MakeG726Tone(const std::string &path, double seconds, int frequency, int kbps)
{
    // At 8000 samples a second the rate fixes the code size: 32 kbit/s gives 4 bits a sample, 16
    // gives 2.
    return MakeTone(path, seconds, frequency, "-c:a g726 -b:a " + std::to_string(kbps) + "k -f g726");
}

std::string ProbeErrors(const std::string &path, int *status)
{
    // The order of the redirections matters: stderr is first joined to the captured output, then
    // stdout alone is discarded, so the format listing does not mix with the errors.
    return RunCapture("ffprobe -v error -show_format '" + path + "' 2>&1 >/dev/null", status);
}

std::string DecodeErrors(const std::string &path)
{
    int status = -1;
    std::string out = RunCapture("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1", &status);
    if (out.empty() && status != 0)
        out = "ffmpeg exit status " + std::to_string(status);
    return out;
}
