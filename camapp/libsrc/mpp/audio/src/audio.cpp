/*
 * Drives the microphone and speaker through the platform's audio calls. On the capture side the
 * input thread takes raw frames, derives the noise flag from their level and sends them to the
 * encoder, while AudioCaptureThread fetches the encoded frames and copies them to the enabled
 * streams. On the speaker side a decoder is linked to the output, so playing means sending A-law
 * bytes to the decoder; the speaker must be opened first. The threads are steered through
 * g_aiCtx.start and g_captureState, and both read the configuration that Audio_Init stores.
 */
#include "mid_audio.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Cfg_Video.h"
#include "app_log.h"
#include "hi_buf.h"
#include "mi_mbase.h"
#include "mi_mlink.h"
#include "root_path.h"
#include "sleep.h"

namespace {

const AUDIO_DEV AiDev = 0, AoDev = 0;
const AI_CHN AiChn = 0;
const AO_CHN AoChn = 0;
const AENC_CHN AencChn = 0;
const ADEC_CHN AdecChn = 0;
// Bit of MotionDetect.Type that must be set, along with SoundDetEnable, for the noise flag to
// work.
constexpr uint32_t kSoundAlarmBit = 0x20;
// The first 32 bytes of the capture buffer stay free, which leaves 16352 bytes for an encoded
// frame.
constexpr int kCaptureBufSize = 16384, kInfoArea = 32;

// Written by the input thread and read by Get_BNoise, hence atomic.
std::atomic<int> g_noiseFlag{0};
std::atomic<int> g_captureState{0}; // 1 running, 2 stop asked, 3 stopped
// Borrowed from the caller of Audio_Init, so it must stay valid while the threads run.
VideoCfg *g_ez_mppVideoCfgInfo = nullptr;
// The first two serialise opening and closing of microphone and speaker; the third lets one file
// play at a time.
std::mutex g_ai_ctl_mutex, g_ao_ctl_mutex, g_ao_data_mutex;
// Each source of speaker data numbers its own buffers.
std::atomic<uint32_t> g_talkSeq{0}, g_lanSeq{0}, g_aoSeq{0};

// Settings of the input thread, filled in before it is created. Clearing start ends its loop.
struct AiThreadCtx {
    std::atomic<bool> start{false};
    AUDIO_DEV aiDev = 0;
    AI_CHN aiChn = 0;
    AENC_CHN aencChn = 0;
    bool sendAenc = true;
    uint32_t threshold = 0;
    pthread_t tid{};
} g_aiCtx;

// Only the rate varies. A frame stays at 320 samples, so it lasts a shorter time at a higher rate.
AIO_ATTR_S AioAttr(AUDIO_SAMPLE_RATE_E rate)
{
    return {rate, AUDIO_BIT_WIDTH_16, AUDIO_SOUND_MODE_MONO, AUDIO_FRAME_SAMPLES, 30, 1};
}

// Uses the monotonic clock, so setting the wall clock can't stretch or cut the noise hold time.
uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Returns from the enclosing function on the first failure, so it fits only functions that return
// an int code. Steps already taken are not undone; a lock_guard in scope is still released.
#define TRY(call)                                                                                                \
    do {                                                                                                         \
        int r_ = (call);                                                                                         \
        if (r_ != EI_SUCCESS) {                                                                                  \
            APP_LOG_ERROR("%s failed with %#x\n", #call, r_);                                                    \
            return r_;                                                                                           \
        }                                                                                                        \
    } while (0)

int EI_AUDIO_StartAi(AUDIO_DEV dev, AI_CHN chn, const AIO_ATTR_S &attr)
{
    TRY(EI_MI_AUDIOIN_Init(dev));
    TRY(EI_MI_AI_SetPubAttr(dev, &attr));
    TRY(EI_MI_AI_Enable(dev));
    TRY(EI_MI_AI_SetVolume(dev, 2, 5));
    TRY(EI_MI_AI_EnableChn(dev, chn));
    TRY(EI_MI_AI_EnableVqe(dev, chn));
    return EI_SUCCESS;
}

int EI_AI_Init()
{
    AI_VQE_CONFIG_S vqe{3, 8000, AUDIO_FRAME_SAMPLES, 1, 80};
    // The voice-processing settings go in before EI_AUDIO_StartAi switches that processing on as
    // its last step.
    int ret = EI_MI_AI_SetVqeAttr(AiDev, AiChn, &vqe);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("set EI_MI_AI_SetVqeAttr err:0x%x\n", ret);
        return ret;
    }
    ret = EI_AUDIO_StartAi(AiDev, AiChn, AioAttr(AUDIO_SAMPLE_RATE_8000));
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("set EI audio StartAi attr err:0x%x\n", ret);
    return ret;
}

int EI_AI_Release()
{
    // The result is ignored so that the input module is still shut down if the microphone can't be
    // closed, for instance because it already was.
    MID_AUDIO_MIC_Close();
    return EI_MI_AUDIOIN_Exit(AiDev);
}

// Input thread: level and noise flag of every frame, then to the encoder.
// A time-out or a failed call is logged and the loop goes on: capture must not
// end for good on one bad moment.
void *SAMPLE_COMM_AUDIO_AiProc(void *)
{
    prctl(PR_SET_NAME, "SAMPLE_AiProc");
    AI_CHN_PARAM_S param{};
    if (EI_MI_AI_GetChnParam(g_aiCtx.aiDev, g_aiCtx.aiChn, &param) != EI_SUCCESS) {
        APP_LOG_ERROR("[%s %d]: Get ai chn param failed\n", __func__, __LINE__);
    } else {
        param.u32UsrFrmDepth = 30;
        if (EI_MI_AI_SetChnParam(g_aiCtx.aiDev, g_aiCtx.aiChn, &param) != EI_SUCCESS)
            APP_LOG_ERROR("[%s %d]: set ai chn param failed\n", __func__, __LINE__);
    }
    // Local to this thread and so without a lock; other threads see just the copy in g_noiseFlag.
    NoiseState noise{0, 0};
    while (g_aiCtx.start) {
        // Asked for again on each pass, because the microphone may have been closed and reopened
        // in between.
        int fd = EI_MI_AI_GetFd(g_aiCtx.aiDev, g_aiCtx.aiChn);
        if (fd < 0) { // microphone closed
            sleep(1);
            continue;
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        // select can change both the set and the time-out, so they are rebuilt each time. The
        // one-second limit also lets the loop notice that start was cleared.
        timeval tv{1, 0};
        int n = select(fd + 1, &fds, nullptr, nullptr, &tv);
        if (n < 0) {
            APP_LOG_ERROR("[%s %d]: get ai frame select error\n", __func__, __LINE__);
            // The pause keeps an error that persists from turning this into a busy loop.
            MsSleep(10);
            continue;
        }
        if (n == 0) {
            APP_LOG_ERROR("[%s %d]: get ai frame select time out\n", __func__, __LINE__);
            continue;
        }
        AUDIO_FRAME_S frame{};
        AEC_FRAME_S aec{};
        int ret = EI_MI_AI_GetFrame(g_aiCtx.aiDev, g_aiCtx.aiChn, &frame, &aec, 100);
        if (ret != EI_SUCCESS) {
            MsSleep(5);
            APP_LOG_ERROR("FUN: %s line:%d len %d,RET:%d!\n", __func__, __LINE__, frame.u32Len, ret);
            continue;
        }
        uint32_t db = 0;
        // The result can be ignored: db starts at 0 and is 0 for silence too.
        MAI_Smart_NOISE_DetGetResults(nullptr, &frame, &db);
        // The settings are read for each frame, so a changed threshold or switch takes effect with
        // the next one.
        if (g_ez_mppVideoCfgInfo != nullptr) {
            const VideoCfg *v = g_ez_mppVideoCfgInfo;
            uint32_t threshold = v->DetEnable.SoundDetThreshold;
            int on = (v->MotionDetect.Type & kSoundAlarmBit) && v->DetEnable.SoundDetEnable == 1;
            if (db >= threshold)
                EI_MI_MBASE_LOG(EI_LOG_DEBUG, "[%s %d]sound_abnormal_det_threshold=%d .s32Db = %d\n", __func__,
                                __LINE__, threshold, db);
            Audio_NoiseUpdate(&noise, db, threshold, on, NowMs());
            g_noiseFlag = noise.flag;
        }
        if (g_aiCtx.sendAenc && (ret = EI_MI_AENC_SendFrame(g_aiCtx.aencChn, &frame, &aec)) != EI_SUCCESS)
            APP_LOG_ERROR("[%s %d]: EI_MI_AENC_SendFrame(%d), failed with %#x!\n", __func__, __LINE__,
                          g_aiCtx.aencChn, ret);
        // Runs after a failed send as well, since every frame obtained has to be handed back.
        if ((ret = EI_MI_AI_ReleaseFrame(g_aiCtx.aiDev, g_aiCtx.aiChn, &frame, &aec)) != EI_SUCCESS)
            APP_LOG_ERROR("[%s %d]: EI_MI_AI_ReleaseFrame(%d, %d), failed with %#x!\n", __func__, __LINE__,
                          g_aiCtx.aiDev, g_aiCtx.aiChn, ret);
    }
    return nullptr;
}

int SAMPLE_COMM_AUDIO_CreatTrdAiAenc(AUDIO_DEV dev, AI_CHN chn, AENC_CHN aenc)
{
    g_aiCtx.aiDev = dev;
    g_aiCtx.aiChn = chn;
    g_aiCtx.aencChn = aenc;
    g_aiCtx.sendAenc = true;
    g_aiCtx.threshold = g_ez_mppVideoCfgInfo ? g_ez_mppVideoCfgInfo->DetEnable.SoundDetThreshold : 0;
    // Set before the thread exists; otherwise its loop could find start false and end at once.
    g_aiCtx.start = true;
    if (pthread_create(&g_aiCtx.tid, nullptr, SAMPLE_COMM_AUDIO_AiProc, nullptr) != 0) {
        g_aiCtx.start = false;
        return -1;
    }
    // Nobody joins this thread, so its resources are freed when it returns.
    pthread_detach(g_aiCtx.tid);
    return 0;
}

int EI_Aenc_Init()
{
    AENC_CHN_ATTR_S attr{PT_G711A, AUDIO_FRAME_SAMPLES, 30};
    int ret = EI_MI_AENC_CreateChn(AencChn, &attr);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("%s: EI_MI_AENC_CreateChn(%d) failed with %#x!\n", __func__, AencChn, ret);
        return ret;
    }
    // Comes after the channel is created, because the new thread starts sending frames to it.
    if (SAMPLE_COMM_AUDIO_CreatTrdAiAenc(AiDev, AiChn, AencChn) != 0) {
        APP_LOG_ERROR("[%s %d] SAMPLE_COMM_AUDIO_AiProc failed\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

void EI_Aenc_Release(int stopThread)
{
    if (stopThread)
        g_aiCtx.start = false;
    EI_MI_AENC_DestroyChn(AencChn);
}

// Next encoded frame behind the buffer's information area; 0 or -1.
int AENC_ReadFrame(uint8_t *buf, uint32_t *len, uint64_t *ptsMs)
{
    // Counts frames for a log line every 3600 frames; at 40 ms each that is one in 144 seconds.
    static uint32_t count = 0;
    AUDIO_STREAM_S st{};
    int ret = EI_MI_AENC_GetStream(AencChn, &st, -1);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("%s: EI_MPI_AENC_GetStream(%d), failed with %#x!\n", __func__, AencChn, ret);
        return -1;
    }
    // Checked before the copy. A frame that is too big is dropped, but its stream is still
    // released below.
    bool fits = st.u32Len <= uint32_t(kCaptureBufSize - kInfoArea);
    if (fits) {
        memcpy(buf + kInfoArea, st.pStream, st.u32Len);
        *len = st.u32Len;
        *ptsMs = st.u64TimeStamp / 1000;
        if (++count % 3600 == 0)
            APP_LOG_INFO("stStream.u32Len:%d\n", st.u32Len);
    } else {
        APP_LOG_ERROR("audio frame of %u bytes does not fit, dropped\n", st.u32Len);
    }
    EI_MI_AENC_ReleaseStream(AencChn, &st);
    return fits ? 0 : -1;
}

int Steam_Write_AudioFrame(int chn, int stream, const uint8_t *data, uint32_t len, uint64_t pts)
{
    if (stream > 5 || chn < 0 || data == nullptr) {
        printf("#### %s,%d\n", __func__, __LINE__);
        return 1;
    }
    // The date stays zero; the time of the frame is carried by pts.
    tagVS_DATETIME_S dt{};
    return VS_BUF_WriteFrame(chn, stream, VS_FRAME_AUDIO, data, int(len), pts, &dt);
}

void *AudioCaptureThread(void *)
{
    prctl(PR_SET_NAME, "AudioCaptureThread");
    std::vector<uint8_t> buf(kCaptureBufSize);
    // The thread reports 1 while it runs. Audio_DeInit changes that to 2, which ends the loop, and
    // the 3 at the end tells it that the encoder is no longer being read.
    g_captureState = 1;
    while (g_captureState == 1) {
        uint32_t len = 0;
        uint64_t pts = 0;
        if (AENC_ReadFrame(buf.data(), &len, &pts) != 0) {
            MsSleep(5);
            continue;
        }
        // Used without a null check, so Audio_Init needs a real configuration.
        const VideoCfg *v = g_ez_mppVideoCfgInfo;
        // The index is also the stream number handed to the writer: 0 main, 1 second, 2 third.
        const VideoStreamInfo *streams[3] = {&v->MainStream, &v->SecondStream, &v->ThirdStream};
        // Audio goes only to streams whose video is encoded as well. A failed write to one doesn't
        // hold back the others.
        for (int s = 0; s < 3; s++)
            if (streams[s]->EncodeVideo && streams[s]->EncodeAudio)
                Steam_Write_AudioFrame(0, s, buf.data() + kInfoArea, len, pts);
        UsSleep(2);
    }
    g_captureState = 3;
    return nullptr;
}

int EI_Adec_Init(PAYLOAD_TYPE_E type)
{
    // Payload types outside this list are refused before the platform is asked to create a
    // channel.
    switch (type) {
    case 18: case 19: case 20: case 21: case 23: case 37: case 43: case 49:
        break;
    default:
        APP_LOG_ERROR("%s: invalid aenc payload type:%d\n", __func__, type);
        return -1;
    }
    ADEC_CHN_ATTR_S attr{type, 30, ADEC_MODE_PACK};
    return EI_MI_ADEC_CreateChn(AdecChn, &attr);
}

int EI_AUDIO_StartAO(AUDIO_DEV dev, AO_CHN chn)
{
    AIO_ATTR_S attr = AioAttr(AUDIO_SAMPLE_RATE_8000);
    TRY(EI_MI_AUDIOOUT_Init(dev));
    TRY(EI_MI_AO_SetPubAttr(dev, &attr));
    TRY(EI_MI_AO_Enable(dev));
    TRY(EI_MI_AO_EnableChn(dev, chn));
    return EI_SUCCESS;
}

// Linking and unlinking build their end points with these two helpers, so both name the same pair.
MDP_CHN_S AdecEnd(ADEC_CHN chn) { return {EI_ID_ADEC, 0, chn}; }
MDP_CHN_S AoEnd(AUDIO_DEV dev, AO_CHN chn) { return {EI_ID_AO, dev, chn}; }

int EI_AUDIO_AoLinkAdec(AUDIO_DEV aoDev, AO_CHN aoChn, ADEC_CHN adecChn)
{
    // The decoder is the source and the output the destination; the platform then moves the sound
    // without help from this code.
    MDP_CHN_S src = AdecEnd(adecChn), dst = AoEnd(aoDev, aoChn);
    return EI_MI_MLINK_Link(&src, &dst);
}

// One send of a whole buffer to decoder 0 (blocking); the platform's result.
int SendToDecoder(const void *data, uint32_t len, std::atomic<uint32_t> &seq)
{
    AUDIO_STREAM_S st{};
    // The platform's struct wants a non-const pointer, hence the cast. The data is not copied
    // here, so it must stay valid for the whole call.
    st.pStream = static_cast<EI_U8 *>(const_cast<void *>(data));
    st.u32Len = len;
    // The atomic increment gives two threads that share a counter different numbers.
    st.u32Seq = seq++;
    EI_MI_MBASE_GetCurPTS(&st.u64TimeStamp);
    return EI_MI_ADEC_SendStream(AdecChn, &st, EI_TRUE);
}

int Decoder_Audio_Frame(void *data, unsigned len)
{
    EI_MI_MBASE_LOG(EI_LOG_DEBUG, "%s,%d\n", __func__, __LINE__);
    int ret = SendToDecoder(data, len, g_lanSeq);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("send stream totallen(%d) to adec stStream u32Len:%d failed,err:%x \n", len, len, ret);
    return ret;
}

} // namespace

// A loud frame raises the flag at once and quiet ones lower it only after the hold time. With
// threshold 60, a level of 65 at 1000 ms sets it, a quiet frame at 2500 ms keeps it, and one at
// 3000 ms clears it. The time is passed in, so the rule itself needs no clock.
void Audio_NoiseUpdate(NoiseState *state, uint32_t db, uint32_t threshold, int detectionOn, uint64_t nowMs)
{
    // Switching detection off clears the flag without waiting for the hold time.
    if (!detectionOn) {
        state->flag = 0;
        return;
    }
    if (db >= threshold) {
        state->flag = 1;
        state->lastLoudMs = nowMs;
    } else if (state->flag && nowMs - state->lastLoudMs >= NOISE_HOLD_MS) {
        state->flag = 0;
    }
}

// Takes the root mean square of the samples and turns it into 20 * log10(rms), with the fraction
// cut off. An rms of 2000 gives 66.02, so 66. Null arguments leave *db untouched, while silence
// sets it to 0.
int MAI_Smart_NOISE_DetGetResults(void *, const AUDIO_FRAME_S *frame, uint32_t *db)
{
    if (frame == nullptr || db == nullptr || frame->pu8VirAddr == nullptr)
        return -1;
    const int16_t *s = reinterpret_cast<const int16_t *>(frame->pu8VirAddr);
    // Two bytes per sample; an odd last byte is left out.
    uint32_t n = frame->u32Len / 2;
    double sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += double(s[i]) * s[i];
    // An empty frame counts as silence, which avoids dividing by zero; the test below also keeps
    // log10 away from 0.
    double rms = n ? std::sqrt(sum / n) : 0;
    if (rms > 0) {
        int level = int(20 * std::log10(rms));
        *db = uint32_t(std::clamp(level, 0, 96));
        return 0;
    }
    printf("Get db value failed\n");
    *db = 0;
    APP_LOG_ERROR("[%s %d] EI_MAI_AD_GetDbValue failed!\n", __func__, __LINE__);
    return -1;
}

int Get_BNoise(int *flag)
{
    if (flag != nullptr)
        *flag = g_noiseFlag;
    return 0;
}

int Audio_Init(VideoCfg *video)
{
    if (EI_AI_Init() != EI_SUCCESS) {
        APP_LOG_ERROR("AI_Init failed\n");
        return -1;
    }
    // Must be stored before the encoder starts, because the threads created from here on read it.
    g_ez_mppVideoCfgInfo = video;
    if (EI_Aenc_Init() != EI_SUCCESS) {
        APP_LOG_ERROR("EI_Aenc_Init failed\n");
        return -1;
    }
    pthread_t tid;
    if (pthread_create(&tid, nullptr, AudioCaptureThread, nullptr) != 0) {
        APP_LOG_ERROR("AudioCaptureThread create failed\n");
        return -1;
    }
    return 0;
}

// Stops the reader of the encoder before its channel is destroyed, and releases the input last.
void Audio_DeInit(void)
{
    g_captureState = 2;
    // Waits for the capture thread to report 3, but at most 20 seconds, so a thread that hangs
    // can't block the shutdown forever.
    for (int i = 0; i < 20 && g_captureState != 3; i++) {
        printf("baudio_capture_quit_flag:%d \r\n", g_captureState.load());
        sleep(1);
    }
    EI_Aenc_Release(1);
    EI_AI_Release();
}

// Creates the decoder, then starts the output, then links them, as the link needs both ends. Each
// step runs only if the one before it succeeded, and the first error code is returned.
int MID_AUDIO_Speaker_Open(void)
{
    std::lock_guard lock(g_ao_ctl_mutex);
    EI_MI_MBASE_LOG(EI_LOG_DEBUG, "\n--------->%s,%d start\n", __func__, __LINE__);
    int ret = EI_Adec_Init(PT_G711A);
    if (ret == EI_SUCCESS)
        ret = EI_AUDIO_StartAO(AoDev, AoChn);
    if (ret == EI_SUCCESS)
        ret = EI_AUDIO_AoLinkAdec(AoDev, AoChn, AdecChn);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[Func]:%s [Line]:%d fail[Info]s32Ret:%#x\n", __func__, __LINE__, ret);
        return ret;
    }
    EI_MI_MBASE_LOG(EI_LOG_DEBUG, "\n--------->%s,%d end\n", __func__, __LINE__);
    return 0;
}

int EI_AUDIO_AoUnbindAdec(AUDIO_DEV aoDev, AO_CHN aoChn, ADEC_CHN adecChn)
{
    MDP_CHN_S src = AdecEnd(adecChn), dst = AoEnd(aoDev, aoChn);
    return EI_MI_MLINK_UnLink(&src, &dst);
}

// Undoes EI_AUDIO_StartAO in reverse: channel, device, module.
int EI_AO_Release(AUDIO_DEV aoDev, AO_CHN aoChn)
{
    TRY(EI_MI_AO_DisableChn(aoDev, aoChn));
    TRY(EI_MI_AO_Disable(aoDev));
    TRY(EI_MI_AUDIOOUT_Exit(aoDev));
    return EI_SUCCESS;
}

int EI_Adec_Release(AUDIO_DEV aoDev, AO_CHN aoChn, ADEC_CHN adecChn)
{
    TRY(EI_AUDIO_AoUnbindAdec(aoDev, aoChn, adecChn));
    TRY(EI_AO_Release(aoDev, aoChn));
    APP_LOG_DEBUG("EI_MI_AUDIOOUT_Exit %d ok\n", aoDev);
    TRY(EI_MI_ADEC_DestroyChn(adecChn));
    APP_LOG_DEBUG("EI_MI_ADEC_DestroyChn %d ok\n", adecChn);
    return 0;
}

int MID_AUDIO_Speaker_Close(void)
{
    // Shares its lock with MID_AUDIO_Speaker_Open, so a close can't run in the middle of an open.
    std::lock_guard lock(g_ao_ctl_mutex);
    return EI_Adec_Release(AoDev, AoChn, AdecChn);
}

// The value goes to the platform unchecked, and its verdict on the range comes back as the result.
int MID_AUDIO_Set_Volume(int volume)
{
    int ret = EI_MI_AO_SetVolume(AoDev, volume);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("%s: EI_MI_AO_SetVolume(%d), failed with %#x!\n", __func__, volume, ret);
    return ret;
}

int MID_AUDIO_PlayFile_Bydir(const char *path)
{
    if (path == nullptr)
        return -1;
    std::string real = RootPath(path);
    FILE *f = fopen(real.c_str(), "rb");
    if (f == nullptr) {
        APP_LOG_ERROR("%s: cannot open %s\n", __func__, path);
        return -1;
    }
    std::vector<uint8_t> buf(4096);
    APP_LOG_INFO("%s open stream file:\"%s\" for aenc ok\n", __func__, path);
    int result = 0;
    {
        // Held for the whole file so that two files can't mix. The talk-back calls don't take this
        // lock.
        std::lock_guard lock(g_ao_data_mutex);
        std::atomic<uint32_t> seq{0};
        size_t n;
        // A-law uses one byte per sample, so 320 bytes are 40 ms at 8 kHz. A file of 800 bytes
        // goes as 320, 320 and 160.
        while ((n = fread(buf.data(), 1, 320, f)) > 0) {
            int ret = SendToDecoder(buf.data(), uint32_t(n), seq);
            if (ret != EI_SUCCESS) {
                APP_LOG_ERROR("%s: EI_MI_ADEC_SendStream failed with %#x!\n", __func__, ret);
                result = -1;
                break;
            }
        }
        // The end mark is sent only after the whole file was accepted. If it fails, that is just
        // logged, because the sound itself has been delivered.
        if (result == 0) {
            int ret = EI_MI_ADEC_SendEndOfStream(AdecChn, EI_FALSE);
            if (ret != EI_SUCCESS)
                APP_LOG_ERROR("%s: EI_MI_ADEC_SendEndOfStream failed:%d!\n", __func__, ret);
        }
    }
    fclose(f);
    return result;
}

int MID_AUDIO_WriteFrame(const void *data, int len)
{
    // The limit also protects the copy into the fixed-size frame below.
    if (data == nullptr || len <= 0 || len > AUDIO_TALK_FRAME_MAX) {
        APP_LOG_ERROR("talk-back frame of %d bytes refused (at most %d)\n", len, AUDIO_TALK_FRAME_MAX);
        return -1;
    }
    uint8_t frame[AUDIO_TALK_FRAME_MAX] = {};
    memcpy(frame, data, size_t(len));
    // Sends len bytes rather than the full array, so a short frame isn't padded with zeros.
    int ret = SendToDecoder(frame, uint32_t(len), g_talkSeq);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("send stream to adec stStream u32Len:%d failed,err:%x \n", len, ret);
        return -1;
    }
    return 0;
}

