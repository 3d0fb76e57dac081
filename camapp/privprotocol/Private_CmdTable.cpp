// The command table of both ports with the payload each command reads, the
// dispatch through it, the count of refused requests, and the settings
// port's receive loop.
#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "Cfg_Video.h"
#include "MdArea.h"
#include "Private_Handlers.h"
#include "Private_Protocol.h"
#include "app_log.h"
#include "log_limit.h"

namespace {

constexpr uint16_t D = PRIV_PORT_DISCOVERY, S = PRIV_PORT_SETTINGS;
using T = PrivTail;

// The OSD name set reads its name at 68 up to its NUL (32 bytes at most): a
// request may end right after the NUL, the rest reading as zero. A name the
// datagram cuts short of its NUL is not all there.
size_t OsdNameNeeds(const uint8_t *msg, size_t len)
{
    constexpr size_t kAt = 68;
    for (size_t i = 0; i < PRIV_OSD_NAME_LEN && kAt + i < len; i++)
        if (msg[kAt + i] == '\0')
            return kAt + i + 1 - PRIV_HEAD_LEN;
    return kAt + PRIV_OSD_NAME_LEN - PRIV_HEAD_LEN;
}

// The motion set reads 6 bytes, then the grid its width names: 216 bytes of
// the 44 x 36 form for a width above 24, else 54 of the 22 x 18 wire form.
size_t MotionNeeds(const uint8_t *msg, size_t len)
{
    const uint16_t width = len >= 36 ? uint16_t(msg[34] | msg[35] << 8) : 0;
    return 6 + size_t(width > 24 ? MD_AREA44_SIZE : MD_AREA22_SIZE);
}

// Payload sizes (the bytes after the 32-byte header): what a command reads,
// up to its last byte read. A "get" reads its header alone; a "set" reads
// the fields of the record its get answers with (the colour set up to its
// fifth value at 64, the video set up to the second stream's Gop at 100, the
// OSD position set up to the name's Y at 48); a longer record is taken too,
// its rest left alone.
const PrivCmdSpec kCmds[] = {
    {CMD_SEARCH_DEV, D, 0, T::ANY, 0, UDP_SearchDev},
    {CMD_SYN_TIME, D, 36, T::NONE, 0, UDP_SynTime},
    {CMD_SET_NET_PARAM, D, PRIV_NET_INFO_LEN, T::NONE, 0, UDP_SetNetParam},

    {CMD_GET_TIME, S, 0, T::NONE, 0, UDP_GetTimeInfo},
    {CMD_GET_NET_PARAM, S, 0, T::NONE, 0, UDP_GetNetParam},
    {CMD_GET_DEVICE_INFO, S, 0, T::NONE, 0, UDP_GetDeviceInfo},
    {CMD_SET_DEVICE_INFO, S, 0, T::ANY, 0, UDP_SetDeviceInfo},
    {CMD_GET_WIFI_RSSI, S, 0, T::NONE, 0, UDP_GetWifiRssi},
    {CMD_GET_OSD, S, 0, T::NONE, 0, UDP_GetOSDInfo},
    {CMD_SET_OSD, S, 0, T::NONE, 0, UDP_SetOSDParam, OsdNameNeeds},
    {CMD_GET_COLOR, S, 0, T::NONE, 0, UDP_GetColorInfo},
    {CMD_SET_COLOR, S, 36, T::NONE, 0, UDP_SetCOLORParam},
    {CMD_GET_VIDEO, S, 0, T::NONE, 0, UDP_GetVideoParam},
    {CMD_SET_VIDEO, S, 72, T::NONE, 0, UDP_SetVideoParam},
    {CMD_GET_CAPABILITIES, S, 0, T::NONE, 0, UDP_GetCapabilities},
    {CMD_PC_UPDATE, S, 70, T::CHUNK, 0, UDP_PCUpdateDevice},
    {CMD_GET_OSD_POSITION, S, 0, T::NONE, 0, UDP_Get_OsdPosiTion},
    {CMD_SET_OSD_POSITION, S, 20, T::NONE, 0, UDP_Set_OsdPosiTion},
    {CMD_GET_SCENE, S, 0, T::NONE, 0, UDP_GetSceneMode},
    {CMD_SET_SCENE, S, 2, T::NONE, 0, UDP_SetSceneMode},
    {CMD_GET_SHELTER, S, 0, T::NONE, 0, UDP_GetShelTer_Info},
    {CMD_SET_SHELTER, S, 104, T::NONE, 0, UDP_SetShelTer_Info},
    {CMD_GET_MOTION_STATUS, S, 0, T::NONE, 0, UDP_GetMotionStatus},
    {CMD_SET_MOTION, S, 0, T::NONE, 0, UDP_SetMotionParam, MotionNeeds},
    {CMD_GET_IVP, S, 0, T::NONE, 0, UDP_get_ivp_Param},
    {CMD_SET_IVP, S, 12, T::NONE, 0, UDP_Set_ivp_Param},
    {CMD_GET_ALARM_SOUND, S, 0, T::NONE, 0, UDP_get_ALARMSOUND_Param},
    {CMD_SET_ALARM_SOUND, S, 6, T::NONE, 0, UDP_Set_ALARMSOUND_Param},
    {CMD_RESET_DEVICE, S, 0, T::NONE, 0, UDP_ResetDevice},
    {CMD_NVR_UPDATE, S, 0, T::NONE, 0, UDP_NvrUpdateDevice},
    {CMD_CLEAN_CONFIG, S, 0, T::NONE, 0, UDP_CleanConfig},
    {CMD_TEST_IR, S, 0, T::NONE, 0, UDP_Test_IR},
    {CMD_FORMAT_SD, S, 0, T::NONE, 0, UDP_Format_SD},
    {CMD_GET_SERIAL, S, 0, T::NONE, 0, UDP_GET_SERIAL_NUMBER},
    {CMD_SET_SERIAL, S, 56, T::NONE, 0, UDP_SET_SERIAL_NUMBER},
    {CMD_CLEAN_UID, S, 0, T::NONE, 0, UDP_Clean_UID},
    {CMD_GET_LANGUAGE, S, 0, T::NONE, 0, UDP_GET_LANGUAGE},
    {CMD_SET_LANGUAGE, S, 1, T::NONE, 0, UDP_SET_LANGUAGE},
    // 16 bytes the recorder leaves zero, the audio's length, the audio.
    {CMD_AUDIO_TALK, S, 20, T::LENGTH32, 48, UDP_AudioTalk},
    {CMD_SPEAK_START, S, 0, T::NONE, 0, UDP_SpeakStart},
    {CMD_SPEAK_STOP, S, 0, T::NONE, 0, UDP_SpeakStop},
    {CMD_PTZ, S, 3, T::NONE, 0, UDP_SetPtz_Control},
    {CMD_GET_HUMAN_TRACK, S, 0, T::NONE, 0, UDP_Get_HunmanTrac},
    {CMD_SET_HUMAN_TRACK, S, 4, T::NONE, 0, UDP_Set_HunmanTrac},
};

// The refusals of both receive threads.
struct Refusals {
    std::mutex m;
    LogLimit limit{std::chrono::seconds(PRIV_REFUSAL_REPORT_SEC)};
    std::string last; // the last refusal, as its line tells it
    uint64_t total = 0;
} g_refusals;
// The refusals of this thread: a command that refused its request reports
// that to the dispatcher through it.
thread_local uint64_t t_refusedHere = 0;

void SayRefusals(uint64_t n, const std::string &last)
{
    // A client's error, not the camera's: information.
    APP_LOG_INFO("[%s %d] LAN requests refused: %llu since the last report, the last %s", __func__, __LINE__,
                 static_cast<unsigned long long>(n), last.c_str());
}

} // namespace

