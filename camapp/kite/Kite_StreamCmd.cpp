// Device and stream commands: stream and audio descriptions, the live stream
// selection, device information, mirror and scene, recording mode, versions
// and the device type.
//
// A setting whose file cannot be saved is not taken: the mirror set is then
// answered as its query is, the scene set with 0xFF in the first byte after
// the echoed word, the recording mode with 0xFF in its first byte.
#include "Cfg_Change.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "Kite_ProcRcvCmd.h"
#include "Private_Protocol.h"
#include "app_log.h"
#include "ez_image.h"
#include "le_bytes.h"
#include "libSDCardManage.h"
#include "libSDCardRecordMp4.h"
#include "sleep.h"

namespace {

constexpr uint8_t kMirrorMax = 3; // 1 and 3 flip, 2 and 3 mirror

} // namespace

int Orv_GetSupportStreamInfo(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint8_t reply[36];
    LeWriter w(reply, sizeof reply);
    w.u32(4);
    for (uint16_t i = 0; i < 4; i++)
        w.u16(i).u16(i).u16(46080).u8(15).u8(0);
    KITE_REPLY(avIndex, 0x329, reply, sizeof reply);
    return 1;
}

int Orv_GetSteamCtrlInfo(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    uint8_t reply[8] = {};
    LePut32(reply, LeGet32(KiteReqBytes(request)));
    reply[4] = LiveStreamSel == 0 ? 1 : 0;
    int r = Kite_SendCmd(avIndex, 0x323, reply, sizeof reply);
    if (r < 0)
        printf("IOCMD_USER_IPCAM_GETSTREAMCTRL_RESP failed[%d]\n", r);
    return 1;
}

int Orv_GetAudioFormat(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    uint8_t reply[12] = {};
    LeWriter(reply, sizeof reply).u32(LeGet32(KiteReqBytes(request))).u32(KITE_CODEC_G711A).u8(0).u8(1);
    KITE_REPLY(avIndex, 0x32B, reply, sizeof reply);
    return 1;
}

int Orv_CurrentSteamInfo(int, const void *, int, int, KiteSessionClient *) { return 1; }

int Orv_GetDeviceInfo(int avIndex, const void *, int, int, KiteSessionClient *)
{
    SDCardInfo card{};
    SDCard_GetSDCardInfo(&card);
    uint8_t reply[56] = {};
    LeWriter(reply, sizeof reply)
        .text("IPC", 16)
        .text("Orvane", 16)
        .u32(0x03000002)
        .u32(0)
        .u32(card.totalMB)
        .u32(card.freeMB);
    KITE_REPLY(avIndex, 0x331, reply, sizeof reply);
    return 1;
}

int Orv_SteamCtrl(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // uint32 channel, then the quality byte: 1 the main stream, else the sub stream.
    uint8_t quality = KiteReqBytes(request)[4];
    printf("pinfo->quality=%d\n", quality);
    LiveStreamSel = quality == 1 ? 0 : 1;
    uint8_t reply[8] = {};
    KITE_REPLY(avIndex, 0x321, reply, sizeof reply);
    return 1;
}

int Orv_MirrorSet(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // Values above 3 are no picture setting (and the settings file cannot
    // keep them): they are answered like the query.
    uint8_t value = KiteReqBytes(request)[0];
    if (value <= kMirrorMax) {
        CfgChange change;
        change.Take(runVideoCfg.VideoInfo.Mirror) = value;
        if (change.Save(CFG_VIDEO_FILE))
            Ez_Isp_SetlmgParam(0, IMAGE_PARAM_MIRROR, value);
    }
    uint8_t reply[8] = {};
    LePut32(reply, runVideoCfg.VideoInfo.Mirror);
    KITE_REPLY(avIndex, 0x3321, reply, sizeof reply);
    return 1;
}

int Orv_GetSceneMode(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint8_t reply[8] = {};
    reply[4] = runVideoCfg.VideoInfo.SceneMode;
    KITE_REPLY(avIndex, 0x5003, reply, sizeof reply);
    return 1;
}

int Orv_SetSceneMode(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    uint8_t mode = KiteReqBytes(request)[4];
    CfgChange change;
    change.Take(runVideoCfg.VideoInfo.SceneMode) = mode;
    APP_LOG_INFO("Set ScenceMode :%d", mode);
    const bool saved = change.Save(CFG_VIDEO_FILE);
    if (saved)
        Ez_Isp_SetlmgParam(0, IMAGE_PARAM_SCENE, mode);
    uint8_t reply[8] = {};
    LePut32(reply, LeGet32(KiteReqBytes(request)));
    reply[4] = saved ? 0 : 0xFF;
    KITE_REPLY(avIndex, 0x5005, reply, sizeof reply);
    return 1;
}

int Orv_SetRecordMode(int avIndex, const void *request, int, int command, KiteSessionClient *)
{
    APP_LOG_INFO("Orv_SetRecordMode <<<<");
    if (command != 0x310)
        return 1;
    uint32_t type = LeGet32(KiteReqBytes(request) + 4);
    SysRecordInfo &rec = runSystemCfg.RecordInfo;
    uint8_t reply[8] = {};
    if (type != rec.RecordMode) {
        if (type > 2)
            return 0;
        // 0 off, 1 continuous, 2 on alarm; the recorder follows once the
        // system file holds the mode.
        CfgChange change;
        change.Take(rec.RecordMode) = uint8_t(type);
        change.Take(rec.EnableRecord) = type == 1 ? 1 : 0;
        if (!change.Save(CFG_SYSTEM_FILE)) {
            reply[0] = 0xFF;
            KITE_REPLY(avIndex, 0x311, reply, sizeof reply);
            return 1;
        }
        APP_LOG_INFO("pInfo->recordType:%u", type);
        Record_SetRecordType(int(type));
        if (type == 1) {
            Record_StopRecord();
            MsSleep(1000);
            Record_StartRecord();
        }
    }
    KITE_REPLY(avIndex, 0x311, reply, sizeof reply);
    return 1;
}

int Orv_GetRecordMode(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint8_t reply[12] = {};
    LePut32(reply + 4, runSystemCfg.RecordInfo.RecordMode);
    KITE_REPLY(avIndex, 0x313, reply, sizeof reply);
    return 1;
}

int Orv_GetSoftWareVer(int avIndex, const void *, int, int, KiteSessionClient *)
{
    // Each a text of at most 31 characters with its NUL.
    uint8_t reply[64] = {};
    LeWriter(reply, sizeof reply)
        .text(runSystemCfg.DeviceInfo.SoftwareVer, 31)
        .u8(0)
        .text(runSystemCfg.DeviceInfo.HardwareVer, 31);
    KITE_REPLY(avIndex, 0x331C, reply, sizeof reply);
    return 1;
}

int Orv_GetDeviceType(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint32_t type = PrivDeviceTypeCode(runSystemCfg.DeviceInfo.DeviceName);
    printf("DeviceType=%u \n", type);
    uint8_t reply[4];
    LePut32(reply, type);
    KITE_REPLY(avIndex, 0x333B, reply, sizeof reply);
    return 1;
}
