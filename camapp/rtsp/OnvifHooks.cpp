// The program's steps of the ONVIF kit: message loop, event body, the
// camera-name OSD, device information and UUID, imaging, the hook table.
#include "OnvifHooks.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "RtspServer.h"
#include "app_log.h"
#include "ez_image.h"
#include "ez_nna.h"
#include "osd.h"
#include "root_path.h"
#include "sleep.h"
#include "utf8_gb2312.h"
#include "utf8_text.h"
#include "whole_file.h"

namespace {

// Written by onvif_task after each wait and read by MotionItem, so event texts report the state at
// the latest message, not at the moment motion began.
int g_motion = 0; // motion flag read at the last message
// The table the forwarders call through. Null until one is registered and again after
// unregister_onvif_callback.
onvif_callback_t *g_hooks = nullptr;

// Calls one hook of the registered table; the member pointer says which. Without a table, or with
// that slot empty, the answer is -1, the same as a hook's own failure may be, so an operation the
// camera does not offer simply fails.
template <typename Fn, typename Arg>
int Forward(Fn onvif_callback_t::*slot, Arg *arg)
{
    // The pointer is read once, so the null test and the call use the same table even if g_hooks
    // changes in between.
    onvif_callback_t *table = g_hooks;
    if (table == nullptr || table->*slot == nullptr)
        return -1;
    return (table->*slot)(arg);
}

// Appends printf-style text to a fixed buffer, never past its end.
struct Writer {
    // The caller's buffer. Writer does not put a terminator in before the first Add, so the
    // builders set out[0] themselves.
    char *out;
    // The whole buffer, the terminator's byte included.
    int size;
    // Characters written so far without the terminator; it stays at size - 1 or below.
    int len = 0;
    // The attribute lets the compiler check the arguments. It counts from 2 because the hidden
    // this is argument 1.
    void Add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // A full buffer swallows further text, so builders can call Add in a row without checking
        // and look at len at the end.
        if (len >= size - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(out + len, static_cast<size_t>(size - len), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what fitted. With size 20 and len 15, a text
        // of 9 writes 4 characters; 15 + 9 = 24 is cut to 19, the terminator's place. A negative
        // result, an encoding error, leaves len as it was.
        if (n > 0)
            len = std::min(len + n, size - 1);
    }
};

// Text as XML character data: the camera name is a user's text.
std::string Escaped(const char *s)
{
    std::string o;
    for (; *s; s++) {
        // Each source character is replaced once, so the ampersands of the replacements are not
        // escaped again. A single quote may pass, because the attributes built here are enclosed
        // in double quotes.
        switch (*s) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += *s;
        }
    }
    return o;
}

// Writes the message's name and value pairs, escaped. The loop is held to ONVIF_MAX_ITEMS as well
// as to n, so a count that is too large does not read past that many items.
void ElementItems(Writer &w, const OnvifItem *items, int n)
{
    for (int i = 0; i < n && i < ONVIF_MAX_ITEMS; i++) {
        std::string name = Escaped(items[i].name), value = Escaped(items[i].value);
        // An empty value becomes a self-closing element rather than an empty pair of tags.
        if (value.empty())
            w.Add("<tt:ElementItem Name=\"%s\" />", name.c_str());
        else
            w.Add("<tt:ElementItem Name=\"%s\">%s</tt:ElementItem>", name.c_str(), value.c_str());
    }
}

// Any flag other than 1 is reported as "false". The value is that of g_motion when the text is
// built, not one stored in the message.
void MotionItem(Writer &w)
{
    w.Add("<tt:SimpleItem Name=\"IsMotion\" Value=\"%s\" />", g_motion == 1 ? "true" : "false");
}

// Copies at most max bytes of UTF-8 text without cutting a character.
void CopyUtf8(char *dst, size_t dstSize, const std::string &src, size_t max)
{
    // dstSize must be at least 1: it is unsigned, and 0 - 1 would become a huge limit.
    size_t n = std::min({src.size(), max, dstSize - 1});
    // UTF-8 continuation bytes have the form 10xxxxxx. If the first byte left out is one, the cut
    // lies inside a character and moves back to its lead byte. With a limit of 31 and a three-byte
    // character at bytes 30 to 32, n goes from 31 to 30 and the character is dropped whole. A text
    // that fits entirely needs no such step.
    while (n > 0 && n < src.size() && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80)
        n--;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Takes the size from the array itself, so it works for arrays and not for pointers. Longer text
// is cut by bytes, with no regard for UTF-8 characters; CopyUtf8 is for text where that matters. A
// const char * source must not be null, since it becomes a std::string.
template <size_t N>
void CopyText(char (&dst)[N], const std::string &src)
{
    snprintf(dst, N, "%s", src.c_str());
}

// Text of the first direct child with this local name. The namespace prefix is skipped because
// clients choose their own: "tt:Type" and "Type" both match "Type". A missing child gives "" and
// not null, so results can go straight into CopyText or atoi.
const char *Text(pugi::xml_node n, const char *local)
{
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        const char *name = c.name();
        const char *colon = strchr(name, ':');
        if (strcmp(colon ? colon + 1 : name, local) == 0)
            return c.child_value();
    }
    return "";
}

// Same matching as Text, but returns the node. A missing child gives pugixml's null node, which
// may be searched further and just yields more empty results, so callers can chain lookups without
// testing each step.
pugi::xml_node Elem(pugi::xml_node n, const char *local)
{
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        const char *name = c.name();
        const char *colon = strchr(name, ':');
        if (strcmp(colon ? colon + 1 : name, local) == 0)
            return c;
    }
    return {};
}

