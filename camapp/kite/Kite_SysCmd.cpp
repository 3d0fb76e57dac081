// Maintenance, account, region and cloud commands: the P2P region, the
// viewer password, the firmware update, the SD-card format, the log upload,
// the UID and factory reset, the cloud-recording URLs and switch, and the
// voice-assistant stream.
//
// The format and the firmware update take up to about half a minute: they
// run on a worker thread of their own, which sends the reply once the result
// is known, so the channel keeps taking commands meanwhile.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "Alexa_Push.h"
#include "Cfg_Change.h"
#include "Cfg_System.h"
#include "GPIOControl.h"
#include "Kite_ProcRcvCmd.h"
#include "OTA_Upgrade.h"
#include "UpdatePause.h"
#include "app_log.h"
#include "aws_put_hls.h"
#include "le_bytes.h"
#include "libSDCardManage.h"
#include "libSDCardRecordMp4.h"
#include "mid_utils.h"
#include "root_path.h"
#include "secret_compare.h"
#include "shell_quote.h"
#include "sleep.h"
#include "url_allow.h"

namespace {

std::atomic<int> UidResetFlag{0};
std::atomic<bool> g_updating{false};
std::atomic<bool> g_formatting{false};

constexpr size_t kLogPiece = 1000;
constexpr int kLogMsgLen = 1004;
constexpr size_t kCloudUrlMax = 255;

// The logs a viewer may fetch with the log upload: the camera's own.
const char *const kLogFiles[] = {"/data/ipc.log", "/tmp/ipc.log", "/var/log/app.log", "/var/log/app.log.0"};

void Reply32Pair(int avIndex, int code, uint32_t first, uint32_t second, const char *handler, int line)
{
    uint8_t reply[8];
    LePut32(reply, first);
    LePut32(reply + 4, second);
    Kite_Reply(avIndex, code, reply, sizeof reply, handler, line);
}

// Copies a text field of `size` request bytes into out (cut to fit).
void Field(char *out, size_t outSize, const uint8_t *field, size_t size)
{
    size_t n = std::min(strnlen(reinterpret_cast<const char *>(field), size), outSize - 1);
    memcpy(out, field, n);
    out[n] = '\0';
}

// Runs work on a detached thread unless one of its kind runs already;
// false when it could not start.
template <typename Fn>
bool RunAlone(std::atomic<bool> &busy, Fn work)
{
    if (busy.exchange(true))
        return false;
    try {
        std::thread([&busy, work] {
            work();
            busy = false;
        }).detach();
        return true;
    } catch (const std::system_error &) {
        busy = false;
        return false;
    }
}

void Update(int avIndex, std::string url)
{
    // Services the download does not need. Every way out but the reboot ends
    // the pauses, which starts them again before the viewer hears of it.
    const uint64_t download =
        UpdatePause_Begin(UPDATE_PAUSE_ONVIF | UPDATE_PAUSE_RECORDING | UPDATE_PAUSE_CLOUD_CLIPS, 0);
    int result = OTA_UpgradeFirmware(url.c_str());
    printf("\n Orv_DeviceUpdate ..cmd ret= %d \n", result);
    uint64_t handOver = 0;
    if (result == 0) {
        // The RTSP feeders and the LAN protocol stop only once the package is
        // in; the viewer hears of success only once the boot loader's request
        // is written, since only then will the update happen.
        handOver = UpdatePause_Begin(UPDATE_PAUSE_RTSP_FEEDERS | UPDATE_PAUSE_LAN_PROTOCOL, 0);
        if (Upgrade_WriteRequest() != 0)
            result = OTA_FAILED;
    }
    if (result != 0) {
        // A package the boot loader was not asked to install never will be.
        OTA_RemoveFirmwarePackages();
        UpdatePause_End(handOver);
        UpdatePause_End(download);
    }
    Reply32Pair(avIndex, 0x330B, uint32_t(result), 0, "Orv_DeviceUpdate", __LINE__);
    if (result == 0) {
        // The cloud clips go only when the boot loader will install the
        // checked package: a failed download or request keeps them.
        const std::string rm = "rm " + ShellQuote(RootCmdPath("/data/cloud")) + " -r";
        MID_UTILS_EXEC_CMD_EX(rm.c_str(), "", nullptr);
        Upgrade_Reboot();
    }
}

void Format(int avIndex)
{
    const int32_t result = SDCard_FormatAndWait(SDCARD_FORMAT_WAIT_MS);
    if (result == 0)
        APP_LOG_INFO("Ret:%d", result);
    else
        APP_ELOG_ERROR("Ret:%d", result);
    uint8_t reply[4];
    LePut32(reply, uint32_t(result));
    Kite_Reply(avIndex, 0x381, reply, sizeof reply, "Orv_SDCardFormat", __LINE__);
}

bool IsCameraLog(const char *path)
{
    for (const char *log : kLogFiles)
        if (strcmp(path, log) == 0)
            return true;
    return false;
}

int SendLogZeros(int avIndex)
{
    uint8_t zeros[kLogMsgLen] = {};
    return Kite_SendCmd(avIndex, 0x901, zeros, sizeof zeros);
}

} // namespace

