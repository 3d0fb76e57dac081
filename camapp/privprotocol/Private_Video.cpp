// Settings-port commands of the video streams and the picture colours.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Cfg_Change.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "GPIOControl.h"
#include "Net_Thread.h"
#include "Private_Handlers.h"
#include "app_log.h"
#include "cfg_common.h"
#include "cover.h"
#include "ez_image.h"
#include "scoped_lock.h"

namespace {

// The LAN protocol's stream-format bits and the main stream each sets.
struct StreamFormatRow {
    // Value used in requests and replies. ORV_SetStreamFormat compares it whole, so a request with
    // two bits set matches no row.
    uint32_t bit;
    // The number kept in the main stream's StreamFormat, from which StreamFormatBit finds the wire
    // bit again.
    uint32_t format;
    uint32_t width, height, bitRate;
};
constexpr StreamFormatRow kStreamFormats[] = {
    {0x80, 7, 1920, 1080, 1024},    {0x1000, 8, 2304, 1296, 1300},  {0x2000, 9, 2560, 1440, 2304},
    {0x4000, 10, 2880, 1620, 2304}, {0x8000, 11, 2592, 1944, 2304}, {0x10000, 12, 3840, 2160, 5120},
};
// Reported for the second stream both as its current format and as its only settable one. It has
// no row in kStreamFormats, so sending it to ORV_SetStreamFormat changes nothing.
constexpr uint32_t kSubStreamFormatBit = 0x200;

// Searches the table from format to bit, e.g. 9 gives 0x2000. A format without a row gives 0,
// which the capabilities reply then carries as no bit set.
uint32_t StreamFormatBit(uint32_t format)
{
    for (const StreamFormatRow &row : kStreamFormats)
        if (row.format == format)
            return row.bit;
    return 0;
}

// 265 gives 0, and every other compression type gives 1.
uint32_t CodecFlag(const VideoStreamInfo &s) { return s.CompressionType == 265 ? 0 : 1; }

// The main stream's settable formats follow the model letter of the
// software version.
uint32_t SettableMainFormats()
{
    const char *ver = runSystemCfg.DeviceInfo.SoftwareVer;
    // The letter is the 14th character. strnlen keeps the search inside the array and shows that
    // index 13 lies before the terminator; a shorter version gives '\0' and so no settable format.
    const char c = strnlen(ver, sizeof runSystemCfg.DeviceInfo.SoftwareVer) > 13 ? ver[13] : '\0';
    // Each mask joins two bits of kStreamFormats: 0x5000 is 0x1000 and 0x4000 (2304x1296 and
    // 2880x1620), 0x14000 is 0x4000 and 0x10000 (2880x1620 and 3840x2160).
    return c == '5' ? 0x5000 : c == '8' ? 0x14000 : 0;
}

// One channel takes 60 bytes: four numbers, 40 bytes of URL and a closing zero. Two of them fill
// the 120-byte body of UDP_GetVideoParam, so a change here must change that size too.
void PutChannel(LeWriter &w, const VideoStreamInfo &s, const char *url)
{
    w.u32(s.Framerate).u32(s.BitRate).u32(s.MaxKeyInterval).u32(CodecFlag(s)).text(url, 40).u32(0);
}

// Writes 40 bytes per stream, half of the 80-byte body in UDP_GetCapabilities. For the second
// stream the key-frame interval goes out as 0.
void PutCapabilities(LeWriter &w, const VideoStreamInfo &s, bool main)
{
    w.u32(s.Framerate).u32(s.BitRate).u32(main ? s.MaxKeyInterval : 0).u32(0);
    w.u32(main ? StreamFormatBit(s.StreamFormat) : kSubStreamFormatBit).u32(s.Framerate).zeros(8);
    w.u32(CodecFlag(s)).u32(main ? SettableMainFormats() : kSubStreamFormatBit);
}

// A colour value of the wire (0..255) in the picture's 0..100.
uint32_t ColourPercent(int32_t v) { return uint32_t(int64_t(v) * 100 / 255); }

} // namespace

