// Live stream-out (one sending thread per session) and talk-back (one AV
// client back to the viewer, its audio handed to the sink).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app_log.h"
#include "kcl_api.h"
#include "kite_internal.h"
#include "kiteav_api.h"
#include "sleep.h"

std::atomic<int32_t> LiveStreamSel{1};

using namespace kite;

namespace {

constexpr uint32_t kResendCapKb = 8192;

bool SessionGone(int r)
{
    return r == KCL_ER_INVALID_SID || r == AV_ER_SESSION_CLOSE_BY_REMOTE || r == AV_ER_PEER_TIMED_OUT;
}

// The resend buffer size for a frame that did not fit: about twice the
// frame, capped, never below the size in force (a smaller buffer would
// refuse the next large key frame again).
uint32_t GrownResendKb(uint32_t currentKb, int frameLength)
{
    uint32_t wanted = std::min<uint32_t>(kResendCapKb, (uint32_t(frameLength) / 1024 + 1) * 2);
    return std::max(currentKb, wanted);
}

// Empties the channel's send buffer (the viewer drops what it holds of it)
// and has the stream go on at the next key frame.
void ResetSendBuffer(KiteAvChannel &e)
{
    avServResetBuffer(e.avIndex, 2, 0);
    e.keyWait = -1;
}

// -> false when the thread must end.
bool SendVideo(KiteSessionClient *client, KiteAvChannel &e, const uint8_t *data, int length, int type)
{
    int av = e.avIndex;
    KiteFrameInfo info = e.videoInfo;
    info.bytes[2] = type == 0 ? 1 : 0;
    info.bytes[4] = uint8_t(gSessionCount.load());
    int r = avSendFrameData(av, data, length, &info, sizeof info);
    if (r == 0) {
        MsSleep(5);
        return true;
    }
    if (r == AV_ER_EXCEED_MAX_SIZE) {
        // The viewer does not keep up, or the frame is larger than the
        // buffer: empty it, make room for a frame this size, and resume at
        // the next key frame.
        ResetSendBuffer(e);
        uint32_t kb = GrownResendKb(e.resendKb, length);
        if (kb != e.resendKb) {
            avServSetResendSize(av, kb);
            e.resendKb = kb;
        }
        APP_LOG_INFO("SendFramDAta,AV_ER_EXCEED_MAX_SIZE Frmatype=%d,DataLen=%d,resend=%uKB", type, length, kb);
        MsSleep(5);
        return true;
    }
    if (r == AV_ER_ASL_CLEAN_BUFFER) {
        // The adaptive level asks for a clean: the AV layer holds every
        // frame until the buffer is reset.
        ResetSendBuffer(e);
        APP_LOG_ERROR("AV_ER_ASL_CLEAN_BUFFER");
        return true;
    }
    if (SessionGone(r) || r == AV_ER_BAD_ARGUMENT) {
        FeedBack(KITE_FB_DISCONNECT, r);
        APP_LOG_ERROR("avSendFrameData SID[%d],avChannel[%d],Ret=%d", client->sID.load(), av, r);
        return false;
    }
    if (r < 0) {
        APP_LOG_ERROR("avSendFrameData:%d", r);
        return false;
    }
    return true;
}

bool SendAudio(KiteSessionClient *client, KiteAvChannel &e, const uint8_t *data, int length)
{
    KiteFrameInfo info = e.audioInfo;
    info.bytes[4] = uint8_t(gSessionCount.load());
    int r = avSendAudioData(e.avIndex, data, length, &info, sizeof info);
    if (SessionGone(r)) {
        FeedBack(KITE_FB_DISCONNECT, r);
        APP_LOG_ERROR("avSendAudioData SID[%d],avChannel[%d],Ret=%d", client->sID.load(), e.avIndex.load(), r);
        return false;
    }
    if (r < 0) {
        APP_LOG_ERROR("avSendAudioData:%d", r);
        return false;
    }
    return true;
}

// One pass over one channel entry; -> false when the thread must end.
bool ServeEntry(KiteSessionClient *client, KiteAvChannel &e)
{
    if (e.avIndex < 0) {
        MsSleep(5);
        return true;
    }
    if (client->isVideoThreadExe == 0)
        return false;
    if (e.streamState == -1) {
        e.keyWait = -1;
        std::lock_guard<std::mutex> lock(client->readerLock);
        if (e.reader != nullptr && e.streamState == -1) {
            APP_LOG_INFO("Close ReadSteamBufID=%p", e.reader);
            gDelReader(e.reader);
            e.reader = nullptr;
        }
    }
    if (e.streamState != 1) {
        MsSleep(5);
        return true;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int type = -1;
    uint64_t pts = 0;
    uint32_t seq = 0;
    int r;
    bool send = false;
    {
        std::lock_guard<std::mutex> lock(client->readerLock);
        if (e.reader == nullptr) {
            r = -1;
        } else {
            // The first frame of an arming is the newest key frame; later
            // waits go forward to the next one (the newest may have been sent).
            int policy = e.keyWait == -1 && !e.sent.video ? 4 : 0;
            r = gGetStream(e.reader, policy, 0, &data, &length, &type, &pts, &seq);
            // Where a failed read leaves the reader is unknown.
            if (r != 0)
                e.keyWait = -1;
            else
                send = AdmitLiveFrame(e, type, seq);
        }
    }
    if (r != 0) {
        MsSleep(10);
        return true;
    }
    if (!send || length == 0)
        return true;
    int usage = int(avResendBufUsageRate(e.avIndex) * 100);
    if (usage > 60)
        FeedBack(KITE_FB_RESEND_FULL, usage);
    if (type == 3)
        return e.audioSend == 1 ? SendAudio(client, e, data, int(length)) : true;
    return SendVideo(client, e, data, int(length), type);
}

void SteamOutThread(KiteSessionClient *client)
{
    client->isVideoThreadExe = 1;
    bool going = true;
    while (going && client->isVideoThreadExe == 1 && client->Count != 0 && gUnload == 0) {
        for (int i = 0; going && i < client->channelCount; i++)
            going = ServeEntry(client, client->channels[i]);
        if (going && client->isVideoThreadExe == 1 && client->Count == 0) {
            APP_LOG_INFO("....2 isVideoThreadExe=%d", client->isVideoThreadExe.load());
            client->isVideoThreadExe = 0;
            MsSleep(5);
        }
    }
    APP_LOG_INFO("Exit Video Thread!:");
    client->isVideoThreadExe = -1;
    SessionRelease(client);
}

KiteAvChannel *EntryOf(KiteSessionClient *client, int avIndex)
{
    for (int i = 0; i < client->channelCount; i++)
        if (client->channels[i].avIndex == avIndex)
            return &client->channels[i];
    return nullptr;
}

void AudioRcvThread(KiteSessionClient *client, KiteAvChannel *entry, int speakerChannel, KiteTalkSink sink)
{
    APP_LOG_INFO("Enter AudioRcv");
    int sid = client->sID;
    uint32_t serverType = 0;
    int resend = 0;
    int av = avClientStart2(sid, gParam.UserName, gParam.Password, 30, &serverType, uint8_t(speakerChannel), &resend);
    if (av < 0) {
        APP_LOG_ERROR("AudioRcvThread Create avClientStart2 error%d,Channel:%d,sID:%d!", av, speakerChannel, sid);
    } else {
        avClientCleanAudioBuf(av);
        uint8_t audio[1024];
        uint8_t info[16];
        auto heard = std::chrono::steady_clock::now();
        while (entry->speak == 1) {
            if (gUnload == 1)
                break;
            uint32_t frameNo = 0;
            int n = avRecvAudioData(av, audio, sizeof audio, info, sizeof info, &frameNo);
            if (n > 0) {
                heard = std::chrono::steady_clock::now();
                sink.frame(speakerChannel, audio, n, sid);
            } else if (n == AV_ER_NO_DATA) {
                if (std::chrono::steady_clock::now() - heard >= std::chrono::milliseconds(KITE_TALK_SILENCE_MS)) {
                    APP_LOG_INFO("talk-back silent for %d ms: the speaker is let go", KITE_TALK_SILENCE_MS);
                    break;
                }
                // Frames come every 20 to 40 ms: poll briefly.
                MsSleep(10);
            } else if (n == AV_ER_FRAME_DROPPED || n == 0) {
                continue;
            } else {
                if (!SessionGone(n))
                    APP_LOG_ERROR("Other error[%d]!!!", n);
                FeedBack(KITE_FB_TALK_ERROR, n);
                break;
            }
        }
        APP_LOG_INFO("[thread_ReceiveAudio] exit");
        avClientStop(av);
    }
    // Talk-back is over however it ended: the next start opens it again
    // instead of answering that it is open, and the speaker is let go.
    entry->speak = 0;
    int mine = sid;
    if (curAvClient.sid.compare_exchange_strong(mine, -1))
        curAvClient.channel = -1;
    sink.release();
    SessionRelease(client);
}

// Live audio of a session's channel on or off.
int SetAudioSend(int avIndex, KiteSessionClient *client, bool on)
{
    const char *verb = on ? "Start" : "Stop";
    if (client == nullptr || avIndex < 0) {
        APP_LOG_ERROR("Param auIndex or Callback function Kite_%sAudioSend error!", verb);
        return 0;
    }
    for (int i = 0; i < client->channelCount; i++)
        if (client->channels[i].avIndex == avIndex)
            client->channels[i].audioSend = on ? 1 : 0;
    APP_LOG_INFO("%s Audio Channel:%d", verb, avIndex);
    return 1;
}

} // namespace

bool kite::AdmitLiveFrame(KiteAvChannel &e, int type, uint32_t seq)
{
    KiteLiveSent &s = e.sent;
    if (type == 3) {
        // Audio waits with the video; a frame handed again is not sent twice.
        if (e.keyWait == -1 || (s.audio && int32_t(seq - s.lastAudio) <= 0))
            return false;
        s.audio = true;
        s.lastAudio = seq;
        return true;
    }
    if (type != 0 && type != 1)
        return false;
    if (s.video) {
        int32_t step = int32_t(seq - s.lastVideo);
        if (step <= 0)
            return false; // handed again: the reader was put back to an older key frame
        if (step > 1)
            e.keyWait = -1; // frames skipped: what follows refers to frames the viewer never got
    }
    if (e.keyWait == -1 && type != 0)
        return false;
    e.keyWait = 0;
    s.video = true;
    s.lastVideo = seq;
    return true;
}

int Kite_StartSteamOut(int avIndex, KiteSessionClient *client, void *reader, KiteFrameInfo video, KiteFrameInfo audio)
{
    if (client == nullptr) {
        APP_LOG_ERROR("SessionClient is NULL");
        return 0;
    }
    if (client->sID < 0) {
        APP_LOG_ERROR("sID:%d", client->sID.load());
        return 0;
    }
    if (client->isVideoThreadExe != 1 && Kite_CreateSteamOutThread(client) != 1)
        APP_LOG_ERROR("Create Videothread Error!");
    bool armed = false;
    {
        std::lock_guard<std::mutex> lock(client->readerLock);
        for (int i = 0; i < client->channelCount && !armed; i++) {
            KiteAvChannel &e = client->channels[i];
            if (e.streamState != -1 || e.avIndex != avIndex)
                continue;
            e.reader = reader;
            e.videoInfo = video;
            e.audioInfo = audio;
            e.keyWait = -1;
            e.sent = KiteLiveSent{};
            e.streamState = 1;
            armed = true;
        }
        // A reader nobody takes would hold its slot of the ring for good.
        if (!armed && reader != nullptr)
            gDelReader(reader);
    }
    return client->channels[0].kclChannel;
}

int Kite_StopSteamOut(int avIndex, KiteSessionClient *client)
{
    if (avIndex < 0 || client == nullptr) {
        APP_LOG_ERROR("Kite_StopSteamOut Exit Faile avIndex=%d,pParam=%p", avIndex, static_cast<void *>(client));
        return 0;
    }
    if (KiteAvChannel *e = EntryOf(client, avIndex))
        e->streamState = -1;
    return 1;
}

int Kite_CreateSteamOutThread(KiteSessionClient *client)
{
    int idle = -1;
    if (client->sID < 0 || !client->isVideoThreadExe.compare_exchange_strong(idle, 1))
        return 0;
    SessionHold(client);
    if (!StartWorker("Kite_Thread_Steamout", [client] { SteamOutThread(client); })) {
        APP_LOG_ERROR("Kite_Thread_Steamout create error: %s", strerror(errno));
        client->isVideoThreadExe = -1;
        SessionRelease(client);
        return -1;
    }
    return 1;
}

int Kite_StartAudioSend(int avIndex, KiteSessionClient *client) { return SetAudioSend(avIndex, client, true); }

int Kite_StopAudioSend(int avIndex, KiteSessionClient *client) { return SetAudioSend(avIndex, client, false); }

int Kite_StartAudioRecv(int avIndex, int speakerChannel, const KiteTalkSink &sink, KiteSessionClient *client)
{
    KiteAvChannel *e = client != nullptr && avIndex >= 0 ? EntryOf(client, avIndex) : nullptr;
    if (sink.frame == nullptr || sink.hold == nullptr || sink.release == nullptr || e == nullptr ||
        speakerChannel < 0 || speakerChannel >= KCL_MAX_CHANNELS) {
        APP_LOG_ERROR("Param auIndex or Callback function pAudioRcv error!");
        return 0;
    }
    int closed = 0;
    if (!e->speak.compare_exchange_strong(closed, 1)) {
        APP_LOG_INFO("Speak is Opened!");
        return 1;
    }
    client->Channel = e->kclChannel.load();
    curAvClient.channel = speakerChannel;
    curAvClient.sid = client->sID.load();
    APP_LOG_INFO("sid:%d,avIndex:%d,Channel:%d", client->sID.load(), avIndex, client->Channel.load());
    SessionHold(client);
    // Taken before the thread runs: the caller finds the speaker held when
    // this returns.
    sink.hold();
    if (!StartWorker("KiteAudioRcv",
                     [client, e, speakerChannel, sink] { AudioRcvThread(client, e, speakerChannel, sink); })) {
        curAvClient.sid = -1;
        curAvClient.channel = -1;
        e->speak = 0;
        sink.release();
        SessionRelease(client);
        APP_LOG_ERROR("Create Audio Rcv Thread Error:%d!", errno);
        return 0;
    }
    return 1;
}

int Kite_StopAudioRecv(int avIndex, KiteSessionClient *client)
{
    if (client == nullptr || avIndex < 0) {
        APP_LOG_ERROR("Param auIndex or Callback function Kite_StopAudioRecv error!");
        return 0;
    }
    for (int i = 0; i < client->channelCount; i++)
        if (client->channels[i].avIndex == avIndex)
            client->channels[i].speak = 0;
    return avIndex;
}

int Kite_SendAudioVideoData(int avIndex, const KiteFrameSend *frame, const int *sid)
{
    if (avIndex < 0 || frame == nullptr || frame->length == 0 || frame->infoSize == 0)
        return 0;
    int r;
    if (frame->type == 0 || frame->type == 1)
        r = avSendFrameData(avIndex, frame->data, frame->length, frame->info, frame->infoSize);
    else if (frame->type == 3)
        r = avSendAudioData(avIndex, frame->data, frame->length, frame->info, frame->infoSize);
    else
        return frame->length;
    if (r == 0)
        return 1;
    if (r == AV_ER_EXCEED_MAX_SIZE) {
        // Grown for a video frame that does not fit, never shrunk.
        uint32_t kb = 0;
        if (frame->type != 3 && avServGetResendSize(avIndex, &kb) == 0 && uint32_t(frame->length) >= kb * 1024 &&
            GrownResendKb(kb, frame->length) != kb)
            avServSetResendSize(avIndex, GrownResendKb(kb, frame->length));
        MsSleep(1000);
        return AV_ER_EXCEED_MAX_SIZE;
    }
    if (SessionGone(r)) {
        FeedBack(KITE_FB_DISCONNECT, r);
        APP_LOG_ERROR("AV_ER_SESSION_CLOSE_BY_REMOTE SID[%d] (%d)", sid != nullptr ? *sid : -1, r);
        // The session itself is closed once, by its last channel thread: its
        // id may already belong to a new viewer.
        avServStop(avIndex);
        return -1;
    }
    if (r < 0) {
        FeedBack(KITE_FB_DISCONNECT, r);
        APP_LOG_ERROR("avSendFrameData:%d", r);
    }
    return r;
}