const PrivCmdSpec *Priv_FindCmd(uint16_t port, uint32_t cmd)
{
    for (const PrivCmdSpec &c : kCmds)
        if (c.port == port && c.cmd == cmd)
            return &c;
    return nullptr;
}

const char *Priv_SizeProblem(const PrivCmdSpec &spec, const PrivRequest &rq)
{
    // A command that reads nothing of the datagram answers whatever came,
    // even less than a header (its fields then read as zero).
    if (spec.tail == PrivTail::ANY)
        return nullptr;
    if (rq.len < PRIV_HEAD_LEN)
        return "shorter than its header";
    const size_t payload = rq.len - PRIV_HEAD_LEN;
    if (rq.head.Len != payload)
        return "Len is not the payload that came";
    // Bytes past what a command reads (a tool that pads its records) are
    // left alone; a payload short of it would be read as zeros.
    const size_t needs = spec.needs != nullptr ? spec.needs(rq.msg, rq.len) : spec.fixed;
    switch (spec.tail) {
    case PrivTail::NONE:
    case PrivTail::CHUNK: return payload >= needs ? nullptr : "shorter than the command's payload";
    case PrivTail::LENGTH32:
        if (payload < spec.fixed)
            return "shorter than the command's payload";
        return LeGet32(rq.msg + spec.lengthAt) <= payload - spec.fixed
                   ? nullptr
                   : "its length field is more than the data that came";
    case PrivTail::ANY: break;
    }
    return nullptr;
}

