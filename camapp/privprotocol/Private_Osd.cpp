// Settings-port commands of the on-screen display (name, positions, logo)
// and the overlay helpers the ONVIF OSD hook and the logo upload share.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Cfg_Change.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_Video.h"
#include "Private_Handlers.h"
#include "app_log.h"
#include "osd.h"
#include "scoped_lock.h"
#include "utf8_text.h"

namespace {

// Index 0 picks the main stream and any other value the second one. The loops in these files pass
// 0 and 1. The result refers to the live settings, so a later change to them shows through it.
const VideoStreamInfo &Stream(int stream) { return stream == 0 ? runVideoCfg.MainStream : runVideoCfg.SecondStream; }

// A stored fraction kept inside the picture (a client's value can be any float).
float InPicture(float f) { return f > 0 ? std::min(f, 1.0f) : 0; }

// An overlay at the fraction (fx, fy) of the stream's picture.
VideoOsdPara OsdPara(int stream, float fx, float fy)
{
    // The value-initialised result leaves the text empty. NamePara and ORV_Open_LogoOsd fill it
    // afterwards, while the time overlay passes it on empty.
    const VideoStreamInfo &s = Stream(stream);
    const OsdInfoCfg &o = runVideoCfg.OsdInfo;
    VideoOsdPara p{};
    // InPicture turns NaN and negative values into 0, since both fail its f > 0 test, so the
    // conversion to unsigned is defined. A width of 1920 with a stored 0.25 gives x = 480.
    p.x = int32_t(unsigned(float(s.Width) * InPicture(fx)));
    p.y = int32_t(unsigned(float(s.Height) * InPicture(fy)));
    p.reserved = 0xFFFF;
    p.streamFormat = int32_t(s.StreamFormat);
    p.dateOrder = uint8_t(o.EnFormat);
    p.timeFormat = o.TimeFormat;
    return p;
}

VideoOsdPara NamePara(int stream)
{
    const OsdInfoCfg &o = runVideoCfg.OsdInfo;
    VideoOsdPara p = OsdPara(stream, o.NameTopLeftX, o.NameTopLeftY);
    // The precision stops the read after 32 bytes even if no NUL is met there.
    snprintf(p.text, sizeof p.text, "%.32s", o.OsdName);
    return p;
}

// A requested position differs from the stored one (x, or y at the same x).
bool Moved(float x, float y, float storedX, float storedY) { return x != storedX || y != storedY; }

// The time position of a request into o: x capped at 0.3; zero or negative
// coordinates keep the stored ones.
void StoreTimePosition(OsdInfoCfg &o, float x, float y)
{
    // The tests run from the cap downwards: 0.5 is stored as 0.3, 0.1 as 0.1, and -1 leaves the
    // old value. NaN fails both tests and so also keeps it.
    if (x >= 0.3f)
        o.TimeTopLeftX = 0.3f;
    else if (x > 0)
        o.TimeTopLeftX = x;
    // There is no cap on y here. OsdPara limits it to the picture when the overlay is placed.
    if (y > 0)
        o.TimeTopLeftY = y;
}

// The name follows the same keep rule as the time, each axis on its own, but its x has no 0.3 cap.
void StoreNamePosition(OsdInfoCfg &o, float x, float y)
{
    if (x > 0)
        o.NameTopLeftX = x;
    if (y > 0)
        o.NameTopLeftY = y;
}

} // namespace

// Copies the switches, the time format, the name and its position into the live settings. The time
// position, the date order and the logo fields of info are not taken. No lock is held here, so the
// caller has to provide one where it is needed.
void setOsdInfo(const OsdInfoCfg *info, int channel)
{
    // The channel is stored in eight bits, so a negative number would wrap: -1 would become 255.
    if (info == nullptr || channel < 0) {
        APP_LOG_INFO("File:%s,Func:%s, Line:%d ## Error %s .\n\n", __FILE__, __func__, __LINE__, "setOsdInfo");
        return;
    }
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    o.Channel = uint8_t(channel);
    o.EnableTime = info->EnableTime;
    o.EnableName = info->EnableName;
    o.TimeFormat = info->TimeFormat;
    o.NameTopLeftX = info->NameTopLeftX;
    o.NameTopLeftY = info->NameTopLeftY;
    // The whole array is copied, not just the text, so no tail of a longer old name stays behind.
    memcpy(o.OsdName, info->OsdName, sizeof o.OsdName);
}

