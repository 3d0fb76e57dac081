// Regions and their compositor: each encoder channel's frame gets its covers,
// rectangle outlines and bitmaps drawn in before it is encoded (venc.cpp).
// A bitmap is converted to the frame's colour planes once, when it changes,
// with the span of each row that holds pixels that are not clear: a frame
// skips the clear rows and margins of the (mostly clear) text canvases, and
// text, clear or opaque pixel by pixel, takes a byte choice instead of a blend.
// A channel whose frames are made smaller than its size (CAMAPP_HOST_PICTURE)
// gets its regions' places scaled and its bitmaps shrunk to match, the shrunk
// bitmap kept until the bitmap or the scale changes.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "mi_rgn.h"

using namespace hostmedia;

namespace {

// The pixels [x0, x1) of a row of a picture plane from its first to its last
// one that is not clear; binary when each is clear or opaque (text), so it
// is a choice between two bytes rather than a blend.
struct Span {
    uint32_t row, x0, x1;
    bool binary;
};

// A bitmap in the frame's terms: luma and its opacity per pixel, chroma and
// its opacity per 2 x 2 block, and the spans to blend of each.
struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> y, a, u, v, ca;
    std::vector<Span> spans, chromaSpans;
};
using PicturePtr = std::shared_ptr<const Picture>;

// A bitmap shrunk for the frames of a channel made smaller than its size.
struct Shrunk {
    PicturePtr from;         // the bitmap it was made of
    uint32_t fw = 0, fh = 0; // the frame size it is for
    PicturePtr picture;
};

struct Region {
    bool created = false;
    RGN_ATTR_S attr{};
    std::vector<uint8_t> canvas; // what EI_MI_RGN_GetCanvInfo hands out
    PicturePtr picture;
    std::map<int, RGN_CHN_ATTR_S> chn; // encoder channel -> attachment
    std::map<int, Shrunk> shrunk;      // encoder channel -> its shrunk bitmap
};

std::mutex &g_mutex = *new std::mutex;
Region *const g_rgn = new Region[RGN_HANDLE_MAX];
// Regions attached per encoder channel: lets the encoder skip the copy.
std::array<int, 16> &g_attached = *new std::array<int, 16>{};

struct Yuv {
    uint8_t y, u, v;
};

// BT.601 limited range, as the encoders take their input.
Yuv ToYuv(uint32_t rgb)
{
    int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return {uint8_t(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8)),
            uint8_t(128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8)),
            uint8_t(128 + ((112 * r - 94 * g - 18 * b + 128) >> 8))};
}

// The span of each row of a w x h plane that has pixels that are not clear.
std::vector<Span> Spans(const std::vector<uint8_t> &alpha, uint32_t w, uint32_t h)
{
    std::vector<Span> spans;
    for (uint32_t r = 0; r < h; r++) {
        const uint8_t *a = &alpha[size_t(r) * w];
        uint32_t from = 0, to = w;
        while (from < w && a[from] == 0)
            from++;
        while (to > from && a[to - 1] == 0)
            to--;
        if (from == to)
            continue;
        bool binary = std::all_of(a + from, a + to, [](uint8_t v) { return v == 0 || v == 255; });
        spans.push_back({r, from, to, binary});
    }
    return spans;
}

uint32_t BytesPerPixel(uint32_t format) { return format == PIX_FMT_RGBA_8888 ? 4 : 1; }

