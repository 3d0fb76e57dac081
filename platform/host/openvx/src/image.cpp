// Image kernels: convert (crop, scale, format), affine warp, background
// modelling, and filling graph inputs from images or bytes.
#include "host_vx.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace hostvx {
namespace {

// With both sides at most 8192, three bytes a pixel comes to 201326592, so the byte counts in this
// file fit 32 bits.
constexpr int kMaxSide = 8192;

bool SizeOk(int w, int h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }

int Channels(int fmt) { return fmt == IMAGE_FORMAT_GRAY ? 1 : fmt == IMAGE_FORMAT_RGB888 ? 3 : 0; }

// Zero means an unknown format, and the callers refuse it. YUV420SP adds half a luma plane for the
// interleaved chroma: 1920x1080 gives 2073600 * 3 / 2 = 3110400.
uint32_t ImageBytes(int fmt, int w, int h) {
    switch (fmt) {
    case IMAGE_FORMAT_YUV420SP: return uint32_t(w) * h * 3 / 2;
    case IMAGE_FORMAT_GRAY: return uint32_t(w) * h;
    case IMAGE_FORMAT_RGB888: return uint32_t(w) * h * 3;
    default: return 0;
    }
}

// An empty rectangle counts as outside, so code behind this check can rely on at least one pixel.
bool Inside(const cv::Rect &r, int w, int h) {
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= w && r.y + r.height <= h;
}

// Writes a packed picture into a packed image of `ch` channels at (x, y).
void Paste(const cv::Mat &pic, uint8_t *dst, int dst_w, int x, int y, int ch) {
    // x, y and dst_w count pixels, not bytes. Rows are copied one by one because the target row is
    // usually wider than the picture, and pic may itself be a view with gaps between its rows. The
    // caller must have checked that the picture fits.
    for (int r = 0; r < pic.rows; r++)
        std::memcpy(dst + (size_t(y + r) * dst_w + x) * ch, pic.ptr(r), size_t(pic.cols) * ch);
}

// Finds an input by exact name, and only on a verified graph. Null stands for every kind of
// refusal, so the import functions need one check.
HostVxTensor *InputTensor(vx_graph g, const char *blob) {
    if (!IsGraph(g) || !g->verified || !blob) return nullptr;
    for (HostVxTensor *t : g->inputs)
        if (t->name == blob) return t;
    return nullptr;
}

}  // namespace

bool ReadRegion(int fmt, int width, int height, uint32_t luma, uint32_t chroma, cv::Rect crop, int channels,
                cv::Mat &dst) {
    if (!SizeOk(width, height) || !Inside(crop, width, height) || (channels != 1 && channels != 3)) return false;
    if (fmt == IMAGE_FORMAT_YUV420SP) {
        // Chroma is halved in both directions, so an odd side would leave a pixel without a full
        // chroma pair.
        if (width % 2 || height % 2) return false;
        auto *y = static_cast<uint8_t *>(vxPhysToVirt(luma, uint32_t(width) * height));
        if (!y) return false;
        if (channels == 1) {
            // Grey needs the luma plane alone, so the chroma address is not looked at here. The
            // clone detaches the result from device memory.
            dst = cv::Mat(height, width, CV_8UC1, y)(crop).clone();
            return true;
        }
        auto *uv = static_cast<uint8_t *>(vxPhysToVirt(chroma, uint32_t(width) * height / 2));
        if (!uv) return false;
        // A chroma sample covers 2x2 pixels, so the crop is widened to even edges, converted, and
        // cut back afterwards. With x = 5 and width 4, x0 is 4 and x1 is 10, and the final cut
        // starts at column 1. The image sides are even, so rounding up cannot pass the border.
        int x0 = crop.x & ~1, y0 = crop.y & ~1;
        int x1 = (crop.x + crop.width + 1) & ~1, y1 = (crop.y + crop.height + 1) & ~1;
        int bw = x1 - x0, bh = y1 - y0;
        cv::Mat nv12(bh * 3 / 2, bw, CV_8UC1);
        for (int r = 0; r < bh; r++) std::memcpy(nv12.ptr(r), y + size_t(y0 + r) * width + x0, bw);
        // A chroma row holds width / 2 pairs of two bytes, so x0 is the same byte offset as in the
        // luma plane. Only the row number is halved.
        for (int r = 0; r < bh / 2; r++) std::memcpy(nv12.ptr(bh + r), uv + size_t(y0 / 2 + r) * width + x0, bw);
        cv::Mat rgb;
        cv::cvtColor(nv12, rgb, cv::COLOR_YUV2RGB_NV12);
        // The clone turns the cut, which is a view with longer rows, into the packed picture the
        // caller was promised.
        dst = rgb(cv::Rect(crop.x - x0, crop.y - y0, crop.width, crop.height)).clone();
        return true;
    }
    int ch = Channels(fmt);
    if (!ch) return false;
    auto *p = static_cast<uint8_t *>(vxPhysToVirt(luma, uint32_t(width) * height * ch));
    if (!p) return false;
    // This is only a view of device memory. Both branches below write to a matrix of their own, so
    // dst does not alias the source.
    cv::Mat img = cv::Mat(height, width, ch == 1 ? CV_8UC1 : CV_8UC3, p)(crop);
    if (ch == channels) dst = img.clone();
    else cv::cvtColor(img, dst, ch == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_RGB2GRAY);
    return true;
}

}  // namespace hostvx

