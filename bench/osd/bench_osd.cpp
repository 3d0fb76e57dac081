// Overlay compositor cost per frame as a share of the encoder's own time, at
// the main (2880 x 1620) and second (640 x 360) stream sizes: the regions the
// OSD, the box overlay and the covers create (date-time and name text, a logo,
// ten boxes, two covers) drawn into a moving picture, against libx264 at the
// platform's encoder settings on the same pictures; per-frame medians.
//
//   bench_osd [frames]
// Last line: osd overlay_share=<largest share of the two sizes>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "bench_cli.h"
#include "host_media.h"
#include "mi_rgn.h"
#include "osd_font.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The middle of the per-frame times: a frame whose thread was preempted on a
// busy machine does not move it.
double Median(std::vector<double> v)
{
    // Only the middle element is put in its place, which is cheaper than a full sort; an even
    // count gives the upper of the two middle values, such as index 25 of 50. The vector must not
    // be empty, as the next line would then read past its end.
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Shows one line of text on a channel: the text is drawn first because the region's size comes
// from the drawn canvas, then the region is created, attached to the channel and given the bitmap.
// The handle must not be in use by another region.
void Overlay(int handle, int chn, int scale, const char *text, int x, int y)
{
    uint8_t *canvas;
    int size, w, h;
    draw_text(text, &canvas, &size, &w, &h, 255, scale);
    RGN_ATTR_S a{};
    a.enType = OVERLAY_RGN;
    a.stOverlay = {PIX_FMT_A8, {uint32_t(w), uint32_t(h)}, 2};
    EI_MI_RGN_Create(handle, &a);
    MDP_CHN_S c{EI_ID_VENC, 0, chn};
    RGN_CHN_ATTR_S on{};
    on.bShow = EI_TRUE;
    on.enType = OVERLAY_RGN;
    on.unChnAttr.stOverlayChn = {{x, y}, 255, 0, 1};
    EI_MI_RGN_AddToChn(handle, &c, &on);
    BITMAP_S b{PIX_FMT_A8, uint32_t(w), uint32_t(h), canvas};
    EI_MI_RGN_SetBitMap(handle, &b);
    // The canvas that draw_text handed back belongs to this function and is released once the
    // region has been given the bitmap.
    free(canvas);
}

// Takes the 15 handles from base to base + 14: two texts, the logo, ten rectangles and two covers.
// Positions are fractions of the picture, so both stream sizes get a similar layout; the date text
// starts at 40,28 on 2880 x 1620 and at 8,6 on 640 x 360.
void Regions(int chn, int w, int h, int scale, int base)
{
    Overlay(base, chn, scale, "2026-12-12  21:10:00     Sat", w / 72, h / 57);
    Overlay(base + 1, chn, scale, "Camera", w * 4 / 5, h * 9 / 10 - 16 * scale);
    // Each byte is 200, alpha included, so the logo is partly transparent rather than solid.
    std::vector<uint8_t> logo(size_t(96) * 48 * 4, 200);
    RGN_ATTR_S a{};
    a.enType = OVERLAY_RGN;
    a.stOverlay = {PIX_FMT_RGBA_8888, {96, 48}, 2};
    EI_MI_RGN_Create(base + 2, &a);
    MDP_CHN_S c{EI_ID_VENC, 0, chn};
    RGN_CHN_ATTR_S on{};
    on.bShow = EI_TRUE;
    on.enType = OVERLAY_RGN;
    on.unChnAttr.stOverlayChn = {{w - 120, 10}, 255, 0, 1};
    EI_MI_RGN_AddToChn(base + 2, &c, &on);
    BITMAP_S b{PIX_FMT_RGBA_8888, 96, 48, logo.data()};
    EI_MI_RGN_SetBitMap(base + 2, &b);
    for (int i = 0; i < 12; i++) {
        RGN_ATTR_S r{};
        r.enType = i < 10 ? RECTANGLE_RGN : COVER_RGN;
        EI_MI_RGN_Create(base + 3 + i, &r);
        RGN_CHN_ATTR_S ra{};
        ra.bShow = EI_TRUE;
        ra.enType = r.enType;
        // Ten boxes in one row: at a width of 2880 they start every 240 pixels and are 180 wide,
        // so they never overlap. The covers do not use this rectangle.
        RECT_S rect{w / 12 * (i % 10), h / 3, uint32_t(w / 16), uint32_t(h / 4)};
        // For the covers i is 10 and 11, so i - 9 places them at one and two quarters of the
        // width, below the row of boxes.
        if (i < 10)
            ra.unChnAttr.stRectangleChn = {rect, 0x00FF00, 2};
        else
            ra.unChnAttr.stCoverChn = {{w / 4 * (i - 9), h * 2 / 3, uint32_t(w / 8), uint32_t(h / 8)}, 0x000000};
        EI_MI_RGN_AddToChn(base + 3 + i, &c, &ra);
    }
}

// Times the compositor and the encoder separately on each frame and returns the ratio of their
// medians. The regions of chn must be attached beforehand. Filling the picture and copying it to
// the encoder's frame stay outside both timings.
double Measure(int chn, int w, int h, int frames)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = {1, 25};
    ctx->framerate = {25, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = 50;
    ctx->bit_rate = int64_t(w) * h * 2;
    // With one thread the elapsed time is the encoder's whole work; more threads would shorten it
    // and make the overlay's share look larger.
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    // Without lookahead or B-frames each picture's packet comes out before the next picture goes
    // in, so the time taken around one frame covers that frame's encoding. Both options have to be
    // set before the encoder is opened.
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        fprintf(stderr, "libx264 unavailable\n");
        exit(1);
    }
    AVFrame *pic = av_frame_alloc();
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = w;
    pic->height = h;
    av_frame_get_buffer(pic, 0);
    AVPacket *pkt = av_packet_alloc();
    std::vector<uint8_t> yuv(size_t(w) * h * 3 / 2);
    std::vector<double> composeUs, encodeUs;
    for (int n = 0; n < frames; n++) {
        // The gradient moves by four levels a frame, giving the encoder motion to code. Rewriting
        // the whole picture also wipes the regions drawn into it on the previous frame.
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                yuv[size_t(r) * w + c] = uint8_t((r + c + n * 4) & 0xFF);
        memset(yuv.data() + size_t(w) * h, 128 + (n % 32), size_t(w) * h / 2);
        VIDEO_FRAME_S f{};
        f.u32Width = w;
        f.u32Height = h;
        f.u32PlaneNum = 3;
        // Planar 4:2:0 without padding: at 640 x 360 the chroma planes start at bytes 230,400 and
        // 288,000 of 345,600.
        uint8_t *planes[3] = {yuv.data(), yuv.data() + size_t(w) * h, yuv.data() + size_t(w) * h * 5 / 4};
        for (int i = 0; i < 3; i++) {
            f.ulPlaneVirAddr[i] = reinterpret_cast<EI_UL>(planes[i]);
            f.u32PlaneStride[i] = i == 0 ? w : w / 2;
        }
        auto t0 = Clock::now();
        HOST_MEDIA_ComposeRegions(chn, &f);
        auto t1 = Clock::now();
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame a buffer of its own before it is overwritten.
        av_frame_make_writable(pic);
        // Copied row by row because the frame's linesize may be wider than the picture.
        for (int i = 0; i < 3; i++)
            for (int r = 0; r < (i ? h / 2 : h); r++)
                memcpy(pic->data[i] + size_t(r) * pic->linesize[i], planes[i] + size_t(r) * f.u32PlaneStride[i],
                       f.u32PlaneStride[i]);
        pic->pts = n;
        auto t2 = Clock::now();
        avcodec_send_frame(ctx, pic);
        while (avcodec_receive_packet(ctx, pkt) == 0)
            av_packet_unref(pkt);
        auto t3 = Clock::now();
        composeUs.push_back(Us(t1 - t0));
        encodeUs.push_back(Us(t3 - t2));
    }
    av_packet_free(&pkt);
    av_frame_free(&pic);
    avcodec_free_context(&ctx);
    double compose = Median(composeUs), encode = Median(encodeUs), share = compose / encode;
    printf("osd size=%dx%d compose_us=%.1f encode_us=%.1f share=%.4f\n", w, h, compose, encode, share);
    return share;
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = int(BenchCommandLine(argc, argv,
                                            "Overlay compositor cost per frame as a share of libx264's own time, "
                                            "at the main (2880x1620, FRAMES\npictures, 50) and second (640x360, "
                                            "4 x FRAMES) stream sizes. Last line: osd overlay_share=<largest share>",
                                            {{"FRAMES", 50, 1, 100000}})[0]);
    // Handles 0 to 14 and 20 to 34 do not collide; a region added to Regions must keep the first
    // range below 20.
    Regions(0, 2880, 1620, 4, 0);
    Regions(1, 640, 360, 2, 20);
    double main = Measure(0, 2880, 1620, frames);
    double sub = Measure(1, 640, 360, frames * 4);
    printf("osd overlay_share=%.4f\n", main > sub ? main : sub);
    return 0;
}
