// Regions drawn into a caller's picture as the host encoder draws them, for
// the tests that read what an overlay shows.
#pragma once
#include <cstdint>
#include <vector>

#include "host_media.h"

// Draws the regions attached to encoder channel chn into the packed I420
// picture yuv of w x h (w * h luma bytes, then the U and V quarters); the
// result of HOST_MEDIA_ComposeRegions.
inline EI_S32 ComposeRegionsI420(int chn, std::vector<uint8_t> &yuv, uint32_t w, uint32_t h)
{
    VIDEO_FRAME_S f{};
    f.u32Width = w;
    f.u32Height = h;
    f.u32PlaneNum = 3;
    uint8_t *planes[3] = {yuv.data(), yuv.data() + w * h, yuv.data() + w * h * 5 / 4};
    for (int i = 0; i < 3; i++) {
        f.ulPlaneVirAddr[i] = reinterpret_cast<EI_UL>(planes[i]);
        f.u32PlaneStride[i] = i == 0 ? w : w / 2;
    }
    return HOST_MEDIA_ComposeRegions(chn, &f);
}
