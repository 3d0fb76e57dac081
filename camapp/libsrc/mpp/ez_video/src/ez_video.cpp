/*
 * Brings up the camera's picture path and moves encoded frames into the ring buffers.
 * Ez_Video_Init sets up buffer pools, ISP, sensor input and scaler in that order, then links a
 * scaler channel to an encoder for each encoded stream, and starts two threads last. One waits on
 * the encoders' descriptors and copies frames out; the other polls their backlog and asks for a
 * reboot when it grows too long. Both go by the per-stream up flags, which Ez_Video_Deinit clears
 * before taking a stream's channels down.
 */
#include "ez_video.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Cfg_Video.h"
#include "app_log.h"
#include "hi_buf.h"
#include "mi_ippu.h"
#include "mi_isp.h"
#include "mi_mbase.h"
#include "mi_mlink.h"
#include "mi_vbuf.h"
#include "mi_venc.h"
#include "mid_utils.h"
#include "root_path.h"
#include "shell_quote.h"
#include "sleep.h"

// fmt must be a string literal, as the prefix is joined to it at compile time.
#define SDK_LOG(level, fmt, ...)                                                                                 \
    EI_MI_MBASE_LOG(level, "[u][Func]:%s [Line]:%d [Info]:" fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

// Encoder channel by stream index, and below it the scaler channel. Ez_Video_Init sets both back
// to the stream's own index for each encoded stream, so a different channel stored before init
// does not last there.
int VencChn[4] = {0, 1, 2, 3};
int IppuCh[4] = {0, 1, 2, 3};
const int IppuDev = 0;
const int IspDev = 0;
const int VissDev = 1;
pthread_t g_IspPid[ISP_MAX_DEV_NUM];
// Set once the ISP thread exists, so that Ez_Isp_DeInit joins only a thread that was started.
bool g_IspRunning[ISP_MAX_DEV_NUM];
int g_cameraType = 12;
int g_tvStandard = 1; // 0 PAL, 1 NTSC
std::atomic<int> g_vencCheckState{0}; // 1 running, 2 stop asked, 3 stopped
std::atomic<uint32_t> g_frameCount[EZ_MAX_STREAMS];
std::atomic<bool> g_rebootRequested{false};
VideoCfg *g_video = nullptr;

// Backlog in frames: at 25 frames a second, 900 are 36 seconds of video nobody fetched.
constexpr uint32_t kStallFrames = 900;
// Frame sizes in bytes, 800 and 128 KiB, above which a debug line is logged; the frame is
// delivered all the same.
constexpr uint32_t kMainWarnLen = 819200, kOtherWarnLen = 131072;

// Any index other than 0 and 1 yields the third stream, so callers keep it within 0 to 2.
const VideoStreamInfo &StreamCfg(const VideoCfg *video, int stream)
{
    return stream == 0 ? video->MainStream : stream == 1 ? video->SecondStream : video->ThirdStream;
}

// Set for the streams whose encoder came up: only those are polled, as a
// stream that failed would answer every poll with an error.
std::atomic<bool> g_streamUp[EZ_MAX_STREAMS];

bool StreamOn(int stream) { return g_streamUp[stream].load(); }

// Sensor codes by camera type (0..17) and TV standard (PAL, NTSC).
const int kCameraIds[18][2] = {
    {100000, 100000}, {100200, 100201}, {100300, 100301}, {200000, 200001}, {200100, 200101}, {200200, 200201},
    {200300, 200300}, {200400, 200400}, {200500, 200500}, {200600, 200601}, {200700, 200701}, {200704, 200704},
    {202301, 202301}, {200800, 200801}, {200900, 200901}, {201000, 201001}, {202401, 202401}, {300000, 300001},
};

// Types 11, 12 and 16 are answered without the table. Types 11 and 16 also switch the stored
// standard to NTSC, so Ez_Video_Get_TV_Standard reports 1 after init even when the settings ask
// for 50. A type outside the table gives code 0, for which no sensor driver is found.
int SensorCode()
{
    if (g_cameraType == 11) {
        g_tvStandard = 1;
        return 200704;
    }
    if (g_cameraType == 12)
        return 202301;
    if (g_cameraType == 16) {
        g_tvStandard = 1;
        return 202401;
    }
    int code = 0;
    Ez_video_get_camera_id(g_cameraType, g_tvStandard, &code);
    return code;
}

// ---- Pools, ISP, sensor input, scaler ------------------------------------

int Ez_Sys_Init(VideoCfg *video)
{
    VBUF_CONFIG_S cfg{};
    // Buffers per pool for main, second and third stream. A pool is configured for each of the
    // three whether or not it is encoded, so the size of a switched-off stream is used too.
    const int counts[3] = {2, 4, 5};
    cfg.u32PoolCnt = 3;
    for (int i = 0; i < 3; i++) {
        const VideoStreamInfo &s = StreamCfg(video, i);
        cfg.astCommPool[i] = {s.Width, s.Height, EI_U32(counts[i]), PIX_FMT_YUV_PLANAR_420, COMPRESS_MODE_NONE};
    }
    APP_LOG_DEBUG("Width:%d\n", video->MainStream.Width);
    APP_LOG_DEBUG("Height:%d\n", video->MainStream.Height);
    int ret = EI_MI_VBUF_InitVbufConfig(&cfg);
    if (ret != EI_SUCCESS)
        SDK_LOG(EI_LOG_ERR, "create pool size %d failed!\n", video->MainStream.Width * video->MainStream.Height);
    return ret;
}

int Ez_Sys_DeInit() { return EI_MI_VBUF_ExitVbufConfig(); }

int VISS_GetDevAttrBySns(int code, VISS_DEV_ATTR_S *attr)
{
    SNS_OBJ_S *sns = SAMPLE_COMM_VISS_GetSnsObj(code);
    return sns ? sns->pfnGetDevAttrBySns(code, attr) : -1;
}

// Registering and unregistering have to name a library by the same id and name, so both take them
// from these two helpers.
ISP_3A_LIB_S AeLib() { return {0, "ei_ae_lib"}; }
ISP_3A_LIB_S AwbLib() { return {0, "ei_awb_lib"}; }

int ISP_Regiter_Sensor(int dev, int code)
{
    if (dev > 7) {
        SDK_LOG(EI_LOG_ERR, "Err isp dev %d!\n", dev);
        return -1;
    }
    SNS_OBJ_S *sns = SAMPLE_COMM_VISS_GetSnsObj(code);
    if (sns == nullptr) {
        SDK_LOG(EI_LOG_ERR, "sensor %d not exist!\n", code);
        return -1;
    }
    ISP_3A_LIB_S ae = AeLib(), awb = AwbLib();
    return sns->pfnRegisterIspCallback(dev, &ae, &awb);
}

int ISP_Register_AwbLib(int dev)
{
    ISP_3A_LIB_S lib = AwbLib();
    return EI_MI_AWB_Register(dev, &lib);
}

int ISP_Register_AeLib(int dev)
{
    ISP_3A_LIB_S lib = AeLib();
    return EI_MI_AE_Register(dev, &lib);
}

// The run call occupies this thread while the ISP works, which is why Ez_Isp_DeInit exits the ISP
// before joining it.
void *EZ_ISP_Thread(void *arg)
{
    int dev = int(intptr_t(arg));
    prctl(PR_SET_NAME, "ISP_Run");
    int ret = EI_MI_ISP_Run(dev);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("EZ_ISP_Thread: EI_MI_ISP_Run(%d) failed with %#x\n", dev, ret);
    return nullptr;
}

// The sensor's callbacks and both 3A libraries are registered before the ISP's memory is set up,
// and the sensor's format is handed over before EI_MI_ISP_Init. The thread starts last, when all
// of that has succeeded; the first failing step ends the function with its result.
int Ez_Isp_Init(int code)
{
    int ret = ISP_Regiter_Sensor(IspDev, code);
    if (ret != EI_SUCCESS)
        return ret;
    if ((ret = ISP_Register_AwbLib(IspDev)) != EI_SUCCESS || (ret = ISP_Register_AeLib(IspDev)) != EI_SUCCESS)
        return ret;
    ret = EI_MI_ISP_MemInit(IspDev);
    if (ret != EI_SUCCESS) {
        SDK_LOG(EI_LOG_ERR, "Init memory failed with %#x!\n", ret);
        EI_MI_ISP_Exit(IspDev);
        return ret;
    }
    VISS_DEV_ATTR_S sns{};
    if ((ret = VISS_GetDevAttrBySns(code, &sns)) != EI_SUCCESS)
        return ret;
    // Size, frame rate, Bayer order and work mode come from the sensor driver, not from the stream
    // settings.
    ISP_PUB_ATTR_S pub{sns.stSize, sns.u32Fps, sns.enBayer, sns.enWorkMode};
    if ((ret = EI_MI_ISP_SetPubAttr(IspDev, &pub)) != EI_SUCCESS || (ret = EI_MI_ISP_Init(IspDev)) != EI_SUCCESS)
        return ret;
    if (pthread_create(&g_IspPid[IspDev], nullptr, EZ_ISP_Thread, reinterpret_cast<void *>(intptr_t(IspDev))) != 0) {
        APP_LOG_ERROR("EZ_ISP_Thread create failed\n");
        return -1;
    }
    g_IspRunning[IspDev] = true;
    return EI_SUCCESS;
}

int Ez_Isp_DeInit()
{
    if (IspDev > 7) {
        SDK_LOG(EI_LOG_ERR, "Err isp dev %d!\n", IspDev);
        return -1;
    }
    // Nothing to stop or join when the thread was not started; a second call ends here as well.
    if (!g_IspRunning[IspDev])
        return 0;
    EI_MI_ISP_Exit(IspDev);
    EI_MI_ISP_MemExit(IspDev);
    pthread_join(g_IspPid[IspDev], nullptr);
    g_IspRunning[IspDev] = false;
    ISP_3A_LIB_S ae = AeLib(), awb = AwbLib();
    EI_MI_AWB_UnRegister(IspDev, &awb);
    EI_MI_AE_UnRegister(IspDev, &ae);
    return 0;
}

int VISS_SensorRegiterCallback(int dev, int code)
{
    SNS_OBJ_S *sns = SAMPLE_COMM_VISS_GetSnsObj(code);
    return sns ? sns->pfnRegisterVissCallback(dev, code) : -1;
}

int SAMPLE_COMM_VISS_ExtDevRegiterCallback(int dev) { return EI_MI_VISS_RegisterExtDev(dev, &stExtDevIrCutObj); }

int Ez_Viss_Init(int code)
{
    int ret = VISS_SensorRegiterCallback(VissDev, code);
    if (ret != EI_SUCCESS)
        return -1;
    ret = SAMPLE_COMM_VISS_ExtDevRegiterCallback(VissDev);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[%s %d] SAMPLE_COMM_VISS_ExtDevRegiterCallback failed with %#x!\n", __func__, __LINE__, ret);
        return -1;
    }
    VISS_DEV_ATTR_S attr{};
    // The || chain runs the steps strictly in this order and stops at the first failure: the clock
    // and reset come before the attributes, the sensor gets its master clock before it is
    // initialised, and the device is enabled last. The caller sees only -1, not the platform's
    // code.
    if (VISS_GetDevAttrBySns(code, &attr) != EI_SUCCESS || EI_MI_VISS_ExtDevInit(VissDev) != EI_SUCCESS ||
        EI_MI_VISS_EnDevClk(VissDev) != EI_SUCCESS || EI_MI_VISS_ResetDev(VissDev) != EI_SUCCESS ||
        EI_MI_VISS_SetDevAttr(VissDev, &attr) != EI_SUCCESS ||
        EI_MI_VISS_EnableSnsMclk(VissDev, attr.u32Mclk) != EI_SUCCESS || EI_MI_VISS_InitSns(VissDev) != EI_SUCCESS ||
        EI_MI_VISS_EnableDev(VissDev) != EI_SUCCESS)
        return -1;
    return 0;
}

