// Fence thread: feeds the tracked humans of each frame into the fence engine
// and times the loitering and unattended-area alarms.
//
// It takes its frames from the fan-out as consumer 2 and tracks on tracker
// channel 1 of its own: taking frames straight from the image processor
// would split the frames of channel (0, 2) between it and the fan-out, and a
// tracker shared with the human/face thread would see two interleaved frame
// sequences.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Cfg_Video.h"
#include "ez_nna.h"
#include "fence.h"
#include "mi_isp.h"
#include "prompt_id.h"
#include "sample_nna_frame.h"

namespace {

// Turns the people seen in each frame into fence alarm flags that other threads poll through the
// getters. For each frame the thread ages the flags, detects and tracks humans, and passes their
// box centres to the fence engine under its mutex. The two timers then read the presence globals
// and raise the loitering and unattended flags. Ez_Fence_Init has to set up the engine and the
// tracker before it starts the thread, which uses both.
constexpr int kConsumerFence = 2;
constexpr int kFenceTrackerChn = 1;
// The thread takes frames while one or more of these five bits is set in the motion type; the
// linger and unman bits also switch their own timers.
constexpr uint32_t kTypeLinger = 0x100, kTypeUnman = 0x200, kTypeAllFence = 0x040 | 0x080 | 0x100 | 0x200 | 0x400;

int g_linger, g_unman;
int g_run;
pthread_t g_thread;
// Wall-clock milliseconds; 49,999 or less means stopped.
uint64_t g_lingerStart, g_lingerAbsent, g_unmanStart;

uint64_t NowMs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

bool Stopped(uint64_t t) { return t <= 49999; }

struct Held {
    int *flag;
    int counter;
};

// Lowers a raised flag after a fixed number of passes: calls 1 to 30 count, call 31 clears the
// flag and the counter. Raising a flag that is already up does not restart the count.
void Hold(Held &h)
{
    if (__atomic_load_n(h.flag, __ATOMIC_RELAXED) == 0)
        return;
    if (h.counter < 30) {
        h.counter++;
        return;
    }
    __atomic_store_n(h.flag, 0, __ATOMIC_RELAXED);
    h.counter = 0;
}

void Loitering(const FenceInfoCfg &cfg)
{
    uint64_t now = NowMs();
    if (is_have_human == 1) {
        if (Stopped(g_lingerStart))
            g_lingerStart = now;
        // The setting counts half minutes: lingertime 2 gives 60,000 ms. Setting the start back to
        // 0 after the alarm makes a person who stays wait the full time again before the next one.
        if (now - g_lingerStart >= uint64_t(cfg.lingertime) * 30000) {
            fence_play_prompt(PROMPT_FENCE_LINGER, 100000);
            g_lingerStart = 0;
            __atomic_store_n(&g_linger, 1, __ATOMIC_RELAXED);
        }
        g_lingerAbsent = 0;
    } else if (Stopped(g_lingerAbsent)) {
        // The first frame without a human only starts the gap. The stay's start time is kept until
        // the gap reaches 10 seconds, so a person lost for a few frames goes on with the same
        // stay.
        g_lingerAbsent = now;
    } else if (now - g_lingerAbsent >= 10000) {
        __atomic_store_n(&g_linger, 0, __ATOMIC_RELAXED);
        g_lingerStart = 0;
    }
}

void Unattended(const FenceInfoCfg &cfg)
{
    // One person in the area ends the alarm at once and stops the timer, so the empty time has to
    // build up again from zero.
    if (Unmanned_area_have_human == 1) {
        g_unmanStart = 0;
        __atomic_store_n(&g_unman, 0, __ATOMIC_RELAXED);
        return;
    }
    uint64_t now = NowMs();
    if (Stopped(g_unmanStart))
        g_unmanStart = now;
    // The setting counts half hours: unmantime 2 gives 3,600,000 ms, one hour. The cast makes the
    // product 64 bits wide.
    if (now - g_unmanStart >= uint64_t(cfg.unmantime) * 1800000) {
        g_unmanStart = 0;
        __atomic_store_n(&g_unman, 1, __ATOMIC_RELAXED);
    }
}

struct FenceWork {
    NNA_HFD_RESULT_S humans;
    NNA_HT_RESULT_S targets;
};

void *FenceThread(void *)
{
    prctl(PR_SET_NAME, "SAMPLE_FENCE_DET_THREAD");
    printf("ISP%d ch%d frame_process!\n", 0, 2);
    // Each flag has its own counter, and they advance only on passes that got a frame, so the hold
    // time depends on the frame rate.
    Held holds[] = {{&b_intrude, 0}, {&b_leave, 0}, {&b_about, 0}, {&g_linger, 0}, {&g_unman, 0}};
    auto w = std::make_unique<FenceWork>();
    // Registered only while a fence alarm is on, so an idle thread holds no frame.
    bool registered = false;
    SAMPLE_NNA_FRAME_CFG_S rate{30};
    while (__atomic_load_n(&g_run, __ATOMIC_ACQUIRE) == 1) {
        const VideoCfg &video = runVideoCfg;
        uint32_t type = video.MotionDetect.Type;
        if ((type & kTypeAllFence) == 0) {
            if (registered)
                SAMPLE_NNA_SmartFrame_UnRegister(0, 2, kConsumerFence);
            registered = false;
            sleep(1);
            continue;
        }
        if (!registered && SAMPLE_NNA_SmartFrame_Register(0, 2, kConsumerFence, &rate) != 0) {
            sleep(1);
            continue;
        }
        registered = true;
        SAMPLE_NNA_FRAME_S *frame = nullptr;
        if (SAMPLE_NNA_SmartFrame_Get(0, 2, kConsumerFence, &frame) != 0)
            continue;
        ISP_FRAME_INFO_S isp{};
        int r = EI_MI_ISP_GetFrameInfo(0, &isp);
        if (r != 0)
            printf("get dev: %d frameInfo error. s32Ret:0x%x\n", 0, r);
        for (Held &h : holds)
            Hold(h);
        NNA_IMAGE_S image = frame->stImage;
        uint32_t ispWords[3] = {};
        // The min keeps the copy within both the three-word buffer and the struct; words not
        // covered stay 0.
        memcpy(ispWords, &isp, std::min(sizeof ispWords, sizeof isp));
        std::copy(ispWords, ispWords + 3, image.u32IspInfo);
        *w = {};
        // The tracker needs this frame's detections, so it is skipped when detection fails. The
        // zeroed target count then feeds nothing to the engine.
        if (MAI_Smart_HumanfaceDetGetResults(0, &image, &w->humans) == 0)
            MAI_Smart_HT_DetGetResults(kFenceTrackerChn, &image, &w->humans, &w->targets);
        // Cleared before the engine is fed, so that presence left from an earlier frame does not
        // reach the timers below.
        is_have_human = 0;
        Unmanned_area_have_human = 0;
        if (w->targets.s32Num > 0) {
            std::lock_guard lock(fence_svc_mutex);
            for (int i = 0; i < w->targets.s32Num; i++) {
                // The engine gets the box centre: corners (100, 50) and (140, 150) give (120,
                // 100). The id travels in the pointer-sized argument, by way of uint32_t so that
                // it is not sign-extended.
                const int32_t *b = w->targets.astTarget[i].s32Box;
                fence_svc_put_input_event(svc, (b[0] + b[2]) / 2, (b[1] + b[3]) / 2,
                                          uintptr_t(uint32_t(w->targets.astTarget[i].s32Id)));
            }
        }
        if (type & kTypeLinger)
            Loitering(video.FenceInfo);
        if (type & kTypeUnman)
            Unattended(video.FenceInfo);
        SAMPLE_NNA_SmartFrame_Release(frame);
    }
    return nullptr;
}

} // namespace

