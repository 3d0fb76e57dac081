// Media service: profiles, video sources, stream and snapshot URIs, OSDs.
// The camera has one video source and one text OSD, the camera name
// ("osd_title"), whose XML and request parsing are the program's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

const char kSourceToken[] = "V_SRC_000";
const char kSourceCfgToken[] = "V_SRC_CFG_000";
const char kOsdToken[] = "osd_title";

std::string Num(long v) { return std::to_string(v); }

// Linear search by exact token; the first match wins when two profiles share one. The result
// points into g_cfg.profiles itself, which ProfileIndex relies on, and is nullptr when nothing
// matches.
const OnvifProfile *FindProfile(const std::string &token)
{
    // Both bounds matter: profile_num says how many entries are filled, and ONVIF_MAX_PROFILES
    // keeps a larger count from running past the array.
    for (int i = 0; i < g_cfg.profile_num && i < ONVIF_MAX_PROFILES; i++)
        if (token == g_cfg.profiles[i].token)
            return &g_cfg.profiles[i];
    return nullptr;
}

// Pointer subtraction, so p must point into g_cfg.profiles: the entry at &profiles[1] gives 1. A
// pointer to a copy of a profile would give a meaningless number.
int ProfileIndex(const OnvifProfile *p) { return static_cast<int>(p - g_cfg.profiles); }

// Renders one profile under the element name the caller needs, "trt:Profiles" in the list and
// "trt:Profile" alone. Optional configurations are appended only when the profile's flags say it
// has them. Pass the entry of g_cfg.profiles by reference, not a copy, because the audio encoder's
// token is made from its address through ProfileIndex.
std::string ProfileXml(const OnvifProfile &p, const char *element)
{
    const int n = g_cfg.profile_num;
    // The source size is taken from the first profile for every profile, since they all share the
    // one video source.
    const OnvifProfile &main = g_cfg.profiles[0];
    std::string x =
        std::string("<") + element + " token=\"" + Xml(p.token) + "\" fixed=\"true\">" + Tag("tt:Name", p.name);
    // The same source configuration token appears in every profile, so its use count is the number
    // of profiles. The encoder configurations further down are counted once each.
    x += std::string("<tt:VideoSourceConfiguration token=\"") + kSourceCfgToken + "\">" +
         Tag("tt:Name", kSourceCfgToken) + Tag("tt:UseCount", Num(n)) + Tag("tt:SourceToken", kSourceToken) +
         "<tt:Bounds x=\"0\" y=\"0\" width=\"" + Num(main.source_width) + "\" height=\"" + Num(main.source_height) +
         "\"/></tt:VideoSourceConfiguration>";
    if (p.has_audio_source)
        x += "<tt:AudioSourceConfiguration token=\"A_SRC_CFG_000\"><tt:Name>A_SRC_CFG_000</tt:Name>" +
             Tag("tt:UseCount", Num(n)) + "<tt:SourceToken>A_SRC_000</tt:SourceToken></tt:AudioSourceConfiguration>";
    if (p.has_encoder) {
        x += "<tt:VideoEncoderConfiguration token=\"" + Xml(p.encoder_token) + "\">" + Tag("tt:Name", p.encoder_token) +
             Tag("tt:UseCount", "1") + Tag("tt:Encoding", p.encoding) + "<tt:Resolution>" +
             Tag("tt:Width", Num(p.width)) + Tag("tt:Height", Num(p.height)) + "</tt:Resolution>" +
             Tag("tt:Quality", Num(p.quality)) + "<tt:RateControl>" + Tag("tt:FrameRateLimit", Num(p.framerate)) +
             Tag("tt:EncodingInterval", Num(p.encoding_interval)) + Tag("tt:BitrateLimit", Num(p.bitrate_limit)) +
             "</tt:RateControl>";
        // Only H264 gets this block; with another encoding the GOP length and codec profile are
        // left out of the reply.
        if (strcmp(p.encoding, "H264") == 0)
            x += "<tt:H264>" + Tag("tt:GovLength", Num(p.gov_length)) + Tag("tt:H264Profile", p.codec_profile) +
                 "</tt:H264>";
        // The zero address, port and TTL go with GetStreamUri, which refuses multicast. The
        // timeout is written as an XML duration: 60 seconds becomes PT60S.
        x += "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address>"
             "</tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>" +
             Tag("tt:SessionTimeout", "PT" + Num(p.session_timeout) + "S") + "</tt:VideoEncoderConfiguration>";
    }
    if (p.has_audio_encoder)
        x += "<tt:AudioEncoderConfiguration token=\"A_ENC_" + Num(ProfileIndex(&p)) + "\">" +
             Tag("tt:Name", "A_ENC_" + Num(ProfileIndex(&p))) + Tag("tt:UseCount", "1") +
             Tag("tt:Encoding", strcmp(p.audio_encoding, "PCMU") == 0 ? "G711" : "AAC") +
             Tag("tt:Bitrate", Num(p.audio_bitrate)) + Tag("tt:SampleRate", Num(p.audio_sample_rate)) +
             "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
             "<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>" +
             Tag("tt:SessionTimeout", "PT" + Num(p.audio_session_timeout) + "S") + "</tt:AudioEncoderConfiguration>";
    return x + "</" + element + ">";
}

