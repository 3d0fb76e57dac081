// Settings-port commands of the detections: the motion grid, the AI
// detections with their region, and the siren-and-light alarm.
#include <cstring>

#include "Cfg_Alarm.h"
#include "Cfg_Net.h"
#include "Cfg_Video.h"
#include "MdArea.h"
#include "Private_Handlers.h"
#include "app_log.h"
#include "cfg_common.h"
#include "draw_box.h"
#include "ez_nna.h"
#include "mid_audio.h"
#include "scoped_lock.h"

namespace {

// Turns detection and alarm requests into changes of the running settings, and packs those
// settings into replies. A get handler writes a head and then a body whose field order is the wire
// format. A set handler decodes the body, refuses unfit values before it stores anything, changes
// the running settings, acknowledges, and then saves through Priv_SaveAlarmAndVideo. If the
// acknowledgement cannot be sent, it returns 0 before the save.
constexpr uint32_t kMotionBit = 0x01, kHumanBit = 0x02, kVehicleBit = 0x04, kFaceBit = 0x08;
constexpr uint8_t kMaxMotionLevel = 7;
// The alarm level that keeps the stored type, level and night mode.
constexpr uint8_t kKeepAlarmLevel = 15;
// The speaker volume the alarm setting stores for "off".
constexpr int32_t kVolumeOff = -76;

void SetBit(uint32_t &word, uint32_t bit, bool on) { word = on ? word | bit : word & ~bit; }

// The acknowledgement of the detection and alarm-sound sets, sent outside
// the send lock; false when it could not be sent.
bool PlainAck(const PrivRequest &rq, bool ok)
{
    uint8_t ack[PRIV_ACK_LEN];
    PrivBuildAck(ack, rq.head.Cmd, rq.head.Stamp, ok);
    // Priv_PlainSend passes on the result of sendto, so only a negative value means failure.
    return Priv_PlainSend(rq, ack, sizeof ack) >= 0;
}

// Callers pass the address of the running setting together with the candidate value, and do so
// before overwriting that setting.
bool AlarmFits(const void *field, double value) { return CfgValueFits(alarmInfoMap, field, value); }

} // namespace

void Priv_SaveAlarmAndVideo()
{
    // One lock spans both saves, so another holder of this mutex cannot come in between them.
    ScopedLock<pthread_mutex_t> lock(&cfg_priv_setting_mutex);
    AlarmCfgSave();
    VideoCfgSave();
}

bool Priv_SetMotionArea(uint8_t level, uint16_t width, const uint8_t *grid)
{
    // Levels run 0..7; a higher one would wrap the sensitivity round.
    if (level > kMaxMotionLevel)
        return false;
    AlarmInfo &a = runAlarmCfg.alarmInfo;
    MotionDetectInfo &md = runVideoCfg.MotionDetect;
    // The scale is reversed in steps of ten: level 0 gives 70, level 3 gives 40, level 7 gives 0.
    // UDP_GetMotionStatus undoes it with 7 - 40 / 10 = 3, so the two formulas must change
    // together.
    a.Sensibility = uint32_t(kMaxMotionLevel - level) * 10;
    md.Type |= kMotionBit;
    md.Sensitive = uint8_t(a.Sensibility);
    memset(cfg_MotionArea, 0, sizeof cfg_MotionArea);
    if (width > 24)
        memcpy(cfg_MotionArea, grid, MD_AREA44_SIZE);
    else
        Convert_MdArea22to44(grid);
    memset(ext_MotionData, 0, sizeof ext_MotionData);
    // The widened mask is derived from cfg_MotionArea, so this has to follow the grid copy or
    // conversion above.
    Motion_Area_Extend(cfg_MotionArea, ext_MotionData);
    return true;
}