// Undoes the set-up backwards: the device stops before its sensor, and the external device goes
// last.
void Ez_Viss_DeInit()
{
    EI_MI_VISS_DisableDev(VissDev);
    EI_MI_VISS_ExitSns(VissDev);
    EI_MI_VISS_ExtDevExit(VissDev);
}

int Ez_Ippu_init(int code)
{
    VISS_DEV_ATTR_S sns{};
    if (VISS_GetDevAttrBySns(code, &sns) != EI_SUCCESS)
        return -1;
    // The scaler device is given the sensor's size; the streams' sizes are set per channel in
    // Ez_Ippu_ChnInit.
    IPPU_DEV_ATTR_S attr{IspDev, sns.stSize.u32Width, sns.stSize.u32Height, VissDev, 1};
    int ret = EI_MI_IPPU_Create(IppuDev, &attr);
    return ret != EI_SUCCESS ? ret : EI_MI_IPPU_Start(IppuDev);
}

// The device is destroyed even when stopping fails, and the first error is the one returned.
int Ez_Ippu_DeInit()
{
    int ret = EI_MI_IPPU_Stop(IppuDev);
    int ret2 = EI_MI_IPPU_Destroy(IppuDev);
    return ret != EI_SUCCESS ? ret : ret2;
}

int Ez_Ippu_ChnInit(int chn, uint32_t width, uint32_t height)
{
    // The rate depends on the channel number alone: channels 0 to 2, which Ez_Video_Init gives the
    // streams, get 25. A stream's own Framerate goes to its encoder.
    int fps = chn > 2 ? 30 : 25;
    IPPU_CHN_ATTR_S attr{};
    attr.u32Width = width;
    attr.u32Height = height;
    attr.enPixelFormat = PIX_FMT_YUV_PLANAR_420;
    attr.enCompressMode = COMPRESS_MODE_NONE;
    attr.stFrameRate = {fps, fps};
    int ret = EI_MI_IPPU_SetChnAttr(IppuDev, chn, &attr);
    return ret != EI_SUCCESS ? ret : EI_MI_IPPU_EnableChn(IppuDev, chn);
}

