#include "ez_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app_log.h"
#include "mi_ippu.h"
#include "mi_isp.h"
#include "mi_vbuf.h"
#include "root_path.h"

int ORV_ISP_SetAeAttr(int level)
{
    ISP_AE_ATTR_S attr{};
    int ret = EI_MI_ISP_GetAeAttr(0, &attr);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("File:%s,Func:%s, Line:%d EI_MI_ISP_GetAeAttr failed with %#x!\n\n", __FILE__, __func__,
                      __LINE__, ret);
    attr.u32ExpLevel = static_cast<EI_U32>(std::clamp(level, 1, 100) / 10);
    ret = EI_MI_ISP_SetAeAttr(0, &attr);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("File:%s,Func:%s, Line:%d EI_MI_ISP_SetAeAttr failed with %#x!\n\n", __FILE__, __func__,
                      __LINE__, ret);
    return ret;
}

static bool WriteAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int EZ_MID_MPP_CAP_YUV_Frame(int scalerChannel, const char *path)
{
    int fd = open(RootPath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        APP_LOG_ERROR("open file failed:%s!\n", strerror(errno));
        return -4;
    }
    VIDEO_FRAME_INFO_S frame{};
    int ret = EI_MI_IPPU_GetChnFrame(0, scalerChannel, &frame, 2000);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("EI_MI_IPPU_GetChnFrame ext chn(%d) fail,Error(%#x)\n", scalerChannel, ret);
        close(fd);
        return -3;
    }
    EI_MI_VBUF_FrameMmap(&frame, 0);
    APP_LOG_INFO("%s,%d, Get frame from ISP%d ch%d success, BV: %d, PTS: %lld!\n", __func__, __LINE__, 0,
                 scalerChannel, 0, static_cast<long long>(frame.stVFrame.u64PTS));
    bool ok = true;
    for (EI_U32 i = 0; i < frame.stVFrame.u32PlaneNum && i < 3; i++)
        ok = ok && WriteAll(fd, reinterpret_cast<const void *>(frame.stVFrame.ulPlaneVirAddr[i]),
                            frame.stVFrame.u32PlaneSize[i]);
    EI_MI_VBUF_FrameMunmap(&frame, 0);
    EI_MI_IPPU_ReleaseChnFrame(0, scalerChannel, &frame);
    close(fd);
    if (!ok) {
        APP_LOG_ERROR("write file failed:%s!\n", path);
        return -4;
    }
    return 0;
}