// Text (PIX_FMT_A8) shows white with a dark edge around each stroke, so it
// reads on any background; RGBA shows as it is.
PicturePtr Prepare(uint32_t format, uint32_t w, uint32_t h, const uint8_t *px, size_t stride)
{
    auto p = std::make_shared<Picture>();
    p->w = w;
    p->h = h;
    size_t n = size_t(w) * h;
    p->y.assign(n, 0);
    p->a.assign(n, 0);
    std::vector<uint8_t> cu(n, 128), cv(n, 128);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            size_t i = size_t(r) * w + c;
            if (format == PIX_FMT_RGBA_8888) {
                const uint8_t *s = px + r * stride + c * 4;
                Yuv yuv = ToYuv(uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2]);
                p->y[i] = yuv.y, cu[i] = yuv.u, cv[i] = yuv.v, p->a[i] = s[3];
                continue;
            }
            uint8_t on = px[r * stride + c];
            if (on) {
                p->y[i] = 235, p->a[i] = on;
                continue;
            }
            bool edge = false;
            for (int dr = -1; dr <= 1 && !edge; dr++)
                for (int dc = -1; dc <= 1 && !edge; dc++) {
                    int rr = int(r) + dr, cc = int(c) + dc;
                    edge = rr >= 0 && cc >= 0 && rr < int(h) && cc < int(w) && px[rr * stride + cc];
                }
            if (edge)
                p->y[i] = 16, p->a[i] = 255;
        }
    uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    p->u.assign(size_t(cw) * ch, 128);
    p->v.assign(size_t(cw) * ch, 128);
    p->ca.assign(size_t(cw) * ch, 0);
    for (uint32_t r = 0; r < ch; r++)
        for (uint32_t c = 0; c < cw; c++) {
            int su = 0, sv = 0, sa = 0, k = 0;
            for (uint32_t rr = r * 2; rr < std::min(h, r * 2 + 2); rr++)
                for (uint32_t cc = c * 2; cc < std::min(w, c * 2 + 2); cc++, k++) {
                    size_t i = size_t(rr) * w + cc;
                    su += cu[i], sv += cv[i], sa += p->a[i];
                }
            size_t o = size_t(r) * cw + c;
            p->u[o] = uint8_t(su / k), p->v[o] = uint8_t(sv / k), p->ca[o] = uint8_t(sa / k);
        }
    p->spans = Spans(p->a, w, h);
    p->chromaSpans = Spans(p->ca, cw, ch);
    return p;
}

// Planes of w x h shrunk to nw x nh: each new pixel the opacity-weighted
// mean of the pixels it covers, its opacity their mean.
void ShrinkPlanes(const std::vector<uint8_t> *const values[], std::vector<uint8_t> *const out[], int n,
                  const std::vector<uint8_t> &alpha, std::vector<uint8_t> &outAlpha, uint32_t w, uint32_t h,
                  uint32_t nw, uint32_t nh)
{
    outAlpha.assign(size_t(nw) * nh, 0);
    for (int k = 0; k < n; k++)
        out[k]->assign(size_t(nw) * nh, 128);
    for (uint32_t r = 0; r < nh; r++) {
        uint32_t r0 = uint32_t(uint64_t(r) * h / nh), r1 = std::max(uint32_t(uint64_t(r + 1) * h / nh), r0 + 1);
        for (uint32_t c = 0; c < nw; c++) {
            uint32_t c0 = uint32_t(uint64_t(c) * w / nw), c1 = std::max(uint32_t(uint64_t(c + 1) * w / nw), c0 + 1);
            uint64_t sa = 0, sv[2] = {0, 0};
            for (uint32_t rr = r0; rr < std::min(r1, h); rr++)
                for (uint32_t cc = c0; cc < std::min(c1, w); cc++) {
                    size_t i = size_t(rr) * w + cc;
                    sa += alpha[i];
                    for (int k = 0; k < n; k++)
                        sv[k] += uint64_t((*values[k])[i]) * alpha[i];
                }
            size_t o = size_t(r) * nw + c;
            outAlpha[o] = uint8_t(sa / (uint64_t(r1 - r0) * (c1 - c0)));
            if (sa > 0)
                for (int k = 0; k < n; k++)
                    (*out[k])[o] = uint8_t(sv[k] / sa);
        }
    }
}