int GetUidReset_Flag() { return UidResetFlag; }

int Orv_GetRegion(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint8_t reply[4] = {};
    FILE *f = fopen(RootPath("/data/region").c_str(), "rb");
    if (f == nullptr) {
        printf("/data/region FALSE\n");
    } else {
        if (fread(reply, 1, sizeof reply, f) != sizeof reply)
            memset(reply, 0, sizeof reply);
        fclose(f);
    }
    printf("Orv_GetRegion %d\n", int32_t(LeGet32(reply)));
    KITE_REPLY(avIndex, 0xA114, reply, sizeof reply);
    return 1;
}

int Orv_SetRegion(int avIndex, const void *request, int, int, KiteSessionClient *client)
{
    for (int i = 0; client != nullptr && i < client->channelCount; i++)
        APP_LOG_INFO("avchannel[%d].avindex=%d,isthread=%d", i, client->channels[i].avIndex.load(),
                     client->channels[i].running.load());
    Kite_SetMasterRegion(KiteReqBytes(request)[0], client);
    uint8_t reply[4] = {};
    KITE_REPLY(avIndex, 0xA116, reply, sizeof reply);
    return 1;
}

int Orv_ModifyPassword(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const uint8_t *r = KiteReqBytes(request);
    char oldPwd[33], newPwd[33];
    Field(oldPwd, sizeof oldPwd, r, 32);
    Field(newPwd, sizeof newPwd, r + 32, 32);
    SysDeviceInfo &d = runSystemCfg.DeviceInfo;
    uint32_t result = 1;
    if (!SecretEquals(oldPwd, d.LoginPwd, sizeof d.LoginPwd)) {
        APP_LOG_INFO("password change refused: old password wrong");
    } else if (newPwd[0] == '\0') {
        // An empty password would open the camera to anyone on the P2P network.
        APP_LOG_INFO("password change refused: new password empty");
    } else {
        // A password the system file cannot keep is not taken: the one that
        // logs in now is the one that logs in after a restart.
        CfgChange change;
        snprintf(change.Take(d.LoginPwd), sizeof d.LoginPwd, "%.15s", newPwd);
        if (change.Save(CFG_SYSTEM_FILE)) {
            Kite_SetUserNamePwd(d.LoginName, d.LoginPwd);
            result = 0;
        }
    }
    explicit_bzero(oldPwd, sizeof oldPwd);
    explicit_bzero(newPwd, sizeof newPwd);
    uint8_t reply[8] = {};
    LePut32(reply, result);
    int r2 = KITE_REPLY(avIndex, 0x333, reply, sizeof reply);
    if (result == 0)
        APP_LOG_INFO("modify pwd ok ret:%d,Resp.result:%u", r2, result);
    return 1;
}