// Changes the main stream's settings in memory only; saving and applying them is left to the
// caller. An unknown bit leaves them as they were, and the result is 0 either way.
int ORV_SetStreamFormat(uint32_t bit)
{
    for (const StreamFormatRow &row : kStreamFormats)
        if (row.bit == bit) {
            VideoStreamInfo &m = runVideoCfg.MainStream;
            m.Width = row.width;
            m.Height = row.height;
            m.BitRate = row.bitRate;
            m.StreamFormat = row.format;
        }
    return 0;
}

int UDP_GetColorInfo(const PrivRequest &rq)
{
    const uint32_t chn = rq.head.Flag;
    // A channel other than 0 or 1 is still answered, but with 0 in the head's fourth field and 0
    // for channel and stream format. The colours are sent regardless, as both channels share one
    // set.
    const bool known = chn == 0 || chn == 1;
    const VideoImageInfo &v = runVideoCfg.VideoInfo;
    const VideoStreamInfo &s = chn == 0 ? runVideoCfg.MainStream : runVideoCfg.SecondStream;
    uint8_t out[PRIV_HEAD_LEN + 68];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_COLOR, 68, known ? 1u : 0u, 1, 0, rq.head.Stamp});
    w.u32(0).u32(known ? chn : 0).u32(0).u32(v.Hue).u32(v.Staturation).u32(v.Contrast).u32(v.Brightness).u32(0);
    // Nine numbers take 36 of the 68 body bytes; the remaining 32 are zeroed so that no stack
    // contents go out.
    w.u32(known ? s.StreamFormat : 0).zeros(w.left());
    int ret = Private_Packet_Sendto(rq.sock, out, int(sizeof out), &rq.to);
    APP_LOG_DEBUG("[%s %d] Get color hue=%d,sat=%d,con=%d,bri=%d,chn=%d,ret=%d \n", __func__, __LINE__, v.Hue,
                  v.Staturation, v.Contrast, v.Brightness, int(chn), ret);
    if (ret < 0) {
        APP_LOG_ERROR("[%s %d] Set color info cmd error!\n", __func__, __LINE__);
        return 0;
    }
    return 1;
}

int UDP_SetCOLORParam(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    // The four values stand at bytes 44 to 59 of the message, in the order hue, saturation,
    // contrast, brightness.
    r.skip(44);
    int32_t raw[4];
    for (int32_t &v : raw)
        v = int32_t(r.u32());
    // Values run 0..255; the picture settings would wrap others.
    for (int32_t v : raw)
        if (v < 0 || v > 255) {
            Priv_Refuse(rq, "a colour value outside 0..255");
            return Priv_ReplyAck(rq, false);
        }
    ColorParam c{};
    // The division drops the fraction: 128 becomes 12800 / 255 = 50, and 255 becomes exactly 100.
    c.nHue = ColourPercent(raw[0]);
    c.nSaturation = ColourPercent(raw[1]);
    c.nContrast = ColourPercent(raw[2]);
    c.nBrightness = ColourPercent(raw[3]);
    // The answer goes out before the lock is taken, so the sender does not wait for the picture
    // change. If it cannot be sent, the colours stay as they are.
    if (!Priv_ReplyAck(rq, true))
        return 0;
    ScopedLock<pthread_mutex_t> lock(&cfg_priv_setting_mutex);
    Orv_SetIPCColor(1, &c);
    return 1;
}