int UDP_GetMotionStatus(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + 222];
    LeWriter w(out, sizeof out);
    // The 222 bytes are two single bytes, two 16-bit grid dimensions and the 216-byte grid; this
    // length and the buffer size must follow any change of the fields.
    PrivPutHead(w, {1, CMD_GET_MOTION_STATUS, 222, 0, 1, 0, rq.head.Stamp});
    w.u8((runVideoCfg.MotionDetect.Type & kMotionBit) ? 1 : 0);
    w.u8(uint8_t(7 - runAlarmCfg.alarmInfo.Sensibility / 10)).u16(44).u16(36);
    w.bytes(cfg_MotionArea, MD_AREA44_SIZE);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_SetMotionParam(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN);
    const uint8_t enable = r.u8(), level = r.u8();
    const uint16_t width = r.u16();
    r.skip(2);
    uint8_t grid[MD_AREA44_SIZE] = {};
    // Width picks the form here and again in Priv_SetMotionArea, so both tests need the same
    // limit: 24 reads 54 bytes, 25 reads 216. The array has the larger size either way, and a
    // short form leaves its tail zero.
    r.bytes(grid, width > 24 ? MD_AREA44_SIZE : MD_AREA22_SIZE);
    if (enable == 0) {
        runVideoCfg.MotionDetect.Type &= ~kMotionBit;
        runAlarmCfg.alarmInfo.Enable = 0;
    } else if (enable == 1) {
        // The level is checked before anything is stored, so a refused request leaves motion
        // detection as it was.
        if (!Priv_SetMotionArea(level, width, grid)) {
            Priv_Refuse(rq, "a motion level above 7");
            return Priv_ReplyAck(rq, false);
        }
        runAlarmCfg.alarmInfo.Enable = 1;
    }
    if (!Priv_ReplyAck(rq, true))
        return 0;
    APP_LOG_INFO("[%s %d] Set motion param ok!\n", __func__, __LINE__);
    Priv_SaveAlarmAndVideo();
    return 1;
}

int UDP_get_ivp_Param(const PrivRequest &rq)
{
    const IvpAlarmRegion &ivp = runAlarmCfg.alarmInfo.IVP_AlarmStruct;
    uint8_t out[PRIV_HEAD_LEN + 12];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_IVP, 12, 1, 1, 0, rq.head.Stamp});
    // The stored bits go out unchanged, so human detection shows as 0x02 here although a set
    // request asks for it with 0x01, and the motion bit is included.
    w.u8(uint8_t(runVideoCfg.MotionDetect.Type)).u8(0).u8(ivp.ivp_flag).u8(0);
    w.u16(ivp.ivp_x).u16(ivp.ivp_y).u16(ivp.ivp_w).u16(ivp.ivp_h);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_Set_ivp_Param(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN);
    const uint8_t enable = r.u8(), sensitivity = r.u8(), regionFlag = r.u8();
    r.skip(1);
    const uint16_t x = r.u16(), y = r.u16(), w = r.u16(), h = r.u16();
    uint32_t &type = runVideoCfg.MotionDetect.Type;
    IvpAlarmRegion &ivp = runAlarmCfg.alarmInfo.IVP_AlarmStruct;
    const bool regionFits =
        AlarmFits(&ivp.ivp_x, x) && AlarmFits(&ivp.ivp_y, y) && AlarmFits(&ivp.ivp_w, w) && AlarmFits(&ivp.ivp_h, h);
    // Only what will be stored is checked: switching everything off ignores the other fields, and
    // the region counts only when its flag is 1.
    if (enable != 0 && (!AlarmFits(&ivp.Sensibility, sensitivity) || (regionFlag == 1 && !regionFits))) {
        Priv_Refuse(rq, "a sensitivity or region the settings file cannot hold");
        return PlainAck(rq, false) ? 1 : 0;
    }
    if (enable == 0) {
        // Clears the human, vehicle and face bits but keeps motion detection, which shares this
        // word and has its own command.
        type &= kMotionBit;
    } else {
        DrawBoxEnable();
        // The request numbers human detection 0x01, which is the motion bit in the stored word, so
        // it is moved to 0x02; vehicle and face keep their positions. A request of 0x05 sets human
        // and vehicle, clears face and leaves motion alone.
        SetBit(type, kHumanBit, enable & 0x01);
        if (enable & 0x01)
            ivp.EnAlarm = 1;
        SetBit(type, kVehicleBit, enable & 0x04);
        SetBit(type, kFaceBit, enable & 0x08);
        ivp.Sensibility = sensitivity;
        if (regionFlag == 1) {
            ivp.ivp_flag = 1;
            ivp.ivp_x = x, ivp.ivp_y = y, ivp.ivp_w = w, ivp.ivp_h = h;
            // The drawing code's points are opposite corners, not a size: x 100 with width 50
            // gives 100 and 150.
            pt_x0 = x;
            pt_y0 = y;
            pt_x1 = x + w;
            pt_y1 = y + h;
            pt_flag = 1;
        }
    }
    if (!PlainAck(rq, true)) {
        APP_LOG_ERROR("[%s %d] Set device info cmd error!\n", __func__, __LINE__);
        return 0;
    }
    Priv_SaveAlarmAndVideo();
    return 1;
}