int Ez_IPPU_ChnDeinit(int chn) { return EI_MI_IPPU_DisableChn(IppuDev, chn); }

// Unlinking has to name the same pair of channels as linking did, so both build it here.
int LinkIppuToVenc(int ippuChn, int vencChn, bool link)
{
    MDP_CHN_S src{EI_ID_IPPU, IppuDev, ippuChn}, dst{EI_ID_VENC, 0, vencChn};
    return link ? EI_MI_MLINK_Link(&src, &dst) : EI_MI_MLINK_UnLink(&src, &dst);
}
int Ez_IPPU_Link_VPU(int ippuChn, int vencChn) { return LinkIppuToVenc(ippuChn, vencChn, true); }
int Ez_IPPU_UnLink_VPU(int ippuChn, int vencChn) { return LinkIppuToVenc(ippuChn, vencChn, false); }
int Ez_IPPU_Link_JVC(int ippuChn, int vencChn) { return LinkIppuToVenc(ippuChn, vencChn, true); }

// ---- Encoders --------------------------------------------------------------

// Rate type 0..4 picks the platform's rate-control mode per codec.
int Ez_VENC_Creat(int chn, PAYLOAD_TYPE_E type, uint32_t width, uint32_t height, int rateType,
                  VENC_GOP_MODE_E gopMode, uint32_t bitRate, uint32_t fps, uint32_t gop, uint32_t bufSize)
{
    VENC_CHN_ATTR_S attr{};
    attr.stVencAttr = {type, width, height, bufSize, width, height};
    VENC_RC_ATTR_S &rc = attr.stRcAttr;
    rc.u32Gop = gop;
    rc.u32SrcFrameRate = rc.u32DstFrameRate = fps;
    rc.u32BitRate = bitRate;
    rc.u32StatTime = 1;
    bool h264 = type == PT_H264, h265 = type == PT_H265;
    switch (rateType) {
    case 0:
        rc.enRcMode = h264 ? VENC_RC_MODE_H264CBR : h265 ? VENC_RC_MODE_H265CBR : VENC_RC_MODE_MJPEGCBR;
        rc.au32Param[0] = 1;
        break;
    case 1:
        rc.enRcMode = h264 ? VENC_RC_MODE_H264VBR : h265 ? VENC_RC_MODE_H265VBR : VENC_RC_MODE_MJPEGVBR;
        rc.au32Param[0] = 3000;
        rc.au32Param[1] = 1;
        // 51 is the coarsest quantiser of H.264 and of 8-bit H.265, so only the fine end is
        // limited: below 16 no more bits are spent on an easy scene.
        rc.u32MinQp = rc.u32MinIQp = 16;
        rc.u32MaxQp = rc.u32MaxIQp = 51;
        break;
    case 2:
        // Whatever is not H.264 gets the H.265 mode here; Ez_Venc_Init asks for type 2 with H.265
        // only.
        rc.enRcMode = h264 ? VENC_RC_MODE_H264AVBR : VENC_RC_MODE_H265AVBR;
        if (h264) {
            rc.au32Param[0] = 15;
            rc.au32Param[1] = 3000;
            rc.au32Param[2] = 1;
        } else {
            rc.au32Param[0] = 50;
            rc.au32Param[1] = 3000;
            rc.au32Param[2] = 1;
        }
        break;
    case 4:
        // JPEG snapshots take this case and get fixed quality; Ez_Venc_Init_Snap then changes the
        // factor from 75 to 78.
        rc.enRcMode = h265 ? VENC_RC_MODE_H265QVBR : VENC_RC_MODE_MJPEGFIXQP;
        rc.au32Param[0] = 75;
        rc.u32Qfactor = 75;
        break;
    // Type 3 has no case and ends here too, before a channel is created.
    default:
        return -1;
    }
    attr.stGopAttr.enGopMode = gopMode;
    return EI_MI_VENC_CreateChn(chn, &attr);
}