// The camera name on both streams, as the LAN and app commands show it.
void ApplyName(const char *gb2312)
{
    OsdInfoCfg &osd = runVideoCfg.OsdInfo;
    // With the name overlay switched off nothing is drawn; the new name is still in the settings
    // for when it is switched on.
    if (!osd.EnableName)
        return;
    printf("[%s %d] chn osd set.........\n", __func__, __LINE__);
    const VideoStreamInfo *streams[] = {&runVideoCfg.MainStream, &runVideoCfg.SecondStream};
    // Both old overlays go before the first new one is created. Channel 0 is the main stream, 1
    // the second.
    for (int s = 0; s < 2; s++)
        osd_chn_destroy(s);
    for (int s = 0; s < 2; s++) {
        VideoOsdPara p{};
        // The position is kept as a fraction of the picture, so the name sits at the same relative
        // place on both streams: 0.5 is pixel 960 on a width of 1920 and 320 on 640.
        p.x = static_cast<int32_t>(osd.NameTopLeftX * static_cast<float>(streams[s]->Width));
        p.y = static_cast<int32_t>(osd.NameTopLeftY * static_cast<float>(streams[s]->Height));
        p.reserved = -1;
        p.streamFormat = static_cast<int32_t>(streams[s]->StreamFormat);
        p.dateOrder = static_cast<uint8_t>(osd.EnFormat);
        p.timeFormat = osd.TimeFormat;
        snprintf(p.text, sizeof p.text, "%s", gb2312);
        osd_chn_create(s, &p);
    }
}

int ReadUuid(char *out, int size) { return onvif_read_device_uuid(out, size); }
int SaveUuid(const char *uuid) { return onvif_save_device_uuid(uuid); }

// Copies the camera's settings into the kit's configuration: the one login, the RTSP port, the
// stream profiles, imaging and the NTP choice. It runs as the kit's configure step, set in
// Onvif_Init.
void Configure(OnvifConfig *cfg)
{
    // Every operation that changes the camera needs its login.
    cfg->need_auth = 1;
    cfg->user_num = 1;
    CopyText(cfg->users[0].username, runSystemCfg.DeviceInfo.LoginName);
    CopyText(cfg->users[0].password, runSystemCfg.DeviceInfo.LoginPwd);
    cfg->users[0].level = ONVIF_USER_ADMIN;
    cfg->rtsp_port = RtspGetPort();
    const VideoStreamInfo *streams[] = {&runVideoCfg.MainStream, &runVideoCfg.SecondStream};
    // Bounded twice: by the profiles the kit has and by the two streams the camera has. Profile 0
    // describes the main stream, profile 1 the second.
    for (int i = 0; i < cfg->profile_num && i < 2; i++) {
        OnvifProfile &p = cfg->profiles[i];
        const VideoStreamInfo &s = *streams[i];
        // Any compression type other than 265 is announced as H264.
        CopyText(p.encoding, s.CompressionType == 265 ? "H265" : "H264");
        p.width = static_cast<int>(s.Width);
        p.height = static_cast<int>(s.Height);
        p.framerate = static_cast<int>(s.Framerate);
        p.bitrate_limit = static_cast<int>(s.BitRate);
        p.gov_length = static_cast<int>(s.MaxKeyInterval);
        // The source size is the main stream's for both profiles, as both name the same video
        // source.
        p.source_width = static_cast<int>(runVideoCfg.MainStream.Width);
        p.source_height = static_cast<int>(runVideoCfg.MainStream.Height);
    }
    const VideoImageInfo &v = runVideoCfg.VideoInfo;
    cfg->imaging.brightness = v.Brightness;
    cfg->imaging.saturation = v.Staturation;
    cfg->imaging.contrast = v.Contrast;
    // The clock's type is the camera's NTP setting in force, whatever road set it.
    cfg->datetime_ntp = runSystemCfg.Timezone.EnNTP != 0;
}