int Orv_DeviceUpdate(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    char url[1025];
    Field(url, sizeof url, KiteReqBytes(request), 1024);
    APP_LOG_INFO("Orv_DeviceUpdate <<<<");
    // Firmware is code the camera will boot: only over https from a named
    // host. The address is the app's: checked before it is written anywhere,
    // and then only its scheme and host.
    int32_t refused = 0;
    if (!UrlWellFormed(url, "https")) {
        refused = -1;
        APP_ELOG_ERROR("firmware update refused: not an https address (%s)", UrlForLog(url).c_str());
    } else {
        printf("\n Orv_DeviceUpdate str= : %s\n", UrlForLog(url).c_str());
        if (!RunAlone(g_updating, [avIndex, u = std::string(url)] { Update(avIndex, u); })) {
            refused = -1;
            APP_ELOG_ERROR("firmware update refused: one is under way, or its thread could not start");
        }
    }
    if (refused != 0) {
        Reply32Pair(avIndex, 0x330B, uint32_t(refused), 0, __func__, __LINE__);
    }
    return 1;
}

int Orv_SDCardFormat(int avIndex, const void *, int, int, KiteSessionClient *)
{
    if (!RunAlone(g_formatting, [avIndex] { Format(avIndex); })) {
        uint8_t reply[4];
        LePut32(reply, uint32_t(-1));
        KITE_REPLY(avIndex, 0x381, reply, sizeof reply);
    }
    return 1;
}

int Orv_UpLogInfo(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const uint8_t *r = KiteReqBytes(request);
    char command[512], path[513];
    Field(command, sizeof command, r, 512);
    Field(path, sizeof path, r + 512, 512);
    fUpLogInfo = 1;
    printf("Uplog cmd=%s,path=%s \n", command, path);
    int32_t status = 0;
    if (strstr(command, "reboot") != nullptr) {
        APP_LOG_INFO(" app reboot >>>>>");
        SendLogZeros(avIndex);
        Record_StopRecord();
        MsSleep(1000);
        status = MID_UTILS_EXEC_CMD_EX("reboot", "", nullptr);
    } else {
        // No command runs: the viewer names one of the camera's own logs.
        FILE *f = IsCameraLog(path) ? fopen(RootPath(path).c_str(), "rb") : nullptr;
        if (f == nullptr) {
            SendLogZeros(avIndex);
            return -1;
        }
        uint8_t msg[kLogMsgLen];
        size_t n;
        while ((n = fread(msg, 1, kLogPiece, f)) > 0) {
            memset(msg + n, 0, sizeof msg - n);
            status = Kite_SendCmd(avIndex, 0x901, msg, sizeof msg);
            if (status < 0) {
                printf("## %s %d, IOCMD_USER_IPCAM_SETRECORD_RESP failed[%d]\n", __func__, __LINE__, status);
                break;
            }
        }
        fclose(f);
    }
    uint8_t reply[4];
    LePut32(reply, uint32_t(status));
    KITE_REPLY(avIndex, 0x901, reply, sizeof reply);
    return 1;
}

int Orv_SetUidReset(int avIndex, const void *, int, int, KiteSessionClient *)
{
    UidResetFlag = 1;
    uint8_t reply[8] = {};
    KITE_REPLY(avIndex, 0xB022, reply, sizeof reply);
    APP_LOG_INFO("SetUidReset=%d ", UidResetFlag.load());
    MsSleep(1000);
    unlink(RootPath("/data/random_UID").c_str());
    unlink(RootPath("/data/endpoint").c_str());
    Orv_Reset_Ipc(1);
    return 1;
}

