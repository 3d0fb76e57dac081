/*
 * Runs the event loop that turns detector flags into recordings, clips and cloud pushes, and
 * starts the module's threads. A cycle polls the flags into one event word, publishes it, records
 * locally and, when logged in, goes on to the shadow update, the log upload and the push.
 * AlarmCheckState carries the hold-off from cycle to cycle, so a lasting event is not pushed on
 * every pass. Detectors, snapshots, pushes and sleeps are reached through a replaceable table of
 * function pointers, which is copied under a mutex.
 */
#include "AlarmPush.h"

#include <pthread.h>

#include <ctime>
#include <mutex>

#include "AlarmCloud.h"
#include "Alexa_Push.h"
#include "AwsIot.h"
#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "GPIOControl.h"
#include "PTZ_Control.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "ez_nna.h"
#include "kcl_api.h"
#include "libSDCardRecordMp4.h"
#include "mid_audio.h"
#include "sleep.h"
#include "ts_record.h"
#include "wall_clock.h"

uint8_t push_devic_information = 1;

namespace {

constexpr int kCycleMs = 50;
constexpr int kSnapWaitMs = 1000;
constexpr int kPushAttempts = 3;
constexpr int kAttemptGapMs = 20;
constexpr int kHandEvent = 58; // the event code of a hand push
constexpr long kHoldOffS = 60;
constexpr long kClockUnset = 31535999; // the last second of 1970
constexpr unsigned kLoginOnline = 7;
constexpr int kLogUploadTries = 5;

// Building the body takes the snapshots first, so this blocks for some seconds before the post
// starts.
int AiPush() { return Orv_AiPicPush(runAlarmCfg.alarmInfo.aiIdentificationUrl, Orv_AiPicData()); }

// True UTC: the push's event time and the AI service's end are the cloud's.
long Now() { return static_cast<long>(UtcNow()); }

// Filled by position, so the order must follow the fields of AlarmDeps. The detector getters share
// one type: two of them swapped would still compile and report the wrong event.
const AlarmDeps kProgramDeps = {
    Get_BMotion,
    Get_BSmd,
    Get_BPnv,
    Get_BFace,
    Get_BNoise,
    Get_BIntrude,
    Get_BLeave,
    Get_BLinger,
    Get_BUnman,
    Get_Babout,
    Get_BCustom,
    Record_StartRecord,
    Ts_SetRecStart,
    setSnapNub,
    KCL_Get_Login_Info,
    ORV_DeviceShade_Update,
    Orv_AlarmPush,
    AiPush,
    GPIO_SetPinVal,
    GPIO_GetPinVal,
    Orv_PlayAudioFile,
    PTZ_SendCmd,
    MsSleep,
    Now,
};

std::mutex g_depsMutex;
AlarmDeps g_deps = kProgramDeps;

int StartDetached(void *(*body)(void *))
{
    pthread_t tid;
    int ret = pthread_create(&tid, nullptr, body, nullptr);
    if (ret != 0) {
        APP_LOG_ERROR("alarm thread creation failed: %d", ret);
        return ret;
    }
    return pthread_detach(tid);
}

// The three-picture push (snapshots 1..3 a second apart), with its attempts;
// the push and each retry pass the event word as it reads then. A flag held
// only for a moment (a counting-line crossing) may be gone by then: the push
// still names the event that started it, and the hold-off keeps that event.
void ThreePicturePush(AlarmCheckState *s, int started, const AlarmDeps &d)
{
    for (int slot = 1; slot <= 3; ++slot) {
        d.snapshot(slot);
        d.sleepMs(kSnapWaitMs);
    }
    auto current = [started] {
        const int word = Alarm_PollEventWord();
        return word != 0 ? word : started;
    };
    int word = current();
    // Keeps the first word pushed, even if a retry sends another or all attempts fail.
    // Alarm_CheckCycle compares later words with it during the hold-off.
    s->lastPushed = word;
    for (int i = 0; i < kPushAttempts; ++i) {
        if (i > 0) {
            d.sleepMs(kAttemptGapMs);
            word = current();
        }
        if (d.alarmPush(word, 3, s->eventTime) == 1)
            break;
    }
}

void OnePicturePush(AlarmCheckState *s, int word, const AlarmDeps &d)
{
    // lastPushed is not set here, so in the event loop it stays 0 and any later word above 63
    // counts as new during the hold-off.
    d.snapshot(1);
    d.sleepMs(kSnapWaitMs);
    for (int i = 0; i < kPushAttempts; ++i) {
        if (i > 0)
            d.sleepMs(kAttemptGapMs);
        if (d.alarmPush(word, 1, s->eventTime) == 1)
            break;
    }
}

} // namespace

int Hand_Push()
{
    const AlarmDeps d = Alarm_Deps();
    // A state of its own, so a hand push neither starts nor disturbs the hold-off of the event
    // thread. Enable is not consulted either.
    AlarmCheckState s;
    s.eventTime = d.now();
    OnePicturePush(&s, kHandEvent, d);
    d.sleepMs(10000);
    return 0;
}

AlarmDeps Alarm_Deps()
{
    // Returns a copy made under the lock, so a caller works with one consistent table even if
    // Alarm_SetDeps replaces it meanwhile.
    std::lock_guard<std::mutex> lock(g_depsMutex);
    return g_deps;
}

void Alarm_SetDeps(const AlarmDeps &deps)
{
    std::lock_guard<std::mutex> lock(g_depsMutex);
    g_deps = deps;
}