int Ez_VENC_Start(int chn)
{
    VENC_RECV_PIC_PARAM_S recv{-1};
    return EI_MI_VENC_StartRecvFrame(chn, &recv);
}

// The channel stops taking pictures before it is destroyed; destroying is tried even if stopping
// failed, and the first error is returned.
int Ez_VENC_Stop(int chn)
{
    int ret = EI_MI_VENC_StopRecvFrame(chn);
    int ret2 = EI_MI_VENC_DestroyChn(chn);
    return ret != EI_SUCCESS ? ret : ret2;
}

int Ez_Venc_Init(int stream, const VideoStreamInfo &s)
{
    bool h265 = s.CompressionType == 265;
    // Only H.265 with rate type 2 gets adaptive variable bit rate; H.264 with type 2 and all other
    // settings fall back to type 1, variable bit rate.
    int rateType = h265 && s.RateType == 2 ? 2 : 1;
    // A quarter of a byte per pixel: 2880 x 1620 gives 1166400 bytes. The other streams get three
    // quarters of that share, so 640 x 360 gives 57600 and then 43200.
    uint32_t bufSize = s.Width * s.Height / 4;
    if (stream != 0)
        bufSize = bufSize * 3 / 4;
    int chn = VencChn[stream];
    int ret = Ez_VENC_Creat(chn, h265 ? PT_H265 : PT_H264, s.Width, s.Height, rateType, VENC_GOPMODE_NORMALP,
                            s.BitRate, s.Framerate, s.MaxKeyInterval, bufSize);
    if (ret != EI_SUCCESS)
        return ret;
    // These limits count bits: 0x640000 is 6553600 bits or 819200 bytes, and 0x100000 is 131072
    // bytes. They equal kMainWarnLen and kOtherWarnLen, so change them together. A frame above its
    // limit is encoded again.
    uint32_t thr = stream == 0 ? 0x640000 : 0x100000;
    VENC_SUPERFRAME_CFG_S sf{SUPERFRM_REENCODE, thr, thr};
    if ((ret = EI_MI_VENC_SetSuperFrameStrategy(chn, &sf)) != EI_SUCCESS)
        return ret;
    // Read back for the debug line only; a failure here does not stop the encoder from starting.
    VENC_SUPERFRAME_CFG_S back{};
    EI_MI_VENC_GetSuperFrameStrategy(chn, &back);
    SDK_LOG(EI_LOG_DEBUG, "chn %d super frame mode %d I %u P %u\n", chn, back.enSuperFrmMode,
            back.u32SuperIFrmBitsThr, back.u32SuperPFrmBitsThr);
    return Ez_VENC_Start(chn);
}