int WriteAudioData(void *data, unsigned len)
{
    // Null is refused only together with a length; null with length 0 passes as an empty buffer.
    if (len > AUDIO_LAN_FRAME_MAX || (data == nullptr && len > 0)) {
        APP_LOG_ERROR("####error#####%s,%d\n", __func__, __LINE__);
        return -1;
    }
    if (len == 0)
        return 0; // nothing to play
    return Decoder_Audio_Frame(data, len) == EI_SUCCESS ? 0 : -1;
}

// Sets no upper limit on len, unlike the two talk-back calls, and turns each platform error into
// -1.
int AO_WriteData(const void *data, int len)
{
    if (data == nullptr || len <= 0)
        return -1;
    return SendToDecoder(data, uint32_t(len), g_aoSeq) == EI_SUCCESS ? 0 : -1;
}

// Switches off in reverse order of the start: voice processing, channel, device. The module itself
// stays up until EI_AI_Release. Meanwhile the input thread keeps running and looks for a
// descriptor once a second.
int MID_AUDIO_MIC_Close(void)
{
    std::lock_guard lock(g_ai_ctl_mutex);
    TRY(EI_MI_AI_DisableVqe(AiDev, AiChn));
    TRY(EI_MI_AI_DisableChn(AiDev, AiChn));
    TRY(EI_MI_AI_Disable(AiDev));
    return 0;
}

// Goes through the full start sequence again under the lock shared with MID_AUDIO_MIC_Close. The
// input thread needs no restart, as it asks for the descriptor on each pass.
int MID_AUDIO_MIC_Open(void)
{
    std::lock_guard lock(g_ai_ctl_mutex);
    AI_VQE_CONFIG_S vqe{31, 16000, AUDIO_FRAME_SAMPLES, 1, 80};
    AIO_ATTR_S attr = AioAttr(AUDIO_SAMPLE_RATE_16000);
    TRY(EI_MI_AI_SetVqeAttr(AiDev, AiChn, &vqe));
    TRY(EI_MI_AUDIOIN_Init(AiDev));
    TRY(EI_MI_AI_SetPubAttr(AiDev, &attr));
    TRY(EI_MI_AI_Enable(AiDev));
    TRY(EI_MI_AI_SetVolume(AiDev, 2, 5));
    TRY(EI_MI_AI_EnableChn(AiDev, AiChn));
    TRY(EI_MI_AI_EnableVqe(AiDev, AiChn));
    return 0;
}
