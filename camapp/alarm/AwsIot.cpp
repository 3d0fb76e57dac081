/*
 * Gives the camera its cloud identity and then acts on the commands that arrive over MQTT. The
 * thread waits for a set clock and a serial number, fetches the certificate files if one is
 * absent, and starts the MQTT session once they are all there. From then on MqttCallback copies
 * accepted fields into the alarm settings, saves them and may start a log upload on a thread of
 * its own. The flag g_stop ends the loop and cuts its pauses short.
 */
#include "AwsIot.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "AlarmCloud.h"
#include "AlarmPush.h"
#include "Alexa_Push.h"
#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "MqttCommand.h"
#include "app_log.h"
#include "libuid.h"
#include "mqtt_aws.h"
#include "root_path.h"
#include "sleep.h"
#include "url_allow.h"
#include "wall_clock.h"
#include "whole_file.h"

namespace {

struct CretFile {
    // Written with its quotes, because ParseString takes the first quote after the key as the
    // start of the value.
    const char *key;
    const char *path;
    size_t record; // written NUL-padded to this length (longer values whole)
    mode_t mode;
};
// The broker's name is read back as a 128-byte record; the key is the
// camera's secret.
constexpr CretFile kCretFiles[] = {
    {"\"certificateId\"", "/data/certificateId", 128, 0644},
    {"\"certificatePem\"", "/data/device.pem.crt", 2048, 0644},
    {"\"privateKey\"", "/data/private.pem.key", 2048, 0600},
    {"\"endpoint\"", "/data/endpoint", 128, 0644},
};
constexpr int kLogUploadTries = 5;
constexpr int kBaseTries = 5;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_logUploadRunning{false};

// Sleeps ms in short steps so that aws_iot_stop is seen.
void Pause(int ms)
{
    // Counts in steps of 100 ms, so a time in between is rounded up (250 sleeps 300) and a stop is
    // noticed within about one step.
    for (int slept = 0; slept < ms && !g_stop; slept += 100)
        MsSleep(100);
}

std::string Serial()
{
    // The length is bounded by the field, so a serial number that fills it without a NUL is still
    // read correctly.
    const char *s = runSystemCfg.DeviceInfo.SerialNumber;
    return std::string(s, strnlen(s, sizeof runSystemCfg.DeviceInfo.SerialNumber));
}

bool WriteRecord(const CretFile &file, const std::string &value)
{
    std::string record = value;
    // A 20-byte value in a 128-byte record gets 108 NULs; a value already that long is not cut.
    if (record.size() < file.record)
        record.resize(file.record, '\0');
    if (WriteFileWhole(RootPath(file.path), record, file.mode) != 0) {
        APP_LOG_ERROR("open %s fail!", file.path);
        return false;
    }
    return true;
}

// The log upload a command asks for, off the MQTT thread: the API base is
// looked for a bounded number of times, then the upload is tried.
void LogUploadWorker()
{
    char base[128] = {};
    bool found = !Uid_ApiBase().empty();
    if (found)
        snprintf(base, sizeof base, "%s", Uid_ApiBase().c_str());
    // Runs only without a known base: up to five lookups, 3 s apart, given up early on a stop.
    for (int i = 0; i < kBaseTries && !found && !g_stop; ++i) {
        found = Get_Server_URL(base, sizeof base) == 1;
        if (!found)
            Pause(3000);
    }
    if (!found)
        APP_LOG_ERROR("uploadLog: no API address found, upload dropped");
    for (int i = 0; found && i < kLogUploadTries && putLogToSer(base) == 0; ++i) {
    }
    // Must stay the last step on every path: a return above it would leave the flag set and block
    // later uploads.
    g_logUploadRunning = false;
}

void StartLogUpload()
{
    bool idle = false;
    // Test and set happen in one step, so of two commands arriving together only one starts a
    // worker. The other is dropped, not queued.
    if (!g_logUploadRunning.compare_exchange_strong(idle, true)) {
        APP_LOG_INFO("uploadLog: an upload is already running");
        return;
    }
    std::thread(LogUploadWorker).detach();
}

} // namespace

void aws_iot_stop()
{
    g_stop = true;
    mqtt_stop();
}

int checkCretStutas()
{
    // One unreadable file is enough for 0, and aws_iot_proc then fetches the whole set. The
    // contents are not checked.
    for (const CretFile &f : kCretFiles)
        if (access(RootPath(f.path).c_str(), R_OK) != 0)
            return 0;
    return 1;
}

int Combine_Post_Data(std::string *body)
{
    const time_t now = UtcNow();
    // The token is made from the time stamp, so no body is built before the clock is set, and
    // *body keeps its old content.
    if (!WallClockSet()) {
        APP_LOG_ERROR_LIMITED("2 t=%ld: the clock is not set", static_cast<long>(now));
        return 0;
    }
    const std::string serial = Serial();
    const std::string stamp = std::to_string(now);
    *body = "serial_number=" + serial + "&serial_number_code=" + add_salt(serial.c_str()) + "&time_stamp=" + stamp +
            "&token=" + add_salt(stamp.c_str()) + "&device_version=K7Max_V1.0.0&language=cn&channel=0&region_id=" +
            std::to_string(static_cast<int>(runSystemCfg.DeviceInfo.RegionId));
    return 1;
}

