/*
 * Keeps the video settings in runVideoCfg and one JSON file, and the motion grid in a binary file
 * of its own. The key maps tie each stored field to its key, type, default and range, and the
 * section list hands them to the shared loader and saver. A load reads the settings, then the
 * grid, derives the extended grid from it, and last corrects stream values the encoders refuse,
 * saving again if anything was repaired. Saving and the grid calls return 1 for success, while
 * CfgFileSave returns 0.
 */
#include "Cfg_Video.h"

#include <cstring>
#include <utility>

#include "Cfg_File.h"
#include "MdArea.h"
#include "app_log.h"
#include "cfg_common.h"
#include "root_path.h"

VideoCfg runVideoCfg;
// The grid as it is stored; ext_MotionData is derived from it while loading. A change to this one
// alone leaves the extended grid as it was until Motion_Area_Extend runs again.
uint8_t cfg_MotionArea[MD_AREA44_SIZE];
uint8_t ext_MotionData[MD_AREA44_SIZE];

namespace {
constexpr const char *kFile = "VideoCfg.CFG";
constexpr const char *kGridFile = "MdAreaCfg.bin";
constexpr VideoImageInfo &img = runVideoCfg.VideoInfo;
constexpr ShelterInfoCfg &shelter = runVideoCfg.ShelterInfo;
constexpr OsdInfoCfg &osd = runVideoCfg.OsdInfo;
constexpr FenceInfoCfg &fence = runVideoCfg.FenceInfo;
} // namespace

// No maximum here exceeds 255, the most a CFG_TYPE_UINT8 value can hold; a wider range would let
// in numbers that the byte cuts off.
const CfgMapItem VidoInfoMap[] = {
    CfgRow("Mirror", &img.Mirror, CFG_TYPE_UINT8, "0", 0, 10, "mirror and flip"),
    CfgRow("SceneMode", &img.SceneMode, CFG_TYPE_UINT8, "0", 0, 255, "0 outdoor, 1 indoor"),
    CfgRow("Hue", &img.Hue, CFG_TYPE_UINT8, "50", 0, 255, "hue"),
    CfgRow("Staturation", &img.Staturation, CFG_TYPE_UINT8, "50", 0, 255, "saturation"),
    CfgRow("Contrast", &img.Contrast, CFG_TYPE_UINT8, "50", 0, 255, "contrast"),
    CfgRow("Brightness", &img.Brightness, CFG_TYPE_UINT8, "50", 0, 255, "brightness"),
    CfgRow("CDSDelay", &img.CDSDelay, CFG_TYPE_UINT8, "3", 0, 10, "day/night delay, s"),
    CfgRow("RecordSteam", &img.RecordSteam, CFG_TYPE_UINT8, "0", 0, 10, "0 main, 1 second"),
    CfgRow("VideoStandard", &img.VideoStandard, CFG_TYPE_UINT8, "50", 0, 100, "50 PAL, 60 NTSC"),
    kCfgMapEnd,
};