// The camera's hooks: what ONVIF reads and sets of the camera itself.
int HookGetImaging(OnvifImagingSettings *s)
{
    const VideoImageInfo &v = runVideoCfg.VideoInfo;
    s->has_brightness = s->has_saturation = s->has_contrast = 1;
    s->brightness = v.Brightness;
    s->saturation = v.Staturation;
    s->contrast = v.Contrast;
    return 0;
}

int HookGetOptions(OnvifImagingOptions *o)
{
    // The chained assignment gives the four settings the same range, 0 to 100.
    o->brightness = o->saturation = o->contrast = o->sharpness = {0, 100};
    return 0;
}

int HookGetNtp(OnvifNtp *n)
{
    n->from_dhcp = 0;
    n->server_num = 0;
    // Empty entries are skipped and the rest move up: with the first entry empty and the second
    // set, the second becomes servers[0] and server_num is 1. The limit of four protects the
    // reply's list.
    for (const char *server : runSystemCfg.Timezone.NtpServer)
        if (*server && n->server_num < 4)
            snprintf(n->servers[n->server_num++], sizeof n->servers[0], "%s", server);
    return 0;
}

// The braces fill the structure in the order its members are declared, so a change to that order
// in its declaration must be followed here.
int HookGetProtocols(OnvifNetworkProtocols *p)
{
    *p = {1, onvif_kit_port(), 1, RtspGetPort()};
    return 0;
}

// For operations with nothing left to do here: it reports success and leaves the argument as the
// kit prepared it. An empty slot would not do instead, since Forward turns that into -1.
template <typename T>
int Accept(T *)
{
    return 0;
}

// Built once at start-up by a function called on the spot. Slots not named here start as null and
// stay so, which makes Forward refuse those operations, DeleteOSD, GetDNS and SetNTP among them.
onvif_callback_t g_cameraHooks = [] {
    onvif_callback_t t{};
    t.GetOSDOptions = Accept<OnvifOsdOptions>;
    t.GetOSDs = Accept<OnvifOsdList>;
    t.SynOSDsInfo = Accept<OnvifOsdList>;
    // The name was applied while the request was read.
    t.CreateOSD = Accept<OnvifOsd>;
    t.SetOSD = Accept<OnvifOsd>;
    t.GetImagingSettings = HookGetImaging;
    t.GetOptions = HookGetOptions;
    // Checked and applied by onvif_img_SetImagingSettings.
    t.SetImagingSettings = Accept<OnvifImagingRequest>;
    // The name ONVIF set is the camera's host name; the kit keeps it.
    t.GetHostname = Accept<OnvifHostname>;
    t.SetHostname = Accept<OnvifHostname>;
    t.GetNTP = HookGetNtp;
    t.GetNetworkProtocols = HookGetProtocols;
    return t;
}();

// The kit calls these functions, and each goes on to the table registered at that moment. The
// entries are matched by position, so their order must follow onvif_callback_t. The compiler
// catches a swap between different argument types, but not between CreateOSD, SetOSD and
// DeleteOSD, which share one.
const onvif_callback_t kForwarders = {
    onvif_tds_SetSystemDateAndTimeHandle,
    onvif_tds_GetDeviceInformationHandler,
    onvif_tds_GetScopesHandler,
    onvif_tds_GetCapabilitiesHandler,
    onvif_trt_GetOSDOptionsHandler,
    onvif_trt_GetOSDsHandler,
    onvf_trt_SynOSDsInfoHandler,
    onvif_trt_CreateOSDHandler,
    onvif_trt_SetOSDHandler,
    onvif_trt_DeleteOSDHandler,
    onvif_img_GetImagingSettingsHandler,
    onvif_img_GetOptionsHandler,
    onvif_img_SetImagingSettingsHandler,
    onvif_tds_GetHostnameHandler,
    onvif_tds_SetHostnameHandler,
    onvif_tds_GetDNSHandler,
    onvif_tds_SetDNSHandler,
    onvif_tds_GetNTPHandler,
    onvif_tds_SetNTPHandler,
    onvif_tds_GetNetworkDefaultGatewayHandler,
    onvif_tds_SetNetworkDefaultGatewayHandler,
    onvif_tds_GetNetworkProtocolsHandler,
    onvif_tds_SetNetworkProtocolsHandler,
    onvif_tds_GetDiscoveryModeHandler,
    onvif_tds_SetDiscoveryModeHandler,
    onvif_tds_GetNetworkInterfacesHandler,
    onvif_tds_SetNetworkInterfacesHandler,
};

} // namespace

