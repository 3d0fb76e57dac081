// The recording thread of the cloud clip recorder and its segment files.
#include "ts_record.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "TS_Write.h"
#include "aac_encoder_api.h"
#include "app_log.h"
#include "aws_put_hls.h"
#include "root_path.h"
#include "sleep.h"
#include "tf_file.h"
#include "ts_clip.h"
#include "wall_clock.h"

namespace {

constexpr int64_t kSegmentMs = 2000;           // a segment ends at the first key frame after this
constexpr int64_t kSegmentSlackMs = 200;       // ... less this: key frames 2 s apart may come early
constexpr uint64_t kSegmentMaxBytes = 0x180000; // ... or after this many bytes
constexpr uint32_t kSyncBytes = 65536;          // fsync interval: queued segments are on storage
constexpr int kAacOutSize = 2048;
constexpr int kFrameKey = 0;
constexpr int kFrameAudio = 3;
constexpr int kCodecH265 = 265;
constexpr int kCodecH264 = 96;
constexpr int kCodecAac = 10;

constexpr int kClipTimeStart = 30; // s

struct Recorder {
    std::atomic<int *> cloudEnable{nullptr};
    int codec = kCodecH264;                    // Set_TsRecAttr
    std::atomic<int> clipTime{kClipTimeStart}; // s, given by the last alarm
    TsGetFrameFn getFrame = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false}; // TsRec_Paused
    TsClipBook clips;

    // The segment in progress.
    TSWRITE_ *file = nullptr;
    int segNo = 0;
    int64_t startMs = 0;   // steady clock (the clip windows': the wall clock may be set meanwhile)
    uint64_t startTs = 0;  // the first frame's own time
    uint64_t lastTs = 0;   // the last video frame's
    uint64_t frameMs = 40; // the last interval between video frames
    int startDay = 0;
    uint64_t bytes = 0;
    uint32_t unsynced = 0;
    char path[sizeof(CloudFileInfo::path)] = {};
};

Recorder g_rec;

// The day of the month in the camera's zone of a true UTC time.
int LocalDay(int64_t ms) { return ZoneLocalTime(time_t(ms / 1000)).tm_mday; }

// Sleeps ms, or less when the thread is asked to stop.
void Pause(int ms)
{
    for (int waited = 0; waited < ms && !g_rec.stop; waited += 10)
        usleep(10 * 1000);
}

// The setting is written by other threads (remote commands).
bool CloudOn()
{
    int *enable = g_rec.cloudEnable.load();
    return enable != nullptr && std::atomic_ref<int>(*enable).load(std::memory_order_relaxed) != 0;
}

bool Ts_CreateDir() { return TFFILE_MakeDir(RootPath(TS_HLS_DIR).c_str()) == 0; }

// Begins the next segment at the key frame of time tsMs (the wall clock
// reading nowMs): takes its file, names it and notes its start.
void TFcard_GetFileStart(int64_t nowMs, uint64_t tsMs)
{
    g_rec.segNo = g_rec.clips.TakeSlot(g_rec.segNo);
    TsSegmentPath(g_rec.segNo, g_rec.path, sizeof g_rec.path);
    g_rec.startMs = SteadyMs();
    g_rec.startTs = tsMs;
    g_rec.lastTs = tsMs;
    g_rec.startDay = LocalDay(nowMs);
    g_rec.bytes = 0;
    g_rec.unsynced = 0;
}

// Opens the next segment file at a key frame: 0, -1.
int TsRecord_Open(int64_t nowMs, uint64_t tsMs)
{
    TFcard_GetFileStart(nowMs, tsMs);
    g_rec.file =
        TSWRITE_Open(RootPath(g_rec.path).c_str(), g_rec.codec == kCodecH265 ? TSWRITE_TYPE_H265 : TSWRITE_TYPE_H264);
    if (g_rec.file == nullptr) {
        APP_LOG_ERROR("create record file[%s] err!\n", g_rec.path);
        return -1;
    }
    return 0;
}

