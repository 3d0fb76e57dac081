// The settings port's receive loop and its command table.
#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "Private_Handlers.h"
#include "Private_Protocol.h"
#include "app_log.h"

namespace {

struct PrivCmdEntry {
    uint32_t cmd;
    int (*handler)(const PrivRequest &rq);
};

const PrivCmdEntry kSettingsCmds[] = {
    {CMD_GET_TIME, UDP_GetTimeInfo},
    {CMD_GET_NET_PARAM, UDP_GetNetParam},
    {CMD_GET_DEVICE_INFO, UDP_GetDeviceInfo},
    {CMD_SET_DEVICE_INFO, UDP_SetDeviceInfo},
    {CMD_GET_WIFI_RSSI, UDP_GetWifiRssi},
    {CMD_GET_OSD, UDP_GetOSDInfo},
    {CMD_SET_OSD, UDP_SetOSDParam},
    {CMD_GET_COLOR, UDP_GetColorInfo},
    {CMD_SET_COLOR, UDP_SetCOLORParam},
    {CMD_GET_VIDEO, UDP_GetVideoParam},
    {CMD_SET_VIDEO, UDP_SetVideoParam},
    {CMD_GET_CAPABILITIES, UDP_GetCapabilities},
    {CMD_PC_UPDATE, UDP_PCUpdateDevice},
    {CMD_GET_OSD_POSITION, UDP_Get_OsdPosiTion},
    {CMD_SET_OSD_POSITION, UDP_Set_OsdPosiTion},
    {CMD_GET_SCENE, UDP_GetSceneMode},
    {CMD_SET_SCENE, UDP_SetSceneMode},
    {CMD_GET_SHELTER, UDP_GetShelTer_Info},
    {CMD_SET_SHELTER, UDP_SetShelTer_Info},
    {CMD_GET_MOTION_STATUS, UDP_GetMotionStatus},
    {CMD_SET_MOTION, UDP_SetMotionParam},
    {CMD_GET_IVP, UDP_get_ivp_Param},
    {CMD_SET_IVP, UDP_Set_ivp_Param},
    {CMD_GET_ALARM_SOUND, UDP_get_ALARMSOUND_Param},
    {CMD_SET_ALARM_SOUND, UDP_Set_ALARMSOUND_Param},
    {CMD_RESET_DEVICE, UDP_ResetDevice},
    {CMD_NVR_UPDATE, UDP_NvrUpdateDevice},
    {CMD_CLEAN_CONFIG, UDP_CleanConfig},
    {CMD_TEST_IR, UDP_Test_IR},
    {CMD_FORMAT_SD, UDP_Format_SD},
    {CMD_GET_SERIAL, UDP_GET_SERIAL_NUMBER},
    {CMD_SET_SERIAL, UDP_SET_SERIAL_NUMBER},
    {CMD_CLEAN_UID, UDP_Clean_UID},
    {CMD_GET_LANGUAGE, UDP_GET_LANGUAGE},
    {CMD_SET_LANGUAGE, UDP_SET_LANGUAGE},
    {CMD_AUDIO_TALK, UDP_AudioTalk},
    {CMD_SPEAK_START, UDP_SpeakStart},
    {CMD_SPEAK_STOP, UDP_SpeakStop},
    {CMD_PTZ, UDP_SetPtz_Control},
    {CMD_GET_HUMAN_TRACK, UDP_Get_HunmanTrac},
    {CMD_SET_HUMAN_TRACK, UDP_Set_HunmanTrac},
};

} // namespace

int Priv_HandleSettings(int sock, const sockaddr_in &from, const uint8_t *msg, size_t len)
{
    PrivRequest rq{sock, from, PrivGetHead(msg, len), msg, len};
    rq.to.sin_port = htons(PRIV_PORT_REPLY);
    APP_LOG_INFO("[%s %d] Priv Head=%x,Cmd=%x,Len=%x,Flag=%x,Stamp=%llx .\n", __func__, __LINE__, rq.head.Head,
                 rq.head.Cmd, rq.head.Len, rq.head.Flag, static_cast<unsigned long long>(rq.head.Stamp));
    for (const PrivCmdEntry &e : kSettingsCmds)
        if (e.cmd == rq.head.Cmd) {
            e.handler(rq);
            return 1;
        }
    APP_LOG_ERROR("[%s %d] Invalid cmd rcv \n", __func__, __LINE__);
    return 0;
}

void *Thread_PrivateProtocol(void *arg)
{
    const int sock = int(reinterpret_cast<intptr_t>(arg));
    prctl(PR_SET_NAME, "Protocol_Private");
    APP_LOG_INFO("[%s %d] Thread_PrivateProtocol start1..\n", __func__, __LINE__);
    static uint8_t buf[PRIV_SETTINGS_BUF];
    while (Private_Thread_Exist) {
        sockaddr_in from{};
        ssize_t n = Priv_Receive(sock, buf, sizeof buf, &from);
        if (n < 0 || from.sin_family != AF_INET)
            continue;
        Priv_HandleSettings(sock, from, buf, size_t(n));
    }
    close(sock);
    return nullptr;
}