// Returns the picture's length, or -1. The buffer comes from malloc and is handed over through
// *jpeg, so it is released with free. *jpeg is set on failure too: null when memory ran out,
// otherwise the buffer that got no picture.
int onvif_snapshot(int, unsigned char **jpeg)
{
    *jpeg = static_cast<unsigned char *>(malloc(SNAP_PIC_SLOT_SIZE));
    int len = 0;
    // Ez_TakeSnapPic is not told the buffer's size, so the allocation above must stay as large as
    // the pictures it can write.
    if (*jpeg == nullptr || Ez_TakeSnapPic(*jpeg, &len) != 0)
        return -1;
    return len;
}

// Joins the camera to the ONVIF kit in two layers. The steps are functions the kit calls for the
// camera's own share of the work; the handlers pass through g_hooks. Until the last line registers
// the camera's table, the handlers answer -1.
void Onvif_Init()
{
    OnvifKitSteps steps{};
    steps.task = onvif_task;
    steps.read_uuid = ReadUuid;
    steps.save_uuid = SaveUuid;
    steps.device_information = OnvifDeviceIdentity;
    steps.parse_information = onvif_parse_information_cfg;
    steps.configure = Configure;
    steps.utc_now = onvif_utc_now;
    steps.set_date_time = onvif_tds_SetSystemDateAndTime;
    steps.set_imaging = onvif_img_SetImagingSettings;
    steps.build_osd = build_OSD_xml;
    steps.parse_osd = parse_OSDConfiguration;
    steps.build_message = build_Message_xml;
    steps.snapshot = onvif_snapshot;
    steps.handlers = &kForwarders;
    onvif_kit_set_steps(&steps);
    register_onvif_callback(&g_cameraHooks);
}

// The kit's message loop. It handles one message at a time and returns only on ONVIF_MSG_STOP, so
// a slow request holds up all those after it.
int onvif_task()
{
    prctl(PR_SET_NAME, "onvif_task");
    OnvifNotifyMessage motion;
    onvif_kit_motion_template(&motion);
    int lastType = 0;
    for (;;) {
        // Motion is announced only after a timer message, so a burst of HTTP requests does not add
        // events; at most one pair goes out per timer message, and only while Subscribe is 1. The
        // second event follows two seconds later with a fresh time. No message is taken during
        // that sleep, and g_motion keeps its value for both.
        if (g_motion == 1 && lastType == ONVIF_MSG_TIMER && Subscribe == 1) {
            motion.utc = onvif_utc_now(nullptr, nullptr);
            onvif_kit_notify(&motion);
            MsSleep(2000);
            motion.utc = onvif_utc_now(nullptr, nullptr);
            onvif_kit_notify(&motion);
        }
        OnvifMsg msg;
        lastType = onvif_kit_msg_wait(&msg);
        // Read after the wait and before the message is handled, so texts built while handling it
        // report the current state.
        Get_BMotion(&g_motion);
        switch (lastType) {
        case ONVIF_MSG_HTTP:
            onvif_kit_http_handle(&msg);
            // The client is released here, after its request was handled; a release message comes
            // without a request and just frees.
            onvif_kit_client_free(&msg);
            break;
        case ONVIF_MSG_RELEASE: onvif_kit_client_free(&msg); break;
        case ONVIF_MSG_TIMER: onvif_kit_timer(); break;
        // Marked as the last act, once the loop takes no more messages.
        case ONVIF_MSG_STOP: onvif_kit_mark_stopped(); return 0;
        default: break;
        }
    }
}

