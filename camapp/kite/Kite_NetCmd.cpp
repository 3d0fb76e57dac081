// Wi-Fi, clock, time-zone and pan-tilt commands.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "Cfg_Change.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Kite_ProcRcvCmd.h"
#include "MID_NET_Wifi.h"
#include "PTZ_Control.h"
#include "TimeProcess.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "le_bytes.h"
#include "mid_utils.h"
#include "net_state.h"
#include "sleep.h"

// Last reported pan-tilt state: 2 for control 11, 1 for control 12, otherwise 0. Orv_ProcPtzCmd
// sets it and Orv_GET_ProcPtzCmd sends it.
int32_t PTZ_status = 0;
// The last control byte run. No byte equals -1, so the first command after start counts as new.
int32_t PTZ_cmd_status = -1;

namespace {

// A text field of `size` bytes of the request, cut to size - 1 characters.
void TextField(char *out, size_t outSize, const uint8_t *field, size_t size)
{
    // Looks at no more than size - 1 bytes, so the field needs no terminator. Both sizes must be
    // at least 1, since 0 - 1 would wrap to a huge length.
    size_t n = strnlen(reinterpret_cast<const char *>(field), size - 1);
    n = std::min(n, outSize - 1);
    memcpy(out, field, n);
    out[n] = '\0';
}

// 32 bytes of name and four single bytes, as written in Orv_GetWifiList.
constexpr int kWifiEntryLen = 36;
constexpr uint8_t kPtzTour = 11;
constexpr uint8_t kPtzPatrol = 12;

} // namespace

// Scans for networks and answers with a count and that many fixed-size entries. A failed scan
// sends no reply.
int Orv_GetWifiList(int avIndex, const void *, int, int, KiteSessionClient *)
{
    WifiApEntry found[MID_NET_WIFI_AP_MAX] = {};
    int count = 0;
    if (MID_NET_Wifi_All_Ap_Scan(found, &count) != 0)
        return 0;
    // Keeps the count within both arrays, whatever the scan reports.
    int n = std::clamp(count, 0, int(MID_NET_WIFI_AP_MAX));
    uint8_t reply[4 + kWifiEntryLen * MID_NET_WIFI_AP_MAX] = {};
    LePut32(reply, uint32_t(n));
    for (int i = 0; i < n; i++) {
        const WifiApEntry &e = found[i];
        // A nameless network keeps its slot, left as zeros, and still counts in n. Closing the gap
        // would need a new count and length as well.
        if (e.Ssid[0] == '\0')
            continue;
        LeWriter(reply + 4 + kWifiEntryLen * i, kWifiEntryLen)
            .text(e.Ssid, 32)
            .u8(3)
            .u8(e.Resv2 != 0 ? 10 : 1)
            .u8(e.Quality)
            .u8(0);
    }
    // Only the used part is sent: three networks make 4 + 36 * 3 = 112 bytes.
    int r = Kite_SendCmd(avIndex, 0x341, reply, 4 + kWifiEntryLen * n);
    if (r < 0) {
        printf("## %s %d, IOCMD_USER_IPCAM_LISTWIFIAP_RESP failed[%d]\n", __func__, __LINE__, r);
        return 0;
    }
    return 1;
}

