// Detection and alarm commands: motion sensitivity and area, the alarm
// settings and push URL, the detection-type mask and AI region, human
// auto-tracking, privacy covers and the sound-detection level.
//
// A request value the settings file cannot keep (outside its row's range) is
// refused: nothing changes and the reply carries a failure (-1 in a status
// word, 1 in a status byte, 0xFF in a reserved first byte). So is a change
// whose settings cannot be saved: the camera keeps what its files hold.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Cfg_Alarm.h"
#include "Cfg_Change.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "Kite_ProcRcvCmd.h"
#include "MdArea.h"
#include "app_log.h"
#include "cfg_common.h"
#include "cover.h"
#include "ez_nna.h"
#include "le_bytes.h"
#include "mid_audio.h"
#include "root_path.h"
#include "url_allow.h"
#include "whole_file.h"

namespace {

// The request must be NUL-terminated when it is read this way, since strtol finds its end by the
// text alone.
const char *Text(const void *request) { return static_cast<const char *>(request); }

// A one-byte status reply: 0 done, 1 refused.
void ReplyStatus(int avIndex, int code, bool ok, const char *handler, int line)
{
    uint8_t status = ok ? 0 : 1;
    Kite_Reply(avIndex, code, &status, 1, handler, line);
}
// A macro, so that __func__ and __LINE__ name the handler that replies and not this helper.
#define REPLY_STATUS(avIndex, code, ok) ReplyStatus(avIndex, code, ok, __func__, __LINE__)

// A reply of `size` reserved bytes; a refusal sets the first one to 0xFF.
int ReplyReserved(int avIndex, int code, size_t size, bool ok, const char *handler, int line)
{
    // size may not exceed these 12 bytes; the handlers here ask for 1, 8 or 12.
    uint8_t reply[12] = {};
    reply[0] = ok ? 0 : 0xFF;
    return Kite_Reply(avIndex, code, reply, int(size), handler, line);
}
#define REPLY_RESERVED(avIndex, code, size, ok) ReplyReserved(avIndex, code, size, ok, __func__, __LINE__)

constexpr const char *kPushInfoFile = "/data/config/AlarmPushInfo.txt";
constexpr size_t kUrlMax = 255;

// The alarm-settings setters whose request is a decimal text.
int SetAlarmByte(int avIndex, const void *request, uint8_t &field, int reply, const char *what, const char *handler)
{
    // Kept as a long until the range check: 300 cut to a byte first would be 44 and could pass as
    // a valid setting. Text without digits reads as 0 and is checked like any other value.
    long value = strtol(Text(request), nullptr, 10);
    CfgChange change;
    bool ok = change.Set(field, value, alarmInfoMap);
    if (ok) {
        APP_LOG_INFO("---Set alarm %s=%d,%s", what, field, Text(request));
        ok = change.Save(CFG_ALARM_FILE);
    }
    return ReplyReserved(avIndex, reply, 1, ok, handler, __LINE__);
}

} // namespace

int Orv_SetMotionDetect(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    uint32_t sens = LeGet32(KiteReqBytes(request) + 4);
    CfgChange change;
    // Settings are taken through change before they are written, because a failed Save has to
    // leave the camera with what its files hold.
    uint8_t &stored = change.Take(runVideoCfg.MotionDetect.Sensitive);
    // The app's 100 and 75 are kept as the detector's 70 and 60.
    if (sens == 100 || sens == 75) {
        // 100 is stored as 70 and 75 as 60, and both are copied to the alarm settings'
        // Sensibility. Any other level is stored as sent, and Sensibility keeps its value.
        stored = sens == 100 ? 70 : 60;
        change.Take(runAlarmCfg.alarmInfo.Sensibility) = stored;
    } else {
        stored = uint8_t(sens);
    }
    printf("moitondetect en:%u,sens=%d\n", runAlarmCfg.alarmInfo.Enable, stored);
    return REPLY_RESERVED(avIndex, 0x325, 8, change.Save(CFG_ALARM_FILE | CFG_VIDEO_FILE));
}

