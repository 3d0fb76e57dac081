// The kit's configuration: its defaults and "onvif_config.xml" over them.
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

// The array length N is deduced from the destination, so a caller can't pass a wrong size. Text
// longer than N - 1 bytes is cut and the result still ends in a NUL.
template <size_t N>
void Copy(char (&dst)[N], const std::string &src)
{
    snprintf(dst, N, "%s", src.c_str());
}

// The fallback stands in only for a missing or empty element. Text that is present goes through
// atoi, so "abc" gives 0 and not the fallback, and range checks are left to the caller.
int Int(const pugi::xml_node &n, const char *path, int fallback)
{
    std::string t = ChildText(n, path);
    return t.empty() ? fallback : atoi(t.c_str());
}

// Clears the whole record first, so a slot can be reused without old text or flags showing
// through. Tokens come from the index: index 1 gives "PROFILE_001" and "V_ENC_001", which keeps
// them distinct as long as each slot passes its own index.
void DefaultProfile(OnvifProfile *p, int index, int width, int height, const char *uri)
{
    memset(p, 0, sizeof *p);
    snprintf(p->token, sizeof p->token, "PROFILE_%03d", index);
    snprintf(p->name, sizeof p->name, "PROFILE_%03d", index);
    p->source_width = 2880;
    p->source_height = 1620;
    p->has_encoder = 1;
    snprintf(p->encoder_token, sizeof p->encoder_token, "V_ENC_%03d", index);
    Copy(p->encoding, "H264");
    p->width = width;
    p->height = height;
    p->quality = 4;
    p->session_timeout = 60;
    p->framerate = 15;
    p->encoding_interval = 1;
    // The first profile is the large stream and gets 2048; each other index gets 512.
    p->bitrate_limit = index == 0 ? 2048 : 512;
    p->gov_length = 30;
    Copy(p->codec_profile, "Main");
    p->has_audio_source = 1;
    p->has_audio_encoder = 1;
    Copy(p->audio_encoding, "PCMU");
    p->audio_sample_rate = 8;
    p->audio_bitrate = 64;
    p->audio_session_timeout = 60;
    Copy(p->stream_uri, uri);
}

// Builds a profile from its XML element on top of DefaultProfile, so token, name and source size
// always come from the index and never from the file. The encoder and audio flags are then cleared
// and come back only when the element names something the kit knows; without that, a profile
// lacking "video_encoder" would still announce the default H264 one.
void ParseProfile(const pugi::xml_node &n, OnvifProfile *p, int index)
{
    DefaultProfile(p, index, 0, 0, "");
    p->has_encoder = 0;
    p->has_audio_source = 0;
    p->has_audio_encoder = 0;
    if (pugi::xml_node enc = Child(n, "video_encoder")) {
        std::string e = ChildText(enc, "encoding");
        // Path of the codec's own options below "video_encoder". It stays null for JPEG, which has
        // no such group here, so gov_length and codec_profile keep the values DefaultProfile gave
        // them.
        const char *opts = nullptr;
        if (e == "H264") {
            opts = "h264/h264_profile";
        } else if (e == "H265") {
            opts = "h265/h265_profile";
        } else if (e == "MPEG4" || e == "MPV4-ES") {
            e = "MPEG4";
            opts = "mpeg4/mpeg4_profile";
        } else if (e != "JPEG") {
            // An unknown encoding empties the name, which skips the block below and leaves
            // has_encoder at 0.
            e.clear();
        }
        if (!e.empty()) {
            p->has_encoder = 1;
            Copy(p->encoding, e);
            p->width = Int(enc, "width", 0);
            p->height = Int(enc, "height", 0);
            p->quality = Int(enc, "quality", 4);
            p->session_timeout = Int(enc, "session_timeout", 60);
            p->framerate = Int(enc, "framerate", 15);
            p->encoding_interval = Int(enc, "encoding_interval", 1);
            p->bitrate_limit = Int(enc, "bitrate_limit", 2048);
            if (opts) {
                std::string o = opts;
                // The part before the slash is the group element: "h264/h264_profile" gives
                // "h264", where gov_length is read beside the profile name.
                std::string group = o.substr(0, o.find('/'));
                p->gov_length = Int(Child(enc, group.c_str()), "gov_length", 30);
                Copy(p->codec_profile, ChildText(enc, opts));
            }
        }
    }
    p->has_audio_source = HasChild(n, "audio_source");
    if (pugi::xml_node a = Child(n, "audio_encoder")) {
        // Both spellings of a codec are folded into one, so the rest of the kit has to compare
        // with "PCMU" and "MP4A-LATM" only. Any other name leaves the profile without an audio
        // encoder.
        std::string e = ChildText(a, "encoding");
        if (e == "PCMU" || e == "G711")
            e = "PCMU";
        else if (e == "AAC" || e == "MP4A-LATM")
            e = "MP4A-LATM";
        else
            e.clear();
        if (!e.empty()) {
            p->has_audio_encoder = 1;
            Copy(p->audio_encoding, e);
            p->audio_session_timeout = Int(a, "session_timeout", 60);
            p->audio_sample_rate = Int(a, "sample_rate", 8);
            p->audio_bitrate = Int(a, "bitrate", 64);
        }
    }
    Copy(p->stream_uri, ChildText(n, "stream_uri"));
}