int Ez_Venc_Init_Snap(int chn, uint32_t width, uint32_t height)
{
    // The JPEG encoder's buffer gets one byte per pixel, four times the main stream's share, with
    // a group length of 1.
    int ret = Ez_VENC_Creat(chn, PT_JPEG, width, height, 4, VENC_GOPMODE_SNAP, 0, 25, 1, width * height);
    if (ret != EI_SUCCESS)
        return ret;
    VENC_JPEG_PARAM_S jpeg{};
    // The current parameters are read first so that only the quality factor changes and the rest
    // is written back as it was.
    if ((ret = EI_MI_VENC_SetJpegEncodeMode(chn, JPEG_ENCODE_SNAP)) != EI_SUCCESS ||
        (ret = EI_MI_VENC_GetJpegParam(chn, &jpeg)) != EI_SUCCESS)
        return ret;
    jpeg.u32Qfactor = 78;
    if ((ret = EI_MI_VENC_SetJpegParam(chn, &jpeg)) != EI_SUCCESS || (ret = Ez_VENC_Start(chn)) != EI_SUCCESS)
        return ret;
    // The snapshot shares the second stream's scaler channel, so it has that stream's picture;
    // Ez_Video_Init therefore sets it up only when the second stream is encoded.
    return Ez_IPPU_Link_JVC(IppuCh[1], chn);
}

// ---- Frames into the ring buffers ------------------------------------------

int EZ_Venc_GetStream(int stream, VENC_STREAM_S *out, uint8_t **block, uint32_t *len)
{
    int chn = VencChn[stream];
    int ret = EI_MI_VENC_GetStream(chn, out, 5);
    if (ret == EI_DEF_ERR(EI_ID_VENC, EN_ERR_BUF_EMPTY)) {
        SDK_LOG(EI_LOG_DEBUG, "No buffer\n");
        return -1;
    }
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("get stream chn-%d error : %d", chn, ret);
        return -1;
    }
    // A frame may come in two parts, which are joined into one block: 3000 and 500 bytes give a
    // block of 3500.
    uint32_t total = 0;
    for (EI_U32 i = 0; i < out->u32PartNum && i < 2; i++)
        total += out->u32Len[i];
    // calloc may return null for a size of zero, which would look like a lack of memory, so an
    // empty frame still asks for one byte.
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, total ? total : 1));
    if (buf == nullptr) {
        // The frame has already been taken from the encoder and must be given back on this path
        // too. On success that is the caller's task, as is freeing the block.
        EI_MI_VENC_ReleaseStream(chn, out);
        return -1;
    }
    uint32_t at = 0;
    for (EI_U32 i = 0; i < out->u32PartNum && i < 2; i++) {
        memcpy(buf + at, out->pu8Addr[i], out->u32Len[i]);
        at += out->u32Len[i];
    }
    // Counted once it is copied out, whether or not the ring buffer then has room for it.
    g_frameCount[stream]++;
    *block = buf;
    *len = total;
    return 0;
}

int Ez_VENC_ReleaseStream(int stream, VENC_STREAM_S *s) { return EI_MI_VENC_ReleaseStream(VencChn[stream], s); }

// The date and time down to the second are the wall clock at delivery; only the millisecond field
// comes from the frame's time stamp, so 123456 gives 456.
void FillDateTime(uint64_t ptsMs, tagVS_DATETIME_S *dt)
{
    time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    *dt = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int32_t(ptsMs % 1000)};
}

void RequestReboot()
{
    // The capture and check threads both query the encoders and may both find a stall; the
    // exchange lets only the first one through.
    if (g_rebootRequested.exchange(true))
        return; // the restart is on its way
    // The marker is written before the reboot is asked for, as nothing after that command is sure
    // to run.
    std::string touch = "touch " + ShellQuote(RootCmdPath("/data/config/Soft_Restart"));
    MID_UTILS_EXEC_CMD_EX(touch.c_str(), nullptr, nullptr);
    // Through the runner like every other system change, so the platform's
    // executor (and on the host its stand-in) does the reboot.
    if (MID_UTILS_EXEC_CMD_EX("reboot", nullptr, nullptr) != 0)
        APP_LOG_ERROR("reboot request failed\n");
}

// ---- Threads ------------------------------------------------------------------

