// The VS_BUF_ layer: buffers by channel + stream, reader records, and the
// frame-reading protocol over CBuffer.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "app_log.h"
#include "cbuffer.h"
#include "hi_buf.h"
#include "scoped_lock.h"
#include "sleep.h"

namespace {

CBuffer *g_pBuf[VS_BUF_MAX_BUFFERS];
VsReaderInfo stDMSReaderInfo[VS_BUF_MAX_BUFFERS][VS_BUF_MAX_READERS];

// Interval of a waiting read: no writer signals readers, they poll.
constexpr useconds_t kWaitPollUs = 3300;

bool BadIndex(int index)
{
    return index < 0 || index >= VS_BUF_MAX_BUFFERS;
}

// One frame as found by the read protocol.
struct FrameOut {
    int type = 0;
    uint8_t *data = nullptr;
    uint32_t offset = 0;
    uint32_t len = 0;
    uint64_t pts = 0;
    uint32_t seq = 0;
};

bool PlacesReader(int policy, int n)
{
    return policy == POSITION_POLICY_LAST_IFRAME || (policy == POSITION_POLICY_IFRAME_N && n != 0);
}

// Step 2 of a read: places the reader by the policy and steps it over a ring
// tail too short for a header. Policies 2 and 3 are applied here once; the
// header and the advance then use the reader's own position, which is also
// where policy 0 (and 1 with n = 0) reads; the reader's slot is tested by
// the readable-bytes test that follows. peek selects the peek's log lines.
int PlaceReader(CBuffer *buf, int id, int policy, int n, bool peek)
{
    tagREADPTR_INFO_S info;
    if (PlacesReader(policy, n)) {
        const int ret = buf->BUF_GetReadPtrPos(id, (tagPOSITION_POLICY_E)policy, n, &info);
        if (ret != 0 || info.stBlockInfo.u32IFrameNum == 0) {
            APP_LOG_DEBUG(peek ? "BUF_GetDataPoint failed 5 \n" : "BUF_GetDataPoint failed 1 \n");
            // Joining at the newest key frame before there is one (a reader
            // that starts with the encoder, or whose block lost its key
            // frame) is the normal start: a frame not there yet, which a
            // waiting read waits for. A count of key frames back that the
            // ring does not hold is a failure.
            const bool noKeyFrameYet =
                policy == POSITION_POLICY_LAST_IFRAME && ret != VS_BUF_ERR_PARAM && ret != VS_BUF_ERR_NOT_CREATED;
            return noKeyFrameYet ? VS_BUF_ERR_NO_FRAME : VS_BUF_ERR_READ;
        }
        // Onto the block's newest key frame.
        uint32_t last = info.stBlockInfo.u32IFrameNum - 1;
        buf->BUF_SetReadPtrPos(id, info.stBlockInfo.astIFrame[last].u32Offset);
    } else if (policy == POSITION_POLICY_WRITER || policy == POSITION_POLICY_WRITER_BLOCK) {
        int ret = buf->BUF_GetReadPtrPos(id, (tagPOSITION_POLICY_E)policy, n, &info);
        if (ret != 0) {
            APP_LOG_ERROR(peek ? "%s %d Return %d\n" : "%s %d Return %x\n", __func__, __LINE__, ret);
            return VS_BUF_ERR_READ;
        }
    }
    uint32_t left = buf->BUF_GetBufSize() - buf->ReadPos(id);
    if (left < VS_VIDEO_HEADER_SIZE && buf->BUF_SetReadPtrPos(id, left) != 0) {
        APP_LOG_ERROR("LINE .%d BUF_SetReadPtrPos failed \n", __LINE__);
        return VS_BUF_ERR_READ;
    }
    return 0;
}

enum class Header { Audio, Video, Filler, Unknown };

Header Classify(const uint8_t *hdr, int *type, uint32_t *headerSize, uint32_t *len)
{
    if (memcmp(hdr + 2, "wb", 2) == 0) {
        const auto *audio = reinterpret_cast<const VsAudioHeader *>(hdr);
        *type = VS_FRAME_AUDIO;
        *headerSize = VS_AUDIO_HEADER_SIZE;
        *len = audio->u16Len;
        return Header::Audio;
    }
    if (memcmp(hdr + 1, "1dcH264", 7) == 0 || memcmp(hdr + 1, "0dcH264", 7) == 0) {
        const auto *video = reinterpret_cast<const VsVideoHeader *>(hdr);
        *type = hdr[1] == '0' ? VS_FRAME_I : VS_FRAME_P;
        *headerSize = VS_VIDEO_HEADER_SIZE;
        *len = video->u32Len;
        return Header::Video;
    }
    if (memcmp(hdr + 2, "dcdumy", 6) == 0)
        return Header::Filler;
    return Header::Unknown;
}

// Bytes read in place are good only if the writer had not begun to
// overwrite them by the time they were read; otherwise the reader was lapped
// meanwhile and moves to the writer.
bool StillThere(CBuffer *buf, int id, uint32_t pos)
{
    buf->BUF_HoldFrame(id, pos);
    if (buf->BUF_FrameIntact(id))
        return true;
    buf->BUF_MoveLappedReader(id);
    return false;
}

// Steps 3 to 7 of a read: waits for nothing, answers VS_BUF_ERR_NO_FRAME
// when the header or the whole record is not there yet. With peek the reader
// stays on the record. Needs no lock: the readable bytes come from the
// writer's published position, and a header is used only after the dirty
// mark showed it was read whole.
int TakeRecord(CBuffer *buf, VsReaderInfo *rec, int policy, FrameOut *out, bool peek)
{
    int id = rec->s32Reader;
    bool resumed = false;
    for (;;) {
        int can = buf->BUF_CanRead(id, VS_VIDEO_HEADER_SIZE);
        if (can > VS_VIDEO_HEADER_SIZE)
            return VS_BUF_ERR_READ;
        if (can < VS_VIDEO_HEADER_SIZE)
            return VS_BUF_ERR_NO_FRAME;
        uint32_t pos = buf->ReadPos(id);
        uint8_t *at = buf->BUF_GetBufAddr() + pos;
        alignas(8) uint8_t hdr[VS_VIDEO_HEADER_SIZE];
        memcpy(hdr, at, sizeof(hdr));
        if (!StillThere(buf, id, pos))
            return VS_BUF_ERR_NO_FRAME;
        uint32_t headerSize = 0, len = 0;
        Header kind = Classify(hdr, &out->type, &headerSize, &len);
        if (kind == Header::Filler) {
            uint32_t skip = VS_DUMMY_HEADER_SIZE + reinterpret_cast<const VsDummyHeader *>(hdr)->u32Skip;
            can = buf->BUF_CanRead(id, skip);
            if (can < 0) {
                APP_LOG_ERROR("%s %d VS_BUF_CanRead %d failed %d\n", "BUF_GetDataPoint", 144, id, can);
                if (can == -3)
                    return VS_BUF_ERR_NO_FRAME;
                APP_LOG_ERROR(peek ? "BUF_GetDataPoint failed  6\n" : "BUF_GetDataPoint failed 2 \n");
                return VS_BUF_ERR_READ;
            }
            if ((uint32_t)can < skip)
                return VS_BUF_ERR_NO_FRAME;
            buf->BUF_SetReadPtrPos(id, skip);
            int ret = PlaceReader(buf, id, POSITION_POLICY_CURRENT, 0, peek);
            if (ret != 0)
                return ret;
            continue;
        }
        uint32_t size = headerSize + (len + 7) / 8 * 8;
        // A header whose record would cross the ring's end is garbage too.
        if (kind == Header::Unknown || size > buf->BUF_GetBufSize() - pos) {
            if (peek)
                return VS_BUF_ERR_READ;
            APP_LOG_ERROR("read data frame type failed  s32ReaderId %d enPolicy %d s32Ret:%d\n", id,
                          policy, can);
            if (resumed)
                return VS_BUF_ERR_READ;
            resumed = true;
            int ret = PlaceReader(buf, id, POSITION_POLICY_LAST_IFRAME, 0, peek);
            if (ret != 0)
                return ret;
            continue;
        }
        // An overtaken reader passes over the frames that lack their
        // references, peeking too.
        bool skip = kind == Header::Video && out->type != VS_FRAME_I && buf->BUF_KeyWait(id);
        if (peek && !skip)
            return 0;
        can = buf->BUF_CanRead(id, size);
        if (can < 0 || (uint32_t)can < size)
            return VS_BUF_ERR_NO_FRAME;
        if (skip) {
            buf->BUF_SetReadPtrPos(id, size);
            int ret = PlaceReader(buf, id, POSITION_POLICY_CURRENT, 0, peek);
            if (ret != 0)
                return ret;
            continue;
        }
        // The writer may have begun overwriting this record since (a
        // zero-copy frame taken and dropped): treat as lapped.
        if (!StillThere(buf, id, pos))
            return VS_BUF_ERR_NO_FRAME;
        if (buf->BUF_SetReadPtrPos(id, size) != 0) {
            APP_LOG_ERROR("VS_BUF_SetReadPtrPos failed  \n");
            return VS_BUF_ERR_READ;
        }
        if (out->type == VS_FRAME_I)
            buf->BUF_SetKeyWait(id, false);
        out->data = at + headerSize;
        out->offset = pos + headerSize;
        out->len = len;
        if (kind == Header::Audio) {
            const auto *audio = reinterpret_cast<const VsAudioHeader *>(hdr);
            out->seq = audio->u32Seq;
            out->pts = audio->u64Pts;
        } else {
            const auto *video = reinterpret_cast<const VsVideoHeader *>(hdr);
            out->seq = video->u32Seq;
            out->pts = video->u64Pts;
        }
        return 0;
    }
}

// The reader's own position, the writer's published one and the dirty mark
// are all a read of the next record needs: no lock, so an empty poll costs
// two atomic loads. Placements by the key-frame index lock inside the class.
int ReadRecord(VsReaderInfo *rec, int policy, int n, FrameOut *out, int wait, bool peek)
{
    if (BadIndex(rec->s32Index) || !g_pBuf[rec->s32Index] || rec->s32Reader < 0 ||
        rec->s32Reader >= VS_BUF_MAX_READERS)
        return VS_BUF_ERR_READ;
    CBuffer *buf = g_pBuf[rec->s32Index];
    for (;;) {
        int ret = PlaceReader(buf, rec->s32Reader, policy, n, peek);
        if (ret == 0) {
            ret = TakeRecord(buf, rec, policy, out, peek);
            // Placed once; keep that place while waiting. Until then (no
            // key frame to join yet) the placement is tried again.
            policy = POSITION_POLICY_CURRENT;
        }
        if (ret != VS_BUF_ERR_NO_FRAME || !wait)
            return ret;
        UsSleep(kWaitPollUs);
    }
}

// Common test of the accessors that take a reader handle.
CBuffer *ReaderBuffer(void *handle, const char *func, int *err)
{
    auto *rec = static_cast<VsReaderInfo *>(handle);
    if (!rec || BadIndex(rec->s32Index)) {
        printf("%s Para erro!\n", func);
        *err = VS_BUF_ERR_PARAM;
        return nullptr;
    }
    if (!g_pBuf[rec->s32Index]) {
        printf("%s g_pBuf NULL!\n", func);
        *err = VS_BUF_ERR_NOT_CREATED;
        return nullptr;
    }
    return g_pBuf[rec->s32Index];
}

// Common test of the functions that take a channel and a stream.
CBuffer *StreamBuffer(int chn, int stream, const char *func, int *err)
{
    int index = chn + stream;
    if (BadIndex(index)) {
        printf("%s param erro!\n", func);
        *err = VS_BUF_ERR_PARAM;
        return nullptr;
    }
    if (!g_pBuf[index]) {
        printf("%s g_pBuf NULL!\n", func);
        *err = VS_BUF_ERR_NOT_CREATED;
        return nullptr;
    }
    return g_pBuf[index];
}

} // namespace