using namespace hostvx;

namespace {

// Crop and scale of a two-plane YUV image into another one.
vx_status ConvertYuv(const ImageConvertParam_S *p, uint32_t luma, uint32_t chroma, uint8_t *dst) {
    // Crops are rounded down to even values so that luma and chroma cover the same area: 101, 51,
    // 33x33 becomes 100, 50, 32x32. A side of 1 becomes 0 and is refused by Inside.
    cv::Rect in(p->input_crop_x & ~1, p->input_crop_y & ~1, p->input_crop_w & ~1, p->input_crop_h & ~1);
    cv::Rect out(p->output_crop_x & ~1, p->output_crop_y & ~1, p->output_crop_w & ~1, p->output_crop_h & ~1);
    const int W = p->input_width, H = p->input_height, OW = p->output_width, OH = p->output_height;
    if (W % 2 || H % 2 || OW % 2 || OH % 2 || !Inside(in, W, H) || !Inside(out, OW, OH)) return VX_ERROR_INVALID_PARAMETERS;
    auto *y = static_cast<uint8_t *>(vxPhysToVirt(luma, uint32_t(W) * H));
    auto *uv = static_cast<uint8_t *>(vxPhysToVirt(chroma, uint32_t(W) * H / 2));
    if (!y || !uv) return VX_ERROR_INVALID_PARAMETERS;
    cv::Mat ys = cv::Mat(H, W, CV_8UC1, y)(in), yd;
    cv::resize(ys, yd, out.size(), 0, 0, cv::INTER_LINEAR);
    Paste(yd, dst, OW, out.x, out.y, 1);
    cv::Rect inc(in.x / 2, in.y / 2, in.width / 2, in.height / 2);
    // Viewing the plane as two-channel pixels makes the resize interpolate U with U and V with V.
    // As single bytes the two would be mixed.
    cv::Mat uvs = cv::Mat(H / 2, W / 2, CV_8UC2, uv)(inc), uvd;
    cv::resize(uvs, uvd, cv::Size(out.width / 2, out.height / 2), 0, 0, cv::INTER_LINEAR);
    // The output chroma plane follows OW * OH luma bytes. Paste gets OW / 2 pixels of two bytes,
    // which is again a row of OW bytes.
    Paste(uvd, dst + size_t(OW) * OH, OW / 2, out.x / 2, out.y / 2, 2);
    return VX_SUCCESS;
}

}  // namespace

