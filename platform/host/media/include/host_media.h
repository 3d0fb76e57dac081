// Host-only controls of the media platform: what a camera board fixes in
// hardware (sources, speaker), set here by environment or by call.
//
// Environment, read when the sensor input / audio input is initialised:
//   CAMAPP_VIDEO_SOURCE  "synthetic" (default) or the path of a video file (looped)
//   CAMAPP_AUDIO_SOURCE  "tone" (default, quiet 440 Hz), "tone:<amplitude>[:<hz>]"
//                        (amplitude 0..32767) or the path of a WAV file (looped)
// and when each sensor input, scaler channel and encoder channel is set up:
//   CAMAPP_HOST_PICTURE  "<width>x<height>" (tests): the largest picture made. A sensor
//                        mode or channel larger than it is made and encoded at the
//                        largest even size within it that keeps its aspect (under
//                        "960x540" a 2880x1620 main stream is encoded at 960x540), with
//                        its regions scaled to match; smaller ones, and the settings
//                        and attributes read back, stay as set. Unset: full size.
// The speaker output goes to <root>/tmp/speaker.wav (8 kHz mono 16-bit),
// appended to across openings of the output device.
//
// Day and night: the IR detector reads <root>/dev/daynight ("night" for dark,
// anything else or no file for daylight); the IR-cut driver writes its
// filter position ("day" or "night") to <root>/dev/ircut.
#pragma once
#include "ei_type.h"
#include "mi_vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called on the encoder's thread with a private copy of each frame just
// before it is encoded (I420 planes mapped): the place where OSD, boxes and
// covers are drawn into the picture. One hook for all channels; NULL removes it.
// Once HOST_MEDIA_SetOverlayHook returns, no call of the hook it replaced is
// running, so that hook's user data may go; not to be called from a hook.
typedef EI_VOID (*HOST_OVERLAY_HOOK)(EI_S32 s32VencChn, VIDEO_FRAME_S *pstFrame, EI_VOID *pUser);
EI_VOID HOST_MEDIA_SetOverlayHook(HOST_OVERLAY_HOOK pfnHook, EI_VOID *pUser);

#define HOST_MEDIA_DAYNIGHT_FILE "/dev/daynight"
#define HOST_MEDIA_IRCUT_FILE "/dev/ircut"

// Draws the regions attached to an encoder channel into an I420 frame with
// packed rows, as the encoder does before encoding (for benchmarks).
EI_S32 HOST_MEDIA_ComposeRegions(EI_S32 s32VencChn, VIDEO_FRAME_S *pstFrame);

// Path of the speaker WAV file (under the sandbox root).
const EI_CHAR *HOST_MEDIA_SpeakerPath(EI_VOID);

// Ground truth of the synthetic scene: where it drew its moving objects in a
// sensor frame, in sensor pixels (of the picture as made, u32SensorWidth x
// u32SensorHeight) before any scaler mirror/flip. The sensor is mounted upside
// down, as on the camera: the scaler's default mirror and flip show the scene
// upright, and in sensor pixels it stands on its head. Scaler frames
// carry their sensor frame's number (VIDEO_FRAME_S.u32FrameSeq); the last 64
// are kept. For scripted detector stand-ins and tests.
typedef struct {
    EI_S32 s32X;
    EI_S32 s32Y;
    EI_U32 u32Width;
    EI_U32 u32Height;
} HOST_RECT_S;

typedef struct {
    EI_U32 u32FrameSeq;
    EI_U64 u64PTS;
    EI_U32 u32SensorWidth;
    EI_U32 u32SensorHeight;
    HOST_RECT_S stWalker;     // the person-sized walker
    HOST_RECT_S astShapes[2]; // the bouncing box and disc
} HOST_SCENE_TRUTH_S;
#define HOST_SCENE_NEWEST 0xFFFFFFFFu
// u32FrameSeq: a frame number or HOST_SCENE_NEWEST. EN_ERR_UNEXIST for a frame
// no longer (or not yet) kept, EN_ERR_NOT_SUPPORT with a video-file source.
EI_S32 HOST_MEDIA_GetSceneTruth(EI_U32 u32FrameSeq, HOST_SCENE_TRUTH_S *pstTruth);

// What a scaler frame shows of the sensor's picture: the sensor frame it was
// made of and whether the scaler mirrored (columns reversed) and flipped (rows
// reversed) it.
typedef struct {
    EI_U32 u32FrameSeq;
    EI_BOOL bMirror;
    EI_BOOL bFlip;
} HOST_FRAME_ORIGIN_S;
// The origin of the scaler frame handed out (and not yet released) whose
// plane-0 address is ulPlane0; EN_ERR_UNEXIST for none. Lets the scripted
// detectors answer for the frame they are given, in its own pixels.
EI_S32 HOST_MEDIA_GetFrameOrigin(EI_UL ulPlane0, HOST_FRAME_ORIGIN_S *pstOrigin);

// Test seam: queues u32Count copies of the channel's newest encoded frame as
// if nobody had taken them (to exercise the stall check without waiting).
EI_S32 HOST_MEDIA_VencStuffForTest(EI_S32 s32VencChn, EI_U32 u32Count);

#ifdef __cplusplus
}
#endif
