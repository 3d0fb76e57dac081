// The video settings file "VideoCfg.CFG" and the motion-area grid file
// "MdAreaCfg.bin" (both in /data/config/), with their records.
#pragma once
#include <cstdint>

#include "Cfg_Interface.h"

struct VideoImageInfo {
    uint8_t Mirror;
    uint8_t SceneMode;
    uint8_t Hue;
    uint8_t Staturation;
    uint8_t Contrast;
    uint8_t Brightness;
    uint8_t CDSDelay;
    uint8_t RecordSteam;   // 0 record the main stream, 1 the second
    uint8_t VideoStandard; // 50 PAL, 60 NTSC
};

// A privacy cover; position and size are fractions of the picture.
struct ShelterRect {
    float x;
    float y;
    float w;
    float h;
    uint32_t c;  // colour index
};

constexpr int SHELTER_RECT_NUM = 5;
struct ShelterInfoCfg {
    uint8_t Enable;
    uint8_t Channel;
    ShelterRect Rect[SHELTER_RECT_NUM];  // keys "Rect0x" ... "Rect4c"
};

struct MotionDetectInfo {
    uint32_t Type;  // AlarmEventMask: which detections raise alarms and draw boxes
    uint8_t Channel;
    uint8_t Sensitive;
};

struct DetEnableInfo {
    uint32_t SoundDetEnable;
    uint32_t SoundDetThreshold;  // dB
};

struct OsdInfoCfg {
    uint8_t Channel;
    uint8_t EnableTime;
    uint8_t EnableName;
    uint8_t EnableLogo;
    uint8_t SubEnableLogo;
    uint8_t TimeFormat;
    uint32_t EnFormat;
    float TimeTopLeftX;
    float TimeTopLeftY;
    float NameTopLeftX;
    float NameTopLeftY;
    uint32_t LogoTopLeftX;
    uint32_t LogoTopLeftY;
    char LogoFile[32];
    uint32_t SubLogoTopLeftX;
    uint32_t SubLogoTopLeftY;
    char SubLogoFile[32];
    char OsdName[32];      // GB2312
    char utf8OsdName[32];
};

// One ONVIF OSD item (152 bytes); nothing fills these, they stay zero.
struct OnvifOsdItem {
    uint8_t Reserved0[32];
    uint8_t RegionHandle;
    uint8_t InUse;
    uint8_t Reserved1[4];
    uint8_t Kind;           // 0 plain text, 3 date and time
    uint8_t Reserved2;
    char DateFormat[33];
    char TimeFormat[35];
    int32_t X;
    int32_t Y;
    uint8_t Reserved3;
    char Text[35];          // UTF-8
};
static_assert(sizeof(OnvifOsdItem) == 152);

struct VideoStreamInfo {
    uint8_t EncodeVideo;
    uint8_t EncodeAudio;
    uint32_t CompressionType;  // 264 or 265
    uint32_t Framerate;
    uint32_t StreamFormat;
    uint32_t Height;
    uint32_t Width;
    uint32_t RateType;
    uint32_t BitRate;          // kbit/s
    uint32_t MaxKeyInterval;
    uint32_t ImageQuality;
};

struct FencePointXY {
    uint32_t x;
    uint32_t y;
};

constexpr int FENCE_POINT_NUM = 18;
struct FenceInfoCfg {
    FencePointXY FencePoint[FENCE_POINT_NUM];  // keys "FencePoint0.x" ... "FencePoint17.y"
    uint32_t unmantime;
    uint32_t lingertime;
    uint32_t Entersou;
    uint32_t Leavesou;
    uint32_t Lingersou;
    uint32_t lingertime2;  // counting-line direction, kept under a second key "lingertime"
};

struct VideoCfg {
    VideoImageInfo VideoInfo;      // section "Deviceinfo"
    ShelterInfoCfg ShelterInfo;    // section "ShelterInfo"
    MotionDetectInfo MotionDetect; // section "MontionInf"
    uint8_t Reserved1[30];
    uint32_t DrawBoxEn;            // section "DrawBoxInfo"
    uint8_t Reserved2[28];
    DetEnableInfo DetEnable;       // section "DetEnableInf"
    OsdInfoCfg OsdInfo;            // section "OsdInfo"
    OnvifOsdItem OnvifOsd[4];      // not kept in the file
    VideoStreamInfo MainStream;    // section "MainStream"
    VideoStreamInfo SecondStream;  // section "SecondStream"
    VideoStreamInfo ThirdStream;   // section "ThirdStream"
    FenceInfoCfg FenceInfo;        // section "FenceInfo"
};

extern VideoCfg runVideoCfg;

// The motion-area grid: 44 x 36 cells, 6 bytes a row (see MdArea.h).
constexpr int MD_AREA44_SIZE = 216;
extern uint8_t cfg_MotionArea[MD_AREA44_SIZE];  // as stored in MdAreaCfg.bin
extern uint8_t ext_MotionData[MD_AREA44_SIZE];  // Motion_Area_Extend of it, read by the detector

extern const CfgMapItem VidoInfoMap[];
extern const CfgMapItem ShelterInfoMap[];
extern const CfgMapItem MontionInfoMap[];
extern const CfgMapItem OsdInfoMap[];
extern const CfgMapItem MainStreamMap[];
extern const CfgMapItem SecondStreamMap[];
extern const CfgMapItem ThirdStreamMap[];
extern const CfgMapItem DetEnableInfoMap[];
extern const CfgMapItem DrawBoxInfoMap[];
extern const CfgMapItem FenceInfoMap[];

// Loads the file and the grid (ext_MotionData derived from it), or the
// defaults (then saved); a grid that neither its file nor its kept copy holds
// is the default one, every cell selected (then saved); returns 0.
int VideoCfgLoad();
// Defaults of every map, grid and mask all 0xFF, grid file written; returns
// Orv_SetMdAreaCfg's result.
int VideoCfgLoadDef();
// Writes the JSON file and then the grid file; 1 written, 0 failed (a failed
// JSON write leaves the grid file untouched).
int VideoCfgSave();
// The grid file and its kept copy beside it (MdAreaCfg.bin.bak), exactly 216
// bytes each. Get: 1 when the file or, when it is missing or damaged (then
// moved aside to .bad), its copy held a grid (the file is then written
// again from the copy); 0 when neither did or grid is null (grid untouched).
// Set: 1 when both were written, else 0.
int Orv_GetMdAreaCfg(uint8_t *grid);
int Orv_SetMdAreaCfg(const uint8_t *grid);
