// The readers' facade of the stream buffers.
#include <unistd.h>

#include <vector>

#include "hi_buf.h"
#include "sleep.h"

namespace {

// Poll interval while no whole frame is there.
constexpr useconds_t kFramePollUs = 3300;

int GetOneFrame(void *handle, int policy, int n, uint8_t **data, uint32_t *len, int *type, uint64_t *pts,
                uint32_t *seq = nullptr)
{
    int frameType = 0;
    uint32_t frameLen = 0;
    uint64_t framePts = 0;
    int ret;
    while ((ret = VS_BUF_GetFramePtr(handle, policy, n, &frameType, data, nullptr, &frameLen, &framePts, seq, nullptr,
                                     nullptr, 0)) == VS_BUF_ERR_NO_FRAME)
        UsSleep(kFramePollUs);
    if (len)
        *len = frameLen;
    if (type)
        *type = frameType;
    if (pts)
        *pts = framePts;
    return ret;
}

// Copies a frame into the calling thread's buffer, the one
// MID_STREAM_Copy_OneFrame hands out.
std::vector<uint8_t> &ThreadCopy()
{
    // One per thread: each consumer is done with a frame before it reads the next.
    thread_local std::vector<uint8_t> copy;
    return copy;
}

void CopyToThread(void *, const uint8_t *data, uint32_t len) { ThreadCopy().assign(data, data + len); }

} // namespace

int MID_STREAM_Add_Reader(int stream, void **handle)
{
    return VS_BUF_AddReader(0, stream, handle);
}

int MID_STREAM_Del_Reader(void *handle)
{
    return VS_BUF_DelReader(handle);
}

int MID_STREAM_Get_OneFrame(void *handle, int policy, int ignored, uint8_t **data, uint32_t *len, int *type,
                            uint64_t *pts)
{
    return GetOneFrame(handle, policy, 0, data, len, type, pts);
}

int MID_STREAM_Get_OneFrame_Seq(void *handle, int policy, int ignored, uint8_t **data, uint32_t *len, int *type,
                                uint64_t *pts, uint32_t *seq)
{
    return GetOneFrame(handle, policy, 0, data, len, type, pts, seq);
}

int MID_STREAM_Get_OneFrame_PreN(void *handle, int policy, int n, uint8_t **data, uint32_t *len, int *type,
                                 uint64_t *pts)
{
    return GetOneFrame(handle, policy, n, data, len, type, pts);
}

// The frame's bytes are read in place and only then checked, since the
// writer may have come round to them meanwhile. A frame it overwrote is
// dropped and the next one read: the ring resumes the reader's video at the
// next key frame, as the frames before that refer to the one dropped.
int MID_STREAM_Take_OneFrame(void *handle, int policy, MidStreamTakeFn take, void *arg, uint32_t *len, int *type,
                             uint64_t *pts, uint32_t *seq)
{
    if (take == nullptr)
        return VS_BUF_ERR_PARAM;
    uint8_t *inRing = nullptr;
    uint32_t length = 0;
    int ret;
    do {
        ret = GetOneFrame(handle, policy, 0, &inRing, &length, type, pts, seq);
        if (ret == 0) {
            take(arg, inRing, length);
            ret = VS_BUF_CheckFramePtr(handle);
        }
    } while (ret == VS_BUF_ERR_FRAME_LAPPED);
    if (len)
        *len = length;
    return ret;
}

int MID_STREAM_Copy_OneFrame(void *handle, int policy, int ignored, uint8_t **data, uint32_t *len, int *type,
                             uint64_t *pts)
{
    return MID_STREAM_Copy_OneFrame_Seq(handle, policy, ignored, data, len, type, pts, nullptr);
}

int MID_STREAM_Copy_OneFrame_Seq(void *handle, int policy, int, uint8_t **data, uint32_t *len, int *type, uint64_t *pts,
                                 uint32_t *seq)
{
    int ret = MID_STREAM_Take_OneFrame(handle, policy, CopyToThread, nullptr, len, type, pts, seq);
    if (ret == 0)
        *data = ThreadCopy().data();
    return ret;
}

int MID_STREAM_Get_Next_FrameType(void *handle, int *type)
{
    return VS_BUF_GetNextFrameType(handle, POSITION_POLICY_CURRENT, 0, type, 1);
}

int MID_STREAM_Check_OneFrame(void *handle)
{
    return VS_BUF_CheckFramePtr(handle);
}