int TsRecord_Write(int codec, const uint8_t *data, int len, uint64_t tsMs, int key)
{
    int type = codec == kCodecH264 ? TSWRITE_TYPE_H264 : codec == kCodecH265 ? TSWRITE_TYPE_H265 : TSWRITE_TYPE_AAC;
    int ret = TSWRITE_Write(g_rec.file, type, data, len, tsMs, key);
    if (ret != 0) {
        if (codec == kCodecH264)
            APP_LOG_ERROR("[%s:%d]write video date %d,isKeyFrame=%d,nRet=%d \n", __func__, __LINE__, len, key, ret);
        else if (codec == kCodecH265)
            APP_LOG_ERROR("[%s:%d]write video data failed: dataSize=%d,isKeyFrame=%d,nRet=%d \n", __func__, __LINE__,
                          len, key, ret);
        else
            APP_LOG_ERROR("[%s:%d]write aac date failed: dataSize=%d,isKeyFrame=%d,nRet=%d \n", __func__, __LINE__,
                          len, key, ret);
    }
    return ret;
}

// The length in ms of the segment in progress. nextTs: the time of the key
// frame that begins the next segment, 0 when none follows.
//
// The segment lasts what its frames cover, up to the next segment's first
// frame (or one frame interval past its last): the uploaded playlist gives
// the viewer these lengths, and a recorder that reads frames late (a loaded
// camera catching up) would record its own reading time instead.
int64_t TFcard_GetFileEnd(uint64_t nextTs)
{
    const uint64_t endTs =
        nextTs > g_rec.lastTs && nextTs - g_rec.lastTs <= uint64_t(kSegmentMs) ? nextTs : g_rec.lastTs + g_rec.frameMs;
    return int64_t(endTs - g_rec.startTs);
}

// Closes the segment in progress and does the clip bookkeeping: 1, 0 when
// the file could not be finished or has vanished. nextTs as for
// TFcard_GetFileEnd.
int TsRecord_Close(uint64_t nextTs)
{
    TSWRITE_ *file = g_rec.file;
    g_rec.file = nullptr;
    if (TSWRITE_Close(file) != 0) {
        APP_LOG_ERROR("closing %s failed", g_rec.path);
        return 0;
    }
    if (!TFFILE_HasFile(RootPath(TS_HLS_DIR).c_str()) || !TFFILE_HasFile(RootPath(g_rec.path).c_str())) {
        APP_LOG_ERROR("error! no file exist! ");
        return 0;
    }
    g_rec.clips.SegmentClosed(g_rec.segNo, TFcard_GetFileEnd(nextTs), g_rec.startMs, SteadyMs());
    g_rec.segNo = (g_rec.segNo + 1) % TS_SEGMENT_FILES;
    return 1;
}

// Closes the segment in progress (if any) and starts the numbering anew.
void Ts_Record_Reset()
{
    if (g_rec.file != nullptr)
        TsRecord_Close(0);
    g_rec.clips.Close();
    g_rec.segNo = 0;
    g_reqIDRFlag = 1;
}

// The recorder's state at the thread's start: no segment, the numbering at
// ts0, the clip time of no alarm yet.
void Ts_Record_Init()
{
    APP_LOG_DEBUG("TsRecord_Init start..");
    g_rec.file = nullptr;
    g_rec.segNo = 0;
    g_rec.clipTime = kClipTimeStart;
}

void WriteAudio(G7ToAac *aac, const uint8_t *data, uint32_t len, uint64_t tsMs)
{
    uint8_t out[kAacOutSize];
    int outLen = 0;
    int64_t outMs = -1;
    Easy_AACEncoder_EncodeEx(aac, data, int(len), int64_t(tsMs), out, sizeof out, &outLen, &outMs);
    if (outLen > 0)
        TsRecord_Write(kCodecAac, out, outLen, outMs >= 0 ? uint64_t(outMs) : tsMs, 0);
}