int Orv_SetCloudStorageUrl(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const uint8_t *r = KiteReqBytes(request);
    char token[kCloudUrlMax + 1], post[kCloudUrlMax + 1];
    Field(token, sizeof token, r + 4, 256);
    Field(post, sizeof post, r + 260, 256);
    SysCloudAlexa &c = runSystemCfg.CloudAlexa;
    // Clips and tokens go to these URLs: https with a host only.
    if (!UrlWellFormed(token, "https") || !UrlWellFormed(post, "https")) {
        APP_LOG_ERROR("cloud URLs refused");
        Reply32Pair(avIndex, 0x801, uint32_t(-1), uint32_t(c.CloudEnable), __func__, __LINE__);
        return 1;
    }
    memset(c.CloudTokenUrl, 0, sizeof c.CloudTokenUrl);
    memset(c.CloudPostUrl, 0, sizeof c.CloudPostUrl);
    memcpy(c.CloudTokenUrl, token, strlen(token));
    memcpy(c.CloudPostUrl, post, strlen(post));
    c.CloudEnable = 1;
    uint8_t reply[8];
    LePut32(reply, 0);
    LePut32(reply + 4, 1);
    int sent = Kite_SendCmd(avIndex, 0x801, reply, sizeof reply);
    APP_LOG_INFO("...CloudSet Url en=%d, token=%s, post=%s", c.CloudEnable, UrlForLog(c.CloudTokenUrl).c_str(),
                 UrlForLog(c.CloudPostUrl).c_str());
    Aws_GetToken();
    SysCfgSave();
    return sent;
}

int Orv_GetCloudStorageSwitch(int avIndex, const void *, int, int, KiteSessionClient *)
{
    int32_t en = runSystemCfg.CloudAlexa.CloudEnable;
    Reply32Pair(avIndex, 0x805, 0, uint32_t(en), __func__, __LINE__);
    APP_LOG_INFO("...CloudGet switch =%d ", en);
    return 1;
}

int Orv_SetCloudStorageSwitch(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    int32_t &en = runSystemCfg.CloudAlexa.CloudEnable;
    en = KiteReqBytes(request)[4] == 1 ? 1 : 0;
    Reply32Pair(avIndex, 0x803, 0, uint32_t(en), __func__, __LINE__);
    MsSleep(3000);
    printf("..2222.CloudSet switch =%d \n", en);
    SysCfgSave();
    APP_LOG_INFO("...CloudSet switch =%d ", en);
    return 1;
}

int Orv_SetAlexaLink(int avIndex, const void *request, int, int, KiteSessionClient *client)
{
    const uint8_t *r = KiteReqBytes(request);
    char url[129];
    Field(url, sizeof url, r, 129);
    uint8_t cmd = r[129];
    // The address is the app's and may carry a stream key or a password: the
    // log shows its scheme and host only, whether or not it is well-formed.
    const bool wellFormed = UrlWellFormed(url, "rtsp") != 0;
    printf("\n togle=%d, MsgAlexaReq->url = %s, cmd = %d,sID=%d \n", Kite_GetAlexaStatus(), UrlForLog(url).c_str(), cmd,
           client != nullptr ? client->sID.load() : -1);
    uint8_t status = 0;
    if (cmd == 1) {
        if (Kite_GetAlexaStatus() != 0) {
            puts("\n ---Alexa status online, restart now!");
            status = 1;
        } else if (!wellFormed) {
            APP_ELOG_ERROR("voice-assistant stream refused: not an rtsp address");
        } else if (rtsp_push_start(url) == 1) {
            Orv_IPCStartAlexa(avIndex);
            Kite_SetAlexaStatus(1);
            status = 2;
        }
    } else {
        rtsp_push_stop();
        Kite_SetAlexaStatus(0);
    }
    printf("\n ---cmd=%d,\tAlexa status = %d--. \n", cmd, status);
    if (status != 2) {
        int sent = Kite_SendCmd(avIndex, 0x1017, &status, 1);
        if (sent < 0)
            printf("## %s %d, IOCMD_USER_IPCAM_ALEXA_RESP failed[%d]\n", __func__, __LINE__, sent);
    }
    return 1;
}

int Orv_Alexa_Resp_DataRdy(int avIndex, const uint8_t *status)
{
    int sent = Kite_SendCmd(avIndex, 0x1017, status, 1);
    if (sent < 0)
        printf("## %s %d, Orv_Alexa_Resp_DataRdy failed[%d]\n", __func__, __LINE__, sent);
    return 0;
}
