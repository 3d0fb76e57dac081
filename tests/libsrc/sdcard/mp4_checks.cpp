#include "mp4_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

::testing::AssertionResult GstTwoBranchesReachTheEnd(const std::string &path)
{
    int st = -1;
    const std::string out = RunCapture("timeout 60 gst-launch-1.0 filesrc location='" + path +
                                           "' ! qtdemux name=d d.video_0 ! queue ! fakesink d.audio_0 ! queue ! "
                                           "fakesink 2>&1",
                                       &st);
    if (st != 0 || out.find("Got EOS") == std::string::npos)
        return ::testing::AssertionFailure() << "gst-launch ended with " << st << ": " << out;
    return ::testing::AssertionSuccess();
}