// Hands the new network over through Ap_Qr_Ssid and Ap_Qr_Passwd; the stored WifiInfo is only read
// here.
int Orv_SetWifi(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    char ssid[32], pass[32];
    TextField(ssid, sizeof ssid, KiteReqBytes(request), 32);
    TextField(pass, sizeof pass, KiteReqBytes(request) + 32, 32);
    NetWifiInfo &wifi = runNetCfg.WifiInfo;
    // The getter never hands the pass phrase out, so an app that sends back
    // what it read sends it empty: that keeps the stored one.
    bool keep = pass[0] == '\0' && strcmp(ssid, wifi.Ssid) == 0;
    // Cleared in full first, so no tail of a longer earlier name or pass phrase stays behind the
    // new one.
    memset(Ap_Qr_Ssid, 0, sizeof Ap_Qr_Ssid);
    memset(Ap_Qr_Passwd, 0, sizeof Ap_Qr_Passwd);
    snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "%s", ssid);
    snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "%s", keep ? wifi.Passwd : pass);
    uint8_t reply[8] = {};
    // Answered before wlan0 goes down below, as the app may be connected through it.
    KITE_REPLY(avIndex, 0x343, reply, sizeof reply);
    Orv_PlayAudioFile(PROMPT_WIFI_RECEIVED, 1000000);
    runNetCfg.PublicInfo.NetAudioEnable = 1;
    NetCfgSave();
    // In mode 1 the interface is left alone; otherwise it is taken down for a second and brought
    // up again.
    if (Ez_Get_Wifi_Mode() == 1) {
        printf("ap set wifi\n");
    } else {
        printf("sta set wifi\n");
        MID_UTILS_EXEC_CMD_EX("ifconfig wlan0 down", "", nullptr);
        MsSleep(1000);
        MID_UTILS_EXEC_CMD_EX("ifconfig wlan0 up", "", nullptr);
    }
    return 1;
}

int Orv_GetNetLight(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint8_t reply[4] = {};
    LeWriter(reply, sizeof reply).u32(runNetCfg.PublicInfo.EnNetLight);
    KITE_REPLY(avIndex, 0xB002, reply, sizeof reply);
    return 1;
}

int Orv_SetNetLight(int avIndex, const void *request, int length, int, KiteSessionClient *)
{
    // A decimal text: "0" (off) or "1" (on); anything else changes nothing.
    char text[16];
    // TextField reads one byte less than the size it is given, so the added 1 makes it read at
    // most `length` bytes. Length 1 gives size 2 and one character; length 0 gives an empty text,
    // which is refused.
    TextField(text, sizeof text, KiteReqBytes(request), size_t(std::clamp(length, 0, 15)) + 1);
    const bool valid = strcmp(text, "0") == 0 || strcmp(text, "1") == 0;
    CfgChange change;
    bool taken = false;
    if (valid) {
        // The check above leaves only "0" or "1", so the subtraction gives 0 or 1.
        change.Take(runNetCfg.PublicInfo.EnNetLight) = uint8_t(text[0] - '0');
        taken = change.Save(CFG_NET_FILE);
    } else {
        APP_LOG_INFO_LIMITED("network light setting \"%s\" refused", text);
    }
    uint8_t reply[4] = {};
    LeWriter(reply, sizeof reply).u32(taken ? 0 : 0xFFFFFFFFu);
    KITE_REPLY(avIndex, 0xB004, reply, sizeof reply);
    return 1;
}

int Orv_MediaInfoFeedBack(int, const void *request, int length, int, KiteSessionClient *)
{
    // Five 4-byte counters are read below, so a shorter report is dropped.
    if (length < 20)
        return 0;
    LeReader r(KiteReqBytes(request), size_t(length));
    const uint32_t channel = r.u32(), total = r.u32(), lost = r.u32(), expected = r.u32(), actual = r.u32();
    APP_LOG_INFO("channel=%u,total_frame_count=%u,lost framecount=%u,xpectedframesize=%u,actualframesize=%u", channel,
                 total, lost, expected, actual);
    return 1;
}

int Orv_GetWifi(int avIndex, const void *, int, int, KiteSessionClient *)
{
    // The stored pass phrase stays on the camera: its field goes out empty.
    const NetWifiInfo &wifi = runNetCfg.WifiInfo;
    // 32 bytes of name, 32 of empty pass phrase and four single bytes. The zeros must stay, as
    // they hold the mode at byte 64.
    uint8_t reply[68] = {};
    LeWriter(reply, sizeof reply)
        .text(wifi.Ssid, 32)
        .zeros(32)
        .u8(wifi.Mode)
        .u8(wifi.Enctype)
        .u8(wifi.Signal)
        .u8(wifi.Status);
    KITE_REPLY(avIndex, 0x345, reply, sizeof reply);
    return 1;
}

int Orv_SetDeviceTime(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    Orv_SetDevTime(static_cast<const char *>(request));
    uint8_t reply[8] = {};
    KITE_REPLY(avIndex, 0x331F, reply, sizeof reply);
    return 1;
}