void *Ez_VideoCaptureThread(void *)
{
    prctl(PR_SET_NAME, "AVCapture");
    for (;;) {
        fd_set fds;
        // select overwrites the set and streams can go down, so it is built anew on each pass.
        FD_ZERO(&fds);
        int maxFd = -1;
        for (int s = 0; s < EZ_MAX_STREAMS; s++) {
            if (!StreamOn(s))
                continue;
            int fd = EZ_VENC_GetFd(s);
            if (fd <= 0)
                continue;
            FD_SET(fd, &fds);
            maxFd = std::max(maxFd, fd);
        }
        // With no descriptor to wait on, the pause keeps the loop from spinning.
        if (maxFd < 0) {
            sleep(1);
            continue;
        }
        // The timeout is set on each pass because Linux changes it during select. It also bounds
        // the wait to 15 seconds, after which the up flags are read again.
        timeval tv{15, 0};
        int n = select(maxFd + 1, &fds, nullptr, nullptr, &tv);
        if (n <= 0)
            continue;
        // One ready descriptor leads to a try on every stream that is up. A stream without a frame
        // just returns -1, which is ignored here.
        for (int s = 0; s < EZ_MAX_STREAMS; s++)
            if (StreamOn(s))
                EZ_VencGetFrame(0, s);
    }
    return nullptr;
}

void *Ez_VideoVencCheckThread(void *)
{
    prctl(PR_SET_NAME, "Venc workmode check");
    APP_LOG_INFO("Ez_VideoVencCheckThread start..\n");
    g_vencCheckState = 1;
    while (g_vencCheckState == 1) {
        for (int s = 0; s < EZ_MAX_STREAMS; s++)
            if (StreamOn(s))
                EZ_VENC_QueryStatus(s);
        MsSleep(500);
    }
    // Ez_Video_Deinit waits for this value before it takes the encoders down.
    g_vencCheckState = 3;
    return nullptr;
}

} // namespace

// The result is zeroed before the checks, so a refused call leaves 0 and not an old code. Type 5
// gives 200200 for PAL and 200201 for NTSC.
int Ez_video_get_camera_id(int cameraType, int tvStandard, int *code)
{
    if (code == nullptr)
        return -1;
    *code = 0;
    if (cameraType < 0 || cameraType > 17 || tvStandard < 0 || tvStandard > 1)
        return -1;
    int id = kCameraIds[cameraType][tvStandard];
    if (id > 300001)
        return -1;
    *code = id;
    return 0;
}

// Several codes share one driver: 200700 and 200704 both lead to the Imx415 object. A new code in
// kCameraIds needs a match here as well, or the ISP, sensor and scaler set-up all fail for it.
SNS_OBJ_S *SAMPLE_COMM_VISS_GetSnsObj(int c)
{
    if (c == 100000) return &stSnsAr0230Obj;
    if (c == 100200 || c == 100201) return &stSnsOv5640DvpObj;
    if (c >= 100300 && c <= 100302) return &stSnsTp9930DvpObj;
    if (c == 200000 || c == 200001) return &stSnsGc2145Obj;
    if (c >= 200100 && c <= 200106) return &stSnsOv5640MipiObj;
    if (c >= 200200 && c <= 200208) return &stSnsImx307Obj;
    if (c == 200300) return &stSnsImx327Obj;
    if (c == 200400) return &stSnsSc2335Obj;
    if (c == 200500) return &stSnsOv8858Obj;
    if (c >= 200600 && c <= 200603) return &stSnsSc4210Obj;
    if (c >= 200700 && c <= 200707) return &stSnsImx415Obj;
    if (c == 200800 || c == 200801) return &stSnsTp2815Obj;
    if (c >= 200900 && c <= 200903) return &stSnsSc200aiObj;
    if (c >= 201000 && c <= 201003) return &stSnsGc4663Obj;
    if (c >= 202300 && c <= 202303) return &stSnsGc5603Obj;
    if (c >= 202400 && c <= 202403) return &stSnsGc8613Obj;
    if (c == 300000 || c == 300001) return &stSnsClbObj;
    return nullptr;
}

