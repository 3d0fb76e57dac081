/*
 * Measures recordings by three routes: the samples' places and times as the MP4 library reports
 * them, a full GStreamer playback, and the picture size from three independent readers. The
 * external programs run through RunCapture, and their text output or a side file is compared with
 * what the MP4 file itself declares. Files that cannot be read give a value or failure that a test
 * can tell from a good result: 1e9, a failed assertion, or empty strings.
 */
#include "mp4_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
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
    // Collected track by track, so the list is in file order only after the sort below.
    std::vector<Piece> pieces;
    for (int k = 0; k < 2; k++) {
        const MP4TrackId t = MP4FindTrackId(f, 0, k == 0 ? MP4_VIDEO_TRACK_TYPE : MP4_AUDIO_TRACK_TYPE);
        const double scale = MP4GetTrackTimeScale(f, t);
        // Sample ids start at 1.
        for (uint32_t i = 1; i <= MP4GetTrackNumberOfSamples(f, t); i++) {
            uint8_t *bytes = nullptr;
            uint32_t n = 0;
            MP4Timestamp start = 0;
            MP4Duration d = 0;
            // The end time is in seconds: at a time scale of 90000, start 3600 and duration 3600
            // give 0.08. A null buffer makes the library allocate one, which is freed in each
            // round.
            if (MP4ReadSample(f, t, i, &bytes, &n, &start, &d))
                pieces.push_back({MP4GetSampleFileOffset(f, t, i), k, double(start + d) / scale});
            free(bytes);
        }
    }
    MP4Close(f);
    std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.offset < b.offset; });
    // Both tracks start at 0, so a lead at the start of the file counts: video pieces ending at
    // 0.04, 0.08 and 0.12 before the first audio piece give 0.12. If one track has no samples, the
    // other's whole length is the distance.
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
    // A limit of 0 turns that limit off, and all three must be off for a queue without bounds.
    const std::string queue =
        queues == GstQueues::Default ? "queue" : "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0";
    // The decoded pictures go to a file beside the recording, whose size gives the frame count. It
    // is removed before the result is judged.
    const std::string video = path + ".gst-video";
    int st = -1;
    const std::string out = RunCapture(
        "timeout 60 gst-launch-1.0 filesrc location='" + path + "' ! qtdemux name=d d.video_0 ! " + queue +
            " ! h264parse ! avdec_h264 ! videoconvert ! videoscale ! video/x-raw,format=I420,width=16,height=16 ! "
            "filesink location='" +
            video + "' d.audio_0 ! " + queue + " ! alawdec ! fakesink 2>&1",
        &st);
    std::error_code ec;
    // On an error this is the largest uintmax_t, an odd number, which no frame count times 384 can
    // equal, so a missing file fails the check below.
    const uintmax_t bytes = std::filesystem::file_size(video, ec);
    std::filesystem::remove(video, ec);
    if (st != 0 || out.find("Got EOS") == std::string::npos)
        return ::testing::AssertionFailure() << "gst-launch ended with " << st << ": " << out;
    // A 16x16 I420 picture has 256 bytes of luma and two chroma planes of 64, so 75 samples must
    // give 28800 bytes.
    if (bytes != uintmax_t(videoSamples) * 384)
        return ::testing::AssertionFailure() << bytes / 384 << " frames decoded of " << videoSamples << ": " << out;
    return ::testing::AssertionSuccess();
}

namespace {

std::string HeaderSizes(const std::string &path)
{
    const std::string b = ReadFile(path);
    // Reads a big-endian number, or 0 where it would run past the end of the file.
    auto u32 = [&b](size_t at) {
        return at + 4 <= b.size() ? uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
                                        uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3])
                                  : 0u;
    };
    std::string tkhd, entry;
    // The video track's header is the one with a size (16.16 fixed point in
    // its last 8 bytes); the audio track's says 0x0.
    for (size_t at = b.find("tkhd"); at != std::string::npos && at >= 4; at = b.find("tkhd", at + 4)) {
        // The box's size stands in the 4 bytes before its type and counts from there, so this is
        // the offset just behind the box.
        const size_t end = at - 4 + u32(at - 4);
        if (end <= b.size() && end >= at + 8 && u32(end - 8) != 0)
            tkhd = std::to_string(u32(end - 8) >> 16) + "x" + std::to_string(u32(end - 4) >> 16);
    }
    // A visual sample entry: 24 bytes behind its type, then width and height.
    for (const char *type : {"avc1", "hvc1"}) {
        // The type's own 4 bytes and the 24 behind it put the sizes at offset 28, two 16-bit
        // numbers read as one: 0x014000F0 is 320x240.
        const size_t at = b.find(type);
        if (at != std::string::npos && at + 32 <= b.size())
            entry = std::to_string(u32(at + 28) >> 16) + "x" + std::to_string(u32(at + 28) & 0xFFFF);
    }
    return tkhd.empty() || entry.empty() ? "" : tkhd + " " + entry;
}

std::string WithoutNewline(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

VideoSizes ProbeVideoSizes(const std::string &path)
{
    VideoSizes v;
    v.header = HeaderSizes(path);
    v.mediainfo = WithoutNewline(
        RunCapture("mediainfo --Inform='Video;%Width%x%Height% %Width_Original%x%Height_Original%' '" + path + "'"));
    // (-of flat: the frames' side data would add empty fields to a csv line.)
    const std::string f = RunCapture("ffprobe -v error -select_streams v -show_entries frame=width,height "
                                     "-read_intervals %+#1 -of flat '" +
                                     path + "'");
    const std::regex size("frames\\.frame\\.0\\.width=([0-9]+)\nframes\\.frame\\.0\\.height=([0-9]+)\n");
    std::smatch m;
    // The whole output must match, so an error or a missing frame leaves decoded empty.
    if (std::regex_match(f, m, size))
        v.decoded = m[1].str() + "x" + m[2].str();
    return v;
}
