/*
 * Draws a synthetic moving picture and encodes it with libavcodec, returning one TestFrame per
 * packet. Each picture is sent and the finished packets drained before the next is drawn; a null
 * frame at the end makes the encoder give up what it still holds. An unknown encoder name or a
 * failed open yields an empty vector.
 */
#include "test_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

std::vector<TestFrame> EncodeTestVideo(const std::string &codec, int width, int height, int fps, int frames, int gop,
                                       const std::string &profile, const std::string &params)
{
    std::vector<TestFrame> out;
    const AVCodec *c = avcodec_find_encoder_by_name(codec.c_str());
    if (c == nullptr)
        return out;
    AVCodecContext *ctx = avcodec_alloc_context3(c);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so the loop index serves directly as pts: at 25 fps, pts 50 is 2 s.
    ctx->time_base = {1, fps};
    ctx->framerate = {fps, 1};
    ctx->gop_size = gop;
    ctx->keyint_min = gop;
    ctx->max_b_frames = 0;
    ctx->bit_rate = int64_t(width) * height * 2;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    if (!profile.empty())
        av_opt_set(ctx->priv_data, "profile", profile.c_str(), 0);
    // Caller options go last in the colon-separated list: "bframes=0" makes "scenecut=0:bframes=0"
    // for x264.
    const std::string more = params.empty() ? "" : ":" + params;
    if (codec == "libx265")
        av_opt_set(ctx->priv_data, "x265-params",
                   ("log-level=error:scenecut=0:repeat-headers=1:annexb=1:pools=none" + more).c_str(), 0);
    else
        av_opt_set(ctx->priv_data, "x264-params", ("scenecut=0" + more).c_str(), 0);
    if (avcodec_open2(ctx, c, nullptr) != 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame *f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    AVPacket *pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            // The bytes are copied because the unref below releases the packet's buffer.
            out.push_back(
                {std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < frames; i++) {
        // The encoder may still hold a reference to the last picture; this gives the frame its own
        // buffer before it is drawn over.
        av_frame_make_writable(f);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + i * 3);
        for (int y = 0; y < height / 2; y++)
            for (int x = 0; x < width / 2; x++) {
                f->data[1][y * f->linesize[1] + x] = uint8_t(128 + y + i * 2);
                f->data[2][y * f->linesize[2] + x] = uint8_t(64 + x + i * 5);
            }
        f->pts = i;
        avcodec_send_frame(ctx, f);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}
