// Live view and talk-back commands.
#include <algorithm>

#include "Cfg_Alarm.h"
#include "Cfg_Video.h"
#include "Kite_ProcRcvCmd.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "hi_buf.h"
#include "le_bytes.h"
#include "mid_audio.h"
#include "sleep.h"

namespace {

constexpr int kMonitorReply = 0x390;

int ReplyMonitor(int avIndex, uint32_t first, uint32_t second)
{
    uint8_t reply[8];
    LePut32(reply, first);
    LePut32(reply + 4, second);
    return Kite_SendCmd(avIndex, kMonitorReply, reply, sizeof reply);
}

// Each talk-back receive thread holds the speaker for its life (which also
// pauses the alarm sounds and the sound detection): a viewer whose session
// drops without the stop command lets go all the same, and one viewer's stop
// does not close the speaker under another who still talks.
void TalkHold() { Orv_SpeakerHold(); }
void TalkRelease() { Orv_SpeakerRelease(); }

} // namespace

int Orv_IPCStartMonitor(int avIndex, const void *request, int, int, KiteSessionClient *client)
{
    uint32_t channel = LeGet32(static_cast<const uint8_t *>(request));
    if (client == nullptr || channel > 3 || int(channel) >= client->channelCount) {
        APP_LOG_ERROR("p->channel:%u error", channel);
        return 0;
    }
    int stream = LiveStreamSel;
    const VideoStreamInfo &selected = stream == 0 ? runVideoCfg.MainStream : runVideoCfg.SecondStream;
    KiteFrameInfo video =
        KiteMakeFrameInfo(selected.CompressionType == 265 ? KITE_CODEC_H265 : KITE_CODEC_H264, 0, 1, 0);
    KiteFrameInfo audio = KiteMakeFrameInfo(KITE_CODEC_G711A, 2, 0, 0);
    bool holding;
    {
        std::lock_guard<std::mutex> lock(client->readerLock);
        holding = client->channels[channel].reader != nullptr;
    }
    uint32_t result = 0;
    if (!holding) {
        void *reader = nullptr;
        int r = MID_STREAM_Add_Reader(stream, &reader);
        if (r != 0)
            APP_LOG_ERROR(" Read buf id error ret =%d,readbufid=%p!", r, reader);
        else
            result = uint32_t(Kite_StartSteamOut(avIndex, client, reader, video, audio));
    }
    int r = ReplyMonitor(avIndex, result, 2);
    if (r < 0) {
        printf("Orv_IPCStartMonitor failed[%d]\n", r);
        return 2;
    }
    return 1;
}

int Orv_IPCStopMonitor(int avIndex, const void *, int, int, KiteSessionClient *client)
{
    int stopped = Kite_StopSteamOut(avIndex, client);
    int r = ReplyMonitor(avIndex, uint32_t(stopped), 0);
    if (r < 0)
        printf("Kite_SendCmd failed[%d]\n", r);
    return 1;
}

int Orv_AudioStart(int avIndex, const void *, int, int, KiteSessionClient *client)
{
    Kite_StartAudioSend(avIndex, client);
    return 1;
}

int Orv_AudioStop(int avIndex, const void *, int, int, KiteSessionClient *client)
{
    Kite_StopAudioSend(avIndex, client);
    return 1;
}

int Orv_SpeakStart(int avIndex, const void *request, int, int, KiteSessionClient *client)
{
    if (runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn == 1) {
        runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn = 0;
        AlarmCfgSave();
    }
    int speaker = int(LeGet32(static_cast<const uint8_t *>(request)));
    // Held before the wait: no new prompt starts, and one still playing
    // leaves the speaker open for the talk-back when it ends.
    Kite_StartAudioRecv(avIndex, speaker, KiteTalkSink{Orv_ProcAudioData, TalkHold, TalkRelease}, client);
    for (int i = 0; i < 3 && Orv_PromptPlaying(); i++)
        MsSleep(1000);
    return 1;
}

int Orv_SpeakStop(int avIndex, const void *, int, int, KiteSessionClient *client)
{
    // The receive thread ends and lets the speaker go.
    Kite_StopAudioRecv(avIndex, client);
    return 1;
}

int Orv_ProcAudioData(int, const void *audio, int length, int)
{
    if (length > 1000 || Orv_PromptPlaying())
        return 0;
    // The speaker path takes the frame in pieces of its own size.
    const auto *p = static_cast<const uint8_t *>(audio);
    for (int at = 0; at < length; at += AUDIO_TALK_FRAME_MAX)
        MID_AUDIO_WriteFrame(p + at, std::min(AUDIO_TALK_FRAME_MAX, length - at));
    return 0;
}