// Builds the event's XML from the parts the message has: source, key and data, in that order.
// Returns the length without the terminator, 0 when there is no room at all. A result of size - 1
// can mean that the text was cut, perhaps in the middle of an element.
int build_Message_xml(char *out, int size, const OnvifNotifyMessage *msg)
{
    if (size <= 0)
        return 0;
    out[0] = '\0';
    Writer w{out, size};
    struct tm tm;
    gmtime_r(&msg->utc, &tm);
    char when[80];
    snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    w.Add("<tt:Message UtcTime=\"%s\"", when);
    // The temporary string from Escaped lives until the end of the whole statement, so its c_str()
    // is still valid inside Add.
    if (msg->has_property_operation)
        w.Add(" PropertyOperation=\"%s\"", Escaped(msg->property_operation).c_str());
    w.Add(">");
    // The three tokens are fixed, and V_SRC_CFG_000 is the same source configuration build_OSD_xml
    // names. The message's own elements follow them.
    if (msg->has_source) {
        w.Add("<tt:Source>");
        w.Add("<tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"V_SRC_CFG_000\" />"
              "<tt:SimpleItem Name=\"VideoAnalyticsConfigurationToken\" Value=\"AnalyticsToken1\" />"
              "<tt:SimpleItem Name=\"Rule\" Value=\"MyMotionDetectorRule\" />");
        ElementItems(w, msg->source_elements, msg->source_element_num);
        w.Add("</tt:Source>");
    }
    if (msg->has_key) {
        w.Add("<tt:Key>");
        // The message gives just a number of simple keys, no contents: each is written as the same
        // IsMotion item.
        for (int i = 0; i < msg->key_simple_num && i < ONVIF_MAX_ITEMS; i++)
            MotionItem(w);
        ElementItems(w, msg->key_elements, msg->key_element_num);
        w.Add("</tt:Key>");
    }
    if (msg->has_data) {
        w.Add("<tt:Data>");
        MotionItem(w);
        ElementItems(w, msg->data_elements, msg->data_element_num);
        w.Add("</tt:Data>");
    }
    w.Add("</tt:Message>");
    return w.len;
}

// The motion item alone, with the same rules for size, length and cutting as build_Message_xml.
int build_SimpleItem_xml(char *out, int size)
{
    if (size <= 0)
        return 0;
    out[0] = '\0';
    Writer w{out, size};
    MotionItem(w);
    return w.len;
}

// Describes the camera's name overlay from the settings in force. The overlay passed in is not
// used, so the answer is the same for whichever one is asked about.
int build_OSD_xml(char *out, int size, const OnvifOsd *)
{
    if (size <= 0)
        return 0;
    out[0] = '\0';
    Writer w{out, size};
    w.Add("<tt:VideoSourceConfigurationToken>V_SRC_CFG_000</tt:VideoSourceConfigurationToken>");
    w.Add("<tt:Type>Text</tt:Type>");
    w.Add("<tt:Position><tt:Type>LowerRight</tt:Type>");
    w.Add("</tt:Position>");
    w.Add("<tt:TextString>");
    w.Add("<tt:Type>Plain</tt:Type>");
    // The LAN stores the name's bytes as they came (GB2312 or GBK from the
    // PC tool): the document is UTF-8.
    const OsdInfoCfg &osd = runVideoCfg.OsdInfo;
    const std::string name = Utf8ForPeer(osd.utf8OsdName, sizeof osd.utf8OsdName);
    // Escaped after the conversion: it works byte by byte, and in UTF-8 the bytes of a multi-byte
    // character are never the ASCII ones it replaces.
    w.Add("<tt:PlainText>%s</tt:PlainText>", Escaped(name.c_str()).c_str());
    w.Add("</tt:TextString>");
    return w.len;
}

