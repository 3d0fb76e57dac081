// Settings-port commands of maintenance and factory provisioning: reset,
// settings wipe, IR test, card format, serial number and UID, language,
// talk-back from a recorder, pan/tilt and human tracking.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "Cfg_Alarm.h"
#include "Cfg_Change.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_System.h"
#include "GPIOControl.h"
#include "PTZ_Control.h"
#include "Private_Handlers.h"
#include "Random_Uid_Mac.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "ez_image.h"
#include "libSDCardManage.h"
#include "libSDCardRecordMp4.h"
#include "libuid.h"
#include "mid_audio.h"
#include "mid_utils.h"
#include "root_path.h"
#include "shell_quote.h"
#include "sleep.h"
#include "whole_file.h"

std::atomic<uint8_t> trumpet{0};
int Priv_PTZ_cmd = 0;

namespace {

// The recorder's talk-back hold and the watcher that lets it go after the
// recorder's silence. trumpet changes under m.
struct LanTalk {
    std::mutex m;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point heard; // the last start or talk
    bool watching = false;
};
// Never destroyed: the watcher may still wait on it while the program exits.
LanTalk &g_talk = *new LanTalk;

// Under g_talk.m.
void EndTalk()
{
    Orv_SpeakerRelease();
    trumpet = 0;
}

void WatchTalk()
{
    std::unique_lock<std::mutex> lock(g_talk.m);
    for (;;) {
        if (trumpet == 0) {
            g_talk.cv.wait(lock);
            continue;
        }
        const auto due = g_talk.heard + std::chrono::milliseconds(PRIV_TALK_SILENCE_MS);
        if (std::chrono::steady_clock::now() < due) {
            g_talk.cv.wait_until(lock, due);
            continue;
        }
        APP_LOG_INFO("[%s %d] recorder talk-back silent for %d ms: speaker let go\n", __func__, __LINE__,
                     PRIV_TALK_SILENCE_MS);
        EndTalk();
    }
}

// The recorder talks (or starts to): the hold lasts another silence time.
// Under g_talk.m.
void HeardTalk()
{
    g_talk.heard = std::chrono::steady_clock::now();
    if (!g_talk.watching) {
        std::thread(WatchTalk).detach();
        g_talk.watching = true;
    }
    g_talk.cv.notify_all();
}

constexpr const char *kSerialFile = "/data/random_Number";
constexpr const char *kUidMacUid = "/data/uid_mac/random_uid";
constexpr const char *kUidMacMac = "/data/uid_mac/random_mac";
constexpr const char *kUidFile = "/data/random_UID";
constexpr const char *kEndpointFile = "/data/endpoint";
constexpr const char *kCleanUidTimeFile = "/data/clean_UID_time";
constexpr const char *kStartStopAckFailure = "[%s %d] SinfferSocket  reset cmd error!\n";

bool Exists(const char *absPath) { return access(RootPath(absPath).c_str(), F_OK) == 0; }

// The identity files are written as the settings are: whole, a power cut
// leaves the old text or the new one.
bool WriteText(const char *absPath, const std::string &text)
{
    return WriteFileWhole(RootPath(absPath), text, 0644) == 0;
}

// An identity file of the factory provisioning: false, said in one line
// with the system's reason, when it cannot be written.
bool WriteIdentity(const char *absPath, const std::string &text)
{
    if (WriteText(absPath, text))
        return true;
    APP_LOG_ERROR("%s not written: %s", absPath, strerror(errno));
    return false;
}

// A serial number the factory tool may store: letters and digits, short
// enough that the UID built from it fits the settings file's 31 characters.
bool SerialTextValid(const char *s)
{
    const size_t n = strlen(s);
    if (n == 0 || n > 20)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isalnum(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// The UID of a provisioned serial number: the serial, "2", six random
// characters of [0-9A-Z] and "000B". Empty when the random source failed.
std::string ProvisionedUid(const char *serial)
{
    char uid[RANDOM_UID_LEN + 1] = {}, mac[RANDOM_MAC_LEN + 1] = {};
    if (Get_Uid_Mac_Random(uid, mac) != 1)
        return "";
    return std::string(serial) + "2" + std::string(uid, 6) + "000B";
}

} // namespace

int UDP_ResetDevice(const PrivRequest &rq)
{
    if (!Priv_ReplyAck(rq, true, 0, kStartStopAckFailure))
        return 0;
    Orv_Reset_Ipc(1);
    return 1;
}

int UDP_CleanConfig(const PrivRequest &rq)
{
    uint8_t ack[PRIV_ACK_LEN];
    PrivBuildAck(ack, CMD_CLEAN_CONFIG, 0, true);
    if (Private_Packet_Sendto(rq.sock, ack, int(sizeof ack), &rq.to) < 0) {
        APP_LOG_ERROR("[%s %d] clean config error!\n", __func__, __LINE__);
        return 0;
    }
    const std::string rm = "rm -f " + ShellQuote(RootCmdPath("/data/config")) + "/*";
    MID_UTILS_EXEC_CMD_EX(rm.c_str(), "", nullptr);
    return 1;
}

int UDP_Test_IR(const PrivRequest &rq)
{
    if (!Priv_ReplyAck(rq, true))
        return 0;
    GPIO_SetPinVal(GPIO_IR_LIGHT, 1);
    Ez_Isp_SetlmgParam(0, IMAGE_PARAM_BAW, 1);
    MsSleep(1000);
    Orv_IrcutNight();
    MsSleep(2000);
    GPIO_SetPinVal(GPIO_IR_LIGHT, 0);
    Ez_Isp_SetlmgParam(0, IMAGE_PARAM_BAW, 0);
    Orv_IrcutDay();
    return 1;
}

int UDP_Format_SD(const PrivRequest &rq)
{
    runSystemCfg.RecordInfo.RecordMode = 0;
    Record_SetRecordType(0);
    runSystemCfg.RecordInfo.EnableRecord = 0;
    // A card that was not there, failed or did not come back is reported as such.
    return Priv_ReplyAck(rq, SDCard_FormatAndWait(SDCARD_FORMAT_WAIT_MS) == 0);
}

int UDP_GET_SERIAL_NUMBER(const PrivRequest &rq)
{
    char serial[56] = {};
    snprintf(serial, sizeof serial, "%s", runSystemCfg.DeviceInfo.SerialNumber);
    const size_t n = strlen(serial);
    if (n >= 6 && n <= 30)
        serial[n] = '2';
    uint8_t out[PRIV_HEAD_LEN + 56];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_SERIAL, 56, 1, 1, 0, rq.head.Stamp});
    w.bytes(serial, sizeof serial);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_SET_SERIAL_NUMBER(const PrivRequest &rq)
{
    char serial[33] = {}, mac[25] = {};
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN).text(serial, sizeof serial, 32).text(mac, sizeof mac, 24);
    SysDeviceInfo &d = runSystemCfg.DeviceInfo;
    bool ok = true;
    if (d.SerialNumber[0] == '\0') {
        if (!SerialTextValid(serial) || Exists(kSerialFile)) {
            Priv_Refuse(rq,
                        SerialTextValid(serial) ? "a serial number is stored already" : "a malformed serial number");
            ok = false;
        } else {
            CfgChange change;
            snprintf(change.Take(d.SerialNumber), sizeof d.SerialNumber, "%s", serial);
            APP_LOG_ERROR("SerialNumber=%s", d.SerialNumber);
            // The file a factory reset keeps first: a serial number the
            // settings hold is in it too. One that cannot be stored leaves
            // the camera without one, and the tool may try again.
            ok = WriteIdentity(kSerialFile, serial);
            if (ok && !(ok = change.Save(CFG_SYSTEM_FILE)))
                remove(RootPath(kSerialFile).c_str());
        }
        // The UID and MAC files change only with a serial number stored now.
        std::string uid;
        if (ok && Exists(kUidMacUid) && !(uid = ProvisionedUid(serial)).empty()) {
            ok = WriteIdentity(kUidMacUid, uid);
            if (ok) {
                printf("uid=%s\n", uid.c_str());
                CfgChange change;
                snprintf(change.Take(d.UID), sizeof d.UID, "%s", uid.c_str());
                ok = change.Save(CFG_SYSTEM_FILE);
            }
        }
        if (ok && Exists(kUidMacMac) && Mac_Text_Valid(mac)) {
            ok = WriteIdentity(kUidMacMac, mac);
            if (ok)
                APP_LOG_INFO("mac=%s\n", mac);
        }
    }
    return Priv_ReplyAck(rq, ok);
}

