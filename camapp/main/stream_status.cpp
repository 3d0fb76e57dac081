#include "stream_status.h"

#include <cstdio>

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
    for (int i = 0; i < 3; i++) {
        StreamCount &s = g_streams[i];
        // The rings exist once the media pipeline is up.
        if (s.reader == nullptr && MID_STREAM_Add_Reader(i, &s.reader) != 0)
            s.reader = nullptr;
        if (s.reader != nullptr)
            Drain(s);
        s.totalVideo += s.video;
        if (f != nullptr)
            fprintf(f, "%s video=%u key=%u audio=%u total_video=%u\n", kNames[i], s.video, s.keys, s.audio,
                    s.totalVideo);
        s.video = s.keys = s.audio = 0;
    }
    if (f != nullptr)
        fclose(f);
    APP_LOG_INFO("streams: main %u, second %u, third %u video frames so far", g_streams[0].totalVideo,
                 g_streams[1].totalVideo, g_streams[2].totalVideo);
}