bool GetProfiles(OpContext &c)
{
    c.out = "<trt:GetProfilesResponse>";
    for (int i = 0; i < g_cfg.profile_num && i < ONVIF_MAX_PROFILES; i++)
        c.out += ProfileXml(g_cfg.profiles[i], "trt:Profiles");
    c.out += "</trt:GetProfilesResponse>";
    return true;
}

// Shared lookup for the operations that take a ProfileToken. On nullptr the fault has already been
// raised through OpFail, so the caller just returns false and must not raise another.
const OnvifProfile *RequestedProfile(OpContext &c)
{
    const OnvifProfile *p = FindProfile(ChildText(c.req->op, "ProfileToken"));
    if (p == nullptr)
        OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:NoProfile", "no such profile");
    return p;
}

bool GetProfile(OpContext &c)
{
    const OnvifProfile *p = RequestedProfile(c);
    if (p == nullptr)
        return false;
    c.out = "<trt:GetProfileResponse>" + ProfileXml(*p, "trt:Profile") + "</trt:GetProfileResponse>";
    return true;
}

bool GetVideoSources(OpContext &c)
{
    const OnvifProfile &main = g_cfg.profiles[0];
    const OnvifImagingSettings &s = g_cfg.imaging;
    // The fixed text is about 150 characters and %g prints at most 13 for a double, so four values
    // fit with room to spare. Longer text added here must be weighed against this size, as
    // snprintf would cut the closing tags.
    char imaging[400];
    snprintf(imaging, sizeof imaging,
             "<tt:Imaging><tt:Brightness>%g</tt:Brightness><tt:ColorSaturation>%g</tt:ColorSaturation>"
             "<tt:Contrast>%g</tt:Contrast><tt:Sharpness>%g</tt:Sharpness></tt:Imaging>",
             s.brightness, s.saturation, s.contrast, s.sharpness);
    c.out = std::string("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"") + kSourceToken + "\">" +
            Tag("tt:Framerate", Num(main.framerate)) + "<tt:Resolution>" + Tag("tt:Width", Num(main.source_width)) +
            Tag("tt:Height", Num(main.source_height)) + "</tt:Resolution>" + imaging +
            "</trt:VideoSources></trt:GetVideoSourcesResponse>";
    return true;
}

// An IPv6 address contains colons, which would run into the port's colon in a URI, so it is put in
// square brackets; an IPv4 address is returned as it is.
std::string Host(const OpContext &c)
{
    const std::string &a = *c.local_addr;
    return a.find(':') != std::string::npos ? "[" + a + "]" : a;
}

std::string MediaUri(const std::string &uri)
{
    return "<trt:MediaUri>" + Tag("tt:Uri", uri) +
           "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
           "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>";
}

// The transport asked for is checked but does not change the answer: RTSP, UDP, TCP and a missing
// protocol all get the same rtsp URI for the profile. Any other protocol, HTTP for instance, is
// refused.
bool GetStreamUri(OpContext &c)
{
    const OnvifProfile *p = RequestedProfile(c);
    if (p == nullptr)
        return false;
    std::string protocol = ChildText(c.req->op, "StreamSetup/Transport/Protocol");
    if (!protocol.empty() && protocol != "RTSP" && protocol != "UDP" && protocol != "TCP")
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidStreamSetup", "only RTSP streams are served");
    if (ChildText(c.req->op, "StreamSetup/Stream") == "RTP-Multicast")
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidStreamSetup", "no multicast streaming");
    c.out = "<trt:GetStreamUriResponse>" +
            MediaUri("rtsp://" + Host(c) + ":" + Num(g_cfg.rtsp_port) + "/" + p->stream_uri) +
            "</trt:GetStreamUriResponse>";
    return true;
}

bool GetSnapshotUri(OpContext &c)
{
    const OnvifProfile *p = RequestedProfile(c);
    if (p == nullptr)
        return false;
    // The port comes from the request's context rather than from g_cfg, because onvif_start may
    // fall back to a free port when the configured one is taken. The profile is named by its
    // index, so the second profile's URI ends in "?profile=1".
    c.out = "<trt:GetSnapshotUriResponse>" +
            MediaUri("http://" + Host(c) + ":" + Num(c.port) + kSnapshotPath + "?profile=" + Num(ProfileIndex(p))) +
            "</trt:GetSnapshotUriResponse>";
    return true;
}

bool GetOSDOptions(OpContext &c)
{
    OnvifOsdOptions o{1, 1};
    // The handler may have written part of its answer before failing, so the limits are set back
    // to one OSD and one plain text.
    if (CallHandler(&OnvifHandlers::GetOSDOptions, &o) != 0)
        o = {1, 1};
    c.out = "<trt:GetOSDOptionsResponse><trt:OSDOptions><tt:MaximumNumberOfOSDs Total=\"" + Num(o.max_osds) +
            "\" PlainText=\"" + Num(o.max_plain_text) +
            "\"/><tt:Type>Text</tt:Type><tt:PositionOption>LowerRight</tt:PositionOption>"
            "<tt:TextOption><tt:Type>Plain</tt:Type></tt:TextOption></trt:OSDOptions></trt:GetOSDOptionsResponse>";
    return true;
}

// Lets the program's build_osd step write the inner XML into a buffer and wraps it in the element
// the caller names, with the fixed token.
std::string OsdXml(const char *element)
{
    OnvifOsdList list = g_cfg.osds;
    CallHandler(&OnvifHandlers::SynOSDsInfo, &list);
    OnvifOsd osd{};
    snprintf(osd.token, sizeof osd.token, "%s", kOsdToken);
    std::vector<char> buf(4096);
    int n = g_steps.build_osd(buf.data(), static_cast<int>(buf.size()), &osd);
    // The length is clamped before it is used to build the string. A negative result gives an
    // empty body, and one beyond the buffer, say 5000, is cut to 4095, so the copy never reads
    // outside the 4096 bytes.
    n = std::max(0, std::min(n, static_cast<int>(buf.size()) - 1));
    return std::string("<") + element + " token=\"" + kOsdToken + "\">" + std::string(buf.data(), n) + "</" + element +
           ">";
}

bool GetOSDs(OpContext &c)
{
    std::string cfg = ChildText(c.req->op, "ConfigurationToken");
    c.out = "<trt:GetOSDsResponse>";
    // No configuration token means all OSDs. An unknown one yields an empty list and not a fault,
    // unlike GetOSD, which refuses an unknown OSD token.
    if (cfg.empty() || cfg == kSourceCfgToken)
        c.out += OsdXml("trt:OSDs");
    c.out += "</trt:GetOSDsResponse>";
    return true;
}

bool GetOSD(OpContext &c)
{
    if (ChildText(c.req->op, "OSDToken") != kOsdToken)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:NoConfig", "no such OSD");
    c.out = "<trt:GetOSDResponse>" + OsdXml("trt:OSD") + "</trt:GetOSDResponse>";
    return true;
}

// The request's OSD through the program's parser (which applies the
// camera name), then the handler of the operation.
bool ApplyOsd(OpContext &c, int (*OnvifHandlers::*slot)(OnvifOsd *), OnvifOsd *osd)
{
    // Callers pass an uninitialised struct, so it is cleared here; fields the parser leaves alone
    // then read as zero or empty, which the source token test below depends on.
    memset(osd, 0, sizeof *osd);
    if (g_steps.parse_osd(c.req->op, osd) != 0)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:NoConfig", "no OSD in the request");
    // An OSD that names no source configuration is accepted, since there is only one it could
    // mean.
    if (osd->source_token[0] && strcmp(osd->source_token, kSourceCfgToken) != 0)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:NoConfig", "no such video source configuration");
    if (CallHandler(slot, osd) != 0)
        return OpFail(c, "env:Receiver", "ter:Action", nullptr, "the OSD could not be applied");
    // Reached only once the handler has succeeded, so a refused OSD leaves g_cfg.osds as it was.
    // The fixed token replaces whatever the request or handler put there, and slot 0 is
    // overwritten: a second CreateOSD replaces the entry rather than adding one.
    snprintf(osd->token, sizeof osd->token, "%s", kOsdToken);
    g_cfg.osds.items[0] = *osd;
    g_cfg.osds.num = 1;
    return true;
}

bool CreateOSD(OpContext &c)
{
    OnvifOsd osd;
    if (!ApplyOsd(c, &OnvifHandlers::CreateOSD, &osd))
        return false;
    c.out =
        std::string("<trt:CreateOSDResponse><trt:OSDToken>") + kOsdToken + "</trt:OSDToken></trt:CreateOSDResponse>";
    return true;
}

bool SetOSD(OpContext &c)
{
    OnvifOsd osd;
    if (!ApplyOsd(c, &OnvifHandlers::SetOSD, &osd))
        return false;
    c.out = "<trt:SetOSDResponse/>";
    return true;
}

bool DeleteOSD(OpContext &c)
{
    OnvifOsd osd{};
    snprintf(osd.token, sizeof osd.token, "%s", ChildText(c.req->op, "OSDToken").c_str());
    if (strcmp(osd.token, kOsdToken) != 0)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:NoConfig", "no such OSD");
    if (CallHandler(&OnvifHandlers::DeleteOSD, &osd) != 0)
        return OpFail(c, "env:Receiver", "ter:Action", nullptr, "the camera-name OSD cannot be deleted");
    c.out = "<trt:DeleteOSDResponse/>";
    return true;
}

} // namespace