// Returns -1 for a null info without touching the overlays, otherwise 0. It takes no lock itself;
// ORV_Video_ModifyOsd is the locked way in.
int ORV_ResetOsd(const OsdInfoCfg *info)
{
    if (info == nullptr)
        return -1;
    // The overlays go down while runVideoCfg still holds the settings they were made with, and
    // come up again only after setOsdInfo has changed them.
    osd_destroy(0, &runVideoCfg);
    setOsdInfo(info, info->Channel);
    osd_create(0, &runVideoCfg);
    return 0;
}

void ORV_Video_ModifyOsd(const OsdInfoCfg *info)
{
    // The lock spans destroy, copy and create, so another holder of this mutex cannot meet a
    // half-rebuilt overlay.
    ScopedLock<pthread_mutex_t> lock(&cfg_priv_setting_mutex);
    ORV_ResetOsd(info);
}

// The same stored fractions are turned into pixels for each stream separately, so the time sits at
// the same relative place in both pictures. Settings must be updated before the call, since it
// reads them live.
int ORV_Open_TimeOsd()
{
    for (int stream = 0; stream < 2; stream++) {
        VideoOsdPara p = OsdPara(stream, runVideoCfg.OsdInfo.TimeTopLeftX, runVideoCfg.OsdInfo.TimeTopLeftY);
        osd_time_set(stream, &p);
    }
    return 0;
}

// Reads name and position from the live settings through NamePara, so it too has to come after
// they are stored.
int ORV_Open_ChnOsd()
{
    for (int stream = 0; stream < 2; stream++) {
        VideoOsdPara p = NamePara(stream);
        osd_chn_set(stream, &p);
    }
    return 0;
}

// Switches the logo on in the settings, saves them and then places it on both streams. A caller
// need not save the switch for this function's sake.
int ORV_Open_LogoOsd()
{
    runDeviceCfg.EnableLogo = 1;
    DeviceCfgSave();
    APP_LOG_INFO("open runDeviceCfg.EnableLogo=%d \n", runDeviceCfg.EnableLogo);
    const OsdInfoCfg &o = runVideoCfg.OsdInfo;
    // The rows are indexed by stream number: the main logo first, then the one for the second
    // stream.
    const struct {
        uint32_t x, y;
        const char *file;
    } logos[] = {{o.LogoTopLeftX, o.LogoTopLeftY, o.LogoFile}, {o.SubLogoTopLeftX, o.SubLogoTopLeftY, o.SubLogoFile}};
    for (int stream = 0; stream < 2; stream++) {
        const VideoStreamInfo &s = Stream(stream);
        // The zero position is only a placeholder, as the next two statements set x and y. The
        // call is made for the format fields.
        VideoOsdPara p = OsdPara(stream, 0, 0);
        // Logo positions are stored on a 704 by 576 grid, not as fractions. A stored x of 352 on a
        // 1920-wide picture gives 1920 * 352 / 704 = 960. Multiplying before dividing keeps the
        // integer division from dropping the scale.
        p.x = int32_t(s.Width * logos[stream].x / 704);
        p.y = int32_t(s.Height * logos[stream].y / 576);
        // The logo's file name travels in the same text field that carries the camera name for the
        // name overlay.
        snprintf(p.text, sizeof p.text, "%.32s", logos[stream].file);
        osd_logo_set(stream, &p);
    }
    return 0;
}

int UDP_GetOSDInfo(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + 68];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_OSD, 68, 1, 1, 0, rq.head.Stamp});
    // The body is 36 zero bytes and the 32-byte name, 68 in all. After the 32-byte head the name
    // starts at offset 68, which is where UDP_SetOSDParam reads it.
    w.zeros(36).bytes(runVideoCfg.OsdInfo.OsdName, 32);
    return Priv_Reply(rq, out, sizeof out);
}

