// Shared pieces of the host media platform's modules.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "mi_mbase.h"
#include "mi_mlink.h"
#include "host_media.h"
#include "mi_vbuf.h"

namespace hostmedia {

// One I420 picture in one block: Y, then U, then V.
struct Frame {
    Frame(uint32_t width, uint32_t height);
    uint32_t w, h;
    std::vector<uint8_t> data;
    uint64_t pts = 0; // microseconds
    uint32_t seq = 0;
    // A scaler frame: columns (mirror) and rows (flip) reversed against the
    // sensor frame it was made of.
    bool mirrored = false, flipped = false;
    uint8_t *Y() { return data.data(); }
    uint8_t *U() { return data.data() + size_t(w) * h; }
    uint8_t *V() { return U() + size_t(w / 2) * (h / 2); }
    // Describes the planes (mapped) in a platform frame record.
    void Describe(VIDEO_FRAME_S *out);
};
using FramePtr = std::shared_ptr<Frame>;

uint64_t NowUs();
void SleepUntilUs(uint64_t deadline);

// The size of the picture the host makes for a w x h sensor mode, scaler
// channel or encoder channel: w x h itself, or, where CAMAPP_HOST_PICTURE
// (host_media.h) bounds the pictures and w x h exceeds the bound, the largest
// even size within it that keeps the aspect. Read at every call, so each
// device or channel takes the bound in force when it is set up.
struct PictureSize {
    uint32_t w, h;
};
PictureSize HostPictureSize(uint32_t w, uint32_t h); // in mbase.cpp

// A picture source at the sensor's size (synthetic scene or video file).
class VideoSource {
public:
    virtual ~VideoSource() = default;
    // Draws the next picture; truth (when given) receives where the objects
    // are, and the result says whether the source knows that.
    virtual bool Next(Frame &out, HOST_SCENE_TRUTH_S *truth) = 0;
};
std::unique_ptr<VideoSource> MakeVideoSource(uint32_t width, uint32_t height, uint32_t fps);

// Where each module hands frames on.
// The sensor's newest frame and its rate; nextUs: when its next frame's slot
// begins. False when no frame can be taken (device off, buffers all in use).
bool VissTakeFrame(int vissDev, FramePtr &out, uint32_t *fps, uint64_t *nextUs); // in viss_isp.cpp
void IppuDeliver(int ippuDev, const FramePtr &sensorFrame);   // in ippu.cpp
bool IppuDevOfIsp(int ispDev, int *ippuDev, int *vissDev);     // in ippu.cpp
void VencSubmit(int vencChn, const FramePtr &frame, bool snap); // in venc.cpp
// Regions drawn into an encoder channel's frames (in rgn.cpp). Their places
// are in the channel's own w x h; a frame made smaller (HostPictureSize) gets
// them scaled to its size.
bool RgnAttached(int vencChn);
void RgnCompose(int vencChn, Frame &frame, uint32_t w, uint32_t h);
// End points linked from src (in mlink.cpp).
std::vector<MDP_CHN_S> LinkedFrom(MOD_ID_E mod, int dev, int chn);
bool LinkedTo(MOD_ID_E srcMod, int srcDev, int srcChn, MOD_ID_E dstMod, int dstDev, int dstChn);

// Audio output path: decoded PCM from a decoder channel (in audio.cpp).
} // namespace hostmedia

#define HM_ERR(mod, err) EI_DEF_ERR(mod, err)
#define HM_LOG(fmt, ...) EI_MI_MBASE_LOG(EI_LOG_ERR, "[host media] %s: " fmt "\n", __func__, ##__VA_ARGS__)