int UDP_GetVideoParam(const PrivRequest &rq)
{
    const int status = Get_Network_Status();
    // With neither a wired nor a Wi-Fi link there is no address: both URLs stay empty and the
    // head's fourth field is 0, while the stream settings are still reported.
    const char *ip = status == NETWORK_WIRED  ? runNetCfg.RJ45Info.IPAddr
                     : status == NETWORK_WIFI ? runNetCfg.WifiInfo.IPAddr
                                              : nullptr;
    char mainUrl[64] = "", subUrl[64] = "";
    if (ip != nullptr) {
        // An IPv4 address in text has at most 15 characters, so the URL is at most 33 long and
        // fits the 40-byte field of PutChannel.
        snprintf(mainUrl, sizeof mainUrl, "rtsp://%.15s:554/video1", ip);
        snprintf(subUrl, sizeof subUrl, "rtsp://%.15s:554/video2", ip);
    }
    APP_LOG_DEBUG("Net=%d,ml=%s,sl=%s.\n", status, mainUrl, subUrl);
    uint8_t out[PRIV_HEAD_LEN + 120];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_VIDEO, 120, ip != nullptr ? 1u : 0u, 1, 0, rq.head.Stamp});
    PutChannel(w, runVideoCfg.MainStream, mainUrl);
    PutChannel(w, runVideoCfg.SecondStream, subUrl);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_SetVideoParam(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    // Read from here: format at byte 88, frame rate at 92, key-frame interval at 100; the four
    // bytes at 96 are passed over.
    r.skip(88);
    const uint32_t mainFormat = r.u32(), fps = r.u32();
    r.skip(4);
    const uint32_t gop = r.u32();
    APP_LOG_INFO("[%s %d] Set Video Param recv_data->MainChannel.StreamFormat=%d.\n", __func__, __LINE__,
                 int(mainFormat));
    // A zero in either value leaves both as they are; the stream format is still set.
    if (fps != 0 && gop != 0) {
        VideoStreamInfo &second = runVideoCfg.SecondStream;
        // Both values are checked before either is stored, and the format is set later still, so a
        // refused request changes nothing.
        if (!CfgValueFits(SecondStreamMap, &second.Framerate, fps) ||
            !CfgValueFits(SecondStreamMap, &second.MaxKeyInterval, gop)) {
            Priv_Refuse(rq, "a frame rate or key-frame interval the settings file cannot hold");
            return Priv_ReplyAck(rq, false);
        }
        second.Framerate = fps;
        second.MaxKeyInterval = gop;
    }
    ORV_SetStreamFormat(mainFormat);
    if (!Priv_ReplyAck(rq, true))
        return 0;
    {
        // The inner block releases the mutex before Orv_Reset_Ipc runs.
        ScopedLock<pthread_mutex_t> lock(&cfg_priv_setting_mutex);
        VideoCfgSave();
    }
    Orv_Reset_Ipc(0);
    return 1;
}

int UDP_GetCapabilities(const PrivRequest &rq)
{
    APP_LOG_DEBUG("[%s %d] ######## UDP_GetCapabilities PARAM #########\n", __func__, __LINE__);
    uint8_t out[PRIV_HEAD_LEN + 80];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_CAPABILITIES, 0, 1, 0, 0, 0});
    PutCapabilities(w, runVideoCfg.MainStream, true);
    PutCapabilities(w, runVideoCfg.SecondStream, false);
    // Logs the body as 20 words, read back from the finished buffer.
    for (size_t i = PRIV_HEAD_LEN; i < sizeof out; i += 4)
        APP_LOG_DEBUG("[%s %d] cap[%zu]=%u\n", __func__, __LINE__, (i - PRIV_HEAD_LEN) / 4, LeGet32(out + i));
    if (Priv_PlainSend(rq, out, sizeof out) < 0) {
        APP_LOG_ERROR("[%s %d] %d send failed! \n", __func__, __LINE__, CMD_GET_CAPABILITIES);
        return 0;
    }
    APP_LOG_DEBUG("[%s %d] %d send  \n", __func__, __LINE__, CMD_GET_CAPABILITIES);
    return 1;
}

int UDP_GetSceneMode(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + 5];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_SCENE, 5, 1, 1, 0, rq.head.Stamp});
    w.u8(runVideoCfg.VideoInfo.SceneMode).u8(runVideoCfg.VideoInfo.VideoStandard).zeros(3);
    if (Private_Packet_Sendto(rq.sock, out, int(sizeof out), &rq.to) < 0) {
        APP_LOG_ERROR("[%s %d] get Scene_Mode info cmd error!\n", __func__, __LINE__);
        return 0;
    }
    return 1;
}