// Matches without regard to case. A missing or misspelt level falls to anonymous, the lowest one,
// so a typing error in the file can't raise a user's rights.
int Level(const std::string &name)
{
    if (strcasecmp(name.c_str(), "Administrator") == 0)
        return ONVIF_USER_ADMIN;
    if (strcasecmp(name.c_str(), "Operator") == 0)
        return ONVIF_USER_OPERATOR;
    if (strcasecmp(name.c_str(), "User") == 0)
        return ONVIF_USER_USER;
    return ONVIF_USER_ANONYMOUS;
}

// Entries past ONVIF_MAX_SERVERS are dropped without a log line. Ports 0 and 65535 count as "not
// set" and become ONVIF_DEFAULT_PORT, so a "servers" element without "server_port" ends up on
// 8000.
void AddServer(OnvifConfig *cfg, const std::string &ip, int port)
{
    if (cfg->server_num >= ONVIF_MAX_SERVERS)
        return;
    OnvifServerEntry &e = cfg->servers[cfg->server_num++];
    Copy(e.ip, ip);
    e.port = (port == 0 || port == 65535) ? ONVIF_DEFAULT_PORT : port;
}

} // namespace

// Has to run before ConfigLoad, which changes only what the file names and relies on these values
// for the rest. The clearing at the top also sets each count to 0, so there are no users and no
// servers until something adds them.
void ConfigDefaults(OnvifConfig *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    // Clients whose request is being read, each a descriptor on one thread:
    // enough that strangers on hundreds of addresses leave the owner room.
    cfg->http_max_users = 512;
    cfg->need_auth = 0;
    Copy(cfg->information.Manufacturer, "IPCamera");
    Copy(cfg->information.Model, "IPC");
    Copy(cfg->information.FirmwareVersion, "1.0");
    Copy(cfg->information.SerialNumber, "000000");
    Copy(cfg->information.HardwareId, "1.0");
    DefaultProfile(&cfg->profiles[0], 0, 2880, 1620, "video1");
    DefaultProfile(&cfg->profiles[1], 1, 640, 360, "video2");
    cfg->profile_num = 2;
    const char *scopes[] = {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/audio_encoder",
                            "onvif://www.onvif.org/Profile/Streaming",  "onvif://www.onvif.org/Profile/T",
                            "onvif://www.onvif.org/hardware/IPC",       "onvif://www.onvif.org/name/IPCamera"};
    // scopes.num starts at 0 from the memset and counts up with each copy; the list must stay
    // within ONVIF_MAX_SCOPES, as this loop does not check it.
    for (const char *s : scopes)
        Copy(cfg->scopes.items[cfg->scopes.num++], s);
    cfg->event.renew_interval = 60;
    // The simulation sends made-up motion to every subscriber: off unless
    // the file asks for it.
    cfg->event.simulate_enable = 0;
    cfg->event.simulate_interval = 60;
    cfg->rtsp_port = 554;
    cfg->discoverable = 1;
    Copy(cfg->hostname.name, "IPCamera");
    OnvifImagingOptions &o = cfg->imaging_options;
    o.brightness = o.saturation = o.contrast = o.sharpness = {0, 100};
    o.backlight_level = o.wdr_level = {0, 100};
    o.wb_cr_gain = o.wb_cb_gain = {0, 255};
    o.exposure_time = {1, 40000};
    o.gain = {0, 100};
    // An empty range, minimum equal to maximum: the iris has no span to set.
    o.iris = {0, 0};
    OnvifImagingSettings &s = cfg->imaging;
    s.has_brightness = s.has_saturation = s.has_contrast = s.has_sharpness = 1;
    s.brightness = s.saturation = s.contrast = s.sharpness = 50;
}