// A picture shrunk by fw / sw across and fh / sh down.
PicturePtr Shrink(const Picture &p, uint32_t fw, uint32_t sw, uint32_t fh, uint32_t sh)
{
    auto q = std::make_shared<Picture>();
    q->w = std::max<uint32_t>(uint32_t((uint64_t(p.w) * fw + sw - 1) / sw), 1);
    q->h = std::max<uint32_t>(uint32_t((uint64_t(p.h) * fh + sh - 1) / sh), 1);
    const std::vector<uint8_t> *luma[] = {&p.y};
    std::vector<uint8_t> *lumaOut[] = {&q->y};
    ShrinkPlanes(luma, lumaOut, 1, p.a, q->a, p.w, p.h, q->w, q->h);
    const std::vector<uint8_t> *chroma[] = {&p.u, &p.v};
    std::vector<uint8_t> *chromaOut[] = {&q->u, &q->v};
    uint32_t cw = (q->w + 1) / 2, ch = (q->h + 1) / 2;
    ShrinkPlanes(chroma, chromaOut, 2, p.ca, q->ca, (p.w + 1) / 2, (p.h + 1) / 2, cw, ch);
    q->spans = Spans(q->a, q->w, q->h);
    q->chromaSpans = Spans(q->ca, cw, ch);
    return q;
}

// The I420 planes being drawn into (rows packed: strides w and w / 2).
struct Planes {
    uint8_t *y, *u, *v;
    uint32_t w, h;
    uint8_t *Y() const { return y; }
    uint8_t *U() const { return u; }
    uint8_t *V() const { return v; }
};

// x / 255 for x below 65535 in 16-bit steps (eight pixels a vector).
inline uint16_t Div255(uint16_t x) { return uint16_t((x + 1 + (x >> 8)) >> 8); }

// Fills [x0, x1) x [y0, y1) of the frame (clipped) with a colour.
void Fill(const Planes &f, int x0, int y0, int x1, int y1, Yuv c)
{
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, int(f.w)), y1 = std::min(y1, int(f.h));
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int r = y0; r < y1; r++)
        memset(f.Y() + size_t(r) * f.w + x0, c.y, size_t(x1 - x0));
    int cw = int(f.w / 2);
    for (int r = y0 / 2; r < (y1 + 1) / 2 && r < int(f.h / 2); r++) {
        int from = x0 / 2, to = std::min((x1 + 1) / 2, cw);
        memset(f.U() + size_t(r) * cw + from, c.u, size_t(to - from));
        memset(f.V() + size_t(r) * cw + from, c.v, size_t(to - from));
    }
}

// Blends the spans of a picture plane (w pixels a row) into a frame plane
// (fw x fh) with the plane's top-left at (x0, y0).
void BlendSpans(uint8_t *const dst[], const uint8_t *const src[], int planes, const std::vector<Span> &spans,
                const uint8_t *alpha, uint32_t w, int x0, int y0, uint32_t fw, uint32_t fh, unsigned fg)
{
    for (const Span &s : spans) {
        int fy = y0 + int(s.row);
        if (fy < 0 || fy >= int(fh))
            continue;
        int from = std::max(x0 + int(s.x0), 0), to = std::min(x0 + int(s.x1), int(fw));
        if (from >= to)
            continue;
        size_t at = size_t(s.row) * w + size_t(from - x0), n = size_t(to - from);
        const uint8_t *a = alpha + at;
        for (int k = 0; k < planes; k++) {
            uint8_t *d = dst[k] + size_t(fy) * fw + size_t(from);
            const uint8_t *p = src[k] + at;
            if (s.binary && fg == 255) {
                for (size_t i = 0; i < n; i++)
                    d[i] = a[i] != 0 ? p[i] : d[i];
                continue;
            }
            for (size_t i = 0; i < n; i++) {
                uint16_t v = fg == 255 ? a[i] : Div255(uint16_t(a[i] * fg));
                d[i] = uint8_t(Div255(uint16_t(d[i] * (255 - v) + p[i] * v + 127)));
            }
        }
    }
}

// A place in a channel's w x h mapped onto a frame of fw x fh.
struct Scale {
    uint32_t fw, w, fh, h;
    int X(int x) const { return int(int64_t(x) * fw / w); }
    int Y(int y) const { return int(int64_t(y) * fh / h); }
    bool Same() const { return fw == w && fh == h; }
};