// Reads an OSD request into *osd and, when it carries a plain text, makes that the camera's name
// at once: stored, saved and drawn. That is why the CreateOSD and SetOSD hooks merely accept.
// Returns -8 without an OSD element; other missing elements just leave empty texts and zeros.
int parse_OSDConfiguration(pugi::xml_node request, OnvifOsd *osd)
{
    pugi::xml_node n = Elem(request, "OSD");
    if (!n)
        return -8;
    CopyText(osd->token, n.attribute("token").value());
    CopyText(osd->source_token, Text(n, "VideoSourceConfigurationToken"));
    CopyText(osd->type, Text(n, "Type"));
    pugi::xml_node pos = Elem(n, "Position");
    CopyText(osd->pos_type, Text(pos, "Type"));
    pugi::xml_node xy = Elem(pos, "Pos");
    osd->pos_x = xy.attribute("x").as_float();
    osd->pos_y = xy.attribute("y").as_float();
    pugi::xml_node text = Elem(n, "TextString");
    CopyText(osd->text_type, Text(text, "Type"));
    CopyText(osd->date_format, Text(text, "DateFormat"));
    CopyText(osd->time_format, Text(text, "TimeFormat"));
    osd->font_size = atoi(Text(text, "FontSize"));
    CopyText(osd->font_color, Text(text, "FontColor"));
    CopyText(osd->background_color, Text(text, "BackgroundColor"));
    CopyText(osd->img_path, Text(Elem(n, "Image"), "ImgPath"));
    pugi::xml_node plain = Elem(text, "PlainText");
    // A request without plain text, a date overlay for instance, must not touch the name. An
    // element that is present but empty does set an empty name.
    if (!plain)
        return 0;
    char utf8[32];
    // 31 bytes and the terminator fill the buffer. Eleven three-byte Chinese characters are 33
    // bytes: ten are kept, 30 bytes, and the eleventh is dropped whole, so the conversion below
    // does not meet half a character.
    CopyUtf8(utf8, sizeof utf8, plain.child_value(), 31);
    char gb2312[GB2312_NAME_SIZE];
    fromutf8Togb2312(utf8, gb2312);
    OsdInfoCfg &info = runVideoCfg.OsdInfo;
    // The name is kept in both encodings: build_OSD_xml reads the UTF-8 one, while the overlay is
    // drawn from the GB2312 one. Both must change together, or ONVIF would report another name
    // than the picture shows.
    CopyText(info.utf8OsdName, utf8);
    CopyText(info.OsdName, gb2312);
    CopyText(osd->plain_text, gb2312);
    VideoCfgSave();
    ApplyName(gb2312);
    return 0;
}

void OnvifDeviceIdentity(OnvifDeviceInfo *info)
{
    const SysDeviceInfo &d = runSystemCfg.DeviceInfo;
    // strnlen stops at the array's end, so a field filled to its last byte without a terminator is
    // read correctly. The parameter must stay a reference: by value the array would become a
    // pointer and sizeof would give the pointer's size.
    auto field = [](const auto &text) { return std::string(text, strnlen(text, sizeof text)); };
    CopyText(info->Manufacturer, "Orvane");
    CopyText(info->Model, field(d.DeviceName));
    CopyText(info->FirmwareVersion, field(d.SoftwareVer));
    // A client tells cameras apart by the serial number: one the camera has
    // not been given yet is its UID, as unique.
    CopyText(info->SerialNumber, field(d.SerialNumber).empty() ? field(d.UID) : field(d.SerialNumber));
    CopyText(info->HardwareId, field(d.HardwareVer));
}

// Overlays the device information in the kit's live configuration with what the given node has.
void onvif_parse_information_cfg(pugi::xml_node node)
{
    OnvifDeviceInfo &info = onvif_kit_config()->information;
    auto take = [&node](const char *name, char *dst, size_t size) {
        // An absent element keeps the value already there; one that is present but empty clears
        // it.
        if (pugi::xml_node e = Elem(node, name))
            snprintf(dst, size, "%s", e.child_value());
    };
    take("Manufacturer", info.Manufacturer, 64);
    take("Model", info.Model, 64);
    take("SerialNumber", info.SerialNumber, 64);
    take("HardwareId", info.HardwareId, sizeof info.HardwareId);
    // The element's own text is not used: if it has any, the version the camera really runs is put
    // in its place.
    if (*Text(node, "FirmwareVersion"))
        CopyText(info.FirmwareVersion, runSystemCfg.DeviceInfo.SoftwareVer);
    // Comes last so that it wins over a manufacturer read from the node above.
    CopyText(info.Manufacturer, "Orvane");
}

// Returns 1 with the stored UUID in out, or 0 with an empty string when the file is missing,
// empty, too long or does not fit. size must be at least 1, as the terminator is written before
// anything else.
int onvif_read_device_uuid(char *out, int size)
{
    out[0] = '\0';
    FILE *f = fopen(RootPath("/data/uuid.txt").c_str(), "rb");
    if (f == nullptr)
        return 0;
    char buf[64];
    size_t len = fread(buf, 1, sizeof buf, f);
    fclose(f);
    // Up to 64 bytes are read, so a longer file still shows up as too long. The count includes
    // line ends: 62 bytes are the most accepted.
    if (len == 0 || len >= 63) {
        if (len != 0)
            printf("[%s %d] filelen = %zu, bufflen = %d\r\n", __func__, __LINE__, len, size);
        return 0;
    }
    // Line ends at the end of the file are not part of the UUID. 36 characters with "\r\n" are
    // read as 38 bytes and become 36, which needs a size of at least 37.
    while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n'))
        len--;
    if (len == 0 || static_cast<int>(len) >= size)
        return 0;
    memcpy(out, buf, len);
    out[len] = '\0';
    return 1;
}