int GetIotCret(std::string *reply, const std::string &url, const char *body)
{
    std::string target = body != nullptr ? url : url + "V2?serial_number=" + Serial();
    // Sized to the cap up front so the transfer can write into it. The result is taken over as a C
    // string, which drops the unused NULs at the end.
    std::string buf(CLOUD_REPLY_CAP, '\0');
    const int ret = Orv_PushTextInfo_2(buf.data(), static_cast<int>(buf.size()), target.c_str(), body);
    if (ret != 0) {
        APP_LOG_ERROR_LIMITED("GetIotCret push=%d", ret);
        return 0;
    }
    *reply = buf.c_str();
    return 1;
}

int string_n_clear(const char *in, std::string *out)
{
    out->clear();
    for (const char *p = in; *p != '\0'; ++p) {
        // The reply spells line ends as a backslash and an n, while PEM files need real ones: the
        // four characters A\nB become three. At the last character p[1] is the terminator, so the
        // look ahead stays inside the string.
        if (p[0] == '\\' && p[1] == 'n') {
            out->push_back('\n');
            ++p;
        } else {
            out->push_back(*p);
        }
    }
    return 0;
}

int WriteCretConfig(const std::string &reply)
{
    std::string work;
    string_n_clear(reply.c_str(), &work);
    // Files are replaced one after another as their values are found. If a key is missing, the
    // earlier files are already written, and the 0 makes aws_iot_proc request the whole set again.
    for (const CretFile &f : kCretFiles) {
        char value[4096];
        if (ParseString(value, sizeof value, f.key, &work) != 1) {
            APP_LOG_ERROR_LIMITED("certificate reply: %s missing", f.key);
            return 0;
        }
        if (!WriteRecord(f, value))
            return 0;
    }
    APP_LOG_INFO("certificate files stored");
    return 1;
}

int MqttCallback(char *payload)
{
    MqttCommand c;
    const size_t len = strlen(payload);
    // Nothing is applied unless the whole command parses. After that, fields the command does not
    // carry leave their settings as they are.
    if (MqttParseCommand(payload, len, &c) != MQTT_CMD_OK)
        return -1;
    AlarmInfo &info = runAlarmCfg.alarmInfo;
    // The upload runs on its own thread, so the callback does not hold up the MQTT session.
    if (c.uploadLog)
        StartLogUpload();
    if (c.aiStatus >= 0) {
        info.AiStatus = c.aiStatus;
        APP_LOG_INFO("=====AI_Status active =%d", info.AiStatus);
    }
    if (c.hasEtk)
        snprintf(info.etk, sizeof info.etk, "%s", c.etk.c_str());
    // A refused address leaves the stored one in place, and the other fields of the command still
    // count.
    if (c.hasAiUrl && UrlHostAllowed(c.aiUrl.c_str(), "https", runSystemCfg.CloudAlexa.CloudHostAllow))
        snprintf(info.aiIdentificationUrl, sizeof info.aiIdentificationUrl, "%s", c.aiUrl.c_str());
    else if (c.hasAiUrl)
        APP_LOG_ERROR("aiIdentificationUrl refused (https on an allowed host only)");
    if (c.hasEndTime)
        info.endTime = c.endTime;
    if (c.hasInterval)
        info.Intervaltime = c.interval;
    if (c.alexa && UrlHostAllowed(c.alexaUrl.c_str(), "rtsp", runSystemCfg.CloudAlexa.RtspHostAllow))
        Orv_IotAlexaSetting(c.alexaUrl.c_str(), c.alexaEnable);
    else if (c.alexa)
        APP_LOG_ERROR("alexaRtspCommand refused (rtsp on an allowed host only)");
    // Wipes the caller's buffer, so payload must be writable and cannot be read after the call.
    memset(payload, 0, len);
    return AlarmCfgSave();
}

void *aws_iot_proc(void *)
{
    // Clears an earlier stop, so the thread can be started again after aws_iot_stop.
    g_stop = false;
    pthread_setname_np(pthread_self(), "aws_iot");
    int present = checkCretStutas();
    bool started = false;
    std::string base;
    while (!g_stop) {
        Pause(2000);
        // Certificate request and MQTT session both need the time and the serial number, so the
        // loop idles in 2 s rounds until both are there.
        if (g_stop || !WallClockSet() || Serial().empty())
            continue;
        if (present) {
            if (!started) {
                // Set before the start so that later rounds do not start the session twice; from
                // here on the loop just waits for a stop.
                started = true;
                APP_LOG_INFO("mqtt_init !!!!!!!!!!!");
                MqttSessionConfig cfg;
                cfg.port = runSystemCfg.CloudAlexa.MqttPort;
                // Read once at this point: a function set after the session has started is not
                // picked up here.
                cfg.networkStatus = Alarm_GetNetworkStatusFn();
                mqtt_configure(cfg);
                mqtt_init(MqttCallback, Serial().c_str());
            }
            continue;
        }
        char found[128];
        if (base.empty() && Get_Server_URL(found, sizeof found) == 1)
            base = found;
        std::string body;
        std::string reply;
        // The steps run in order and stop at the first failure. On success the next round finds
        // present set and starts MQTT; otherwise it tries again after this pause and the one at
        // the top, about 5 s, keeping a base already found.
        if (!base.empty() && Combine_Post_Data(&body) &&
            GetIotCret(&reply, base + "iot/createKeysAndCertificate", body.c_str()))
            present = WriteCretConfig(reply);
        Pause(3000);
    }
    return nullptr;
}
