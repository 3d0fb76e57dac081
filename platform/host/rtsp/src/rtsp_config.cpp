// "config.xml": the kit's settings file.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "rtsp_kit.h"

namespace {

// Compares case-sensitively unless anyCase is set, so by default "Url" does not match "url".
bool Named(xmlNode *n, const char *name, bool anyCase = false)
{
    // The children of an element also include the whitespace text and comments between tags; this
    // skips them, so callers can walk a list unfiltered.
    if (n->type != XML_ELEMENT_NODE)
        return false;
    const char *have = reinterpret_cast<const char *>(n->name);
    return anyCase ? strcasecmp(have, name) == 0 : strcmp(have, name) == 0;
}

// Copies the element's text (at most size-1 characters).
void Text(xmlNode *n, char *out, size_t size)
{
    // libxml2 allocates this string, hence the xmlFree below; a null result is written as an empty
    // string. snprintf ends the copy with a zero even when it cuts it short.
    xmlChar *t = xmlNodeGetContent(n);
    snprintf(out, size, "%s", t ? reinterpret_cast<const char *>(t) : "");
    xmlFree(t);
}

// Reads decimal digits after leading blanks and stops at the first other character: "25fps" gives
// 25, and empty or non-numeric text gives 0.
long Number(xmlNode *n)
{
    char buf[32];
    Text(n, buf, sizeof buf);
    return strtol(buf, nullptr, 10);
}

// Number with negative values raised to 0: "-5" gives 0, "2048" stays 2048.
int NonNegative(xmlNode *n)
{
    long v = Number(n);
    return v < 0 ? 0 : static_cast<int>(v);
}

// Fills the next free user entry; elements beyond RTSP_MAX_USERS are ignored.
void ReadUser(xmlNode *node, RtspConfig *cfg)
{
    if (cfg->user_num >= RTSP_MAX_USERS)
        return;
    // The entry is counted before its children are read, so an element lacking a name or password
    // still takes a place, with the absent field left empty by the loader's memset.
    RtspUser &u = cfg->users[cfg->user_num++];
    for (xmlNode *c = node->children; c; c = c->next) {
        if (Named(c, "username"))
            Text(c, u.username, sizeof u.username);
        else if (Named(c, "password"))
            Text(c, u.password, sizeof u.password);
    }
}

// Appends one output in document order, ignoring those beyond RTSP_MAX_OUTPUTS. Settings not given
// stay zero from the loader's memset.
void ReadOutput(xmlNode *node, RtspConfig *cfg)
{
    if (cfg->output_num >= RTSP_MAX_OUTPUTS)
        return;
    RtspOutput &o = cfg->outputs[cfg->output_num++];
    char name[32];
    for (xmlNode *c = node->children; c; c = c->next) {
        if (Named(c, "url")) {
            Text(c, o.url, sizeof o.url);
        } else if (Named(c, "video")) {
            for (xmlNode *v = c->children; v; v = v->next) {
                if (Named(v, "codec")) {
                    Text(v, name, sizeof name);
                    // An unknown name stores RTSP_VIDEO_NONE; it does not make the load fail.
                    o.video.codec = rtsp_video_codec_from_name(name);
                } else if (Named(v, "width")) {
                    o.video.width = static_cast<int>(Number(v));
                } else if (Named(v, "height")) {
                    o.video.height = static_cast<int>(Number(v));
                } else if (Named(v, "framerate")) {
                    o.video.framerate = static_cast<int>(Number(v));
                } else if (Named(v, "bitrate")) {
                    o.video.bitrate = NonNegative(v);
                }
            }
        } else if (Named(c, "audio")) {
            for (xmlNode *a = c->children; a; a = a->next) {
                if (Named(a, "codec")) {
                    Text(a, name, sizeof name);
                    o.audio.codec = rtsp_audio_codec_from_name(name);
                } else if (Named(a, "samplerate")) {
                    o.audio.samplerate = static_cast<int>(Number(a));
                } else if (Named(a, "channels")) {
                    long ch = Number(a);
                    // Clamped to 0..2: "6" becomes 2 and "-1" becomes 0.
                    o.audio.channels = ch < 0 ? 0 : ch > 2 ? 2 : static_cast<int>(ch);
                } else if (Named(a, "bitrate")) {
                    o.audio.bitrate = NonNegative(a);
                }
            }
        }
    }
}

} // namespace