// Reading needs the user level, while the three operations that change the OSD need the operator
// level. The row of nulls closes the table, so new operations go above it.
const Operation kMediaOps[] = {
    {kNsMedia, "GetProfiles", GetProfiles, ONVIF_USER_USER},
    {kNsMedia, "GetProfile", GetProfile, ONVIF_USER_USER},
    {kNsMedia, "GetVideoSources", GetVideoSources, ONVIF_USER_USER},
    {kNsMedia, "GetStreamUri", GetStreamUri, ONVIF_USER_USER},
    {kNsMedia, "GetSnapshotUri", GetSnapshotUri, ONVIF_USER_USER},
    {kNsMedia, "GetOSDOptions", GetOSDOptions, ONVIF_USER_USER},
    {kNsMedia, "GetOSDs", GetOSDs, ONVIF_USER_USER},
    {kNsMedia, "GetOSD", GetOSD, ONVIF_USER_USER},
    {kNsMedia, "CreateOSD", CreateOSD, ONVIF_USER_OPERATOR},
    {kNsMedia, "SetOSD", SetOSD, ONVIF_USER_OPERATOR},
    {kNsMedia, "DeleteOSD", DeleteOSD, ONVIF_USER_OPERATOR},
    {nullptr, nullptr, nullptr, 0},
};

} // namespace onvifkit