int UDP_Clean_UID(const PrivRequest &rq)
{
    char serial[56] = {};
    bool ok = true, reset = false;
    if (!Exists(kUidFile)) {
        APP_LOG_ERROR("Uid no exists!");
    } else {
        APP_LOG_ERROR("Uid exists!");
        SysDeviceInfo &d = runSystemCfg.DeviceInfo;
        CfgChange change;
        if (Dev_Clean_Uid() != 1) {
            APP_LOG_ERROR("Dev_Clean_Uid() !=TRUE");
            ok = false;
        } else {
            memset(change.Take(d.UID), 0, sizeof d.UID);
            // The camera keeps its UID and its files until the settings can
            // forget it: the tool is told it failed and may try again.
            ok = change.Save(CFG_SYSTEM_FILE);
        }
        if (ok) {
            snprintf(serial, sizeof serial, "%s", d.SerialNumber);
            remove(RootPath(kUidFile).c_str());
            remove(RootPath(kEndpointFile).c_str());
            APP_LOG_ERROR("runSystemCfg.DeviceInfo.UID=%s", d.UID);
            const time_t now = time(nullptr);
            tm t{};
            localtime_r(&now, &t);
            if (t.tm_year >= 120) {
                if (!WriteText(kCleanUidTimeFile, std::to_string(long(now)))) {
                    APP_LOG_ERROR("clean_UID_time open fail");
                    return -1;
                }
            } else {
                APP_LOG_ERROR("!!!ERROR: UDP_Clean_UID t=%ld ntm.tm_year %d<120 !!!", long(now), t.tm_year);
            }
            ok = !Exists(kUidFile);
            APP_LOG_ERROR(ok ? "clean_UID  success" : "clean_UID  fail");
            reset = ok;
        }
    }
    uint8_t out[PRIV_HEAD_LEN + 56];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_CLEAN_UID, 56, ok ? 1u : 0u, 1, 0, rq.head.Stamp});
    w.bytes(serial, sizeof serial);
    if (!Priv_Reply(rq, out, sizeof out))
        return 0;
    if (reset) {
        APP_LOG_ERROR("#### Reset System Default Config ####");
        Orv_Reset_Ipc(1);
    }
    return 1;
}