void DrawPicture(const Planes &f, const Picture &p, const OVERLAY_CHN_ATTR_S &o, const Scale &s)
{
    int x0 = s.X(o.stPoint.s32X) & ~1, y0 = s.Y(o.stPoint.s32Y) & ~1; // chroma-aligned
    unsigned fg = std::min(o.u32FgAlpha, 255u);
    uint8_t *luma[] = {f.Y()};
    const uint8_t *pictureLuma[] = {p.y.data()};
    BlendSpans(luma, pictureLuma, 1, p.spans, p.a.data(), p.w, x0, y0, f.w, f.h, fg);
    uint8_t *chroma[] = {f.U(), f.V()};
    const uint8_t *pictureChroma[] = {p.u.data(), p.v.data()};
    BlendSpans(chroma, pictureChroma, 2, p.chromaSpans, p.ca.data(), (p.w + 1) / 2, x0 / 2, y0 / 2, f.w / 2, f.h / 2,
               fg);
}

struct Drawing {
    RGN_CHN_ATTR_S attr;
    PicturePtr picture;
};

EI_S32 Check(RGN_HANDLE handle)
{
    if (handle < 0 || handle >= RGN_HANDLE_MAX)
        return HM_ERR(EI_ID_RGN, EN_ERR_INVALID_CHNID);
    return EI_SUCCESS;
}

// The encoder channel an attachment names, or -1.
int ChannelOf(const MDP_CHN_S *chn)
{
    if (chn == nullptr || chn->enModId != EI_ID_VENC || chn->s32DevId != 0 || chn->s32ChnId < 0 ||
        chn->s32ChnId >= int(g_attached.size()))
        return -1;
    return chn->s32ChnId;
}

bool ValidChnAttr(const Region &r, const RGN_CHN_ATTR_S *a)
{
    if (a == nullptr || a->enType != r.attr.enType)
        return false;
    if (a->enType == RECTANGLE_RGN)
        return a->unChnAttr.stRectangleChn.u32LineWidth > 0;
    return true;
}

// fn(region, channel) under the lock for a created region and a channel it
// can be shown on; the error of the first check that fails otherwise.
template <class Fn>
EI_S32 OnRegionChn(RGN_HANDLE handle, const MDP_CHN_S *pstChn, Fn fn)
{
    if (EI_S32 err = Check(handle))
        return err;
    int chn = ChannelOf(pstChn);
    if (chn < 0)
        return HM_ERR(EI_ID_RGN, EN_ERR_INVALID_CHNID);
    std::lock_guard lock(g_mutex);
    Region &r = g_rgn[handle];
    if (!r.created)
        return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
    return fn(r, chn);
}

void ComposeInto(int vencChn, const Planes &f, uint32_t chnW, uint32_t chnH);

} // namespace

namespace hostmedia {

bool RgnAttached(int vencChn)
{
    std::lock_guard lock(g_mutex);
    return vencChn >= 0 && vencChn < int(g_attached.size()) && g_attached[size_t(vencChn)] > 0;
}

void RgnCompose(int vencChn, Frame &frame, uint32_t w, uint32_t h)
{
    ComposeInto(vencChn, {frame.Y(), frame.U(), frame.V(), frame.w, frame.h}, w, h);
}

} // namespace hostmedia

