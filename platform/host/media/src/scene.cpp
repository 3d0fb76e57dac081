// Picture sources of the sensor input: a synthetic scene (moving shapes, a
// person-sized walker, a running clock) or a looped video file. The sensor
// is mounted upside down, as on the camera: both reach it turned by 180
// degrees, and the scaler's default mirror and flip show them upright.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "internal.h"

namespace hostmedia {
namespace {

struct Yuv {
    uint8_t y, u, v;
};

// Integer video-range conversion: the +128 rounds before the division by 256. White (255, 255,
// 255) gives 56228 / 256 + 16 = 235 for y and 128 for u and v; black gives 16, 128, 128.
Yuv FromRgb(int r, int g, int b)
{
    auto clamp = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
    return {clamp((66 * r + 129 * g + 25 * b + 128) / 256 + 16), clamp((-38 * r - 74 * g + 112 * b + 128) / 256 + 128),
            clamp((112 * r - 94 * g - 18 * b + 128) / 256 + 128)};
}

// Every drawing goes through here: the scene's point (x, y) lands on sensor
// pixel (W-1-x, H-1-y).
void FillRect(Frame &f, int x, int y, int w, int h, Yuv c)
{
    // With a frame 1920 wide, a rectangle at x = 0 of width 100 moves to x = 1820 and so ends at
    // the right edge.
    x = int(f.w) - x - w;
    y = int(f.h) - y - h;
    // Both edges go down to even pixels because one chroma sample covers 2x2 luma pixels. A
    // rectangle one pixel wide can vanish: x = 2, w = 1 gives x0 = x1 = 2.
    int x0 = std::max(x, 0) & ~1, y0 = std::max(y, 0) & ~1;
    int x1 = std::min<int>(x + w, f.w) & ~1, y1 = std::min<int>(y + h, f.h) & ~1;
    // Nothing is left after clipping. Going on would hand memset a negative length, which converts
    // to a huge size.
    if (x1 <= x0 || y1 <= y0)
        return;
    for (int r = y0; r < y1; r++)
        memset(f.Y() + size_t(r) * f.w + x0, c.y, x1 - x0);
    for (int r = y0 / 2; r < y1 / 2; r++) {
        memset(f.U() + size_t(r) * (f.w / 2) + x0 / 2, c.u, (x1 - x0) / 2);
        memset(f.V() + size_t(r) * (f.w / 2) + x0 / 2, c.v, (x1 - x0) / 2);
    }
}

void FillDisc(Frame &f, int cx, int cy, int radius, Yuv c)
{
    // Built from strips two rows high, the smallest height FillRect keeps at any position. For
    // radius 10, the strip at dy = -8 has half = 6 and is 12 pixels wide.
    for (int dy = -radius; dy <= radius; dy += 2) {
        int half = int(std::sqrt(double(radius * radius - dy * dy)));
        FillRect(f, cx - half, cy + dy, 2 * half, 2, c);
    }
}

// Seven-segment digit of height h at (x, y).
void DrawDigit(Frame &f, int x, int y, int h, int digit, Yuv c)
{
    static const uint8_t segs[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    // The bars are at least 2 pixels thick, so that FillRect's rounding to even pixels cannot
    // remove them.
    int w = h / 2, t = std::max(2, h / 10), m = segs[digit % 10];
    if (m & 0x01) FillRect(f, x, y, w, t, c);
    if (m & 0x02) FillRect(f, x + w - t, y, t, h / 2, c);
    if (m & 0x04) FillRect(f, x + w - t, y + h / 2, t, h / 2, c);
    if (m & 0x08) FillRect(f, x, y + h - t, w, t, c);
    if (m & 0x10) FillRect(f, x, y + h / 2, t, h / 2, c);
    if (m & 0x20) FillRect(f, x, y, t, h / 2, c);
    if (m & 0x40) FillRect(f, x, y + h / 2 - t / 2, w, t, c);
}

class SyntheticScene : public VideoSource {
public:
    SyntheticScene(uint32_t w, uint32_t h, uint32_t fps) : background_(w, h), fps_(fps ? fps : 25)
    {
        // Sky, ground and a few buildings: drawn once, copied every frame.
        FillRect(background_, 0, 0, w, h * 6 / 10, FromRgb(110, 150, 200));
        // The ground takes the remainder instead of 4/10 of the height, so integer division leaves
        // no uncovered row at the bottom.
        FillRect(background_, 0, h * 6 / 10, w, h - h * 6 / 10, FromRgb(90, 110, 80));
        // Each height is the horizon minus the building's top, so all of them stand on the
        // horizon. At 1080 rows, i = 1 has its top at 360 and is 648 - 360 = 288 high.
        for (int i = 0; i < 5; i++)
            FillRect(background_, int(w) * (2 * i + 1) / 12, int(h) * (3 + i % 3) / 12, int(w) / 10,
                     int(h) * 6 / 10 - int(h) * (3 + i % 3) / 12, FromRgb(150 + 15 * i, 140, 120));
    }

    // The frame must have the size given to the constructor, since the copy takes its length from
    // f. Movement follows the count of frames at the nominal rate, not the time of the call; only
    // the clock digits read the wall clock.
    bool Next(Frame &f, HOST_SCENE_TRUTH_S *truth) override
    {
        memcpy(f.data.data(), background_.data.data(), f.data.size());
        double t = double(n_++) / fps_;
        int W = f.w, H = f.h;
        // Two bouncing shapes.
        auto bounce = [](double pos, int span) {
            // A triangle wave between 0 and span. With span 100, pos 150 gives 50 on the way back
            // and pos 250 gives 50 on the way out again.
            int p = int(pos) % (2 * std::max(span, 1));
            return p < span ? p : 2 * span - p;
        };
        // The span is the picture less the shape's own size, so the shape turns round at the edge
        // without leaving the picture.
        int bx = bounce(t * W / 5, W - W / 8), by = bounce(t * H / 4, H - H / 8);
        FillRect(f, bx, by, W / 8, H / 8, FromRgb(220, 40, 40));
        int dx = W / 16 + bounce(t * W / 3 + W / 2, W - W / 8), dy = H / 16 + bounce(t * H / 3 + H / 3, H - H / 8);
        FillDisc(f, dx, dy, H / 16, FromRgb(240, 220, 40));
        // A walker about 45 % of the picture high crossing the ground.
        int ph = H * 45 / 100, pw = ph / 3;
        int px = bounce(t * W / 8, W - pw), py = H * 9 / 10 - ph;
        Yuv skin = FromRgb(230, 180, 150), shirt = FromRgb(40, 60, 160), trousers = FromRgb(50, 50, 50);
        FillDisc(f, px + pw / 2, py + ph / 10, ph / 10, skin);
        FillRect(f, px + pw / 6, py + ph / 5, pw * 2 / 3, ph * 2 / 5, shirt);
        // One leg adds the stride and the other subtracts it, so they swing against each other,
        // about once a second.
        int stride = int(std::sin(t * 6.0) * pw / 4);
        FillRect(f, px + pw / 6 + stride, py + ph * 3 / 5, pw / 4, ph * 2 / 5, trousers);
        FillRect(f, px + pw * 7 / 12 - stride, py + ph * 3 / 5, pw / 4, ph * 2 / 5, trousers);
        if (truth != nullptr) {
            // In sensor pixels: turned like the drawing.
            auto sensor = [W, H](int x, int y, int w, int h) {
                // FillRect's rounding to even pixels is not repeated here, so an edge may be one
                // pixel off the drawn one.
                return HOST_RECT_S{W - x - w, H - y - h, uint32_t(w), uint32_t(h)};
            };
            truth->stWalker = sensor(px, py, pw, ph);
            truth->astShapes[0] = sensor(bx, by, W / 8, H / 8);
            truth->astShapes[1] = sensor(dx - H / 16, dy - H / 16, H / 8, H / 8);
        }
        // Running clock HH:MM:SS and a frame counter.
        time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        int digits[6] = {local.tm_hour / 10, local.tm_hour % 10, local.tm_min / 10, local.tm_min % 10,
                         local.tm_sec / 10, local.tm_sec % 10};
        int dh = std::max(16, H / 12), x = W - dh * 5;
        FillRect(f, x - dh / 4, dh / 4, dh * 5 - dh / 4, dh * 3 / 2 + dh / 2, FromRgb(0, 0, 0));
        // Digits are 3/4 dh apart, and i / 2 adds dh / 8 before each new pair in place of a colon.
        // With dh = 90 the last digit starts 337 + 22 pixels right of x.
        for (int i = 0; i < 6; i++)
            DrawDigit(f, x + i * dh * 3 / 4 + (i / 2) * dh / 8, dh / 2, dh, digits[i], FromRgb(255, 255, 255));
        // n_ has already been advanced, so the first picture shows 000001. The six digits wrap
        // after 999999.
        for (int i = 0; i < 6; i++)
            DrawDigit(f, x + i * dh * 3 / 4, dh * 2, dh / 2, int(n_ / int(std::pow(10, 5 - i))) % 10,
                      FromRgb(255, 255, 0));
        return true;
    }

private:
    Frame background_;
    uint32_t fps_;
    uint64_t n_ = 0;
};

// Decodes a video file, looping at its end, scaled to the sensor's size.
class FileSource : public VideoSource {
public:
    FileSource(const std::string &path, uint32_t w, uint32_t h) : path_(path), w_(w), h_(h) { Open(); }
    ~FileSource() override { Close(); }
    // dec_ is set only if Open() got through every step; MakeVideoSource relies on this to fall
    // back.
    bool ok() const { return dec_ != nullptr; }

    // Each call takes the file's next picture whatever its timestamp, so the caller sets the
    // playing speed. The result is false even when a picture was decoded, and the truth record is
    // left alone.
    bool Next(Frame &f, HOST_SCENE_TRUTH_S *) override
    {
        // Two attempts: one to go on, one after reopening at the end or on an error. The limit
        // keeps an undecodable file from looping for ever; the frame then turns black.
        for (int attempt = 0; attempt < 2; attempt++) {
            if (Decode(f))
                return false;
            Close();
            Open(); // loop
        }
        memset(f.Y(), 16, size_t(f.w) * f.h);
        memset(f.U(), 128, f.data.size() - size_t(f.w) * f.h);
        return false;
    }

private:
    void Open()
    {
        if (avformat_open_input(&fmt_, path_.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt_, nullptr) < 0) {
            HM_LOG("cannot open video file %s", path_.c_str());
            return;
        }
        const AVCodec *codec = nullptr;
        stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream_ < 0 || codec == nullptr)
            return;
        dec_ = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec_, fmt_->streams[stream_]->codecpar);
        if (avcodec_open2(dec_, codec, nullptr) < 0)
            avcodec_free_context(&dec_);
    }

