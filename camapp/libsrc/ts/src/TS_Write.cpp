/*
 * Writes H.264 or H.265 video and AAC audio into a transport stream file through the muxer's
 * callbacks. Opening sets up the file, the muxer and its streams; a write then hands one access
 * unit to the muxer, which asks for a packet buffer, fills it and gives it back for output before
 * asking again. The handle owns the file, the muxer and both buffers, and packets go out without
 * locking the stream, so calls on one handle must not overlap.
 */
#include "TS_Write.h"

#include <unistd.h>

#include <cstdio>

#include "mpeg_ts.h"

namespace {
constexpr size_t kFileBuffer = 64 * 1024;
}

struct TSWRITE_ {
    FILE *file = nullptr;
    // The stream's own buffer: glibc takes the size asked of setvbuf only
    // together with a buffer, and would write in 4 KB pieces otherwise.
    char fileBuffer[kFileBuffer];
    mpeg_ts_t *ts = nullptr;
    int videoPid = -1;
    int audioPid = -1;
    uint8_t packet[TS_PACKET_SIZE]; // the one packet being built
};

namespace {

// Hands out the same buffer for every packet, which is why PacketFree has nothing to release.
void *PacketAlloc(void *param, size_t bytes)
{
    auto *h = static_cast<TSWRITE_ *>(param);
    return bytes <= sizeof h->packet ? h->packet : nullptr;
}

void PacketFree(void *, void *) {}

int PacketWrite(void *param, const void *packet, size_t bytes)
{
    auto *h = static_cast<TSWRITE_ *>(param);
    return fwrite_unlocked(packet, 1, bytes, h->file) == bytes ? 0 : -1;
}

const mpeg_ts_func_t kFileFunc = {PacketAlloc, PacketFree, PacketWrite};

} // namespace

TSWRITE_ *TSWRITE_Open(const char *path, int type)
{
    if (path == nullptr)
        return nullptr;
    auto *h = new TSWRITE_;
    h->file = fopen(path, "wb");
    if (h->file != nullptr) {
        setvbuf(h->file, h->fileBuffer, _IOFBF, sizeof h->fileBuffer); // packets go out 188 bytes at a time
        h->ts = mpeg_ts_create(&kFileFunc, h);
    }
    if (h->ts != nullptr) {
        if (type == TSWRITE_TYPE_H265)
            h->videoPid = mpeg_ts_add_stream(h->ts, PSI_STREAM_H265, nullptr, 0);
        else if (type == TSWRITE_TYPE_H264)
            h->videoPid = mpeg_ts_add_stream(h->ts, PSI_STREAM_H264, nullptr, 0);
        h->audioPid = mpeg_ts_add_stream(h->ts, PSI_STREAM_AAC, nullptr, 0);
    }
    // Any other type opens an audio-only file: videoPid stays -1, and a later video write fails
    // because no stream has that PID.
    bool videoOk = h->videoPid > 0 || (type != TSWRITE_TYPE_H265 && type != TSWRITE_TYPE_H264);
    if (h->ts == nullptr || !videoOk || h->audioPid <= 0) {
        mpeg_ts_destroy(h->ts);
        if (h->file != nullptr) {
            fclose(h->file);
            // fopen has already created or emptied the file, so a failed open removes it.
            unlink(path);
        }
        delete h;
        return nullptr;
    }
    return h;
}

int TSWRITE_Write(TSWRITE_ *h, int type, const uint8_t *data, int len, uint64_t tsMs, int key)
{
    if (h == nullptr || data == nullptr || len < 0)
        return -1;
    // Milliseconds to 90 kHz ticks: 1000 ms becomes 90000.
    int64_t t = int64_t(tsMs * 90);
    int flags = key == 1 ? MPEG_FLAG_IDR_FRAME : 0;
    int ret;
    switch (type) {
    case TSWRITE_TYPE_H265:
    case TSWRITE_TYPE_H264:
        ret = mpeg_ts_write(h->ts, h->videoPid, flags, t, t, data, size_t(len));
        break;
    case TSWRITE_TYPE_AAC:
    case TSWRITE_TYPE_AAC_ALT:
        ret = mpeg_ts_write(h->ts, h->audioPid, flags, t, PTS_NO_VALUE, data, size_t(len));
        break;
    default:
        return -4;
    }
    return ret == 0 ? 0 : -1;
}

int TSWRITE_Sync(TSWRITE_ *h)
{
    // fflush comes first, since fsync only covers what has already left the stream's buffer.
    if (h == nullptr || fflush(h->file) != 0 || fsync(fileno(h->file)) != 0)
        return -1;
    return 0;
}

int TSWRITE_Close(TSWRITE_ *h)
{
    if (h == nullptr)
        return -1;
    mpeg_ts_destroy(h->ts);
    int ret = TSWRITE_Sync(h);
    // The stream still uses fileBuffer inside the handle, so it is closed before the delete; the
    // handle is gone even when -1 is returned.
    if (fclose(h->file) != 0)
        ret = -1;
    delete h;
    return ret;
}