namespace {

// The bitmap of region r to draw into channel vencChn's frames of f.w x f.h;
// under the lock.
PicturePtr PictureFor(Region &r, int vencChn, const Scale &s)
{
    if (!r.picture || s.Same())
        return r.picture;
    Shrunk &k = r.shrunk[vencChn];
    if (k.from != r.picture || k.fw != s.fw || k.fh != s.fh)
        k = {r.picture, s.fw, s.fh, Shrink(*r.picture, s.fw, s.w, s.fh, s.h)};
    return k.picture;
}

void ComposeInto(int vencChn, const Planes &f, uint32_t chnW, uint32_t chnH)
{
    const Scale s{f.w, chnW, f.h, chnH};
    std::vector<Drawing> covers, rects, overlays;
    {
        std::lock_guard lock(g_mutex);
        if (vencChn < 0 || vencChn >= int(g_attached.size()) || g_attached[size_t(vencChn)] == 0)
            return;
        for (int h = 0; h < RGN_HANDLE_MAX; h++) {
            auto it = g_rgn[h].chn.find(vencChn);
            if (it == g_rgn[h].chn.end() || !it->second.bShow)
                continue;
            Drawing d{it->second, nullptr};
            if (d.attr.enType == OVERLAY_RGN)
                d.picture = PictureFor(g_rgn[h], vencChn, s);
            if (d.attr.enType == COVER_RGN)
                covers.push_back(d);
            else if (d.attr.enType == RECTANGLE_RGN)
                rects.push_back(d);
            else if (d.picture)
                overlays.push_back(d);
        }
    }
    // Covers first (nothing they hide shows through), boxes, then the OSD on top.
    for (const Drawing &d : covers) {
        const RECT_S &r = d.attr.unChnAttr.stCoverChn.stRect;
        Fill(f, s.X(r.s32X), s.Y(r.s32Y), s.X(r.s32X + int(r.u32Width)), s.Y(r.s32Y + int(r.u32Height)),
             ToYuv(d.attr.unChnAttr.stCoverChn.u32Color));
    }
    for (const Drawing &d : rects) {
        const RECTANGLE_CHN_ATTR_S &a = d.attr.unChnAttr.stRectangleChn;
        int x0 = s.X(a.stRect.s32X), y0 = s.Y(a.stRect.s32Y);
        int x1 = s.X(a.stRect.s32X + int(a.stRect.u32Width)), y1 = s.Y(a.stRect.s32Y + int(a.stRect.u32Height));
        int lw = std::max(s.X(int(std::min(a.u32LineWidth, 64u))), 1);
        Yuv c = ToYuv(a.u32Color);
        Fill(f, x0, y0, x1, std::min(y0 + lw, y1), c);
        Fill(f, x0, std::max(y1 - lw, y0), x1, y1, c);
        Fill(f, x0, y0, std::min(x0 + lw, x1), y1, c);
        Fill(f, std::max(x1 - lw, x0), y0, x1, y1, c);
    }
    std::stable_sort(overlays.begin(), overlays.end(), [](const Drawing &a, const Drawing &b) {
        return a.attr.unChnAttr.stOverlayChn.u32Layer < b.attr.unChnAttr.stOverlayChn.u32Layer;
    });
    for (const Drawing &d : overlays)
        DrawPicture(f, *d.picture, d.attr.unChnAttr.stOverlayChn, s);
}

} // namespace

