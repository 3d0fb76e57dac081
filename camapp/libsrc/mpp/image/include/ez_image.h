// Image controls over the ISP (device 0) and the scaler (channels 0..2 of the
// three streams): colour, mirror and flip, scene mode, exposure level,
// black-and-white mode, the IR-cut filter and the day/night readings; JPEG
// snapshots from the snapshot encoder and the raw YUV frame grab of QR-code
// provisioning.
#pragma once
#include <cstdint>

struct VideoCfg;

// Command codes of Ez_Isp_SetlmgParam.
enum ImageParamCmd {
    IMAGE_PARAM_BRIGHTNESS = 1, // 0..100
    IMAGE_PARAM_HUE = 2,        // 0..100
    IMAGE_PARAM_SATURATION = 3, // 0..100
    IMAGE_PARAM_CONTRAST = 4,   // 0..100
    IMAGE_PARAM_SCENE = 5,      // any value
    IMAGE_PARAM_MIRROR = 6,     // 0 mirror and flip, 1 mirror, 2 flip, 3 neither
    IMAGE_PARAM_BAW = 7,        // 0 off, else on
};

// The colour record of Orv_SetIPCColor (values 0..100).
struct ColorParam {
    uint32_t reserved[3];
    uint32_t nHue;
    uint32_t nSaturation;
    uint32_t nContrast;
    uint32_t nBrightness;
};

// The one entry that changes the picture. Codes 1..4: Ez_Img_SetCSC's result;
// 5: ORV_ISP_SetSceneMode's; 6: the result of scaler channel 2; 7 and unknown
// codes: 0.
int Ez_Isp_SetlmgParam(int dev, unsigned cmd, int value);
// One colour field of the ISP's effect attribute (codes 1..4): 0 or -1.
int Ez_Img_SetCSC(int dev, unsigned cmd, int value);
// Mirror and flip flags of one scaler channel (a value outside 0..3 keeps
// them): 0 or -1.
int ORV_IMG_ISP_SetMirror(int scalerChannel, int ignored, int mirror);
// Anti-flicker on for every scene mode: 0 or the platform's error.
int ORV_ISP_SetSceneMode(int ignored, int sceneMode);
// Exposure level 1..100 (stored as level / 10); 0 or the platform's error.
int ORV_ISP_SetAeAttr(int level);
// Black-and-white on (saturation 0) or off (saturation back to the middle
// value 128): 0 or the platform's error.
int Ez_IMG_ISP_SetBaw(int on);
// Applies the stored colour settings (start-up): 0.
int Orv_InitColor(void);
// cmd 1: applies and stores each colour value that differs from the stored
// one; saves the video settings when any was stored and returns
// VideoCfgSave's result, else 0. Other cmds: 0.
int Orv_SetIPCColor(int cmd, const ColorParam *color);

// IR-cut filter in for day (non-zero), out for night: the platform's result.
int Ez_Set_Ir_cut(int day);
// IR-detection thresholds of the day/night switch: 0 or -1.
int Ez_Set_Isp_IdrAttr(void);
// IR-detection state (0 day): 0 or -1.
int Ez_Get_Isp_IdrAttr(int8_t *state);
// 1 daylight, 0 dark or unknown.
int Ez_Get_Isp_Cds(void);
// Scene brightness value: the platform's result, -1 for a null pointer.
int Ez_Get_Isp_BrightValue(int *bv);

// Bytes of the snapshot slots the detection side hands Ez_SaveSnapPic.
constexpr int SNAP_PIC_SLOT_SIZE = 204800;
// One encoded frame of vencChannel copied into dst (SNAP_PIC_SLOT_SIZE bytes)
// with its length in *len: 0, or -1 (no frame, or a frame larger than the
// slot, which is dropped).
int Ez_SaveSnapPic(int vencChannel, void *dst, int *len);
// A JPEG of its own from the snapshot encoder (channel 3, fed by scaler
// channel 1 on trigger) into dst (SNAP_PIC_SLOT_SIZE bytes) with its length in
// *len: triggers one frame and takes it, callers in turn in the order they
// came, so no caller takes a picture another one triggered. 0, or -1 as
// Ez_SaveSnapPic (also when the trigger is refused: no second stream).
int Ez_TakeSnapPic(void *dst, int *len);
// The same frame written to "/data/stream_chn0_frame<n>.jpeg": 0 or -1.
int Ez_SaveSnapPic_s(int vencChannel, int n);
// Every tenth second: a snapshot of scaler channel 1 saved by Ez_SaveSnapPic_s
// from encoder channel 3 (nothing starts it).
void *Ez_VideoSencondSnapThread(void *arg);

// One frame of scaler channel (0, scalerChannel) written to path (a device
// path, under the sandbox root) plane by plane into a new owner-only file (an
// existing file or link at path is removed first, never followed): 0, -3 no
// frame, -4 the file cannot be created or written.
int EZ_MID_MPP_CAP_YUV_Frame(int scalerChannel, const char *path);