// Lays the file's values over those already in cfg. A missing or blank file returns 0 and leaves
// cfg alone; only malformed XML returns -1, and that happens before the first write to cfg, so a
// broken file never leaves a half-changed configuration.
int ConfigLoad(const char *path, OnvifConfig *cfg)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return 0;
    std::string text;
    char buf[4096];
    size_t n;
    // Reading stops once 1 MiB has been collected, which bounds the memory a huge file can take. A
    // longer file is cut there, and the parser then sees only that first part.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    fclose(f);
    // A file of nothing but white space counts as no file, so it gives neither an error nor a log
    // line.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return 0;
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype)) {
        onvif_kit_log("%s is not well-formed XML: defaults kept\n", path);
        return -1;
    }
    pugi::xml_node root = doc.document_element();
    // Counts the server sources seen. A top-level "server_port" sets it to 1, so the "servers"
    // elements that follow are added behind that entry; without it, the first "servers" element
    // clears the list before adding itself.
    int servers = 0;
    std::string firstPort = ChildText(root, "server_port");
    if (!firstPort.empty()) {
        cfg->server_num = 0;
        AddServer(cfg, ChildText(root, "server_ip"), atoi(firstPort.c_str()));
        servers = 1;
    }
    for (pugi::xml_node s = Child(root, "servers"); s; s = s.next_sibling(s.name())) {
        if (servers++ == 0)
            cfg->server_num = 0;
        AddServer(cfg, ChildText(s, "server_ip"), Int(s, "server_port", 0));
    }
    // The current value serves as the fallback, so a file without the element passes through the
    // same check as one that has it. A value out of range is logged and the earlier one stays.
    if (const int places = Int(root, "http_max_users", cfg->http_max_users); places >= 1 && places <= kMaxReadingPlaces)
        cfg->http_max_users = places;
    else
        onvif_kit_log("%s: http_max_users %d is not within 1..%d: %d kept\n", path, places, kMaxReadingPlaces,
                      cfg->http_max_users);
    cfg->need_auth = Int(root, "need_auth", cfg->need_auth);
    cfg->log_enable = Int(root, "log_enable", cfg->log_enable);
    cfg->log_level = Int(root, "log_level", cfg->log_level);
    // The program's step does this parsing, so the steps must be registered before the file is
    // loaded; otherwise the element is skipped.
    if (pugi::xml_node info = Child(root, "information"); info && g_haveSteps)
        g_steps.parse_information(info);
    // The first "user" element drops the users already in cfg, so the file replaces the list
    // instead of adding to it. With no such element the list stays. Profiles and scopes below
    // follow the same rule.
    bool users = false;
    for (pugi::xml_node u = Child(root, "user"); u; u = u.next_sibling(u.name())) {
        if (!users) {
            cfg->user_num = 0;
            users = true;
        }
        if (cfg->user_num >= ONVIF_MAX_USERS)
            break;
        OnvifUser &dst = cfg->users[cfg->user_num++];
        Copy(dst.username, ChildText(u, "username"));
        Copy(dst.password, ChildText(u, "password"));
        dst.level = Level(ChildText(u, "userlevel"));
    }
    bool profiles = false;
    for (pugi::xml_node p = Child(root, "profile"); p; p = p.next_sibling(p.name())) {
        if (!profiles) {
            cfg->profile_num = 0;
            profiles = true;
        }
        if (cfg->profile_num >= ONVIF_MAX_PROFILES)
            break;
        // The index passed is the slot number, so the tokens follow the order of the file: the
        // third "profile" element becomes "PROFILE_002".
        ParseProfile(p, &cfg->profiles[cfg->profile_num], cfg->profile_num);
        cfg->profile_num++;
    }
    bool scopes = false;
    for (pugi::xml_node s = Child(root, "scope"); s; s = s.next_sibling(s.name())) {
        if (!scopes) {
            cfg->scopes.num = 0;
            scopes = true;
        }
        if (cfg->scopes.num < ONVIF_MAX_SCOPES)
            Copy(cfg->scopes.items[cfg->scopes.num++], s.child_value());
    }
    if (pugi::xml_node e = Child(root, "event")) {
        cfg->event.renew_interval = Int(e, "renew_interval", cfg->event.renew_interval);
        cfg->event.simulate_enable = Int(e, "simulate_enable", cfg->event.simulate_enable);
        cfg->event.simulate_interval = Int(e, "simulate_interval", cfg->event.simulate_interval);
    }
    return 0;
}