int Priv_Dispatch(uint16_t port, const PrivRequest &rq)
{
    const PrivCmdSpec *spec = Priv_FindCmd(port, rq.head.Cmd);
    if (spec == nullptr) {
        if (port == PRIV_PORT_SETTINGS)
            Priv_Refuse(rq, "unknown command");
        return PRIV_UNKNOWN;
    }
    if (const char *problem = Priv_SizeProblem(*spec, rq)) {
        Priv_Refuse(rq, problem);
        return PRIV_REFUSED;
    }
    const uint64_t refusedBefore = t_refusedHere;
    spec->handler(rq);
    return t_refusedHere == refusedBefore ? PRIV_HANDLED : PRIV_REFUSED;
}

void Priv_Refuse(const PrivRequest &rq, const char *reason)
{
    char from[INET_ADDRSTRLEN] = "?";
    if (rq.sender != 0)
        inet_ntop(AF_INET, &rq.sender, from, sizeof from);
    char line[256];
    snprintf(line, sizeof line, "(%s): Cmd=%u Len=%u, %zu bytes from %s", reason, rq.head.Cmd, rq.head.Len, rq.len,
             from);
    APP_LOG_DEBUG("[%s %d] refused %s\n", __func__, __LINE__, line);
    t_refusedHere++;
    uint64_t n;
    {
        std::lock_guard<std::mutex> lock(g_refusals.m);
        g_refusals.total++;
        g_refusals.last = line;
        n = g_refusals.limit.Note(LogLimit::Clock::now());
    }
    if (n > 0)
        SayRefusals(n, line);
}

void Priv_ReportRefusals()
{
    uint64_t n;
    std::string last;
    {
        std::lock_guard<std::mutex> lock(g_refusals.m);
        n = g_refusals.limit.Due(LogLimit::Clock::now());
        last = g_refusals.last;
    }
    if (n > 0)
        SayRefusals(n, last);
}

uint64_t Priv_RefusedTotal()
{
    std::lock_guard<std::mutex> lock(g_refusals.m);
    return g_refusals.total;
}

int Priv_HandleSettings(int sock, const sockaddr_in &from, const uint8_t *msg, size_t len)
{
    PrivRequest rq{sock, from, PrivGetHead(msg, len), msg, len, from.sin_addr.s_addr};
    rq.to.sin_port = htons(PRIV_PORT_REPLY);
    APP_LOG_DEBUG("[%s %d] Priv Head=%x,Cmd=%x,Len=%x,Flag=%x,Stamp=%llx .\n", __func__, __LINE__, rq.head.Head,
                  rq.head.Cmd, rq.head.Len, rq.head.Flag, static_cast<unsigned long long>(rq.head.Stamp));
    return Priv_Dispatch(PRIV_PORT_SETTINGS, rq);
}

void *Thread_PrivateProtocol(void *arg)
{
    const int sock = int(reinterpret_cast<intptr_t>(arg));
    prctl(PR_SET_NAME, "Protocol_Private");
    APP_LOG_INFO("[%s %d] Thread_PrivateProtocol start1..\n", __func__, __LINE__);
    static uint8_t buf[PRIV_SETTINGS_BUF];
    while (Private_Thread_Exist) {
        Priv_ReportRefusals();
        sockaddr_in from{};
        ssize_t n = Priv_Receive(sock, buf, sizeof buf, &from);
        if (n < 0 || from.sin_family != AF_INET)
            continue;
        if (size_t(n) > sizeof buf) {
            // Its header must not be judged on the part that fit: cut to
            // the buffer, its Len could match that part.
            const PrivRequest rq{sock, from, PrivGetHead(buf, sizeof buf), buf, size_t(n), from.sin_addr.s_addr};
            Priv_Refuse(rq, "larger than the port takes");
            continue;
        }
        Priv_HandleSettings(sock, from, buf, size_t(n));
    }
    close(sock);
    return nullptr;
}
