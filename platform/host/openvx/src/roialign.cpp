// RoiAlign over a fixed-point feature map, followed by the graph's networks.
#include "host_vx.h"

#include <cmath>
#include <cstring>

using namespace hostvx;

namespace {

// View of a feature map stored in groups of 16 channels. Within a group each x owns a column of
// stride bytes, holding 16 neighbouring channel values for each y. It owns no memory, so base must
// stay valid while it is used.
struct Feature {
    const uint8_t *base;
    int width, height, channels, elem;
    uint32_t stride;
    float scale;
    float At(int x, int y, int c) const {
        // With width 10, stride 64 and one-byte elements, x = 3, y = 2, c = 18 lies in group 1 at
        // (10 + 3) * 64 + 2 * 16 + 2 = 866.
        size_t off = (size_t(c / 16) * width + x) * stride + (size_t(y) * 16 + c % 16) * elem;
        if (elem == 2) {
            int16_t v;
            std::memcpy(&v, base + off, 2);
            return v * scale;
        }
        return static_cast<int8_t>(base[off]) * scale;
    }
    // Bilinear sample with the published RoiAlign border rules.
    float Sample(float x, float y, int c) const {
        if (y < -1.0f || y > height || x < -1.0f || x > width) return 0.0f;
        if (y <= 0) y = 0;
        if (x <= 0) x = 0;
        int y0 = static_cast<int>(y), x0 = static_cast<int>(x), y1, x1;
        // On the last row both neighbours become that row and y is made whole, so the weight of
        // the second one is zero and no row past the end is read. Columns work the same way.
        if (y0 >= height - 1) y1 = y0 = height - 1, y = static_cast<float>(y0);
        else y1 = y0 + 1;
        if (x0 >= width - 1) x1 = x0 = width - 1, x = static_cast<float>(x0);
        else x1 = x0 + 1;
        float ly = y - y0, lx = x - x0, hy = 1.0f - ly, hx = 1.0f - lx;
        return hy * hx * At(x0, y0, c) + hy * lx * At(x1, y0, c) + ly * hx * At(x0, y1, c) + ly * lx * At(x1, y1, c);
    }
};

}  // namespace

extern "C" vx_status ProcessRoiAlignGraph(void *feature, const RoiAlignParam_S *p, vx_graph g) {
    if (!IsGraph(g) || !g->roi || !g->verified || !p || !feature) return VX_ERROR_INVALID_PARAMETERS;
    const int W = p->dims[0], H = p->dims[1], C = p->dims[2], N = p->dims[3];
    const int elem = p->bits == 16 ? 2 : 1;
    // A grid at least as large as the pooled size gives one or more samples per cell, so the
    // average never divides by zero.
    if (W < 1 || H < 1 || C < 1 || N < 1 || W > 8192 || H > 8192 || C > 4096 || (p->bits != 8 && p->bits != 16) ||
        p->pooled_w < 1 || p->pooled_h < 1 || p->pooled_w > 256 || p->pooled_h > 256 || p->grid_w < p->pooled_w ||
        p->grid_h < p->pooled_h || p->grid_w > 256 * p->pooled_w || p->grid_h > 256 * p->pooled_h ||
        p->fl < -15 || p->fl > 15 || !std::isfinite(p->spatial_scale))
        return VX_ERROR_INVALID_PARAMETERS;
    // Columns are padded to 64 bytes: a height of 5 with one-byte elements needs 80 and takes 128.
    // The scale is 2 to the power of -fl, so fl = 4 means steps of 1/16.
    Feature f{static_cast<const uint8_t *>(feature), W, H, C, elem,
              static_cast<uint32_t>((uint64_t(H) * 16 * elem + 63) / 64 * 64), std::ldexp(1.0f, -p->fl)};
    // Checked before the first read, for all N batches and with channels rounded up to whole
    // groups: 18 channels take two.
    if (!VirtInside(feature, uint64_t(N) * ((C + 15) / 16) * W * f.stride)) return VX_ERROR_INVALID_REFERENCE;
    const int PW = p->pooled_w, PH = p->pooled_h;
    const int gw = p->grid_w / PW, gh = p->grid_h / PH;
    const float s = p->spatial_scale;
    const float sx = p->x0 * s, sy = p->y0 * s;
    // The box is at least one feature cell wide and high, so thin or reversed boxes still give
    // usable steps.
    const float rw = std::max(p->x1 * s - sx, 1.0f), rh = std::max(p->y1 * s - sy, 1.0f);
    const float bw = rw / PW, bh = rh / PH;
    int sz[4] = {1, C, PH, PW};
    cv::Mat pooled(4, sz, CV_32F);
    float *out = pooled.ptr<float>();
    for (int c = 0; c < C; c++)
        for (int ph = 0; ph < PH; ph++)
            for (int pw = 0; pw < PW; pw++) {
                float sum = 0;
                for (int iy = 0; iy < gh; iy++) {
                    // Samples sit in the middle of equal sub-cells: a cell 2 high with gh = 2 is
                    // sampled at 0.5 and 1.5 from its top.
                    float y = sy + ph * bh + (iy + 0.5f) * bh / gh;
                    for (int ix = 0; ix < gw; ix++) sum += f.Sample(sx + pw * bw + (ix + 0.5f) * bw / gw, y, c);
                }
                out[(size_t(c) * PH + ph) * PW + pw] = sum / float(gw * gh);
            }
    std::vector<cv::Mat> in{pooled}, mid, res;
    if (g->has_adapter) {
        if (!Forward(g->adapter, in, mid)) return VX_FAILURE;
        in = mid;
    }
    if (!Forward(g->main, in, res)) return VX_FAILURE;
    // Binding comes before StoreOutput so that the results land in the storage the graph uses now.
    Bind(g);
    for (size_t i = 0; i < res.size(); i++)
        if (!StoreOutput(g->outputs[i], res[i])) return VX_FAILURE;
    return VX_SUCCESS;
}