int UDP_SetSceneMode(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN);
    const uint8_t Scene_Mode = r.u8(), Video_Standard = r.u8();
    // Answered as the query is: tools match it by that code.
    if (!Priv_SceneFits(Scene_Mode, Video_Standard)) {
        Priv_Refuse(rq, "a scene or video standard the settings file cannot hold");
        return Priv_ReplyAck(rq, false, CMD_GET_SCENE);
    }
    if (!Priv_ReplyAck(rq, true, CMD_GET_SCENE))
        return 0;
    // Held over both the change and the save, until the function returns.
    ScopedLock<pthread_mutex_t> lock(&cfg_priv_setting_mutex);
    Priv_SetScene(Scene_Mode, Video_Standard);
    VideoCfgSave();
    return 1;
}

// Only checks, so that a caller can refuse the pair before anything is changed; Priv_SetScene
// itself checks nothing.
bool Priv_SceneFits(uint8_t scene, uint8_t standard)
{
    const VideoImageInfo &v = runVideoCfg.VideoInfo;
    return CfgValueFits(VidoInfoMap, &v.SceneMode, scene) && CfgValueFits(VidoInfoMap, &v.VideoStandard, standard);
}

// Stores both values but passes only the scene on to the image processor. Saving is left to the
// caller, which here also holds cfg_priv_setting_mutex.
void Priv_SetScene(uint8_t scene, uint8_t standard)
{
    runVideoCfg.VideoInfo.SceneMode = scene;
    runVideoCfg.VideoInfo.VideoStandard = standard;
    Ez_Isp_SetlmgParam(0, IMAGE_PARAM_SCENE, scene);
}

int UDP_GetShelTer_Info(const PrivRequest &rq)
{
    const ShelterInfoCfg &sh = runVideoCfg.ShelterInfo;
    // 104 bytes are 4 for switch, channel and padding plus 20 for each rectangle, which makes room
    // for five.
    uint8_t out[PRIV_HEAD_LEN + 104];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_SHELTER, 104, 1, 1, 0, rq.head.Stamp});
    w.u8(sh.Enable).u8(sh.Channel).zeros(2);
    for (const ShelterRect &c : sh.Rect) {
        APP_LOG_DEBUG("[%s %d] cover x=%f y=%f w=%f h=%f c=%u\n", __func__, __LINE__, double(c.x), double(c.y),
                      double(c.w), double(c.h), c.c);
        // Coordinates travel as the bit pattern of the float, not as a rounded number: 0.5 goes
        // out as 0x3F000000.
        w.u32(std::bit_cast<uint32_t>(c.x)).u32(std::bit_cast<uint32_t>(c.y));
        w.u32(std::bit_cast<uint32_t>(c.w)).u32(std::bit_cast<uint32_t>(c.h)).u32(c.c);
    }
    if (Private_Packet_Sendto(rq.sock, out, int(sizeof out), &rq.to) < 0) {
        APP_LOG_ERROR("[%s %d] get Scene_Mode info cmd error!\n", __func__, __LINE__);
        return 0;
    }
    return 1;
}

int UDP_SetShelTer_Info(const PrivRequest &rq)
{
    ShelterInfoCfg &sh = runVideoCfg.ShelterInfo;
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN);
    CfgChange change;
    bool fits = true;
    // Set stands left of the && so that it runs for every field even after a misfit, and one
    // misfit keeps fits false to the end.
    auto set = [&](auto &field, auto value) { fits = change.Set(field, value, ShelterInfoMap) && fits; };
    set(sh.Enable, r.u8());
    set(sh.Channel, r.u8());
    r.skip(2);
    // Fields are read in the order UDP_GetShelTer_Info writes them; the two must change together.
    for (ShelterRect &c : sh.Rect) {
        for (float *f : {&c.x, &c.y, &c.w, &c.h})
            set(*f, PrivGetF32(r));
        set(c.c, r.u32());
    }
    if (!fits) {
        Priv_Refuse(rq, "a cover the settings file cannot hold");
        return Priv_ReplyAck(rq, false);
    }
    // Here the acknowledgement waits for the save, so a failed one is reported to the sender and
    // the covers are not applied.
    if (!change.Save(CFG_VIDEO_FILE))
        return Priv_ReplyAck(rq, false);
    cover_set_attr(&runVideoCfg);
    return Priv_ReplyAck(rq, true);
}