int Get_BIntrude(int *flag) { return *flag = __atomic_load_n(&b_intrude, __ATOMIC_RELAXED), 0; }
int Get_BLeave(int *flag) { return *flag = __atomic_load_n(&b_leave, __ATOMIC_RELAXED), 0; }
int Get_Babout(int *flag) { return *flag = __atomic_load_n(&b_about, __ATOMIC_RELAXED), 0; }
int Get_BLinger(int *flag) { return *flag = __atomic_load_n(&g_linger, __ATOMIC_RELAXED), 0; }
int Get_BUnman(int *flag) { return *flag = __atomic_load_n(&g_unman, __ATOMIC_RELAXED), 0; }

int Ez_Fence_Init(VideoCfg *)
{
    fence_svc_install();
    const VideoCfg &video = runVideoCfg;
    EI_NNA_HT_CONFIG_S ht{};
    ht.s32Width = int32_t(video.ThirdStream.Width);
    ht.s32Height = int32_t(video.ThirdStream.Height);
    ht.s32MaxTrkHum = 30;
    EI_MAI_Smart_HT_DetCreate(kFenceTrackerChn, &ht);
    // Set before the thread is created, because its loop tests the flag on entry and would
    // otherwise end straight away.
    __atomic_store_n(&g_run, 1, __ATOMIC_RELEASE);
    int r = pthread_create(&g_thread, nullptr, FenceThread, nullptr);
    if (r != 0) {
        printf("create reset thread failed!, error: %d, %s\n", r, strerror(r));
        return r;
    }
    printf("create reset thread ok!\n");
    return 0;
}