int UDP_GET_LANGUAGE(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + 8];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_LANGUAGE, 8, 1, 1, 0, rq.head.Stamp});
    w.u32(runSystemCfg.DeviceInfo.Language).zeros(4);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_SET_LANGUAGE(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    const uint8_t language = r.skip(PRIV_HEAD_LEN).u8();
    // Both files keep the language (the device file's is the one a start
    // takes), or it is not taken.
    CfgChange change;
    if (!change.Set(runSystemCfg.DeviceInfo.Language, language, DeviceInfoMap) ||
        !change.Set(runDeviceCfg.Language, language, ORVInfoMap)) {
        Priv_Refuse(rq, "a language the settings files cannot hold");
        return Priv_ReplyAck(rq, false);
    }
    if (!change.Save(CFG_DEVICE_FILE | CFG_SYSTEM_FILE))
        return Priv_ReplyAck(rq, false);
    Orv_PlayAudioFile(PROMPT_SWITCH_OK, 2000000);
    return Priv_ReplyAck(rq, true);
}

int UDP_AudioTalk(const PrivRequest &rq)
{
    APP_LOG_DEBUG("[%s %d] \n--------------------- NVR UDP_AudioTalk --------------------\n", __func__, __LINE__);
    // The command table holds the length to what arrived.
    constexpr size_t kDataAt = 52;
    const uint32_t len = LeReader(rq.msg, rq.len).skip(48).u32();
    {
        std::lock_guard<std::mutex> lock(g_talk.m);
        if (trumpet == 1)
            HeardTalk();
    }
    return WriteAudioData(const_cast<uint8_t *>(rq.msg + kDataAt), len) >= 0 ? 1 : 0;
}

int UDP_SpeakStart(const PrivRequest &rq)
{
    if (!Priv_ReplyAck(rq, true, 0, kStartStopAckFailure))
        return 0;
    std::lock_guard<std::mutex> lock(g_talk.m);
    if (trumpet == 0) {
        Orv_SpeakerHold();
        MID_AUDIO_Set_Volume(runAlarmCfg.alarmInfo.AlarmStruct.OutputVol);
        trumpet = 1;
    }
    HeardTalk();
    return 1;
}

int UDP_SpeakStop(const PrivRequest &rq)
{
    if (!Priv_ReplyAck(rq, true, 0, kStartStopAckFailure))
        return 0;
    std::lock_guard<std::mutex> lock(g_talk.m);
    if (trumpet == 1)
        EndTalk();
    return 1;
}

int UDP_SetPtz_Control(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN);
    uint8_t req[3];
    r.bytes(req, sizeof req);
    const uint8_t cmd = req[0];
    // A repeated move is passed on once; a stop always.
    if (cmd != Priv_PTZ_cmd || cmd == 0) {
        uint8_t run[3] = {req[0], req[1], req[2]};
        PTZ_Control(run);
        if (cmd == 15 || cmd == 16) {
            uint8_t again[3] = {req[0], req[2], req[2]};
            PTZ_Control(again);
        }
    }
    Priv_PTZ_cmd = cmd;
    // Where the motor rests is answered as recorded only once it is saved.
    return Priv_ReplyAck(rq, motor_record() == 0);
}

int UDP_Get_HunmanTrac(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + 12];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_HUMAN_TRACK, 12, 1, 1, 0, rq.head.Stamp});
    w.u32(uint32_t(uint8_t(runSystemCfg.DeviceInfo.HumanTrac))).zeros(8);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_Set_HunmanTrac(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    const int8_t trac = int8_t(uint8_t(r.skip(PRIV_HEAD_LEN).u32()));
    CfgChange change;
    if (!change.Set(runSystemCfg.DeviceInfo.HumanTrac, trac, DeviceInfoMap)) {
        Priv_Refuse(rq, "a tracking switch the settings file cannot hold");
        return Priv_ReplyAck(rq, false);
    }
    return Priv_ReplyAck(rq, change.Save(CFG_SYSTEM_FILE));
}