// Makes a random UUID in its 36-character text form, which fits the 40-byte buffer with its NUL.
std::string NewUuid()
{
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    // The high half of byte 6 carries the version, 4 for a random UUID: 0xab becomes 0x4b. The top
    // two bits of byte 8 carry the variant, binary 10: 0xff becomes 0xbf. The other 122 bits stay
    // random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[40];
    snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

} // namespace onvifkit

// Walks the text once: zone name, sign, then up to three fields for hours, minutes and seconds. tz
// must not be null. *east_s is written only on success, so a caller's earlier value survives a
// refusal.
int onvif_kit_tz_offset(const char *tz, int *east_s)
{
    const char *p = tz;
    if (*p == '<') {
        const char *end = strchr(p, '>');
        // A quoted name needs at least three characters between the brackets. In "<+03>-3" the
        // closing bracket is 4 places after the opening one, which is just enough.
        if (end == nullptr || end - p < 4)
            return 0;
        p = end + 1;
    } else {
        const char *start = p;
        while (isalpha(static_cast<unsigned char>(*p)))
            p++;
        if (p - start < 3)
            return 0;
    }
    // POSIX counts offsets west of UTC, so the sign is turned round at the end. "IST-5:30" gives
    // sign -1 and parts 5 and 30, hence 19800; "EST5EDT" has no sign and gives -18000.
    int sign = 1;
    if (*p == '+' || *p == '-')
        sign = *p++ == '-' ? -1 : 1;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        int digits = 0, v = 0;
        // At most three digits are taken, so v can't overflow. "CET-100" reads 100 and fails the
        // hour limit of 24; a fourth digit stays unread and is refused after the loop.
        while (isdigit(static_cast<unsigned char>(*p)) && digits < 3) {
            v = v * 10 + (*p++ - '0');
            digits++;
        }
        // A colon must be followed by digits: "CET-1:" reaches the second round with none and is
        // refused.
        if (digits == 0 || (i > 0 && v > 59) || (i == 0 && v > 24))
            return 0;
        parts[i] = v;
        if (*p != ':')
            break;
        p++;
    }
    // What may follow is the daylight-saving part, which has no bearing on
    // the standard offset; it must at least start as a zone name does.
    if (*p != '\0' && *p != '<' && !isalpha(static_cast<unsigned char>(*p)))
        return 0;
    *east_s = -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return 1;
}