// Ignores case, so "h264" matches, but the whole name must agree: "H.264" gives RTSP_VIDEO_NONE.
int rtsp_video_codec_from_name(const char *name)
{
    static const struct {
        const char *name;
        int codec;
    } table[] = {{"H264", RTSP_VIDEO_H264}, {"H265", RTSP_VIDEO_H265}, {"MP4", RTSP_VIDEO_MPEG4}, {"JPEG", RTSP_VIDEO_JPEG}};
    for (const auto &e : table) {
        if (strcasecmp(name, e.name) == 0)
            return e.codec;
    }
    return RTSP_VIDEO_NONE;
}

// Ignores case like the video lookup; plain "G711" is taken as the A-law variant.
int rtsp_audio_codec_from_name(const char *name)
{
    static const struct {
        const char *name;
        int codec;
    } table[] = {{"G711", RTSP_AUDIO_G711A}, {"G711A", RTSP_AUDIO_G711A}, {"G711U", RTSP_AUDIO_G711U},
                 {"G726", RTSP_AUDIO_G726},  {"AAC", RTSP_AUDIO_AAC},     {"G722", RTSP_AUDIO_G722},
                 {"OPUS", RTSP_AUDIO_OPUS}};
    for (const auto &e : table) {
        if (strcasecmp(name, e.name) == 0)
            return e.codec;
    }
    return RTSP_AUDIO_NONE;
}

// Returns 0 with the defaults when there is no file to read, and -1 when the file does not parse;
// cfg then holds the defaults too.
int rtsp_config_load(const char *path, RtspConfig *cfg)
{
    // Must come before any parsing: the user, output and address counts start from this zero.
    memset(cfg, 0, sizeof *cfg);
    cfg->serverport = RTSP_DEFAULT_PORT;
    cfg->log_enable = 1;
    snprintf(cfg->video_id, sizeof cfg->video_id, "video");
    snprintf(cfg->audio_id, sizeof cfg->audio_id, "audio");

    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || st.st_size == 0)
        return 0;
    // The parser may not fetch anything over the network and prints no messages, so a null result
    // is the only sign of failure.
    xmlDoc *doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return -1;
    xmlNode *root = xmlDocGetRootElement(doc);
    // The root element's own name is not checked. A repeated single setting overwrites the earlier
    // one, while addresses, users and outputs accumulate.
    for (xmlNode *n = root ? root->children : nullptr; n; n = n->next) {
        if (Named(n, "serverip")) {
            if (cfg->serverip_num < RTSP_MAX_SERVER_IPS)
                Text(n, cfg->serverip[cfg->serverip_num++], sizeof cfg->serverip[0]);
        } else if (Named(n, "serverport")) {
            cfg->serverport = static_cast<int>(Number(n));
        } else if (Named(n, "loop_nums")) {
            cfg->loop_nums = static_cast<int>(Number(n));
        } else if (Named(n, "multicast")) {
            cfg->multicast = static_cast<int>(Number(n));
        } else if (Named(n, "need_auth")) {
            cfg->need_auth = static_cast<int>(Number(n));
        } else if (Named(n, "crypt")) {
            cfg->crypt = static_cast<int>(Number(n));
        } else if (Named(n, "log_enable")) {
            cfg->log_enable = static_cast<int>(Number(n));
        } else if (Named(n, "log_level")) {
            cfg->log_level = static_cast<int>(Number(n));
        } else if (Named(n, "user")) {
            ReadUser(n, cfg);
        } else if (Named(n, "output", true)) {
            // Only this tag is matched in any case, so "Output" works too; the tags inside it must
            // be lower case.
            ReadOutput(n, cfg);
        }
    }
    // Text and Number copied the values out, so nothing in cfg points into the document.
    xmlFreeDoc(doc);
    return 0;
}