// Both pointers must cover PRIV_OSD_NAME_LEN bytes. On false the target is left as it was, because
// nothing is written until the whole text has been checked.
bool Priv_TakeOsdName(const uint8_t *field, char *name)
{
    const char *text = reinterpret_cast<const char *>(field);
    // The field may be full with no NUL in it, so the length search is bounded.
    const size_t whole = strnlen(text, PRIV_OSD_NAME_LEN);
    // A UTF-8 name is cut between characters; other bytes (the PC tool's
    // GB2312) where the field ends.
    size_t n = Utf8CutLength(text, whole, PRIV_OSD_NAME_LEN - 1);
    if (!Utf8TextValid(text, n))
        n = std::min(whole, PRIV_OSD_NAME_LEN - 1);
    // The cast matters: bytes from 0x80 up are negative where char is signed, and would then be
    // taken for control characters.
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f)
            return false;
    // n is at most PRIV_OSD_NAME_LEN - 1, so clearing the field first both ends the name with a
    // NUL and removes the old tail.
    memset(name, 0, PRIV_OSD_NAME_LEN);
    memcpy(name, text, n);
    return true;
}

int UDP_SetOSDParam(const PrivRequest &rq)
{
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    // The name goes into a copy, so a refused one leaves the live settings untouched.
    OsdInfoCfg copy = o;
    // The request may end after the name's NUL, before its field does: the
    // bytes that came, zeros after them.
    constexpr size_t kNameAt = 68;
    uint8_t field[PRIV_OSD_NAME_LEN] = {};
    // The test also keeps the unsigned subtraction from wrapping. A request of 73 bytes copies 5
    // and leaves the rest of the field zero.
    if (rq.len > kNameAt)
        memcpy(field, rq.msg + kNameAt, std::min(sizeof field, rq.len - kNameAt));
    if (!Priv_TakeOsdName(field, copy.OsdName)) {
        Priv_Refuse(rq, "camera name with a control character");
        return Priv_ReplyAck(rq, false);
    }
    // setOsdInfo does not copy this field, so it is set here directly.
    memcpy(o.utf8OsdName, copy.OsdName, sizeof o.utf8OsdName);
    if (!Priv_ReplyAck(rq, true))
        return 0;
    Priv_RebuildNameOsd(copy);
    VideoCfgSave();
    return 1;
}

// The switch is read from the live settings, not from info.
void Priv_RebuildNameOsd(const OsdInfoCfg &info)
{
    if (!runVideoCfg.OsdInfo.EnableName)
        return;
    APP_LOG_INFO("[%s %d] chn osd set.........\n", __func__, __LINE__);
    // Both overlays are removed before the name changes, and NamePara then builds the new ones
    // from the settings just stored.
    osd_chn_destroy(0);
    osd_chn_destroy(1);
    setOsdInfo(&info, info.Channel);
    for (int stream = 0; stream < 2; stream++) {
        VideoOsdPara p = NamePara(stream);
        osd_chn_create(stream, &p);
    }
}

// Returns 1 once the reply is sent and 0 if the send fails.
int UDP_Get_OsdPosiTion(const PrivRequest &rq)
{
    const OsdInfoCfg &o = runVideoCfg.OsdInfo;
    uint8_t out[PRIV_HEAD_LEN + 28];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_OSD_POSITION, 28, 1, 1, 0, rq.head.Stamp});
    w.u8(0).u8(runDeviceCfg.EnableLogo).u8(o.EnableTime).u8(o.EnableName);
    // Each float goes out as its raw 32-bit pattern in little-endian order. Four flag bytes, four
    // floats and eight zeros make up the 28 bytes announced in the head.
    for (float f : {o.TimeTopLeftX, o.TimeTopLeftY, o.NameTopLeftX, o.NameTopLeftY})
        w.u32(std::bit_cast<uint32_t>(f));
    w.zeros(8);
    if (Private_Packet_Sendto(rq.sock, out, int(sizeof out), &rq.to) < 0) {
        APP_LOG_ERROR("[%s %d] get Scene_Mode info cmd error!\n", __func__, __LINE__);
        return 0;
    }
    return 1;
}