void Ts_Record_Thread()
{
    prctl(PR_SET_NAME, "Ts_record_thread");
    G7ToAac *aac = Orv_EasyG711ToAcc_Init();
    if (aac == nullptr) {
        APP_LOG_ERROR("no AAC transcoder: cloud recording stays off");
        return;
    }
    Ts_Record_Init();
    APP_LOG_DEBUG("------Ts_Record_Thread start.");

    while (!g_rec.stop) {
        if (!Ts_CheckTimeAlive() || !CloudOn()) {
            Ts_Record_Reset();
            g_rec.paused = true;
            Pause(1000);
            continue;
        }
        if (g_rec.paused.load(std::memory_order_relaxed))
            g_rec.paused = false; // stored on the change alone: this runs for every frame
        uint8_t *data = nullptr;
        uint32_t len = 0;
        int type = 0;
        uint64_t tsMs = 0;
        if (g_rec.getFrame(&data, &len, &type, &tsMs) != 0) {
            Pause(30);
            APP_LOG_DEBUG("------Ts_Record get srteam none ");
            continue;
        }
        int64_t nowMs = TsGetTimeMilliSec();
        // The segment's length by the frames' own times: the recorder may
        // read a key frame late, and key frames one segment apart come a
        // little early or late against any clock.
        bool due = g_rec.file == nullptr || tsMs < g_rec.startTs ||
                   tsMs - g_rec.startTs >= uint64_t(kSegmentMs - kSegmentSlackMs) || g_rec.bytes > kSegmentMaxBytes ||
                   LocalDay(nowMs) != g_rec.startDay;
        if (due && type == kFrameKey) {
            g_reqIDRFlag = 1;
            if (g_rec.file != nullptr)
                TsRecord_Close(tsMs);
            if (TsRecord_Open(nowMs, tsMs) != 0) {
                APP_LOG_ERROR("[%s:--]Record Open file failed! \n", __func__);
                g_rec.clips.Close();
                g_rec.segNo = 0;
                Pause(1000);
                continue;
            }
        }
        if (g_rec.file == nullptr)
            continue; // no key frame yet
        g_rec.bytes += len;
        if (type == kFrameAudio) {
            WriteAudio(aac, data, len, tsMs);
        } else {
            TsRecord_Write(g_rec.codec, data, int(len), tsMs, type == kFrameKey ? 1 : 0);
            if (tsMs > g_rec.lastTs)
                g_rec.frameMs = tsMs - g_rec.lastTs;
            g_rec.lastTs = tsMs;
        }
        g_rec.unsynced += len;
        if (g_rec.unsynced >= kSyncBytes) {
            g_rec.unsynced = 0;
            TSWRITE_Sync(g_rec.file);
        }
    }
    Ts_Record_Reset();
    g_rec.paused = false;
    Easy_AACEncoder_Release(aac);
}

} // namespace

std::atomic<int> g_reqIDRFlag{0};

void Set_TsRecAttr(int codec) { g_rec.codec = codec == kCodecH265 ? kCodecH265 : kCodecH264; }

int Get_TsRecAttr(TsRecAttr *attr)
{
    if (attr == nullptr)
        return -1;
    attr->codec = g_rec.codec;
    attr->clipTime = g_rec.clipTime;
    return 0;
}

int Ts_RecStart(int clipSeconds)
{
    g_rec.clipTime = clipSeconds;
    g_reqIDRFlag = 1;
    return clipSeconds;
}

int64_t TsGetTimeMilliSec() { return UtcNowMs(); }

int Ts_CheckTimeAlive()
{
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900 >= 2000 ? 1 : 0;
}

int TsRec_Init(const TsRecInitParam *param)
{
    if (param == nullptr || param->getFrame == nullptr) {
        APP_LOG_ERROR("Function address is NULL Error!");
        return 0;
    }
    if (g_rec.thread.joinable())
        return 1;
    g_rec.cloudEnable = param->cloudEnable;
    Set_TsRecAttr(param->videoCodec);
    g_rec.getFrame = param->getFrame;
    g_rec.stop = false;
    Aws_SetClipIdFn(Get_RecTsM3u8);
    Ts_CreateDir();
    try {
        g_rec.thread = std::thread(Ts_Record_Thread);
    } catch (const std::system_error &) {
        APP_LOG_ERROR("Ts rec thread create failed! ");
        return -1;
    }
    APP_LOG_DEBUG("thread_SteamOut=%lx .\n", static_cast<unsigned long>(g_rec.thread.native_handle()));
    return 0;
}

int TsRec_Exit()
{
    if (!g_rec.thread.joinable())
        return -1;
    g_rec.stop = true;
    g_rec.thread.join();
    return 0;
}

int TsRec_Paused() { return g_rec.paused ? 1 : 0; }

int Set_RecTsM3u8()
{
    if (!Ts_CheckTimeAlive())
        return -1;
    if (g_rec.clips.ClipId() != 0)
        return -2;
    if (!CloudOn())
        return -3;
    return g_rec.clips.Open(TsGetTimeMilliSec(), SteadyMs());
}

int Get_RecTsM3u8() { return g_rec.clips.ClipId(); }

int Ts_SetRecStart(int clipSeconds, const void *jpeg, int length)
{
    if (Set_RecTsM3u8() != 0)
        return -1;
    APP_LOG_INFO("Orv_AlarmCheck set M3u8 ok ");
    Ts_RecStart(clipSeconds);
    Aws_UploadAlarmPic(jpeg, length);
    return 0;
}