int Orv_GetMotionDetect(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint8_t stored = runVideoCfg.MotionDetect.Sensitive;
    // Undoes the mapping of Orv_SetMotionDetect, so the app reads back 100 for a stored 70 and 75
    // for a stored 60; the two functions have to change together.
    uint32_t sens = stored == 70 ? 100 : stored == 60 ? 75 : stored;
    printf("Get moitondetect :%u\n", sens);
    uint8_t reply[8] = {};
    LePut32(reply + 4, sens);
    return KITE_REPLY(avIndex, 0x327, reply, sizeof reply);
}

int Orv_SetMotionArea(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const uint8_t *r = KiteReqBytes(request);
    CfgChange change;
    // Both grids are taken before the conversion, as the second is derived from the first and they
    // must be kept or dropped as a pair.
    change.Take(cfg_MotionArea);
    change.Take(ext_MotionData);
    // The grid starts at byte 4, after two 16-bit words with width and height that are only
    // logged. Conversion has to precede Motion_Area_Extend, which works from cfg_MotionArea.
    Convert_MdArea22to44(r + 4);
    memset(ext_MotionData, 0, sizeof ext_MotionData);
    Motion_Area_Extend(cfg_MotionArea, ext_MotionData);
    printf("Conv --cfg motion area start  ----\n");
    // Prints six bytes a line, so MD_AREA44_SIZE has to be a multiple of 6 or the last line would
    // read past the grid.
    for (int row = 0; row < MD_AREA44_SIZE; row += 6) {
        const uint8_t *p = cfg_MotionArea + row;
        printf("%02X %02X %02X %02X %02X %02X\n", p[0], p[1], p[2], p[3], p[4], p[5]);
    }
    printf("Conv ---cfg motion area end!!----\n");
    const bool saved = change.Save(CFG_VIDEO_FILE);
    printf("Set moiton area :w=%d,h=%d. \n", LeGet16(r), LeGet16(r + 2));
    uint8_t reply[4] = {};
    if (!saved)
        LePut32(reply, uint32_t(-1));
    KITE_REPLY(avIndex, 0x33F, reply, sizeof reply);
    return 1;
}

int Orv_GetMotionArea(int avIndex, const void *, int, int, KiteSessionClient *)
{
    APP_LOG_INFO("Get moiton area W=:%d", 22);
    // Four bytes of grid size, 22 by 18, come first and leave 216 bytes for the converted grid.
    uint8_t reply[220] = {};
    LePut16(reply, 22);
    LePut16(reply + 2, 18);
    Convert_MdArea44to22(cfg_MotionArea, reply + 4);
    return KITE_REPLY(avIndex, 0x34B, reply, sizeof reply);
}

int Orv_SetAlarmLevel(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
    // This request carries the level as a raw byte, unlike the mode, volume and type commands,
    // which send decimal text.
    uint8_t level = KiteReqBytes(request)[0];
    CfgChange change;
    bool ok = change.Set(a.AlarmLevel, level, alarmInfoMap);
    if (ok) {
        APP_LOG_INFO("---Set alarm level=%d,%d", level, a.AlarmLevel);
        ok = change.Save(CFG_ALARM_FILE);
    }
    if (ok)
        MID_AUDIO_Set_Volume(a.OutputVol);
    return REPLY_RESERVED(avIndex, 0xA118, 12, ok);
}

int Orv_SetAlarmMode(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    return SetAlarmByte(avIndex, request, runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn, 0xA120, "Man_En", __func__);
}

int Orv_SetAlarmNightMode(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    return SetAlarmByte(avIndex, request, runAlarmCfg.alarmInfo.AlarmStruct.NightMode, 0xA124, "night mode", __func__);
}