const char *Alarm_LogBase(unsigned language)
{
    if (language == 0)
        return runSystemCfg.CloudAlexa.CloudLogUrlCn;
    if (language == 1)
        return runSystemCfg.CloudAlexa.CloudLogUrlEn;
    return "";
}

int Alarm_PollEventWord()
{
    const AlarmDeps &d = Alarm_Deps();
    struct Source {
        uint32_t bit;
        int (*get)(int *);
    };
    const Source sources[] = {
        {ALARM_EV_MOTION, d.getMotion}, {ALARM_EV_HUMAN, d.getSmd},     {ALARM_EV_VEHICLE, d.getPnv},
        {ALARM_EV_FACE, d.getFace},     {ALARM_EV_SOUND, d.getNoise},   {ALARM_EV_INTRUDE, d.getIntrude},
        {ALARM_EV_LEAVE, d.getLeave},   {ALARM_EV_LINGER, d.getLinger}, {ALARM_EV_UNMAN, d.getUnman},
        {ALARM_EV_COUNT, d.getAbout},
    };
    const uint32_t type = runVideoCfg.MotionDetect.Type;
    int word = 0;
    for (const Source &src : sources) {
        int flag = 0;
        // A detector whose bit is off in Type is not even called. With Type 0x003 and motion,
        // human and vehicle all reading 1, the word is 3. A getter that returns nonzero counts as
        // no event.
        if ((type & src.bit) != 0 && src.get(&flag) == 0 && flag == 1)
            word |= static_cast<int>(src.bit);
    }
    return word;
}

void Alarm_CheckCycle(AlarmCheckState *s)
{
    const AlarmDeps &d = Alarm_Deps();
    const int word = Alarm_PollEventWord();
    Alarm_SetEventWord(word);
    if (word != 0 && runSystemCfg.RecordInfo.RecordMode == 2)
        d.startRecord();
    if (word != 0) {
        // Slot 1 fills buffer 0, and the pause lets it arrive before the clip takes it as its
        // picture. A cycle with an event therefore lasts at least a second, logged in or not.
        d.snapshot(1);
        d.sleepMs(kSnapWaitMs);
        d.clipStart(25, ez_jpeg_pVideoBuf[0], ez_jpeg_bufSize[0]);
    }
    unsigned login = 0;
    d.loginInfo(&login);
    // Recording and clips above work offline; what follows needs the cloud. A log request is not
    // taken before this point, so it waits for a later cycle.
    if (login != kLoginOnline)
        return;
    // Without a cloud (its upload off) there is no shadow to post to: the
    // update waits until one is set.
    if (push_devic_information == 1 && runSystemCfg.CloudAlexa.CloudEnable == 1) {
        d.sleepMs(3000);
        d.shadowUpdate(0);
        d.shadowUpdate(0);
        push_devic_information = 0;
    }
    if (Alarm_TakePutLogRequest() == 1) {
        const char *base = Alarm_LogBase(runSystemCfg.DeviceInfo.Language);
        // Stops at the first upload that returns 1, else after five tries. An empty base never
        // reaches putLogToSer.
        for (int i = 0; i < kLogUploadTries && (base[0] == '\0' || putLogToSer(base) == 0); ++i) {
        }
    }
    const long now = d.now();
    const AlarmInfo &info = runAlarmCfg.alarmInfo;
    if (s->pushed != 0) {
        // 63 covers the bits below ALARM_EV_INTRUDE, so intrusion, leaving, lingering, unmanned
        // and counting events break through the hold-off. After motion (1), a word of 65 is pushed
        // at once while 3 has to wait.
        if (word != s->lastPushed && word > 63) {
            s->eventTime = now;
            if (info.Enable != 0)
                ThreePicturePush(s, word, d);
        } else if (now <= kClockUnset || now - s->eventTime > kHoldOffS || s->eventTime - now > kHoldOffS) {
            // Reached when the clock is unset, more than 60 s have passed, or the clock was set
            // back by more than 60 s, which would otherwise stretch the hold-off. At 60 s it still
            // holds, at 61 it ends; the next cycle may push again.
            s->pushed = 0;
            s->lastPushed = 0;
        }
        return;
    }
    s->eventTime = now;
    if (word == 0)
        return;
    // Holds for motion alone: motion together with a human (3) takes the ordinary push below. Once
    // endTime has passed, nothing is sent and no hold-off starts.
    if (word == ALARM_EV_MOTION && info.AiStatus == 1) {
        // Plain motion goes to the cloud's AI service while it is paid for.
        if (info.endTime >= now) {
            d.aiPush();
            s->pushed = 1;
        }
        return;
    }
    if (info.Enable != 0) {
        if (word == ALARM_EV_MOTION)
            OnePicturePush(s, word, d);
        else
            ThreePicturePush(s, word, d);
    }
    // Set even when Enable is 0 or the push failed, so the next decision waits for the hold-off
    // either way.
    s->pushed = 1;
}

void *Orv_AlarmCheck(void *)
{
    pthread_setname_np(pthread_self(), "Alarm check");
    AlarmCheckState state;
    for (;;) {
        Alarm_Deps().sleepMs(kCycleMs);
        Alarm_CheckCycle(&state);
    }
    return nullptr;
}

int Alarm_Check_SoundLight_Init()
{
    // A thread that cannot be created is logged by StartDetached and does not keep the others from
    // starting.
    StartDetached(Orv_AlarmCheck);
    StartDetached(Alarm_SoundLight_Thread);
    StartDetached(White_Light_Thread);
    StartDetached(Alarm_Custom_Thread);
    StartDetached(aws_iot_proc);
    return StartDetached(Alarm_Human_Thread);
}