extern "C" {

vx_status ImageConvert(vx_context ctx, const ImageConvertParam_S *p, vx_uint32 luma, vx_uint32 chroma, uintptr_t out) {
    if (!IsContext(ctx) || !p) return VX_ERROR_INVALID_PARAMETERS;
    const int OW = p->output_width, OH = p->output_height;
    cv::Rect ocrop(p->output_crop_x, p->output_crop_y, p->output_crop_w, p->output_crop_h);
    uint32_t bytes = ImageBytes(p->output_fmt, OW, OH);
    if (!bytes || !SizeOk(OW, OH) || !Inside(ocrop, OW, OH)) return VX_ERROR_INVALID_PARAMETERS;
    // Room is required for the whole output image, not just the crop. Pixels outside the output
    // crop keep their old values.
    uint8_t *dst = Destination(out, bytes, nullptr);
    if (!dst) return VX_ERROR_INVALID_REFERENCE;
    if (p->output_fmt == IMAGE_FORMAT_YUV420SP) {
        if (p->input_fmt != IMAGE_FORMAT_YUV420SP) return VX_ERROR_NOT_SUPPORTED;
        return ConvertYuv(p, luma, chroma, dst);
    }
    const int ch = Channels(p->output_fmt);
    cv::Mat region, scaled;
    cv::Rect crop(p->input_crop_x, p->input_crop_y, p->input_crop_w, p->input_crop_h);
    if (!ReadRegion(p->input_fmt, p->input_width, p->input_height, luma, chroma, crop, ch, region))
        return VX_ERROR_INVALID_PARAMETERS;
    cv::resize(region, scaled, ocrop.size(), 0, 0, cv::INTER_LINEAR);
    Paste(scaled, dst, OW, ocrop.x, ocrop.y, ch);
    return VX_SUCCESS;
}

vx_status ImageWarp(vx_context ctx, const ImageWarpParam_S *p, vx_uint32 luma, vx_uint32 chroma, uintptr_t out) {
    if (!IsContext(ctx) || !p) return VX_ERROR_INVALID_PARAMETERS;
    const int OW = p->output_width, OH = p->output_height;
    if (!SizeOk(OW, OH) || !SizeOk(p->input_width, p->input_height)) return VX_ERROR_INVALID_PARAMETERS;
    int hint = 0;
    int ch = p->input_fmt == IMAGE_FORMAT_GRAY ? 1 : 3;
    // The first call asks only for the block's channel count, because the size needed depends on
    // it. The second call, with the real size, is the one that yields the pointer to write to.
    // Without a usable hint, grey input stays at one channel and other formats become three.
    if (!Destination(out, 1, &hint)) return VX_ERROR_INVALID_REFERENCE;
    if (hint == 1 || hint == 3) ch = hint;
    uint8_t *dst = Destination(out, uint32_t(OW) * OH * ch, nullptr);
    if (!dst) return VX_ERROR_INVALID_REFERENCE;
    // The target rectangle is clipped to the output. When nothing is left the call succeeds
    // without reading the source.
    cv::Rect rect = cv::Rect(p->out_x, p->out_y, p->out_w, p->out_h) & cv::Rect(0, 0, OW, OH);
    if (rect.empty()) return VX_SUCCESS;
    cv::Mat src, warped;
    if (!ReadRegion(p->input_fmt, p->input_width, p->input_height, luma, chroma,
                    cv::Rect(0, 0, p->input_width, p->input_height), ch, src))
        return VX_ERROR_INVALID_PARAMETERS;
    cv::Mat m = (cv::Mat_<double>(2, 3) << p->coef[0], p->coef[1], p->coef[2], p->coef[3], p->coef[4], p->coef[5]);
    // With warp_flag set the matrix maps output positions to input positions. Otherwise it maps
    // input to output and OpenCV inverts it.
    int flags = cv::INTER_LINEAR | (p->warp_flag ? cv::WARP_INVERSE_MAP : 0);
    // The warp is computed over the full output so that the matrix keeps its origin, and then only
    // rect is pasted. Inside rect, positions that fall outside the source turn black; outside rect
    // the destination is untouched.
    cv::warpAffine(src, warped, m, cv::Size(OW, OH), flags, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    Paste(warped(rect), dst, OW, rect.x, rect.y, ch);
    return VX_SUCCESS;
}

vx_device_memory AllocDeviceImageBuffer(vx_context ctx, ImageFormat_E fmt, vx_int32 width, vx_int32 height) {
    // The sides are checked before the product is formed, so a negative or huge side ends as 0
    // bytes and a null result.
    uint32_t bytes = SizeOk(width, height) ? ImageBytes(fmt, width, height) : 0;
    if (!bytes) return nullptr;
    return vxAllocateDeviceMemory(ctx, bytes);
}

vx_status FreeDeviceImageBuffer(vx_context ctx, vx_device_memory mem) { return vxFreeDeviceMemory(ctx, mem); }

// Blends the current luma plane into a background plane held at the physical address in w[3]. The
// luma address argument is ignored: the plane is taken to end where chroma begins, and the check
// on chroma keeps that subtraction from wrapping below zero.
vx_status BackgroundModeling(vx_context ctx, const MbgParam_S *p, vx_uint32, vx_uint32 chroma, vx_uint32 fmt,
                             vx_uint32 height)
{
    if (!IsContext(ctx) || !p || fmt != IMAGE_FORMAT_YUV420SP)
        return VX_ERROR_INVALID_PARAMETERS;
    int w = p->w[0], h = static_cast<int>(height);
    if (!SizeOk(w, h) || chroma < uint32_t(w) * h)
        return VX_ERROR_INVALID_PARAMETERS;
    auto *src = static_cast<uint8_t *>(vxPhysToVirt(chroma - uint32_t(w) * h, uint32_t(w) * h));
    auto *bg = static_cast<uint8_t *>(vxPhysToVirt(static_cast<uint32_t>(p->w[3]), uint32_t(w) * h));
    if (!src || !bg) return VX_ERROR_INVALID_REFERENCE;
    // The rate is in 256ths: 256 replaces the background at once, and values outside 1 to 256 fall
    // back to 8.
    int rate = p->w[2] > 0 && p->w[2] <= 256 ? p->w[2] : 8;
    // For a background of 100, a source of 180 and rate 8, the step is 80 * 8 / 256 = 2, giving
    // 102. The division drops the fraction, so at rate 8 a difference below 32 changes nothing.
    for (size_t i = 0; i < size_t(w) * h; i++) bg[i] = static_cast<uint8_t>(bg[i] + (src[i] - bg[i]) * rate / 256);
    return VX_SUCCESS;
}

vx_status ImportNetInputDataFromImage(vx_graph g, const char *blob, const InputImage_S *img, vx_int32) {
    HostVxTensor *t = InputTensor(g, blob);
    if (!t || !img) return VX_ERROR_INVALID_PARAMETERS;
    // Bind must come before t->mem is used, since it decides whether the tensor lives in the
    // shared block or in its own memory.
    Bind(g);
    const int W = t->dims[0], H = t->dims[1], C = t->dims[2];
    cv::Mat pic, scaled;
    if (img->kind == INPUT_IMAGE_ROI) {
        cv::Rect crop(img->w[0], img->w[1], img->w[2], img->w[3]);
        if (!ReadRegion(img->format, img->width, img->height, img->luma_phys, img->chroma_phys, crop, C, pic))
            return VX_ERROR_INVALID_PARAMETERS;
        cv::resize(pic, scaled, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
    } else if (img->kind == INPUT_IMAGE_WHOLE) {
        if (!ReadRegion(img->format, img->width, img->height, img->luma_phys, img->chroma_phys,
                        cv::Rect(0, 0, img->width, img->height), C, pic))
            return VX_ERROR_INVALID_PARAMETERS;
        // For a whole image w[0] only says whether a matrix is given, while for a region the same
        // array holds the crop.
        if (img->w[0]) {
            cv::Mat m = (cv::Mat_<double>(2, 3) << img->coef[0], img->coef[1], img->coef[2], img->coef[3],
                         img->coef[4], img->coef[5]);
            // Here the matrix is taken as output to input in every case, unlike ImageWarp, which
            // has a flag for it.
            cv::warpAffine(pic, scaled, m, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        } else {
            cv::resize(pic, scaled, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
        }
    } else {
        return VX_ERROR_INVALID_PARAMETERS;
    }
    Paste(scaled, t->mem->data, W, 0, 0, C);
    return VX_SUCCESS;
}

vx_status ImportNetInputDataFromMem(vx_graph g, const char *blob, vx_int32 len, const void *bytes, vx_int32) {
    HostVxTensor *t = InputTensor(g, blob);
    // Fewer bytes than the tensor holds are accepted, and the rest of the tensor then keeps its
    // earlier content. The sign is tested first because the cast would turn a negative length into
    // a large one.
    if (!t || !bytes || len < 0 || uint32_t(len) > t->bytes) return VX_ERROR_INVALID_PARAMETERS;
    Bind(g);
    std::memcpy(t->mem->data, bytes, size_t(len));
    return VX_SUCCESS;
}

}  // extern "C"