extern "C" {

EI_S32 HOST_MEDIA_ComposeRegions(EI_S32 s32VencChn, VIDEO_FRAME_S *pstFrame)
{
    if (pstFrame == nullptr || pstFrame->u32PlaneNum < 3 || pstFrame->ulPlaneVirAddr[0] == 0)
        return HM_ERR(EI_ID_RGN, EN_ERR_NULL_PTR);
    if (pstFrame->u32PlaneStride[0] != pstFrame->u32Width || pstFrame->u32PlaneStride[1] != pstFrame->u32Width / 2)
        return HM_ERR(EI_ID_RGN, EN_ERR_NOT_SUPPORT);
    auto plane = [&](int i) { return reinterpret_cast<uint8_t *>(pstFrame->ulPlaneVirAddr[i]); };
    ComposeInto(s32VencChn, {plane(0), plane(1), plane(2), pstFrame->u32Width, pstFrame->u32Height}, pstFrame->u32Width,
                pstFrame->u32Height);
    return EI_SUCCESS;
}

EI_S32 EI_MI_RGN_Create(RGN_HANDLE handle, const RGN_ATTR_S *pstRegion)
{
    if (EI_S32 err = Check(handle))
        return err;
    if (pstRegion == nullptr)
        return HM_ERR(EI_ID_RGN, EN_ERR_NULL_PTR);
    const RGN_TYPE_E t = pstRegion->enType;
    if (t != COVER_RGN && t != OVERLAY_RGN && t != RECTANGLE_RGN)
        return HM_ERR(EI_ID_RGN, EN_ERR_ILLEGAL_PARAM);
    const OVERLAY_ATTR_S &o = pstRegion->stOverlay;
    if (t == OVERLAY_RGN &&
        ((o.enPixelFormat != PIX_FMT_A8 && o.enPixelFormat != PIX_FMT_RGBA_8888) || o.stSize.u32Width == 0 ||
         o.stSize.u32Height == 0 || o.stSize.u32Width > 8192 || o.stSize.u32Height > 8192))
        return HM_ERR(EI_ID_RGN, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    Region &r = g_rgn[handle];
    if (r.created)
        return HM_ERR(EI_ID_RGN, EN_ERR_EXIST);
    r = Region{};
    r.created = true;
    r.attr = *pstRegion;
    if (t == OVERLAY_RGN)
        r.canvas.assign(size_t(o.stSize.u32Width) * o.stSize.u32Height * BytesPerPixel(o.enPixelFormat), 0);
    return EI_SUCCESS;
}

EI_S32 EI_MI_RGN_Destroy(RGN_HANDLE handle)
{
    if (EI_S32 err = Check(handle))
        return err;
    std::lock_guard lock(g_mutex);
    Region &r = g_rgn[handle];
    if (!r.created)
        return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
    for (auto &[chn, attr] : r.chn)
        g_attached[size_t(chn)]--;
    r = Region{};
    return EI_SUCCESS;
}

EI_S32 EI_MI_RGN_GetAttr(RGN_HANDLE handle, RGN_ATTR_S *pstRegion)
{
    if (EI_S32 err = Check(handle))
        return err;
    if (pstRegion == nullptr)
        return HM_ERR(EI_ID_RGN, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    if (!g_rgn[handle].created)
        return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
    *pstRegion = g_rgn[handle].attr;
    return EI_SUCCESS;
}

EI_S32 EI_MI_RGN_AddToChn(RGN_HANDLE handle, const MDP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr)
{
    return OnRegionChn(handle, pstChn, [&](Region &r, int chn) -> EI_S32 {
        if (!ValidChnAttr(r, pstChnAttr))
            return HM_ERR(EI_ID_RGN, EN_ERR_ILLEGAL_PARAM);
        if (r.chn.count(chn))
            return HM_ERR(EI_ID_RGN, EN_ERR_EXIST);
        r.chn[chn] = *pstChnAttr;
        g_attached[size_t(chn)]++;
        return EI_SUCCESS;
    });
}

EI_S32 EI_MI_RGN_DelFromChn(RGN_HANDLE handle, const MDP_CHN_S *pstChn)
{
    return OnRegionChn(handle, pstChn, [&](Region &r, int chn) -> EI_S32 {
        if (r.chn.erase(chn) == 0)
            return HM_ERR(EI_ID_RGN, EN_ERR_NOT_CONFIG);
        r.shrunk.erase(chn);
        g_attached[size_t(chn)]--;
        return EI_SUCCESS;
    });
}

EI_S32 EI_MI_RGN_SetChnAttr(RGN_HANDLE handle, const MDP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr)
{
    return OnRegionChn(handle, pstChn, [&](Region &r, int chn) -> EI_S32 {
        auto it = r.chn.find(chn);
        if (it == r.chn.end())
            return HM_ERR(EI_ID_RGN, EN_ERR_NOT_CONFIG);
        if (!ValidChnAttr(r, pstChnAttr))
            return HM_ERR(EI_ID_RGN, EN_ERR_ILLEGAL_PARAM);
        it->second = *pstChnAttr;
        return EI_SUCCESS;
    });
}

EI_S32 EI_MI_RGN_GetChnAttr(RGN_HANDLE handle, const MDP_CHN_S *pstChn, RGN_CHN_ATTR_S *pstChnAttr)
{
    if (EI_S32 err = Check(handle))
        return err;
    int chn = ChannelOf(pstChn);
    if (chn < 0)
        return HM_ERR(EI_ID_RGN, EN_ERR_INVALID_CHNID);
    if (pstChnAttr == nullptr)
        return HM_ERR(EI_ID_RGN, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    Region &r = g_rgn[handle];
    auto it = r.chn.find(chn);
    if (!r.created || it == r.chn.end())
        return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
    *pstChnAttr = it->second;
    return EI_SUCCESS;
}

EI_S32 EI_MI_RGN_SetBitMap(RGN_HANDLE handle, const BITMAP_S *pstBitmap)
{
    if (EI_S32 err = Check(handle))
        return err;
    if (pstBitmap == nullptr || pstBitmap->pData == nullptr)
        return HM_ERR(EI_ID_RGN, EN_ERR_NULL_PTR);
    OVERLAY_ATTR_S o;
    {
        std::lock_guard lock(g_mutex);
        const Region &r = g_rgn[handle];
        if (!r.created)
            return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
        if (r.attr.enType != OVERLAY_RGN || pstBitmap->enPixelFormat != r.attr.stOverlay.enPixelFormat)
            return HM_ERR(EI_ID_RGN, EN_ERR_ILLEGAL_PARAM);
        o = r.attr.stOverlay;
    }
    // The region's size bounds what is read of the bitmap.
    uint32_t bpp = BytesPerPixel(o.enPixelFormat);
    uint32_t w = std::min(pstBitmap->u32Width, o.stSize.u32Width);
    uint32_t h = std::min(pstBitmap->u32Height, o.stSize.u32Height);
    std::vector<uint8_t> px(size_t(o.stSize.u32Width) * o.stSize.u32Height * bpp, 0);
    for (uint32_t r = 0; r < h; r++)
        memcpy(&px[size_t(r) * o.stSize.u32Width * bpp],
               static_cast<const uint8_t *>(pstBitmap->pData) + size_t(r) * pstBitmap->u32Width * bpp, size_t(w) * bpp);
    PicturePtr p =
        Prepare(o.enPixelFormat, o.stSize.u32Width, o.stSize.u32Height, px.data(), size_t(o.stSize.u32Width) * bpp);
    std::lock_guard lock(g_mutex);
    if (!g_rgn[handle].created)
        return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
    g_rgn[handle].picture = std::move(p);
    return EI_SUCCESS;
}

EI_S32 EI_MI_RGN_GetCanvInfo(RGN_HANDLE handle, RGN_CANVAS_INFO_S *pstCanvasInfo)
{
    if (EI_S32 err = Check(handle))
        return err;
    if (pstCanvasInfo == nullptr)
        return HM_ERR(EI_ID_RGN, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    Region &r = g_rgn[handle];
    if (!r.created)
        return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
    if (r.attr.enType != OVERLAY_RGN)
        return HM_ERR(EI_ID_RGN, EN_ERR_NOT_SUPPORT);
    const OVERLAY_ATTR_S &o = r.attr.stOverlay;
    pstCanvasInfo->ulVirtAddr = reinterpret_cast<EI_UL>(r.canvas.data());
    pstCanvasInfo->stSize = o.stSize;
    pstCanvasInfo->u32Stride = o.stSize.u32Width * BytesPerPixel(o.enPixelFormat);
    pstCanvasInfo->enPixelFormat = o.enPixelFormat;
    return EI_SUCCESS;
}

EI_S32 EI_MI_RGN_UpdateCanv(RGN_HANDLE handle)
{
    if (EI_S32 err = Check(handle))
        return err;
    std::vector<uint8_t> canvas;
    OVERLAY_ATTR_S o;
    {
        std::lock_guard lock(g_mutex);
        const Region &r = g_rgn[handle];
        if (!r.created)
            return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
        if (r.attr.enType != OVERLAY_RGN)
            return HM_ERR(EI_ID_RGN, EN_ERR_NOT_SUPPORT);
        canvas = r.canvas;
        o = r.attr.stOverlay;
    }
    PicturePtr p = Prepare(o.enPixelFormat, o.stSize.u32Width, o.stSize.u32Height, canvas.data(),
                           size_t(o.stSize.u32Width) * BytesPerPixel(o.enPixelFormat));
    std::lock_guard lock(g_mutex);
    if (!g_rgn[handle].created)
        return HM_ERR(EI_ID_RGN, EN_ERR_UNEXIST);
    g_rgn[handle].picture = std::move(p);
    return EI_SUCCESS;
}

} // extern "C"
