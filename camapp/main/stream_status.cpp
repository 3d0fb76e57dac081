#include "stream_status.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "app_log.h"
#include "hi_buf.h"
#include "root_path.h"

namespace {

struct StreamCount {
    void *reader = nullptr;
    unsigned video = 0;
    unsigned keys = 0;
    unsigned audio = 0;
    unsigned totalVideo = 0;
};

StreamCount g_streams[3];
const char *const kNames[3] = {"main", "second", "third"};

// The console's line: what a user reads of the streams. Said once frames
// arrive, when a stream stops or starts again delivering (at most once a
// minute), and every ten minutes otherwise; the file above has every
// report.
using Clock = std::chrono::steady_clock;
constexpr auto kChangeGap = std::chrono::minutes(1);
constexpr auto kQuietReport = std::chrono::minutes(10);

struct ConsoleReport {
    bool said = false;
    Clock::time_point at;
    bool flowing[3] = {}; // as the last line said
} g_console;

void SayOnConsole(const bool flowing[3])
{
    const Clock::time_point now = Clock::now();
    bool any = false, changed = false;
    for (int i = 0; i < 3; i++) {
        any = any || g_streams[i].totalVideo > 0;
        changed = changed || flowing[i] != g_console.flowing[i];
    }
    const bool due =
        g_console.said ? (changed && now - g_console.at >= kChangeGap) || now - g_console.at >= kQuietReport : any;
    if (!due)
        return;
    std::string line;
    for (int i = 0; i < 3; i++) {
        const StreamCount &s = g_streams[i];
        line += std::string(i == 0 ? "" : ", ") + kNames[i] + " " + std::to_string(s.totalVideo);
        // A stream that delivered before and has nothing new has stopped.
        if (s.totalVideo > 0 && !flowing[i])
            line += " (stopped)";
        g_console.flowing[i] = flowing[i];
    }
    APP_LOG_INFO("streams: %s video frames so far", line.c_str());
    g_console.said = true;
    g_console.at = now;
}

// Takes every whole frame waiting for this reader, without blocking.
void Drain(StreamCount &s)
{
    for (;;) {
        int type = 0;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        int ret = VS_BUF_GetFramePtr(s.reader, POSITION_POLICY_CURRENT, 0, &type, &data, nullptr, &len, nullptr,
                                     nullptr, nullptr, nullptr, 0);
        if (ret != VS_BUF_OK)
            return;
        if (type == VS_FRAME_AUDIO) {
            s.audio++;
        } else {
            s.video++;
            if (type == VS_FRAME_I)
                s.keys++;
        }
    }
}

} // namespace

void Stream_Status_Report()
{
    FILE *f = fopen(RootPath("/tmp/streams.status").c_str(), "w");
    bool flowing[3] = {};
    for (int i = 0; i < 3; i++) {
        StreamCount &s = g_streams[i];
        // The rings exist once the media pipeline is up.
        if (s.reader == nullptr && MID_STREAM_Add_Reader(i, &s.reader) != 0)
            s.reader = nullptr;
        if (s.reader != nullptr)
            Drain(s);
        s.totalVideo += s.video;
        flowing[i] = s.video > 0;
        if (f != nullptr)
            fprintf(f, "%s video=%u key=%u audio=%u total_video=%u\n", kNames[i], s.video, s.keys, s.audio,
                    s.totalVideo);
        s.video = s.keys = s.audio = 0;
    }
    if (f != nullptr)
        fclose(f);
    SayOnConsole(flowing);
}