// ---- set-up ---------------------------------------------------------------

int VS_BUF_Init(void)
{
    for (auto &buf : g_pBuf)
        buf = nullptr;
    APP_LOG_DEBUG("VS_BUF Module Build:%s %s\n", __DATE__, __TIME__);
    return 0;
}

int VS_BUF_Create(int chn, int stream, uint32_t blockSize, uint32_t blockCount)
{
    int index = chn + stream;
    if (BadIndex(index)) {
        printf("VS_BUF_Create param erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    if (g_pBuf[index]) {
        printf("VS_BUF_Create CBuffer Exit!\n");
        return VS_BUF_ERR_EXIST;
    }
    auto *buf = new CBuffer;
    if (buf->BUF_Create(blockSize, blockCount) != 0) {
        delete buf;
        printf("VS_BUF_Create BUF_Create failed!\n");
        return VS_BUF_ERR_CREATE;
    }
    g_pBuf[index] = buf;
    return 0;
}

int VS_BUF_Destroy(int chn, int stream)
{
    int index = chn + stream;
    if (BadIndex(index)) {
        printf("VS_BUF_Destroy param erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    if (g_pBuf[index]) {
        g_pBuf[index]->BUF_Destroy();
        delete g_pBuf[index];
        g_pBuf[index] = nullptr;
    }
    return 0;
}

int VS_BUF_Exit(void)
{
    for (int i = 0; i < VS_BUF_MAX_BUFFERS; i++)
        VS_BUF_Destroy(0, i);
    return 0;
}

// ---- writers --------------------------------------------------------------

int VS_BUF_WriteFrame(int chn, int stream, int type, const uint8_t *data, int len, uint64_t pts,
                      tagVS_DATETIME_S *dateTime)
{
    int index = chn + stream;
    if (BadIndex(index)) {
        printf("VS_BUF_WriteFrame CBuffer Exit!\n");
        return VS_BUF_ERR_PARAM;
    }
    CBuffer *buf = g_pBuf[index];
    if (!buf) {
        printf("VS_BUF_WriteFrame g_pBuf NULL!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (len < 0) {
        printf("VS_BUF_WriteFrame len erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    ScopedLock<WriterTurn> writer(buf->BUF_WriterTurn());
    if (type == VS_FRAME_AUDIO)
        return buf->BUF_WriteAudioData(data, (uint32_t)len, chn, pts);
    return buf->BUF_WriteVideoData(data, (uint32_t)len, (tagVS_FRAME_TYPE_E)type, dateTime, chn, pts);
}

uint8_t *VS_BUF_GetWriteMemPos(int chn, int stream, int len)
{
    int index = chn + stream;
    if (BadIndex(index) || len < 0) {
        printf("VS_BUF_GetWriteMemPos Para Error Exit\n");
        return nullptr;
    }
    CBuffer *buf = g_pBuf[index];
    if (!buf) {
        printf("VS_BUF_GetWriteMemPos g_pBuf NULL!\n");
        return nullptr;
    }
    // The writer's turn lasts until VS_BUF_ReleaseWriteMemPos.
    buf->BUF_WriterTurn()->Lock();
    uint8_t *addr = buf->BUF_GetWriteMemPos((uint32_t)len + VS_VIDEO_HEADER_SIZE);
    if (!addr) {
        buf->BUF_WriterTurn()->Unlock();
        printf("VS_BUF_GetWriteMemPos pMemAddr NULL!\n");
        return nullptr;
    }
    return addr + VS_VIDEO_HEADER_SIZE;
}

namespace {

[[gnu::noinline]] int ReleaseWriteMemPosChecked(int chn, int stream, int type, int len, uint64_t pts,
                                                tagVS_DATETIME_S *dateTime)
{
    int index = chn + stream;
    if (BadIndex(index)) {
        printf("VS_BUF_ReleaseWriteMemPos CBuffer Exit!\n");
        return VS_BUF_ERR_PARAM;
    }
    CBuffer *buf = g_pBuf[index];
    if (!buf) {
        printf("VS_BUF_ReleaseWriteMemPos g_pBuf NULL!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    int ret = 0;
    if (len > 0)
        ret = buf->BUF_WriteVideoData(nullptr, (uint32_t)len, (tagVS_FRAME_TYPE_E)type, dateTime, chn,
                                      pts);
    buf->BUF_WriterTurn()->Unlock();
    return ret;
}

[[gnu::noinline]] int UnlockWriter(CBuffer *buf)
{
    buf->BUF_WriterTurn()->Unlock();
    return 0;
}

} // namespace

// The short way calls nothing but in tail position, so it saves no
// registers: after the frame's copy every store waits its turn.
int VS_BUF_ReleaseWriteMemPos(int chn, int stream, int type, int len, uint64_t pts, tagVS_DATETIME_S *dateTime)
{
    const int index = chn + stream;
    CBuffer *buf = BadIndex(index) ? nullptr : g_pBuf[index];
    if (!buf || len <= 0 || !buf->BUF_CommitInPlace((tagVS_FRAME_TYPE_E)type, (uint32_t)len, chn, pts))
        return ReleaseWriteMemPosChecked(chn, stream, type, len, pts, dateTime);
    if (!buf->BUF_WriterTurn()->UnlockOwner())
        return UnlockWriter(buf);
    return 0;
}

int BUF_Lock(int chn, int stream)
{
    int err;
    CBuffer *buf = StreamBuffer(chn, stream, "BUF_Lock", &err);
    return buf ? buf->BUF_Lock() : err;
}

int BUF_UnLock(int chn, int stream)
{
    int err;
    CBuffer *buf = StreamBuffer(chn, stream, "BUF_Lock", &err);
    return buf ? buf->BUF_Unlock() : err;
}

int BUF_Write(int chn, int stream, const uint8_t *data, uint32_t len, HI_BOOL keyFrame,
              tagVS_DATETIME_S *dateTime)
{
    int err;
    CBuffer *buf = StreamBuffer(chn, stream, "VS_BUF_Write", &err);
    if (!buf)
        return err;
    ScopedLock<WriterTurn> writer(buf->BUF_WriterTurn());
    return buf->BUF_Write(data, len, keyFrame, dateTime);
}

// ---- readers --------------------------------------------------------------

int VS_BUF_AddReader(int chn, int stream, void **handle)
{
    int index = chn + stream;
    if (BadIndex(index) || !handle) {
        if (handle)
            *handle = nullptr;
        printf("VS_BUF_AddReader Para erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    CBuffer *buf = g_pBuf[index];
    if (!buf) {
        printf("VS_BUF_AddReader g_pBuf NULL!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    int id = -1;
    if (buf->BUF_AddReader(&id) != 0 || id < 0 || id >= VS_BUF_MAX_READERS) {
        *handle = nullptr;
        printf("VS_BUF_AddReader BUF_AddReader erro!\n");
        return -1;
    }
    tagBUF_STREAM_ATTR_S attr;
    buf->BUF_GetStreamAttr(&attr);
    VsReaderInfo &rec = stDMSReaderInfo[index][id];
    rec = {index, id, attr.u32Width, attr.u32Height};
    *handle = &rec;
    APP_LOG_INFO("s32Chn %d enStreamType %d reader %d index %d bufferid %d\n", chn, stream, id, index,
                 id);
    return 0;
}

int VS_BUF_DelReader(void *handle)
{
    auto *rec = static_cast<VsReaderInfo *>(handle);
    if (!rec) {
        printf("VS_BUF_DelReader Para erro\n");
        return VS_BUF_ERR_PARAM;
    }
    int err;
    CBuffer *buf = ReaderBuffer(handle, "VS_BUF_DelReader", &err);
    return buf ? buf->BUF_DelReader(rec->s32Reader) : err;
}

int VS_BUF_CanRead(void *handle, uint32_t need)
{
    auto *rec = static_cast<VsReaderInfo *>(handle);
    if (!rec || BadIndex(rec->s32Index)) {
        printf(rec ? "VS_BUF_CanRead Para erro! \n" : "VS_BUF_CanRead Para erro \n");
        return VS_BUF_ERR_PARAM;
    }
    CBuffer *buf = g_pBuf[rec->s32Index];
    if (!buf) {
        printf("VS_BUF_CanRead g_pBuf NULL\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    return buf->BUF_CanRead(rec->s32Reader, need);
}

int VS_BUF_GetFramePtr(void *handle, int policy, int n, int *type, uint8_t **data, uint32_t *offset,
                       uint32_t *len, uint64_t *pts, uint32_t *seq, uint32_t *width, uint32_t *height,
                       int wait)
{
    auto *rec = static_cast<VsReaderInfo *>(handle);
    if (!rec || policy < 0 || policy >= POSITION_POLICY_BUTT || !type || !data || !len) {
        printf("VS_BUF_GetFrame para erro readid:%d\n", rec ? rec->s32Reader : -1);
        return VS_BUF_ERR_PARAM;
    }
    *len = 0;
    FrameOut frame;
    int ret = ReadRecord(rec, policy, n, &frame, wait, false);
    if (ret != 0)
        return ret;
    *type = frame.type;
    *data = frame.data;
    *len = frame.len;
    if (offset)
        *offset = frame.offset;
    if (pts)
        *pts = frame.pts;
    if (seq)
        *seq = frame.seq;
    if (width)
        *width = rec->u32Width;
    if (height)
        *height = rec->u32Height;
    return 0;
}

int VS_BUF_GetFrame(void *handle, int policy, int n, int *type, void *dst, uint32_t *len, uint64_t *pts,
                    uint32_t *seq, int wait)
{
    auto *rec = static_cast<VsReaderInfo *>(handle);
    if (!rec || policy < 0 || policy >= POSITION_POLICY_BUTT || !type || !dst || !len ||
        *len < VS_AUDIO_HEADER_SIZE) {
        printf("VS_BUF_GetFrame para erro readid:%d\n", rec ? rec->s32Reader : -1);
        return VS_BUF_ERR_PARAM;
    }
    uint32_t capacity = *len;
    uint8_t *data = nullptr;
    int ret = VS_BUF_GetFramePtr(handle, policy, n, type, &data, nullptr, len, pts, seq, nullptr,
                                 nullptr, wait);
    if (ret != 0) {
        APP_LOG_ERROR("LINE .%d VS_BUF_GetFramePtr failed \n", __LINE__);
        return ret;
    }
    if (*len > capacity) {
        APP_LOG_ERROR("LINE .%d VS_BUF_GetFrame Mem failed \n", __LINE__);
        return -1;
    }
    memcpy(dst, data, *len);
    return VS_BUF_CheckFramePtr(handle);
}

int VS_BUF_GetNextFrameType(void *handle, int policy, int n, int *type, int wait)
{
    auto *rec = static_cast<VsReaderInfo *>(handle);
    if (!rec || policy < 0 || policy >= POSITION_POLICY_BUTT || !type) {
        printf("VS_BUF_GetNextFrameType para erro readid:%d\n", rec ? rec->s32Reader : -1);
        return VS_BUF_ERR_PARAM;
    }
    FrameOut frame;
    int ret = ReadRecord(rec, policy, n, &frame, wait, true);
    if (ret == 0)
        *type = frame.type;
    return ret;
}

int VS_BUF_CheckFramePtr(void *handle)
{
    int err;
    CBuffer *buf = ReaderBuffer(handle, "VS_BUF_CheckFramePtr", &err);
    if (!buf)
        return err;
    int id = static_cast<VsReaderInfo *>(handle)->s32Reader;
    if (buf->BUF_FrameIntact(id))
        return 0;
    // What the consumer built from the frame is dropped, so the frames that
    // follow would lack a reference.
    buf->BUF_SetKeyWait(id, true);
    return VS_BUF_ERR_FRAME_LAPPED;
}

// ---- accessors ------------------------------------------------------------

int VS_BUF_CheckReaderPacketNo(void *handle, HI_BOOL video, uint32_t packetNo)
{
    int err;
    CBuffer *buf = ReaderBuffer(handle, "VS_BUF_CheckReaderPacketNo", &err);
    if (!buf)
        return err;
    return buf->BUF_CheckReaderPacketNo(static_cast<VsReaderInfo *>(handle)->s32Reader, video, packetNo);
}

int VS_BUF_GetReadPtrLeftNum(void *handle, uint32_t *left)
{
    int err;
    CBuffer *buf = ReaderBuffer(handle, "VS_BUF_GetReadPtrLeftNum", &err);
    if (!buf)
        return err;
    return buf->BUF_GetReadPtrLeftNum(static_cast<VsReaderInfo *>(handle)->s32Reader, left);
}

int VS_BUF_GetReaderStreamAttr(void *handle, tagBUF_STREAM_ATTR_S *attr)
{
    int err;
    CBuffer *buf = ReaderBuffer(handle, "VS_BUF_GetReaderStreamAttr", &err);
    if (!buf)
        return err;
    return buf->BUF_GetReaderStreamAttr(static_cast<VsReaderInfo *>(handle)->s32Reader, attr);
}

int VS_BUF_SetStreamAttr(int chn, int stream, const tagBUF_STREAM_ATTR_S *attr)
{
    int err;
    CBuffer *buf = StreamBuffer(chn, stream, "VS_BUF_SetStreamAttr", &err);
    if (!buf)
        return err;
    return buf->BUF_SetStreamAttr(attr);
}

int VS_BUF_GetStreamAttr(int chn, int stream, tagBUF_STREAM_ATTR_S *attr)
{
    int err;
    CBuffer *buf = StreamBuffer(chn, stream, "VS_BUF_GetStreamAttr", &err);
    if (!buf)
        return err;
    return buf->BUF_GetStreamAttr(attr);
}

int VS_BUF_GetStreamAttrByReaderId(void *handle, tagBUF_STREAM_ATTR_S *attr)
{
    int err;
    CBuffer *buf = ReaderBuffer(handle, "VS_BUF_GetStreamAttrByReaderId", &err);
    if (!buf)
        return err;
    return buf->BUF_GetStreamAttr(attr);
}

uint32_t VS_BUF_GetBufPhyAddr(int chn, int stream)
{
    int index = chn + stream;
    if (BadIndex(index)) {
        printf("VS_BUF_GetBufPhyAddr Para Error Exit\n");
        return 0;
    }
    if (!g_pBuf[index]) {
        printf("VS_BUF_GetBufPhyAddr g_pBuf NULL!\n");
        return 0;
    }
    return g_pBuf[index]->BUF_GetBufPhyAddr();
}

uint32_t VS_BUF_GetBufSize(int chn, int stream)
{
    int index = chn + stream;
    if (BadIndex(index)) {
        printf("VS_BUF_GetBufSize Para Error Exit\n");
        return 0;
    }
    if (!g_pBuf[index]) {
        printf("VS_BUF_GetBufSize g_pBuf NULL!\n");
        return 0;
    }
    return g_pBuf[index]->BUF_GetBufSize();
}

int VS_BUF_GetBufIndex(void *handle)
{
    auto *rec = static_cast<VsReaderInfo *>(handle);
    if (!rec || BadIndex(rec->s32Index)) {
        printf("VS_BUF_GetBufIndex Para erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    return rec->s32Index;
}