int Orv_SetAlarmVolume(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
    long vol = strtol(Text(request), nullptr, 10);
    CfgChange change;
    bool ok = change.Set(a.OutputVol, vol, alarmInfoMap);
    if (ok) {
        printf("---Set alarm vol=%d,%s\n", a.OutputVol, Text(request));
        ok = change.Save(CFG_ALARM_FILE);
    }
    // The new volume reaches the audio device only once it is saved, so a refused request does not
    // change what is heard.
    if (ok)
        MID_AUDIO_Set_Volume(a.OutputVol);
    return REPLY_RESERVED(avIndex, 0xA122, 1, ok);
}

int Orv_SetAlarmType(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
    long value = strtol(Text(request), nullptr, 10);
    // 0 adds the person alarm to what is set rather than switching all off.
    long type = value != 0 ? value : (a.AlarmType | 2);
    // The reply echoes the number asked for and not the mask that is kept: with AlarmType at 4, a
    // request of "0" stores 4 | 2 = 6 and is answered with 0. A failure answers 0xFF.
    uint8_t answer = uint8_t(value);
    CfgChange change;
    if (change.Set(a.AlarmType, type, alarmInfoMap)) {
        printf("---Set alarm alarm type=%d,res=%ld,cmd=%s\n", a.AlarmType, value, Text(request));
        if (!change.Save(CFG_ALARM_FILE | CFG_VIDEO_FILE))
            answer = 0xFF;
    } else {
        answer = 0xFF;
    }
    KITE_REPLY(avIndex, 0xA126, &answer, 1);
    return 1;
}

int Orv_GetAlarmSetting(int avIndex, const void *, int, int, KiteSessionClient *)
{
    const AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
    printf("Night_Mode=%d Alarm_Level=%d Alarm_Type=%d\n", a.NightMode, a.AlarmLevel, a.AlarmType);
    // Four single bytes, the volume as a 32-bit word at byte 4 and the light flag at byte 8; the
    // last three bytes stay zero. The order of the calls is the reply's layout.
    uint8_t reply[12] = {};
    LeWriter(reply, sizeof reply)
        .u8(a.AlarmType)
        .u8(a.AlarmLevel)
        .u8(a.AlarmManEn)
        .u8(a.NightMode)
        .u32(uint32_t(a.OutputVol))
        .u8(a.WaterflowLed_En);
    return KITE_REPLY(avIndex, 0xA127, reply, sizeof reply);
}

int Orv_SetAlarmPushInfo(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // One byte more than strncpy may fill, and zeroed, so the text is always terminated. A longer
    // URL is cut to 255 characters, and the check below sees the cut text.
    char url[kUrlMax + 1] = {};
    strncpy(url, Text(request), kUrlMax);
    // The alarm pushes go to this URL with the camera's token: only an https
    // URL with a host is kept.
    if (!UrlWellFormed(url, "https")) {
        APP_ELOG_ERROR("alarm push URL refused");
        uint8_t refused[3] = {};
        KITE_REPLY(avIndex, 0x703, refused, sizeof refused);
        return 1;
    }
    // Opened without emptying it: the address it holds stays while the
    // switch cannot be saved.
    FILE *f = fopen(RootPath(kPushInfoFile).c_str(), "a");
    if (f == nullptr) {
        APP_ELOG_ERROR("fopen %s error", kPushInfoFile);
        return 0;
    }
    fclose(f);
    // For this command three zero bytes mean refused and a leading 1 means done, the reverse of
    // the status bytes used elsewhere.
    uint8_t refused[3] = {};
    CfgChange change;
    // The switch is saved before the address is written, so a failed save returns while the file
    // still holds the old address.
    change.Take(runAlarmCfg.alarmInfo.Enable) = 1;
    if (!change.Save(CFG_ALARM_FILE)) {
        KITE_REPLY(avIndex, 0x703, refused, sizeof refused);
        return 1;
    }
    APP_ELOG_ERROR("url:%s", UrlForLog(url).c_str());
    // Written whole, as the settings are: a power cut leaves the old address
    // or the new one.
    if (WriteFileWhole(RootPath(kPushInfoFile), url, 0600) != 0) {
        APP_ELOG_ERROR("%s not written: %s", kPushInfoFile, strerror(errno));
        KITE_REPLY(avIndex, 0x703, refused, sizeof refused);
        return 1;
    }
    uint8_t reply[3] = {1, 0, 0};
    KITE_REPLY(avIndex, 0x703, reply, sizeof reply);
    return 1;
}