// Returns 1 for saved and 0 for failed, like onvif_read_device_uuid and unlike the functions here
// that return 0 for success.
int onvif_save_device_uuid(const char *uuid)
{
    // The camera's ONVIF identity: written whole, as the settings are.
    if (WriteFileWhole(RootPath("/data/uuid.txt"), uuid, 0644) != 0) {
        APP_LOG_ERROR("[%s %d] open file uuid.txt failed\r\n", __func__, __LINE__);
        return 0;
    }
    return 1;
}

// Checks everything before changing anything: -33 for a video source other than the camera's, -35
// for a value out of range, -1 when the hook refuses. Then it updates the kit's copy and last the
// picture itself.
int onvif_img_SetImagingSettings(OnvifImagingRequest *req)
{
    if (strcmp(req->source_token, "V_SRC_000") != 0)
        return -33;
    const OnvifImagingSettings &s = req->settings;
    const OnvifImagingOptions &o = onvif_kit_config()->imaging_options;
    // Pairs each value with its flag and its allowed range. Exposure and white balance have one
    // flag for two values, so both are checked when it is set.
    struct {
        int has;
        float value;
        OnvifRange range;
    } checks[] = {{s.has_backlight, s.backlight_level, o.backlight_level},
                  {s.has_brightness, s.brightness, o.brightness},
                  {s.has_saturation, s.saturation, o.saturation},
                  {s.has_contrast, s.contrast, o.contrast},
                  {s.has_exposure, s.exposure_time, o.exposure_time},
                  {s.has_exposure, s.gain, o.gain},
                  {s.has_sharpness, s.sharpness, o.sharpness},
                  {s.has_wdr, s.wdr_level, o.wdr_level},
                  {s.has_wb, s.wb_cr_gain, o.wb_cr_gain},
                  {s.has_wb, s.wb_cb_gain, o.wb_cb_gain}};
    for (const auto &c : checks)
        if (c.has && (c.value < c.range.min - 0.01f || c.value > c.range.max + 0.01f))
            return -35;
    // Goes through the hook table, so without a registered table the request fails here, before
    // the kit's copy or the picture changes.
    if (onvif_img_SetImagingSettingsHandler(req) != 0)
        return -1;
    OnvifImagingSettings &stored = onvif_kit_config()->imaging;
    if (s.has_brightness)
        stored.brightness = s.brightness;
    if (s.has_saturation)
        stored.saturation = s.saturation;
    if (s.has_contrast)
        stored.contrast = s.contrast;
    if (s.has_sharpness)
        stored.sharpness = s.sharpness;
    // Values the request leaves out keep the camera's; hue is the camera's
    // own setting (sharpness has no colour control here).
    const VideoImageInfo &v = runVideoCfg.VideoInfo;
    // The colour call takes all four values together, so those not in the request have to be
    // filled in, or they would be set to 0.
    ColorParam color{};
    color.nHue = v.Hue;
    // The cast drops the fraction: 55.9 becomes 55. A value just below zero that passed because of
    // the slack, such as -0.005, becomes 0.
    color.nBrightness = s.has_brightness ? static_cast<uint32_t>(s.brightness) : v.Brightness;
    color.nSaturation = s.has_saturation ? static_cast<uint32_t>(s.saturation) : v.Staturation;
    color.nContrast = s.has_contrast ? static_cast<uint32_t>(s.contrast) : v.Contrast;
    Orv_SetIPCColor(1, &color);
    return 0;
}

// Keeps the pointer and makes no copy, so the table must live as long as it is registered. Null is
// refused with -1 and the earlier table stays. The table must not hold the forwarders below: they
// would call themselves through it without end.
int register_onvif_callback(onvif_callback_t *table)
{
    if (table == nullptr)
        return -1;
    g_hooks = table;
    return 0;
}

// From here on the forwarders return -1 until another table is registered.
void unregister_onvif_callback() { g_hooks = nullptr; }

// The registered table itself, or null when there is none; changes made through it take effect at
// once.
onvif_callback_t *get_onvif_callback() { return g_hooks; }