int UDP_Set_OsdPosiTion(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    // The layout matches the reply of UDP_Get_OsdPosiTion: one byte that is not used, three flags,
    // then four floats.
    r.skip(PRIV_HEAD_LEN + 1);
    const uint8_t setLogo = r.u8(), enableTime = r.u8(), enableName = r.u8();
    // Each initialiser is complete before the next begins, so the reads follow the wire order.
    // Reordering these names would swap coordinates.
    const float timeX = PrivGetF32(r), timeY = PrivGetF32(r), nameX = PrivGetF32(r), nameY = PrivGetF32(r);
    APP_LOG_INFO("[%s %d] osdpositioninfo->SetEnableFlag=%d EnableTime=%d\tEnableName=%d \n", __func__, __LINE__,
                 setLogo, enableTime, enableName);
    APP_LOG_INFO("[%s %d] time %f,%f name %f,%f\n", __func__, __LINE__, double(timeX), double(timeY), double(nameX),
                 double(nameY));
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    // The switches are overwritten further down, so the old values are kept to tell later which
    // overlay has to open or close.
    const uint8_t oldTime = o.EnableTime, oldName = o.EnableName;
    // The settings first; the overlays follow once the files hold them.
    OsdInfoCfg want = o;
    // An overlay that the request leaves off does not count as moved.
    const bool timeMoved = Moved(timeX, timeY, want.TimeTopLeftX, want.TimeTopLeftY) && enableTime == 1;
    if (timeMoved) {
        StoreTimePosition(want, timeX, timeY);
        StoreNamePosition(want, nameX, nameY);
    }
    const bool nameMoved = Moved(nameX, nameY, want.NameTopLeftX, want.NameTopLeftY) && enableName == 1;
    if (nameMoved) {
        StoreTimePosition(want, timeX, timeY);
        StoreNamePosition(want, nameX, nameY);
    }
    CfgChange change;
    change.Take(o.EnableTime) = enableTime;
    change.Take(o.EnableName) = enableName;
    // A false from Set ends the request before Save and before any overlay is touched.
    if (!change.Set(o.TimeTopLeftX, want.TimeTopLeftX, OsdInfoMap) ||
        !change.Set(o.TimeTopLeftY, want.TimeTopLeftY, OsdInfoMap) ||
        !change.Set(o.NameTopLeftX, want.NameTopLeftX, OsdInfoMap) ||
        !change.Set(o.NameTopLeftY, want.NameTopLeftY, OsdInfoMap)) {
        Priv_Refuse(rq, "an overlay position the settings file cannot hold");
        return Priv_ReplyAck(rq, false);
    }
    // Both the request and the stored switch use 1 for on and 2 for off. Only a real change
    // counts: a request of 1 with 1 stored does nothing, and so does a request of 0.
    const bool logoOn = setLogo == 1 && runDeviceCfg.EnableLogo == 2;
    const bool logoOff = setLogo == 2 && runDeviceCfg.EnableLogo == 1;
    if (logoOn || logoOff)
        change.Take(runDeviceCfg.EnableLogo) = logoOn ? 1 : 2;
    // The device file is written only when the logo switch changed. If the save fails, the
    // overlays stay as they are and the client is told so.
    if (!change.Save(CFG_VIDEO_FILE | (logoOn || logoOff ? CFG_DEVICE_FILE : 0u)))
        return Priv_ReplyAck(rq, false);
    // Only a change of the switch acts here: 1 to 0 closes the overlay on both streams, 0 to 1
    // opens it at the position just stored.
    if (oldTime == 1 && enableTime == 0) {
        osd_time_close(0);
        osd_time_close(1);
    } else if (oldTime == 0 && enableTime == 1) {
        ORV_Open_TimeOsd();
    }
    if (oldName == 1 && enableName == 0) {
        osd_chn_close(0);
        osd_chn_close(1);
    } else if (oldName == 0 && enableName == 1) {
        ORV_Open_ChnOsd();
    }
    if (logoOn) {
        // This sets the switch to 1 and saves the device settings once more, with the value
        // already stored above.
        ORV_Open_LogoOsd();
    } else if (logoOff) {
        APP_LOG_INFO("close SetEnableFlag=%d runDeviceCfg.EnableLogo=%d \n", setLogo, runDeviceCfg.EnableLogo);
        osd_logo_close(0);
        osd_logo_close(1);
    }
    // An overlay is moved by closing and reopening it. One that was switched on by the same
    // request is opened above and then once more here.
    if (timeMoved) {
        osd_time_close(0);
        osd_time_close(1);
        ORV_Open_TimeOsd();
    }
    if (nameMoved) {
        osd_chn_close(0);
        osd_chn_close(1);
        ORV_Open_ChnOsd();
    }
    return Priv_ReplyAck(rq, true);
}