int Orv_SetAiType(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // The mask sits at byte 4 of the request, and Orv_GetAiType puts it at the same place in its
    // reply.
    uint32_t mask = LeGet32(KiteReqBytes(request) + 4);
    CfgChange change;
    bool ok = change.Set(runVideoCfg.MotionDetect.Type, mask, MontionInfoMap);
    if (ok) {
        APP_ELOG_ERROR("runVideoCfg.MotionDetect.Type=%u", mask);
        ok = change.Save(CFG_VIDEO_FILE);
    }
    uint8_t status = ok ? 0 : 1;
    // A failed send is only logged; the setting stays as saved, and the handler returns 0 either
    // way.
    int r = Kite_SendCmd(avIndex, 0xB032, &status, 1);
    if (r < 0)
        APP_ELOG_ERROR("## %s %d failed[%d]", __func__, __LINE__, r);
    return 0;
}

int Orv_GetAiType(int avIndex, const void *, int, int, KiteSessionClient *)
{
    APP_ELOG_ERROR("AiType.aitype=%u", runVideoCfg.MotionDetect.Type);
    uint8_t reply[12] = {};
    LePut32(reply + 4, runVideoCfg.MotionDetect.Type);
    int r = Kite_SendCmd(avIndex, 0xB034, reply, sizeof reply);
    if (r < 0)
        APP_ELOG_ERROR("## %s %d failed[%d]", __func__, __LINE__, r);
    return 0;
}

int Orv_SetAiRegion(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    LeReader in(KiteReqBytes(request) + 4, 16);
    uint32_t x = in.u32(), y = in.u32(), w = in.u32(), h = in.u32();
    APP_ELOG_ERROR("x=%u,y=%u,w=%u,h=%u.", x, y, w, h);
    IvpAlarmRegion &ivp = runAlarmCfg.alarmInfo.IVP_AlarmStruct;
    // A size of 1920 by 1080 means the whole picture, whatever x and y say: the origin is set to
    // 0, the region flags are cleared and no range check is needed.
    bool whole = w == 1920 && h == 1080;
    bool ok = whole || (CfgValueFits(alarmInfoMap, &ivp.ivp_x, x) && CfgValueFits(alarmInfoMap, &ivp.ivp_y, y) &&
                        CfgValueFits(alarmInfoMap, &ivp.ivp_w, w) && CfgValueFits(alarmInfoMap, &ivp.ivp_h, h));
    CfgChange change;
    if (ok) {
        change.Take(ivp);
        // The detector's corner points are taken along with the stored region, so that a failed
        // save cannot leave the two describing different areas.
        for (int *bound : {&pt_x0, &pt_y0, &pt_x1, &pt_y1, &pt_flag})
            change.Take(*bound);
        if (whole) {
            ivp.ivp_x = ivp.ivp_y = 0;
            ivp.ivp_w = 1920;
            ivp.ivp_h = 1080;
            ivp.ivp_flag = 0;
            pt_flag = 0;
        } else {
            // The casts come after the range checks on the full 32-bit values; 65636 would
            // otherwise wrap to 100 and look valid.
            ivp.ivp_x = uint16_t(x);
            ivp.ivp_y = uint16_t(y);
            ivp.ivp_w = uint16_t(w);
            ivp.ivp_h = uint16_t(h);
            ivp.ivp_flag = 1;
            // The settings keep origin and size, while the pt_ values are two corners: x=100,
            // y=50, w=200, h=100 gives (100, 50) and (300, 150).
            pt_x0 = ivp.ivp_x;
            pt_y0 = ivp.ivp_y;
            pt_x1 = uint16_t(x + w);
            pt_y1 = uint16_t(y + h);
            pt_flag = 1;
        }
        printf("runVideoCfg.MotionDetect.Type=%u\n", runVideoCfg.MotionDetect.Type);
        ok = change.Save(CFG_ALARM_FILE);
    }
    REPLY_STATUS(avIndex, 0xB036, ok);
    return 0;
}

