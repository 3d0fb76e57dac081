/*
 * Routes each received command to its handler and carries the answers back to the session.
 * Kite_RunCmd looks the code up in KiteCmdTable and returns what the handler returns. Handlers
 * answer on their own through Kite_Reply, or through Kite_SendCmd underneath it, which ends in
 * avSendIOCtrl. A new command needs a table row above the closing null entry, which is what stops
 * the search.
 */
#include "Kite_ProcRcvCmd.h"

#include <cstdio>

#include "PlayBackRecord.h"
#include "kiteav_api.h"

// The order is the protocol's; the first entry whose code matches wins.
const KiteCmdEntry KiteCmdTable[] = {
    {0x1FF, Orv_IPCStartMonitor},
    {0x2FF, Orv_IPCStopMonitor},
    {0x328, Orv_GetSupportStreamInfo},
    {0x322, Orv_GetSteamCtrlInfo},
    {0x32A, Orv_GetAudioFormat},
    {0x392, Orv_CurrentSteamInfo},
    {0x330, Orv_GetDeviceInfo},
    {0xA113, Orv_GetRegion},
    {0xA115, Orv_SetRegion},
    {0x350, Orv_SpeakStart},
    {0x351, Orv_SpeakStop},
    {0x300, Orv_AudioStart},
    {0x301, Orv_AudioStop},
    {0x318, Orv_GetRecordFileInfo},
    {0x33A, Orv_GetRecordFileTimeLen},
    {0x31A, Orv_PlayBackControl},
    {0x33C, Orv_PlayBackProgress},
    {0x332, Orv_ModifyPassword},
    {0x3320, Orv_MirrorSet},
    {0x310, Orv_SetRecordMode},
    {0x312, Orv_GetRecordMode},
    {0xB025, Orv_SetRecordMode},
    {0x5002, Orv_GetSceneMode},
    {0x5004, Orv_SetSceneMode},
    {0x324, Orv_SetMotionDetect},
    {0x326, Orv_GetMotionDetect},
    {0x33E, Orv_SetMotionArea},
    {0x34A, Orv_GetMotionArea},
    {0x340, Orv_GetWifiList},
    {0x342, Orv_SetWifi},
    {0x344, Orv_GetWifi},
    {0x331E, Orv_SetDeviceTime},
    {0x3310, Orv_GetDeviceTime},
    {0x332E, Orv_SetDeviceTimeZone},
    {0x332C, Orv_GetDeviceTimeZone},
    {0x331B, Orv_GetSoftWareVer},
    {0x702, Orv_SetAlarmPushInfo},
    {0x330A, Orv_DeviceUpdate},
    {0x320, Orv_SteamCtrl},
    {0x380, Orv_SDCardFormat},
    {0x900, Orv_UpLogInfo},
    {0x333A, Orv_GetDeviceType},
    {0xA117, Orv_SetAlarmLevel},
    {0xA119, Orv_SetAlarmMode},
    {0xA121, Orv_SetAlarmVolume},
    {0xA123, Orv_SetAlarmNightMode},
    {0xA125, Orv_SetAlarmType},
    {0xA126, Orv_GetAlarmSetting},
    {0x1016, Orv_SetAlexaLink},
    {0xB015, Orv_GetHumanTRac},
    {0xB017, Orv_SetHumanTRac},
    {0x1101, Orv_GET_ProcPtzCmd},
    {0x1001, Orv_ProcPtzCmd},
    {0xB005, Orv_GetCustom},
    {0xB007, Orv_SetCustom},
    {0xB009, Orv_SetCustomVoice},
    {0xB011, Orv_SetDraw},
    {0xB013, Orv_SetCustomTime},
    {0x800, Orv_SetCloudStorageUrl},
    {0x804, Orv_GetCloudStorageSwitch},
    {0x802, Orv_SetCloudStorageSwitch},
    {0xB019, Orv_GetRecordFileNaMe},
    {0xB021, Orv_SetUidReset},
    {0xB033, Orv_GetAiType},
    {0xB031, Orv_SetAiType},
    {0xB037, Orv_GetAiRegion},
    {0xB035, Orv_SetAiRegion},
    {0xB029, Orv_GetShelTer_Info},
    {0xB027, Orv_SetShelTer_Info},
    {0xB039, Orv_SetNoise},
    {0xB041, Orv_GetNoise},
    {0xB051, Orv_SetFenceRegion},
    {0xB053, Orv_SetFenceVoice},
    {0xB049, Orv_GetFenceRegion},
    {0xB057, Orv_SetFenceOutRegion},
    {0xB059, Orv_SetFenceOutVoice},
    {0xB055, Orv_GetFenceOutRegion},
    {0xB069, Orv_SetWanderRegion},
    {0xB071, Orv_SetWanderVoice},
    {0xB073, Orv_SetWanderTime},
    {0xB067, Orv_GetWanderRegion},
    {0xB063, Orv_SetUnmannedRegion},
    {0xB065, Orv_SetUnmannedTime},
    {0xB061, Orv_GetUnmannedRegion},
    {0, nullptr},
};

// Handlers get the command code along with the request, because several serve more than one code
// and choose their settings or reply by it.
int Kite_RunCmd(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    printf("sid=%d,avIndex=%d,RcvData=%d,Cmd=0x%X\n", client != nullptr ? client->sID.load() : -1, avIndex, length,
           unsigned(command));
    // The first entry is tested on its own and its handler is named directly, so live-view start
    // must stay the first row. With another row there, that row's code would start live view
    // instead.
    if (uint32_t(command) == KiteCmdTable[0].command)
        return Orv_IPCStartMonitor(avIndex, request, length, command, client);
    // Starts at 1 because entry 0 was tested above, and stops at the null handler rather than at a
    // count. Without that last row the search would run off the table.
    for (const KiteCmdEntry *e = &KiteCmdTable[1]; e->handler != nullptr; e++)
        if (e->command == uint32_t(command))
            return e->handler(avIndex, request, length, command, client);
    // An unknown command, 0 included, sends no reply; the caller just gets 0.
    return 0;
}

// Sends a reply and prints a failure under the caller's function name and line, which are passed
// in so that the message points to the handler and not to this function.
int Kite_Reply(int avIndex, int reply, const void *data, int length, const char *handler, int line)
{
    int r = Kite_SendCmd(avIndex, reply, data, length);
    if (r < 0)
        printf("## %s %d failed[%d]\n", handler, line, r);
    return r;
}

int Kite_SendCmd(int avIndex, int reply, const void *data, int length)
{
    // A negative index means there is no channel to send on. It returns 0, not an error, so a
    // handler run without a session carries on and Kite_Reply prints no failure.
    if (avIndex < 0)
        return 0;
    return avSendIOCtrl(avIndex, uint32_t(reply), data, length);
}