    void Close()
    {
        avcodec_free_context(&dec_);
        avformat_close_input(&fmt_);
        sws_freeContext(sws_);
        // sws_freeContext cannot clear the caller's pointer, unlike the two calls before it. A
        // stale one would reach sws_getCachedContext after the reopening.
        sws_ = nullptr;
    }

    bool Decode(Frame &f)
    {
        if (dec_ == nullptr)
            return false;
        AVFrame *pic = av_frame_alloc();
        AVPacket *pkt = av_packet_alloc();
        bool got = false;
        while (!got) {
            int r = avcodec_receive_frame(dec_, pic);
            if (r == 0) {
                got = true;
                break;
            }
            if (r != AVERROR(EAGAIN))
                break;
            // At the end of the file an empty packet starts draining: the decoder gives out the
            // pictures it still holds, then reports the end, which leaves the loop.
            if (av_read_frame(fmt_, pkt) < 0) {
                avcodec_send_packet(dec_, nullptr);
                continue;
            }
            if (pkt->stream_index == stream_)
                avcodec_send_packet(dec_, pkt);
            av_packet_unref(pkt);
        }
        if (got) {
            // The context is reused while the picture's size and format stay the same. The picture
            // is stretched to w_ x h_ without keeping its proportions, and f must have that size.
            sws_ = sws_getCachedContext(sws_, pic->width, pic->height, AVPixelFormat(pic->format), w_, h_,
                                        AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            uint8_t *dst[3] = {f.Y(), f.U(), f.V()};
            int strides[3] = {int(w_), int(w_ / 2), int(w_ / 2)};
            sws_scale(sws_, pic->data, pic->linesize, 0, pic->height, dst, strides);
            // Turned by 180 degrees: each plane read backwards.
            std::reverse(f.Y(), f.U());
            // Each plane ends where the next begins, without padding between rows. Only so does
            // reversing the bytes turn rows and columns together: 1 2 / 3 4 becomes 4 3 / 2 1.
            std::reverse(f.U(), f.V());
            std::reverse(f.V(), f.data.data() + f.data.size());
        }
        av_packet_free(&pkt);
        av_frame_free(&pic);
        return got;
    }

    std::string path_;
    uint32_t w_, h_;
    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *dec_ = nullptr;
    SwsContext *sws_ = nullptr;
    int stream_ = -1;
};

} // namespace

// Never returns null. Only a file that fails to open is replaced by the synthetic scene; one that
// fails later gives black frames.
std::unique_ptr<VideoSource> MakeVideoSource(uint32_t width, uint32_t height, uint32_t fps)
{
    const char *env = getenv("CAMAPP_VIDEO_SOURCE");
    if (env != nullptr && *env != '\0' && strcmp(env, "synthetic") != 0) {
        auto file = std::make_unique<FileSource>(env, width, height);
        if (file->ok())
            return file;
        HM_LOG("video source %s unusable, using the synthetic scene", env);
    }
    return std::make_unique<SyntheticScene>(width, height, fps);
}

} // namespace hostmedia