int Orv_GetDeviceTime(int avIndex, const void *, int, int, KiteSessionClient *)
{
    time_t now = time(nullptr);
    struct tm tm = {};
    localtime_r(&now, &tm);
    char text[64] = {};
    // tm_year counts from 1900 and tm_mon from 0. The result looks like 2024-03-05-09-07-00.
    snprintf(text, sizeof text, "%d-%02d-%02d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    APP_LOG_INFO("GetTime:%s", text);
    uint8_t reply[36] = {};
    LeWriter(reply + 4, 32).text(text, 31);
    KITE_REPLY(avIndex, 0x331A, reply, sizeof reply);
    return 1;
}

int Orv_SetDeviceTimeZone(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const char *text = static_cast<const char *>(request);
    printf("Zone:%s\n", text);
    // A zone the camera cannot keep is refused; it changes nothing.
    const int zone = TimeZoneOfText(text);
    printf("Zone:%d\n", zone);
    // A negative zone means the text was not recognised; the test comes first, so SetCameraZone is
    // not called with it.
    const bool kept = zone >= 0 && SetCameraZone(zone) == 0;
    if (!kept)
        APP_LOG_INFO("time zone refused: not one the camera keeps");
    uint8_t reply[8] = {};
    // Here 1 means accepted and 0 refused, the reverse of the status the network-light command
    // sends.
    LePut32(reply, kept ? 1 : 0);
    KITE_REPLY(avIndex, 0x332F, reply, sizeof reply);
    return 1;
}

int Orv_GetDeviceTimeZone(int avIndex, const void *, int, int, KiteSessionClient *)
{
    APP_LOG_INFO("TimeZone:%d", runSystemCfg.Timezone.TimeZone);
    uint8_t reply[8] = {};
    LePut32(reply, uint32_t(runSystemCfg.Timezone.TimeZone));
    KITE_REPLY(avIndex, 0x332D, reply, sizeof reply);
    return 1;
}

int Orv_GET_ProcPtzCmd(int avIndex, const void *, int, int, KiteSessionClient *)
{
    __android_log_print(3, "APP", "\n PTZ_status = %d \n\n", PTZ_status);
    uint8_t reply[8] = {};
    LePut32(reply, uint32_t(PTZ_status));
    KITE_REPLY(avIndex, 0x1102, reply, sizeof reply);
    return 1;
}

// Runs a pan-tilt request, updates the reported state and answers after the motor position has
// been recorded.
int Orv_ProcPtzCmd(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const uint8_t *r = KiteReqBytes(request);
    uint8_t control = r[0];
    printf("PTZ_cmd=%d pCmd->control=%d pCmd->speed=%d pCmd->point=%d pCmd->limit=%d\n", PTZ_cmd_status, control, r[1],
           r[2], r[3]);
    // PTZ_Control rewrites its request's first byte: each call gets a copy.
    auto run = [r] {
        uint8_t cmd[3] = {r[0], r[1], r[2]};
        PTZ_Control(cmd);
    };
    // A control byte equal to the last one is not run again here, so a repeated request does not
    // restart the same move.
    if (control != PTZ_cmd_status) {
        printf("Orv_ProcPtzCmd pCmd->control=%d\n", control);
        PTZ_cmd_status = control;
        run();
    }
    // These two run even when repeated: the point number in r[2] can differ while the control byte
    // stays the same.
    if (control == PTZ_REQ_SET_POINT || control == PTZ_REQ_GO_POINT) {
        PTZ_cmd_status = control;
        run();
    }
    printf("PTZ_cmd_status =%d\n", PTZ_cmd_status);
    PTZ_status = control == kPtzTour ? 2 : control == kPtzPatrol ? 1 : 0;
    // Where the motor rests is answered as recorded only once it is saved.
    uint8_t reply[8] = {};
    if (motor_record() != 0)
        reply[0] = 0xFF;
    KITE_REPLY(avIndex, 0x1011, reply, sizeof reply);
    return 1;
}