// clang-format off
int onvif_tds_SetSystemDateAndTimeHandle(OnvifDateTimeRequest *a) { return Forward(&onvif_callback_t::SetSystemDateAndTime, a); }
// The camera's own table leaves this slot empty, so it answers -1; the identity reaches the kit
// through the device_information step instead.
int onvif_tds_GetDeviceInformationHandler(OnvifDeviceInfo *a) { return Forward(&onvif_callback_t::GetDeviceInformation, a); }
int onvif_tds_GetScopesHandler(OnvifScopes *a) { return Forward(&onvif_callback_t::GetScopes, a); }
int onvif_tds_GetCapabilitiesHandler(OnvifCapabilities *a) { return Forward(&onvif_callback_t::GetCapabilities, a); }
int onvif_trt_GetOSDOptionsHandler(OnvifOsdOptions *a) { return Forward(&onvif_callback_t::GetOSDOptions, a); }
int onvif_trt_GetOSDsHandler(OnvifOsdList *a) { return Forward(&onvif_callback_t::GetOSDs, a); }
int onvf_trt_SynOSDsInfoHandler(OnvifOsdList *a) { return Forward(&onvif_callback_t::SynOSDsInfo, a); }
int onvif_trt_CreateOSDHandler(OnvifOsd *a) { return Forward(&onvif_callback_t::CreateOSD, a); }
int onvif_trt_SetOSDHandler(OnvifOsd *a) { return Forward(&onvif_callback_t::SetOSD, a); }
int onvif_trt_DeleteOSDHandler(OnvifOsd *a) { return Forward(&onvif_callback_t::DeleteOSD, a); }
int onvif_img_GetImagingSettingsHandler(OnvifImagingSettings *a) { return Forward(&onvif_callback_t::GetImagingSettings, a); }
int onvif_img_GetOptionsHandler(OnvifImagingOptions *a) { return Forward(&onvif_callback_t::GetOptions, a); }
// onvif_img_SetImagingSettings calls this once the ranges are checked; a result other than 0 stops
// it before anything is stored.
int onvif_img_SetImagingSettingsHandler(OnvifImagingRequest *a) { return Forward(&onvif_callback_t::SetImagingSettings, a); }
int onvif_tds_GetHostnameHandler(OnvifHostname *a) { return Forward(&onvif_callback_t::GetHostname, a); }
int onvif_tds_SetHostnameHandler(OnvifHostname *a) { return Forward(&onvif_callback_t::SetHostname, a); }
// With the camera's table, DNS, the gateway, discovery mode, the network interfaces and the
// setting of NTP and protocols have no hook: these forwarders return -1.
int onvif_tds_GetDNSHandler(OnvifDns *a) { return Forward(&onvif_callback_t::GetDNS, a); }
int onvif_tds_SetDNSHandler(OnvifDns *a) { return Forward(&onvif_callback_t::SetDNS, a); }
int onvif_tds_GetNTPHandler(OnvifNtp *a) { return Forward(&onvif_callback_t::GetNTP, a); }
int onvif_tds_SetNTPHandler(OnvifNtp *a) { return Forward(&onvif_callback_t::SetNTP, a); }
int onvif_tds_GetNetworkDefaultGatewayHandler(OnvifGateway *a) { return Forward(&onvif_callback_t::GetNetworkDefaultGateway, a); }
int onvif_tds_SetNetworkDefaultGatewayHandler(OnvifGateway *a) { return Forward(&onvif_callback_t::SetNetworkDefaultGateway, a); }
int onvif_tds_GetNetworkProtocolsHandler(OnvifNetworkProtocols *a) { return Forward(&onvif_callback_t::GetNetworkProtocols, a); }
int onvif_tds_SetNetworkProtocolsHandler(OnvifNetworkProtocols *a) { return Forward(&onvif_callback_t::SetNetworkProtocols, a); }
int onvif_tds_GetDiscoveryModeHandler(OnvifDiscoveryMode *a) { return Forward(&onvif_callback_t::GetDiscoveryMode, a); }
int onvif_tds_SetDiscoveryModeHandler(OnvifDiscoveryMode *a) { return Forward(&onvif_callback_t::SetDiscoveryMode, a); }
int onvif_tds_GetNetworkInterfacesHandler(OnvifNetworkInterfaces *a) { return Forward(&onvif_callback_t::GetNetworkInterfaces, a); }
int onvif_tds_SetNetworkInterfacesHandler(OnvifNetworkInterfaces *a) { return Forward(&onvif_callback_t::SetNetworkInterfaces, a); }
// clang-format on
