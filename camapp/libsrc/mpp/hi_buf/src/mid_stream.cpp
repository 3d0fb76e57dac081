// The readers' facade of the stream buffers.
#include <unistd.h>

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

int MID_STREAM_Get_Next_FrameType(void *handle, int *type)
{
    return VS_BUF_GetNextFrameType(handle, POSITION_POLICY_CURRENT, 0, type, 1);
}

int MID_STREAM_Check_OneFrame(void *handle)
{
    return VS_BUF_CheckFramePtr(handle);
}