int Orv_GetAiRegion(int avIndex, const void *, int, int, KiteSessionClient *)
{
    const IvpAlarmRegion &ivp = runAlarmCfg.alarmInfo.IVP_AlarmStruct;
    APP_ELOG_ERROR("x=%d,y=%d,w=%d,h=%d.", ivp.ivp_x, ivp.ivp_y, ivp.ivp_w, ivp.ivp_h);
    uint8_t reply[24] = {};
    // The zero word in front puts x at byte 4, where Orv_SetAiRegion expects it too; the last four
    // of the 24 bytes stay zero.
    LeWriter(reply, sizeof reply).u32(0).u32(ivp.ivp_x).u32(ivp.ivp_y).u32(ivp.ivp_w).u32(ivp.ivp_h);
    KITE_REPLY(avIndex, 0xB038, reply, sizeof reply);
    return 0;
}

int Orv_SetHumanTRac(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    int8_t &trac = runSystemCfg.DeviceInfo.HumanTrac;
    // The byte is read as signed, so 0xFF arrives as -1 and is judged as that by the setting's
    // range.
    int8_t value = int8_t(KiteReqBytes(request)[4]);
    CfgChange change;
    bool ok = change.Set(trac, value, DeviceInfoMap);
    if (ok) {
        APP_LOG_INFO("-2--Set HumanTrac=%d,%d", value, trac);
        ok = change.Save(CFG_SYSTEM_FILE);
    }
    uint8_t status = ok ? 0 : 1;
    int r = Kite_SendCmd(avIndex, 0xB018, &status, 1);
    if (r < 0)
        APP_ELOG_ERROR("## %s %d failed[%d]", __func__, __LINE__, r);
    return 0;
}

int Orv_GetHumanTRac(int avIndex, const void *, int, int, KiteSessionClient *)
{
    APP_LOG_INFO("Orv_GetHumanTRac -> HumanTrac.human_trac=%d", runSystemCfg.DeviceInfo.HumanTrac);
    uint8_t reply[12] = {};
    reply[4] = uint8_t(runSystemCfg.DeviceInfo.HumanTrac);
    KITE_REPLY(avIndex, 0xB016, reply, sizeof reply);
    return 0;
}