int UDP_get_ALARMSOUND_Param(const PrivRequest &rq)
{
    const AlarmSoundLight &s = runAlarmCfg.alarmInfo.AlarmStruct;
    // Maps -34 to 0, -13 to 50 and 8 to 100. The off value needs its own case, since the formula
    // would give -100 for it, which wraps to 156 in a byte.
    const uint8_t Output_Vol = s.OutputVol == kVolumeOff ? 0 : uint8_t((100 * s.OutputVol + 3400) / 42);
    uint8_t out[PRIV_HEAD_LEN + 6];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_ALARM_SOUND, 6, 1, 1, 0, rq.head.Stamp});
    w.u8(s.AlarmType).u8(s.AlarmLevel).u8(s.AlarmManEn).u8(s.NightMode).u8(Output_Vol);
    w.u8(runNetCfg.PublicInfo.EnNetLight);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_Set_ALARMSOUND_Param(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN);
    const uint8_t Alarm_Type = r.u8(), Alarm_Level = r.u8(), Alarm_Man_En = r.u8(), Night_Mode = r.u8(),
                  Output_Vol = r.u8(), light = r.u8();
    AlarmSoundLight &s = runAlarmCfg.alarmInfo.AlarmStruct;
    const int32_t volume = Output_Vol == 0 ? -15 : (20 * int32_t(Output_Vol) - 1500) / 100;
    // The manual switch stores nothing else; level 15 keeps type, level and
    // night mode: only what is stored must fit the file.
    const bool manual = Alarm_Man_En == 1, keepsAlarm = manual || Alarm_Level == kKeepAlarmLevel;
    const bool alarmFits = AlarmFits(&s.AlarmLevel, Alarm_Level) && AlarmFits(&s.AlarmType, Alarm_Type) &&
                           AlarmFits(&s.NightMode, Night_Mode);
    // With level 15 and the manual switch off, an unfit type passes because it is not stored, but
    // the volume must still fit.
    if (!(manual || AlarmFits(&s.OutputVol, volume)) || !(keepsAlarm || alarmFits)) {
        Priv_Refuse(rq, "an alarm setting the settings file cannot hold");
        return PlainAck(rq, false) ? 1 : 0;
    }
    // The light is taken before the branch, so it applies with the manual switch too; any value
    // other than 1 turns it off.
    s.WaterflowLed_En = light == 1 ? 1 : 0;
    runNetCfg.PublicInfo.EnNetLight = light == 1 ? 1 : 0;
    if (manual) {
        s.AlarmManEn = 1;
    } else {
        s.AlarmManEn = 0;
        if (Alarm_Level != kKeepAlarmLevel) {
            s.AlarmLevel = Alarm_Level;
            s.AlarmType = Alarm_Type;
            s.NightMode = Night_Mode;
        }
        s.OutputVol = volume;
        // Hands the new volume to the audio layer at once; the manual branch leaves the volume
        // alone.
        MID_AUDIO_Set_Volume(s.OutputVol);
    }
    if (!PlainAck(rq, true)) {
        APP_LOG_ERROR("[%s %d] Set UDP_Set_ALARMSOUND_Param cmd error!\n", __func__, __LINE__);
        return 0;
    }
    Priv_SaveAlarmAndVideo();
    return 1;
}