// Failures of the pools, ISP, sensor or scaler are logged and the set-up goes on, so a result of 0
// does not mean there is a picture; Ez_Video_StreamUp tells that for each stream.
int Ez_Video_Init(VideoCfg *video)
{
    static const char *const fmt = "%s-%d %s Failed\n ";
    g_video = video;
    if (Ez_Sys_Init(video) != 0)
        APP_LOG_ERROR(fmt, __func__, __LINE__, "Sys_Init");
    // This has to precede SensorCode, which picks the code by the standard. A value other than 50
    // or 60 leaves the standard as it was set before.
    if (video->VideoInfo.VideoStandard == 50)
        g_tvStandard = 0;
    else if (video->VideoInfo.VideoStandard == 60)
        g_tvStandard = 1;
    int code = SensorCode();
    if (Ez_Isp_Init(code) != 0)
        APP_LOG_ERROR(fmt, __func__, __LINE__, "Ez_Isp_Init");
    if (Ez_Viss_Init(code) != 0)
        APP_LOG_ERROR(fmt, __func__, __LINE__, "Ez_Viss_Init");
    if (Ez_Ippu_init(code) != 0)
        APP_LOG_ERROR(fmt, __func__, __LINE__, "Ez_Ippu_init");
    for (int s = 0; s < EZ_MAX_STREAMS; s++) {
        const VideoStreamInfo &cfg = StreamCfg(video, s);
        if (!cfg.EncodeVideo)
            continue;
        Ez_Set_Ippu_Ch(s, s);
        Ez_Set_Venc_Ch(s, s);
        // The steps run in this order and stop at the first failure; the other streams are still
        // brought up.
        if (Ez_Ippu_ChnInit(IppuCh[s], cfg.Width, cfg.Height) != 0 || Ez_Venc_Init(s, cfg) != 0 ||
            Ez_IPPU_Link_VPU(IppuCh[s], VencChn[s]) != 0) {
            APP_LOG_ERROR("stream %d (%ux%u at %u fps) did not come up: not served\n", s, cfg.Width, cfg.Height,
                          cfg.Framerate);
            continue;
        }
        // Set only when the whole chain stands, and before the threads start, so they do not poll
        // a half set-up encoder.
        g_streamUp[s] = true;
    }
    if (video->SecondStream.EncodeVideo) {
        int ret = Ez_Venc_Init_Snap(EZ_SNAP_VENC_CHN, video->SecondStream.Width, video->SecondStream.Height);
        // A failed snapshot encoder is only logged; the streams work without it.
        APP_LOG_INFO("%s-%d Ez_Venc_Init_Snap %d\n ", __func__, __LINE__, ret);
    }
    pthread_t tid;
    if (pthread_create(&tid, nullptr, Ez_VideoCaptureThread, nullptr) != 0) {
        APP_LOG_ERROR("Thread Create VideoCaptureThread Failed\n");
        return -1;
    }
    if (pthread_create(&tid, nullptr, Ez_VideoVencCheckThread, nullptr) != 0) {
        APP_LOG_ERROR("Thread Create Ez_VideoVencCheckThread Failed\n");
        return -1;
    }
    return 0;
}

int Ez_Video_StreamUp(int stream) { return stream >= 0 && stream < EZ_MAX_STREAMS && g_streamUp[stream] ? 1 : 0; }

int Ez_Video_Deinit(VideoCfg *)
{
    g_vencCheckState = 2;
    // The check thread looks at the state about every half second, so one or two rounds normally
    // do; after 20 one-second waits the teardown goes on regardless.
    for (int cnt = 0; cnt < 20 && g_vencCheckState != 3; cnt++) {
        printf("cnt:%d bvideo_venc_check_quit_flag:%d \r\n", cnt, g_vencCheckState.load());
        sleep(1);
    }
    for (int s = EZ_MAX_STREAMS - 1; s >= 0; s--) {
        // Clearing the flag first stops the threads from starting new polls on this stream. The
        // exchange also skips streams that did not come up or were already taken down.
        if (!g_streamUp[s].exchange(false))
            continue;
        // The link is cut first so that the scaler no longer feeds an encoder that is being
        // destroyed.
        if (Ez_IPPU_UnLink_VPU(IppuCh[s], VencChn[s]) != 0)
            APP_LOG_ERROR("Ez_IPPU_UnLink_VPU %d failed\n", s);
        if (Ez_VENC_Stop(VencChn[s]) != 0)
            APP_LOG_ERROR("Ez_VENC_Stop %d failed\n", s);
        if (Ez_IPPU_ChnDeinit(IppuCh[s]) != 0)
            APP_LOG_ERROR("Ez_IPPU_ChnDeinit %d failed\n", s);
    }
    // The devices go in the reverse order of Ez_Video_Init, with the buffer pools last because the
    // stages before them work on those buffers.
    if (Ez_Ippu_DeInit() != 0)
        APP_LOG_ERROR("Ez_Ippu_DeInit failed\n");
    Ez_Viss_DeInit();
    if (Ez_Isp_DeInit() != 0)
        APP_LOG_ERROR("Ez_Isp_DeInit failed\n");
    if (Ez_Sys_DeInit() != 0)
        APP_LOG_ERROR("Ez_Sys_DeInit failed\n");
    return 0;
}