int Orv_SetShelTer_Info(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // Five entries of 24 bytes: two 32-bit words, then x, y, w and h as 32-bit floats.
    LeReader in(KiteReqBytes(request), 5 * 24);
    uint32_t enable = 0, channel = 0;
    // Everything is decoded into these local copies first, so a bad number in the last entry
    // leaves the live covers untouched.
    ShelterRect rects[SHELTER_RECT_NUM];
    bool ok = true;
    for (int i = 0; i < SHELTER_RECT_NUM; i++) {
        uint32_t a = in.u32(), b = in.u32();
        // Only the first entry's two words count, as the on/off value and the channel; the others
        // are read just to keep the reader in step.
        if (i == 0) {
            enable = a;
            channel = b;
        }
        const ShelterRect &kept = runVideoCfg.ShelterInfo.Rect[i];
        float *to[4] = {&rects[i].x, &rects[i].y, &rects[i].w, &rects[i].h};
        // The addresses of the live fields tell CfgValueFits which row's range applies; their
        // values are not used.
        const float *field[4] = {&kept.x, &kept.y, &kept.w, &kept.h};
        for (int k = 0; k < 4; k++) {
            uint32_t bits = in.u32();
            memcpy(to[k], &bits, sizeof bits);
            // The finite test comes first because comparisons with NaN are false, and a range
            // check built on them might let it through.
            ok = ok && std::isfinite(*to[k]) && CfgValueFits(ShelterInfoMap, field[k], *to[k]);
        }
        rects[i].c = 50;
    }
    ShelterInfoCfg &s = runVideoCfg.ShelterInfo;
    ok = ok && CfgValueFits(ShelterInfoMap, &s.Enable, uint8_t(enable));
    if (ok) {
        CfgChange change;
        memcpy(change.Take(s.Rect), rects, sizeof rects);
        change.Take(s.Enable) = uint8_t(enable);
        change.Take(s.Channel) = uint8_t(channel);
        ok = change.Save(CFG_VIDEO_FILE);
    }
    // The covers are applied from the live settings, so this has to follow a successful save.
    if (ok)
        cover_set_attr(&runVideoCfg);
    uint8_t reply[4] = {};
    if (!ok)
        LePut32(reply, uint32_t(-1));
    KITE_REPLY(avIndex, 0xB028, reply, sizeof reply);
    return 0;
}

int Orv_GetShelTer_Info(int avIndex, const void *, int, int, KiteSessionClient *)
{
    const ShelterInfoCfg &s = runVideoCfg.ShelterInfo;
    uint8_t reply[128] = {};
    LeWriter w(reply, sizeof reply);
    for (int i = 0; i < SHELTER_RECT_NUM; i++) {
        const ShelterRect &r = s.Rect[i];
        // Entries after the first have no switch or channel of their own and carry the fixed words
        // 50 and 0 there.
        w.u32(i == 0 ? s.Enable : 50).u32(i == 0 ? s.Channel : 0);
        for (float f : {r.x, r.y, r.w, r.h}) {
            uint32_t bits;
            // Copies the float's bit pattern, so 1.0 travels as 0x3F800000 and comes back
            // unchanged through the memcpy in Orv_SetShelTer_Info.
            memcpy(&bits, &f, sizeof bits);
            w.u32(bits);
        }
    }
    // One more pair of words closes the reply: five entries take 5 * 24 = 120 bytes, and these 8
    // fill the 128.
    w.u32(50).u32(0);
    KITE_REPLY(avIndex, 0xB030, reply, sizeof reply);
    return 0;
}

int Orv_SetNoise(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    uint32_t level = LeGet32(KiteReqBytes(request) + 4);
    CfgChange change;
    uint32_t &threshold = change.Take(runVideoCfg.DetEnable.SoundDetThreshold);
    // A higher level means a lower threshold: 1 gives 75, 2 gives 65 and 3 gives 50. Other levels
    // leave the threshold as it was, and the reply then depends on the save alone.
    switch (level) {
    case 1: threshold = 75; break;
    case 2: threshold = 65; break;
    case 3: threshold = 50; break;
    default: break;
    }
    printf("runVideoCfg.DetEnable.SoundDetThreshold=%u\n", threshold);
    REPLY_STATUS(avIndex, 0xB040, change.Save(CFG_VIDEO_FILE));
    return 0;
}

int Orv_GetNoise(int avIndex, const void *, int, int, KiteSessionClient *)
{
    uint32_t threshold = runVideoCfg.DetEnable.SoundDetThreshold;
    // The inverse of the table in Orv_SetNoise, to be changed with it; a threshold outside the
    // three, for example 60, reads as level 0.
    uint32_t level = threshold == 50 ? 3 : threshold == 65 ? 2 : threshold == 75 ? 1 : 0;
    printf("AbnormalNoise.Abnormalnoise=%u\n", level);
    uint8_t reply[12] = {};
    LePut32(reply + 4, level);
    KITE_REPLY(avIndex, 0xB042, reply, sizeof reply);
    return 0;
}