// The argument serves as key text and as array index: SHELTER_RECT_ROWS(3) ties "Rect3x" to
// shelter.Rect[3].x. Unlike the NTP server keys, these count from 0.
#define SHELTER_RECT_ROWS(n)                                                                               \
    CfgRow("Rect" #n "x", &shelter.Rect[n].x, CFG_TYPE_FLOAT, "0", 0, 1000000, "cover left"),              \
        CfgRow("Rect" #n "y", &shelter.Rect[n].y, CFG_TYPE_FLOAT, "0", 0, 1000000, "cover top"),           \
        CfgRow("Rect" #n "w", &shelter.Rect[n].w, CFG_TYPE_FLOAT, "0", 0, 1000000, "cover width"),         \
        CfgRow("Rect" #n "h", &shelter.Rect[n].h, CFG_TYPE_FLOAT, "0", 0, 1000000, "cover height"),        \
        CfgRow("Rect" #n "c", &shelter.Rect[n].c, CFG_TYPE_UINT32, "50", 0, 100, "cover colour")

// Two rows and five covers of five rows each make 27 before the end marker. The marker has to stay
// last, because a section passes its map on as a bare pointer without a count.
const CfgMapItem ShelterInfoMap[] = {
    CfgRow("Enable", &shelter.Enable, CFG_TYPE_UINT8, "0", 0, 10, "privacy covers"),
    CfgRow("Channel", &shelter.Channel, CFG_TYPE_UINT8, "1", 0, 255, "channel"),
    SHELTER_RECT_ROWS(0),
    SHELTER_RECT_ROWS(1),
    SHELTER_RECT_ROWS(2),
    SHELTER_RECT_ROWS(3),
    SHELTER_RECT_ROWS(4),
    kCfgMapEnd,
};

// The motion grid has no row here: it is kept in kGridFile, and the video load and save functions
// handle it beside the sections.
const CfgMapItem MontionInfoMap[] = {
    CfgRow("Type", &runVideoCfg.MotionDetect.Type, CFG_TYPE_UINT32, "15", 0, 2048, "alarm and box detections"),
    CfgRow("Channel", &runVideoCfg.MotionDetect.Channel, CFG_TYPE_UINT8, "1", 0, 255, "channel"),
    CfgRow("Sensitive", &runVideoCfg.MotionDetect.Sensitive, CFG_TYPE_UINT8, "50", 0, 255, "motion sensitivity"),
    kCfgMapEnd,
};

// Time and name corners are fractions held as floats, logo corners whole pixels, so a value cannot
// be carried from one kind to the other unconverted. Both name rows hold 31 bytes and a
// terminator: that is 15 Chinese characters in GB2312 at two bytes each, but 10 in UTF-8 at three.
const CfgMapItem OsdInfoMap[] = {
    CfgRow("Channel", &osd.Channel, CFG_TYPE_UINT8, "0", 0, 10, "channel"),
    CfgRow("EnableTime", &osd.EnableTime, CFG_TYPE_UINT8, "1", 0, 255, "time shown"),
    CfgRow("EnableName", &osd.EnableName, CFG_TYPE_UINT8, "1", 0, 255, "name shown"),
    CfgRow("EnableLogo", &osd.EnableLogo, CFG_TYPE_UINT8, "1", 0, 255, "main-stream logo shown"),
    CfgRow("SubEnableLogo", &osd.SubEnableLogo, CFG_TYPE_UINT8, "1", 0, 255, "second-stream logo shown"),
    CfgRow("TimeFormat", &osd.TimeFormat, CFG_TYPE_UINT8, "0", 1, 200, "time format code"),
    CfgRow("EnFormat", &osd.EnFormat, CFG_TYPE_UINT32, "0", 0, 200, "date order code"),
    CfgRow("TimeTopLeftX", &osd.TimeTopLeftX, CFG_TYPE_FLOAT, "0.01388", 0, 1000000, "time left, fraction"),
    CfgRow("TimeTopLeftY", &osd.TimeTopLeftY, CFG_TYPE_FLOAT, "0.01736", 0, 1000000, "time top, fraction"),
    CfgRow("NameTopLeftX", &osd.NameTopLeftX, CFG_TYPE_FLOAT, "0.825", 0, 1000000, "name left, fraction"),
    CfgRow("NameTopLeftY", &osd.NameTopLeftY, CFG_TYPE_FLOAT, "0.902", 0, 1000000, "name top, fraction"),
    CfgRow("LogoTopLeftX", &osd.LogoTopLeftX, CFG_TYPE_UINT32, "580", 0, 10000, "logo left, px"),
    CfgRow("LogoTopLeftY", &osd.LogoTopLeftY, CFG_TYPE_UINT32, "10", 0, 10000, "logo top, px"),
    CfgStrRow("LogoFile", osd.LogoFile, 32, "/app/tulm.png", "main-stream logo"),
    CfgRow("SubLogoTopLeftX", &osd.SubLogoTopLeftX, CFG_TYPE_UINT32, "580", 0, 10000, "sub logo left, px"),
    CfgRow("SubLogoTopLeftY", &osd.SubLogoTopLeftY, CFG_TYPE_UINT32, "10", 0, 10000, "sub logo top, px"),
    CfgStrRow("SubLogoFile", osd.SubLogoFile, 32, "/app/tulm_sub.png", "second-stream logo"),
    CfgStrRow("OsdName", osd.OsdName, 32, "", "camera name, GB2312"),
    CfgStrRow("utf8OsdName", osd.utf8OsdName, 32, "", "camera name, UTF-8"),
    kCfgMapEnd,
};

// Takes the key from the member name: STREAM_ROW(MainStream, Width, ...) gives the key "Width" and
// &runVideoCfg.MainStream.Width. Renaming a member therefore renames its key, and existing files
// would no longer supply that setting.
#define STREAM_ROW(s, key, type, def, min, max, desc) CfgRow(#key, &runVideoCfg.s.key, type, def, min, max, desc)

// FixStreamValues looks up defaults here by the keys Framerate, Width and Height. The rows
// themselves admit 0 for these three, so the check after loading is what keeps a 0 from reaching
// the encoders.
const CfgMapItem MainStreamMap[] = {
    STREAM_ROW(MainStream, EncodeVideo, CFG_TYPE_UINT8, "1", 0, 1, "video encoding"),
    STREAM_ROW(MainStream, EncodeAudio, CFG_TYPE_UINT8, "1", 0, 1, "audio in this stream"),
    STREAM_ROW(MainStream, CompressionType, CFG_TYPE_UINT32, "265", 0, 300, "264 or 265"),
    STREAM_ROW(MainStream, Framerate, CFG_TYPE_UINT32, "25", 0, 255, "frames per second"),
    STREAM_ROW(MainStream, StreamFormat, CFG_TYPE_UINT32, "10", 1, 200, "stream format"),
    STREAM_ROW(MainStream, Height, CFG_TYPE_UINT32, "1620", 0, 5000, "height"),
    STREAM_ROW(MainStream, Width, CFG_TYPE_UINT32, "2880", 0, 5000, "width"),
    STREAM_ROW(MainStream, BitRate, CFG_TYPE_UINT32, "2304", 1, 5000, "kbit/s"),
    STREAM_ROW(MainStream, MaxKeyInterval, CFG_TYPE_UINT32, "50", 1, 50, "key-frame interval"),
    STREAM_ROW(MainStream, RateType, CFG_TYPE_UINT32, "1", 0, 255, "rate control"),
    STREAM_ROW(MainStream, ImageQuality, CFG_TYPE_UINT32, "0", 1, 200, "quality"),
    kCfgMapEnd,
};

// The side limits equal the defaults, 640 by 360, so this stream can be made smaller but not
// larger: CfgChange::Set refuses a width of 704 and leaves the field untouched.
const CfgMapItem SecondStreamMap[] = {
    STREAM_ROW(SecondStream, EncodeVideo, CFG_TYPE_UINT8, "1", 0, 1, "video encoding"),
    STREAM_ROW(SecondStream, EncodeAudio, CFG_TYPE_UINT8, "1", 0, 1, "audio in this stream"),
    STREAM_ROW(SecondStream, CompressionType, CFG_TYPE_UINT32, "265", 0, 300, "264 or 265"),
    STREAM_ROW(SecondStream, Framerate, CFG_TYPE_UINT32, "25", 0, 255, "frames per second"),
    STREAM_ROW(SecondStream, StreamFormat, CFG_TYPE_UINT32, "3", 1, 200, "stream format"),
    STREAM_ROW(SecondStream, Height, CFG_TYPE_UINT32, "360", 0, 360, "height"),
    STREAM_ROW(SecondStream, Width, CFG_TYPE_UINT32, "640", 0, 640, "width"),
    STREAM_ROW(SecondStream, RateType, CFG_TYPE_UINT32, "1", 0, 255, "rate control"),
    STREAM_ROW(SecondStream, BitRate, CFG_TYPE_UINT32, "512", 1, 5000, "kbit/s"),
    STREAM_ROW(SecondStream, MaxKeyInterval, CFG_TYPE_UINT32, "50", 1, 50, "key-frame interval"),
    STREAM_ROW(SecondStream, ImageQuality, CFG_TYPE_UINT32, "0", 1, 200, "quality"),
    kCfgMapEnd,
};

// The same keys as in the other two streams, told apart by the section. The default compression is
// 264 here and 265 there.
const CfgMapItem ThirdStreamMap[] = {
    STREAM_ROW(ThirdStream, EncodeVideo, CFG_TYPE_UINT8, "1", 0, 1, "video encoding"),
    STREAM_ROW(ThirdStream, EncodeAudio, CFG_TYPE_UINT8, "1", 0, 1, "audio in this stream"),
    STREAM_ROW(ThirdStream, CompressionType, CFG_TYPE_UINT32, "264", 0, 300, "264 or 265"),
    STREAM_ROW(ThirdStream, Framerate, CFG_TYPE_UINT32, "25", 0, 255, "frames per second"),
    STREAM_ROW(ThirdStream, StreamFormat, CFG_TYPE_UINT32, "3", 1, 200, "stream format"),
    STREAM_ROW(ThirdStream, Height, CFG_TYPE_UINT32, "360", 0, 288, "height"),
    STREAM_ROW(ThirdStream, Width, CFG_TYPE_UINT32, "640", 0, 352, "width"),
    STREAM_ROW(ThirdStream, RateType, CFG_TYPE_UINT32, "1", 0, 255, "rate control"),
    STREAM_ROW(ThirdStream, BitRate, CFG_TYPE_UINT32, "512", 1, 5000, "kbit/s"),
    STREAM_ROW(ThirdStream, MaxKeyInterval, CFG_TYPE_UINT32, "50", 1, 50, "key-frame interval"),
    STREAM_ROW(ThirdStream, ImageQuality, CFG_TYPE_UINT32, "0", 1, 200, "quality"),
    kCfgMapEnd,
};

const CfgMapItem DetEnableInfoMap[] = {
    CfgRow("SoundDetEnable", &runVideoCfg.DetEnable.SoundDetEnable, CFG_TYPE_UINT32, "1", 0, 255,
           "sound detection"),
    CfgRow("SoundDetThreshold", &runVideoCfg.DetEnable.SoundDetThreshold, CFG_TYPE_UINT32, "65", 0, 255,
           "sound level threshold, dB"),
    kCfgMapEnd,
};

// DrawBoxEn lies directly in runVideoCfg, but the file is a list of sections, so it gets a section
// with a single row.
const CfgMapItem DrawBoxInfoMap[] = {
    CfgRow("DrawBoxEn", &runVideoCfg.DrawBoxEn, CFG_TYPE_UINT32, "1", 0, 10, "detection boxes drawn"),
    kCfgMapEnd,
};

// FENCE_POINT_ROWS(17) ties "FencePoint17.x" and "FencePoint17.y" to fence.FencePoint[17]. The map
// uses 0 to 17, which makes 36 rows for 18 points.
#define FENCE_POINT_ROWS(n)                                                                                  \
    CfgRow("FencePoint" #n ".x", &fence.FencePoint[n].x, CFG_TYPE_UINT32, "0", 0, 1000000, "fence point x"), \
        CfgRow("FencePoint" #n ".y", &fence.FencePoint[n].y, CFG_TYPE_UINT32, "0", 0, 1000000, "fence point y")

// Two rows share the key "lingertime"; the second holds the counting-line
// direction. Both are written under it, and each reads back its own member.
const CfgMapItem FenceInfoMap[] = {
    FENCE_POINT_ROWS(0),
    FENCE_POINT_ROWS(1),
    FENCE_POINT_ROWS(2),
    FENCE_POINT_ROWS(3),
    FENCE_POINT_ROWS(4),
    FENCE_POINT_ROWS(5),
    FENCE_POINT_ROWS(6),
    FENCE_POINT_ROWS(7),
    FENCE_POINT_ROWS(8),
    FENCE_POINT_ROWS(9),
    FENCE_POINT_ROWS(10),
    FENCE_POINT_ROWS(11),
    FENCE_POINT_ROWS(12),
    FENCE_POINT_ROWS(13),
    FENCE_POINT_ROWS(14),
    FENCE_POINT_ROWS(15),
    FENCE_POINT_ROWS(16),
    FENCE_POINT_ROWS(17),
    CfgRow("unmantime", &fence.unmantime, CFG_TYPE_UINT32, "1", 0, 10, "unattended-area time"),
    CfgRow("lingertime", &fence.lingertime, CFG_TYPE_UINT32, "1", 0, 10, "loitering time"),
    CfgRow("Entersou", &fence.Entersou, CFG_TYPE_UINT32, "0", 0, 100, "voice on entering"),
    CfgRow("Leavesou", &fence.Leavesou, CFG_TYPE_UINT32, "0", 0, 100, "voice on leaving"),
    CfgRow("Lingersou", &fence.Lingersou, CFG_TYPE_UINT32, "0", 0, 100, "voice on loitering"),
    CfgRow("lingertime", &fence.lingertime2, CFG_TYPE_UINT32, "0", 0, 10, "counting-line direction"),
    kCfgMapEnd,
};

namespace {
// The names stand in the file exactly as spelled here, "MontionInf" and "DetEnableInf" included.
// With a corrected spelling the section would not be found in existing files, and its settings
// would go back to their defaults.
const CfgFileSection kSections[] = {
    {"Deviceinfo", VidoInfoMap},        {"ShelterInfo", ShelterInfoMap},   {"MontionInf", MontionInfoMap},
    {"OsdInfo", OsdInfoMap},            {"MainStream", MainStreamMap},     {"SecondStream", SecondStreamMap},
    {"ThirdStream", ThirdStreamMap},    {"DetEnableInf", DetEnableInfoMap}, {"DrawBoxInfo", DrawBoxInfoMap},
    {"FenceInfo", FenceInfoMap},
};

// The smallest side the encoders take.
constexpr uint32_t kMinStreamSide = 16;

// Values the encoders refuse would leave a stream that never comes up: a frame
// rate of 0 or a side below kMinStreamSide takes its row's default, an odd
// side is rounded down. Said once, here. True when something changed.
bool FixStreamValues(const char *section, const CfgMapItem *map, VideoStreamInfo &s)
{
    bool changed = false;
    // Takes the replacement from the stream's own map, so map and s must belong to the same
    // stream. The log line comes before the assignment because it prints the refused value.
    auto useDefault = [&](const char *key, uint32_t &field) {
        uint32_t def = 0;
        CfgGetDefByName(map, key, &def);
        APP_LOG_ERROR("%s %s %u refused, %u used", section, key, field, def);
        field = def;
        changed = true;
    };
    if (s.Framerate == 0)
        useDefault("Framerate", s.Framerate);
    // The pairs hold pointers, so the loop changes s itself. The minimum is tested before oddness:
    // 15 gets the default instead of becoming 14, while 17 becomes 16, which still meets the
    // minimum and needs no second test.
    for (auto [key, field] : {std::pair{"Width", &s.Width}, std::pair{"Height", &s.Height}}) {
        if (*field < kMinStreamSide) {
            useDefault(key, *field);
        } else if (*field % 2 != 0) {
            APP_LOG_ERROR("%s %s %u is odd, %u used", section, key, *field, *field - 1);
            --*field;
            changed = true;
        }
    }
    return changed;
}
} // namespace

int VideoCfgLoad()
{
    CfgFileLoadResult r = CfgFileLoad(kFile, kSections);
    // VideoCfgLoadDef also selects every grid cell and writes the grid file, so unreadable
    // settings reset the grid with them. The return skips the grid and stream steps below, which
    // are meant for loaded values.
    if (r == CfgFileLoadResult::Failed) {
        VideoCfgLoadDef();
        VideoCfgSave();
        return 0;
    }
    // For the grid calls 0 means failure, unlike CfgFileSave, where it means written.
    if (Orv_GetMdAreaCfg(cfg_MotionArea) == 0) {
        // An empty grid would leave every motion outside the mask: no motion
        // alarm ever. The grid a first start writes instead.
        APP_LOG_ERROR("no motion grid in MdAreaCfg.bin or its copy: every cell selected, as at a first start");
        memset(cfg_MotionArea, 0xFF, sizeof(cfg_MotionArea));
        Orv_SetMdAreaCfg(cfg_MotionArea);
    }
    // Has to follow the block above, so that the extended grid comes from the refilled cells when
    // no grid could be read.
    Motion_Area_Extend(cfg_MotionArea, ext_MotionData);
    bool fixed = FixStreamValues("MainStream", MainStreamMap, runVideoCfg.MainStream);
    // The call stands left of ||, so each stream is checked even when an earlier one was
    // corrected; the other way round, the first correction would skip the remaining streams.
    fixed = FixStreamValues("SecondStream", SecondStreamMap, runVideoCfg.SecondStream) || fixed;
    fixed = FixStreamValues("ThirdStream", ThirdStreamMap, runVideoCfg.ThirdStream) || fixed;
    // Waits until all three streams are checked, so repairs and corrections go out in one save.
    // That save writes the grid as well.
    if (r == CfgFileLoadResult::Repaired || fixed)
        VideoCfgSave();
    return 0;
}

// Unlike the other default loaders this one also writes: the grid file at once, while the settings
// stay in memory until VideoCfgSave. The result is that of the grid write, 1 written or 0 failed.
int VideoCfgLoadDef()
{
    CfgFileLoadDef(kSections);
    memset(cfg_MotionArea, 0xFF, sizeof(cfg_MotionArea));
    memset(ext_MotionData, 0xFF, sizeof(ext_MotionData));
    return Orv_SetMdAreaCfg(cfg_MotionArea);
}

// Returns 1 when both files were written. The settings go first, and when they fail the grid file
// is not touched; when the grid fails, the new settings file is already in place.
int VideoCfgSave()
{
    if (CfgFileSave(kFile, kSections) != 0)
        return 0;
    return Orv_SetMdAreaCfg(cfg_MotionArea);
}

// Fills grid, which must have room for MD_AREA44_SIZE bytes, and returns 1, or returns 0 when
// neither the file nor its copy has the right size. Nothing is copied before the size matches, so
// a damaged file leaves no partial grid behind.
int Orv_GetMdAreaCfg(uint8_t *grid)
{
    if (grid == nullptr) {
        APP_ELOG_ERROR("open MdAreaCfg.bin fail! ");
        return 0;
    }
    // A grid file holds the grid and nothing else: a short (or long) one is
    // damage, and its kept copy is read instead.
    const CfgTreeSource from = CfgLoadKept(kGridFile, [grid](const char *data, size_t size) {
        if (size != MD_AREA44_SIZE)
            return false;
        memcpy(grid, data, size);
        return true;
    });
    if (from == CfgTreeSource::None)
        return 0;
    // The grid came from the kept copy, so it is written back to restore the file itself. The
    // result is ignored: the caller has a good grid even if this write fails.
    if (from == CfgTreeSource::Backup)
        Orv_SetMdAreaCfg(grid);
    APP_LOG_INFO("Orv_GetMdAreaCfg successed! ");
    return 1;
}

// Stores the grid it is given and changes neither cfg_MotionArea nor ext_MotionData; a caller with
// a new grid has to update those itself.
int Orv_SetMdAreaCfg(const uint8_t *grid)
{
    CfgWriteFailures failures;
    // The null test comes first, so CfgWriteKept is not reached without a grid; both cases end in
    // the same log line and return 0.
    if (grid == nullptr || CfgWriteKept(kGridFile, grid, MD_AREA44_SIZE) != 0) {
        failures.Say("write /data/config/MdAreaCfg.bin", __FILE__, __func__, __LINE__);
        return 0;
    }
    APP_LOG_INFO("Orv_SetMdAreaCfg successed! ");
    return 1;
}
