// The remote-app command table: each IO-control command code of the phone
// app maps to one handler, run on the AV server thread of the channel that
// received it. Handlers answer, when they answer, with one IO-control
// message under their reply code (Kite_SendCmd). Requests are little-endian;
// the receive buffer is cleared before each command, so fields a short
// request lacks read as 0 and a request always ends in a NUL.
#pragma once
#include <cstdint>

#include "kite_server.h"

using KiteCmdHandler = int (*)(int avIndex, const void *request, int length, int command, KiteSessionClient *client);

struct KiteCmdEntry {
    uint32_t command;
    KiteCmdHandler handler;
};

// The 84 commands in table order, then an entry with a null handler.
extern const KiteCmdEntry KiteCmdTable[];

// The command callback handed to Kite_SeverInit: finds the handler of the
// command and runs it; a code not in the table gets no reply.
int Kite_RunCmd(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// Sends one reply: avSendIOCtrl's result; 0 without sending for avIndex < 0.
int Kite_SendCmd(int avIndex, int reply, const void *data, int length);

// Live view and talk-back (Kite_LiveCmd.cpp).
int Orv_IPCStartMonitor(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_IPCStopMonitor(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_AudioStart(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_AudioStop(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SpeakStart(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SpeakStop(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// The talk-back sink: one A-law frame of at most 1000 bytes to the speaker;
// dropped while a prompt that began before the talk-back still plays.
int Orv_ProcAudioData(int speakerChannel, const void *audio, int length, int sid);

// The request's bytes.
inline const uint8_t *KiteReqBytes(const void *request) { return static_cast<const uint8_t *>(request); }

// Replies a handler sends: Kite_SendCmd, a failed send logged as
// "## <handler> <line> failed[<result>]". Returns the send result.
int Kite_Reply(int avIndex, int reply, const void *data, int length, const char *handler, int line);
#define KITE_REPLY(avIndex, code, data, length) Kite_Reply(avIndex, code, data, length, __func__, __LINE__)

// Device and stream commands (Kite_StreamCmd.cpp).
int Orv_GetSupportStreamInfo(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetSteamCtrlInfo(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetAudioFormat(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_CurrentSteamInfo(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetDeviceInfo(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SteamCtrl(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_MirrorSet(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetSceneMode(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetSceneMode(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// Acts only for 0x310; the table also enters it for 0xB025, which it ignores.
int Orv_SetRecordMode(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetRecordMode(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetSoftWareVer(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetDeviceType(int avIndex, const void *request, int length, int command, KiteSessionClient *client);

// Wi-Fi, clock, time zone and pan-tilt commands (Kite_NetCmd.cpp).
int Orv_GetWifiList(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetWifi(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetWifi(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// Outside the command table. The network light: 0xB002 with uint32
// EnNetLight; set from a decimal text "0" or "1" (saved), 0xB004 with uint32
// 0, or 0xFFFFFFFF for any other text (nothing changes).
int Orv_GetNetLight(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetNetLight(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// The viewer's frame statistics (channel, total, lost, expected and actual
// frame size, five uint32), logged: 1, 0 for a shorter request.
int Orv_MediaInfoFeedBack(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetDeviceTime(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetDeviceTime(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetDeviceTimeZone(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetDeviceTimeZone(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GET_ProcPtzCmd(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_ProcPtzCmd(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// Pan-tilt state of the remote commands: 2 after control 11 (tour), 1 after
// 12 (patrol), else 0; and the last control code run (-1 at start).
extern int32_t PTZ_status;
extern int32_t PTZ_cmd_status;

// Detection and alarm commands (Kite_AlarmCmd.cpp).
int Orv_SetMotionDetect(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetMotionDetect(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetMotionArea(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetMotionArea(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAlarmLevel(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAlarmMode(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAlarmVolume(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAlarmNightMode(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAlarmType(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetAlarmSetting(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAlarmPushInfo(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetAiType(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAiType(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetAiRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAiRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetHumanTRac(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetHumanTRac(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetShelTer_Info(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetShelTer_Info(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetNoise(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetNoise(int avIndex, const void *request, int length, int command, KiteSessionClient *client);

// Counting-line and fence-region commands (Kite_FenceCmd.cpp).
int Orv_GetCustom(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetCustom(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetCustomVoice(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetDraw(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetCustomTime(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetFenceRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetFenceOutRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetWanderRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetUnmannedRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetFenceVoice(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetFenceOutVoice(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetWanderVoice(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetWanderTime(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetUnmannedTime(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetFenceRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetFenceOutRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetWanderRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetUnmannedRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);

// Maintenance, account, region and cloud commands (Kite_SysCmd.cpp).
int Orv_GetRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_ModifyPassword(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_DeviceUpdate(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SDCardFormat(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_UpLogInfo(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetUidReset(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetCloudStorageUrl(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_GetCloudStorageSwitch(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetCloudStorageSwitch(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
int Orv_SetAlexaLink(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// 1 after the UID-reset command (registration attaches no UID then).
int GetUidReset_Flag();
// Sends the voice-assistant reply 0x1017 with *status once its stream runs; 0.
int Orv_Alexa_Resp_DataRdy(int avIndex, const uint8_t *status);