// chn selects the ring buffer's channel only; the encoder's channel comes from VencChn by stream.
int EZ_VencGetFrame(int chn, int stream)
{
    if (stream < 0 || stream >= EZ_MAX_STREAMS) {
        APP_LOG_ERROR("%s-%d : VeChn %derror!\n", __func__, __LINE__, stream);
        return 0;
    }
    // The query also carries the stall check, so a backlog is noticed from the capture thread as
    // well.
    if (EZ_VENC_QueryStatus(stream) != 0) {
        APP_LOG_ERROR("HI_MPI_VENC_Query:0x%x err\n", stream);
        return -1;
    }
    VENC_STREAM_S st{};
    uint8_t *block = nullptr;
    uint32_t len = 0;
    if (EZ_Venc_GetStream(stream, &st, &block, &len) != 0)
        return -1;
    static const char *const warn[3] = {"------> MAIN_STREAM: VS_BUF_GetWriteMemPos:%d\n",
                                        "------> SECOND_STREAM: VS_BUF_GetWriteMemPos:%d\n",
                                        "------> THIRD_STREAM: VS_BUF_GetWriteMemPos:%d\n"};
    if (len > (stream == 0 ? kMainWarnLen : kOtherWarnLen))
        EI_MI_MBASE_LOG(EI_LOG_DEBUG, warn[stream], len);
    int result = 0;
    uint8_t *dst = VS_BUF_GetWriteMemPos(chn, stream, int(len));
    if (dst == nullptr) {
        printf("VS_BUF_GetWriteMemPos:0x%x\n", 0);
        // The frame is lost, but the function runs on because the block and the encoder's frame
        // still have to be released.
        result = -1;
    } else {
        memcpy(dst, block, len);
        // From microseconds to milliseconds: 2500000 becomes 2500.
        uint64_t ptsMs = st.u64PTS / 1000;
        tagVS_DATETIME_S dt;
        FillDateTime(ptsMs, &dt);
        // 0 marks a key frame, 1 any other.
        int type = st.enFrameType == VENC_FRAME_TYPE_IDR ? 0 : 1;
        VS_BUF_ReleaseWriteMemPos(chn, stream, type, int(len), ptsMs, &dt);
    }
    free(block);
    // Reached on every path after a successful get, since a frame that is not returned keeps its
    // space in the encoder's buffer.
    int ret = Ez_VENC_ReleaseStream(stream, &st);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("Ez_VENC_ReleaseStream:0x%x VeChn:%d\n", ret, VencChn[stream]);
        return -1;
    }
    return result;
}

int EZ_VENC_QueryStatus(int stream)
{
    if (stream < 0 || stream >= EZ_MAX_STREAMS)
        return -1;
    VENC_CHN_STATUS_S status{};
    int ret = EI_MI_VENC_QueryStatus(VencChn[stream], &status);
    if (ret != EI_SUCCESS) {
        SDK_LOG(EI_LOG_ERR, "query status chn[%d]-%d error : %d\n", VencChn[stream], stream, ret);
        return -1;
    }
    // Exactly 900 waiting frames still pass. A stall is not an error to the caller: the query
    // returns 0 and the reboot proceeds on its own.
    if (status.u32LeftStreamFrames > kStallFrames) {
        EI_MI_MBASE_LOG(EI_LOG_DEBUG, "EZ_VENC_QueryStatus-->u32LeftStreamFrames > 900 \n");
        APP_ELOG_ERROR("EZ_VENC_QueryStatus-->u32LeftStreamFrames > 900 \n");
        RequestReboot();
    }
    return 0;
}

int MID_MPP_Venc_RequestIDR(int stream, int) { return EZ_Venc_RequestIDR(stream); }

int EZ_Venc_RequestIDR(int vencChn) { return EI_MI_VENC_RequestIDR(vencChn, EI_TRUE); }

int EZ_VENC_GetFd(int stream)
{
    if (stream < 0 || stream >= EZ_MAX_STREAMS)
        return -1;
    return EI_MI_VENC_GetFd(VencChn[stream]);
}

uint32_t Ez_Get_Frame_Count(int stream)
{
    return stream >= 0 && stream < EZ_MAX_STREAMS ? g_frameCount[stream].load() : 0;
}

// These accessors take indexes 0 to 3, one more than there are streams. Outside that range the
// getters return -1 and the setters do nothing.
int Ez_Get_Venc_Ch(int stream) { return stream >= 0 && stream < 4 ? VencChn[stream] : -1; }
void Ez_Set_Venc_Ch(int stream, int chn)
{
    if (stream >= 0 && stream < 4)
        VencChn[stream] = chn;
}
int Ez_Get_Ippu_Ch(int stream) { return stream >= 0 && stream < 4 ? IppuCh[stream] : -1; }
void Ez_Set_Ippu_Ch(int stream, int chn)
{
    if (stream >= 0 && stream < 4)
        IppuCh[stream] = chn;
}
int Ez_Get_Ippu_Dev(void) { return IppuDev; }
int Ez_Get_Isp_Dev(void) { return IspDev; }
int Ez_Get_Viss_Dev(void) { return VissDev; }

// Only stores the value: the sensor code is worked out in Ez_Video_Init, where a 50 or 60 in the
// settings replaces it.
int Ez_Video_Set_TV_Standard(int standard)
{
    if (standard != 0 && standard != 1)
        return -1;
    g_tvStandard = standard;
    return 0;
}

int Ez_Video_Get_TV_Standard(int *standard)
{
    if (standard == nullptr)
        return -1;
    *standard = g_tvStandard;
    return 0;
}

// Has to come before Ez_Video_Init, which turns the type into a sensor code. The value is not
// checked here; without a call, type 12 applies.
void video_set_camera_type(int type) { g_cameraType = type; }
