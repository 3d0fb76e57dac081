#include "mp4_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bmff.h"
#include "test_support.h"

double InterleaveDistance(const std::string &path)
{
    MP4FileHandle f = MP4Read(path.c_str());
    if (f == nullptr)
        return 1e9;
    struct Piece {
        uint64_t offset;
        int track; // 0 video, 1 audio
        double end;
    };
    std::vector<Piece> pieces;
    for (int k = 0; k < 2; k++) {
        const MP4TrackId t = MP4FindTrackId(f, 0, k == 0 ? MP4_VIDEO_TRACK_TYPE : MP4_AUDIO_TRACK_TYPE);
        const double scale = MP4GetTrackTimeScale(f, t);
        for (uint32_t i = 1; i <= MP4GetTrackNumberOfSamples(f, t); i++) {
            uint8_t *bytes = nullptr;
            uint32_t n = 0;
            MP4Timestamp start = 0;
            MP4Duration d = 0;
            if (MP4ReadSample(f, t, i, &bytes, &n, &start, &d))
                pieces.push_back({MP4GetSampleFileOffset(f, t, i), k, double(start + d) / scale});
            free(bytes);
        }
    }
    MP4Close(f);
    std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.offset < b.offset; });
    double end[2] = {0, 0}, worst = 0;
    for (const Piece &p : pieces) {
        end[p.track] = p.end;
        worst = std::max(worst, std::abs(end[0] - end[1]));
    }
    return pieces.empty() ? 1e9 : worst;
}

::testing::AssertionResult GstPlaysToItsEnd(const std::string &path, GstQueues queues)
{
    uint32_t videoSamples = 0;
    if (MP4FileHandle f = MP4Read(path.c_str())) {
        videoSamples = MP4GetTrackNumberOfSamples(f, MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE));
        MP4Close(f);
    }
    if (videoSamples == 0)
        return ::testing::AssertionFailure() << path << " holds no video";
    const std::string queue =
        queues == GstQueues::Default ? "queue" : "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0";
    const std::string video = path + ".gst-video";
    int st = -1;
    const std::string out = RunCapture(
        "timeout 60 gst-launch-1.0 filesrc location='" + path + "' ! qtdemux name=d d.video_0 ! " + queue +
            " ! h264parse ! avdec_h264 ! videoconvert ! videoscale ! video/x-raw,format=I420,width=16,height=16 ! "
            "filesink location='" +
            video + "' d.audio_0 ! " + queue + " ! alawdec ! fakesink 2>&1",
        &st);
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(video, ec);
    std::filesystem::remove(video, ec);
    if (st != 0 || out.find("Got EOS") == std::string::npos)
        return ::testing::AssertionFailure() << "gst-launch ended with " << st << ": " << out;
    if (bytes != uintmax_t(videoSamples) * 384)
        return ::testing::AssertionFailure() << bytes / 384 << " frames decoded of " << videoSamples << ": " << out;
    return ::testing::AssertionSuccess();
}
