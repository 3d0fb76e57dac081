/*
 * Plays prompt files on the speaker and shares it with talk-back through one flag, one counter and
 * a status, changed together under a lock. A prompt claims the speaker under the lock, plays and
 * waits with the lock free, then takes it again to let go. Whichever user leaves last closes the
 * device, through CloseWhenUnused.
 */
#include "VoicePrompt.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "AlarmPush.h"
#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "app_log.h"
#include "mid_audio.h"
#include "sleep.h"

std::atomic<int> g_SpeakerStatus{1};

namespace {

// Who holds the speaker; the holds and g_SpeakerStatus change together under
// the lock, so a prompt and a talk-back start cannot both find it free.
std::mutex g_speakerLock;
bool g_promptPlaying = false;
int g_talkers = 0; // holds of the talkers

// With the lock held: closes the speaker and frees it once nobody uses it.
int CloseWhenUnused()
{
    if (g_promptPlaying || g_talkers != 0)
        return 0;
    int r = MID_AUDIO_Speaker_Close();
    Orv_SetSpeakerMute(1);
    return r;
}

} // namespace

// Only records the status, without touching the audio device. It takes no lock, so it can be
// called with g_speakerLock already held.
int Orv_SetSpeakerMute(int status)
{
    g_SpeakerStatus = status;
    return 0;
}

int Orv_GetSpeakerStatus() { return g_SpeakerStatus; }

int Orv_SpeakerHold()
{
    std::lock_guard lock(g_speakerLock);
    // Read before the count goes up: a talker who joins a playing prompt finds the speaker open
    // and must not open it again, yet still pauses the alarm as first talker.
    const bool open = g_promptPlaying || g_talkers != 0;
    if (g_talkers++ == 0) {
        ALARM_SetIStopAlarmState(1);
        runVideoCfg.DetEnable.SoundDetEnable = 0;
    }
    Orv_SetSpeakerMute(0);
    return open ? 0 : MID_AUDIO_Speaker_Open();
}

int Orv_SpeakerRelease()
{
    std::lock_guard lock(g_speakerLock);
    if (g_talkers == 0)
        return 0;
    if (--g_talkers == 0) {
        ALARM_SetIStopAlarmState(0);
        runVideoCfg.DetEnable.SoundDetEnable = 1;
    }
    return CloseWhenUnused();
}

int Orv_PromptPlaying()
{
    std::lock_guard lock(g_speakerLock);
    return g_promptPlaying ? 1 : 0;
}

void Orv_PromptPath(unsigned prompt, char *path, int size)
{
    static const char *const files[] = {
        "ap_start.g711a",      "cable_con_ok.g711a",   "ready_to_con.g711a",    "reset_ok_n_wait.g711a",
        "wireless_set_ok.g711a", "wrless_con_fail.g711a", "wrless_con_ok.g711a", "wrless_con_wait.g711a",
        "alarm_1.g711a",       "alarm_2.g711a",        "alarm_3.g711a",         "/data/config/enter.g711a",
        "/data/config/leave.g711a", "/share/success.g711a", "/share/failed.g711a", "switch_succeeded.g711a",
        "/data/config/fence_enter.g711a", "/data/config/fence_leave.g711a", "/data/config/fence_linger.g711a",
    };
    static const char *const folders[] = {"/app/home/Chinese/", "/app/home/English/", "/app/home/Japan/"};
    // The table is indexed by the prompt code, so the order of its entries must not change.
    if (prompt >= sizeof files / sizeof files[0]) {
        snprintf(path, size, "%s", "");
        return;
    }
    const char *file = files[prompt];
    // A full path is used for every language; a bare name gets the language's folder, so language
    // 1 and code 0 give "/app/home/English/ap_start.g711a". A language of 3 or more leaves the
    // name bare.
    if (file[0] == '/') {
        snprintf(path, size, "%s", file);
        return;
    }
    unsigned lang = runSystemCfg.DeviceInfo.Language;
    snprintf(path, size, "%s%s", lang < 3 ? folders[lang] : "", file);
}

int Orv_PlayAudioFile(unsigned prompt, int durationUs)
{
    {
        std::lock_guard lock(g_speakerLock);
        // Test and claim share one locked block. The lock is dropped before the sleeps, or talkers
        // would be stuck until the prompt ends.
        if (Orv_GetSpeakerStatus() == 0) {
            printf("MID_AUDIO_Speaker_Open have use\n");
            return 0;
        }
        Orv_SetSpeakerMute(0);
        g_promptPlaying = true;
        MID_AUDIO_Speaker_Open();
    }
    char path[64];
    Orv_PromptPath(prompt, path, sizeof path);
    MID_AUDIO_Set_Volume(runAlarmCfg.alarmInfo.AlarmStruct.OutputVol);
    MID_AUDIO_PlayFile_Bydir(path);
    sleep(1);
    // A durationUs of 2500000 splits into 2 s and 500000 us, so with the second already slept the
    // speaker is kept for 3.5 s.
    int secs = durationUs / 1000000, us = durationUs % 1000000;
    APP_LOG_INFO("PlayDir=%s,Sec=%d,Us=%d ", path, secs, us);
    sleep(static_cast<unsigned>(secs));
    UsSleep(us);
    // Talk-back that started meanwhile keeps the speaker open.
    std::lock_guard lock(g_speakerLock);
    g_promptPlaying = false;
    CloseWhenUnused();
    return 0;
}
