// Score normalisation, region geometry for resized inputs, debug dumps.
#include "pellux/net_util.h"

#include "px_internal.h"
#include "px_log.h"
#include "px_path.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Turns raw scores into probabilities, works out where a region that may leave the image lands on
// the network input, and writes buffers to numbered files for debugging. The score and geometry
// functions keep no state between calls. get_resize_warp_coff clips a region, pairs three of its
// corners with their places on the input and leaves the equations to px_solve_affine. The dump
// functions open their files through DumpFile, and each has its own atomic counter, so their
// numbers run independently.
const char *const kTag = "NET_UTIL";
const char *const kSrc = "src/pellux/net_util";

// A negative n, or one beyond the vector, selects the whole vector: with len 10, n = 4 gives 4,
// while -1 and 12 both give 10.
int Count(int n, size_t len) { return n >= 0 && size_t(n) < len ? n : static_cast<int>(len); }

// Without a slash or ".." in the name, the dump stays in the directory its caller chose.
bool PlainName(const std::string &s) {
    if (s.empty() || s.size() > 64 || s.find("..") != std::string::npos) return false;
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// Opens the next numbered dump file "<dir><name><n>.bin" below the sandbox root.
FILE *DumpFile(const char *dir, const std::string &name, std::atomic<int> &counter) {
    // The number is taken before the name is checked, so a refused name leaves a gap in the
    // sequence.
    int n = counter++;
    if (!PlainName(name)) {
        PX_LOG(kTag, "refused dump name");
        return nullptr;
    }
    std::string path = px_path((std::string(dir) + name + std::to_string(n) + ".bin").c_str());
    return path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
}

}  // namespace

// Scores {0, 0} become {1, 1} after exp and {0.5, 0.5} after the division by their sum 2.
void softmax(const std::vector<float> &in, std::vector<double> &out, int n) {
    out.resize(in.size());
    int k = Count(n, in.size());
    double s = 0;
    for (int i = 0; i < k; i++) s += out[size_t(i)] = std::exp(static_cast<double>(in[size_t(i)]));
    // The sum is zero for empty input or when each exp underflows; dividing would then give NaN.
    if (s == 0) return;
    for (double &v : out) v /= s;
}

// For values that have already been through exp: {1, 3} becomes {0.25, 0.75}.
void softmax_noexp(std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    if (s == 0) return;
    for (double &x : v) x /= s;
}

void sigmoid(const std::vector<float> &in, std::vector<double> &out, int n) {
    out.resize(in.size());
    int k = Count(n, in.size());
    for (int i = 0; i < k; i++) out[size_t(i)] = 1.0 / (1.0 + std::exp(-static_cast<double>(in[size_t(i)])));
}

// Takes x = exp(v) and gives the sigmoid of v without another exp, as x / (x + 1) equals 1 / (1 +
// exp(-v)); x = 3 gives 0.75.
void sigmoid_noexp(std::vector<double> &v) {
    for (double &x : v) x = x / (x + 1);
}

double sigmoid_exp(double x) { return 1.0 / (std::exp(-x) + 1.0); }

// q holds the growth for left, top, right and bottom as fractions of the region's own size. With x
// = 10, width = 100 and 0.25 on both sides, the columns run from -15 to 134, a width of 150; an
// image 120 wide cuts this to 0..119. A null img skips the clipping.
ax_rect_t rect_enlarge_ratio(const ax_rect_t *r, const ax_size_t *img, const float *q) {
    int x0 = r->x - static_cast<int>(r->width * q[0]);
    int y0 = r->y - static_cast<int>(r->height * q[1]);
    int x1 = r->x + r->width - 1 + static_cast<int>(r->width * q[2]);
    int y1 = r->y + r->height - 1 + static_cast<int>(r->height * q[3]);
    if (img) {
        x0 = std::clamp(x0, 0, img->width - 1), x1 = std::clamp(x1, 0, img->width - 1);
        y0 = std::clamp(y0, 0, img->height - 1), y1 = std::clamp(y1, 0, img->height - 1);
    }
    return ax_rect_t{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

ax_rect_t face_rect_enlarge(const ax_rect_t *r, const ax_size_t *img, float ratio) {
    float q[4] = {ratio, ratio, ratio, ratio};
    return rect_enlarge_ratio(r, img, q);
}

// The whole of r corresponds to the whole input, so the part left after clipping fills only part
// of it. With r.x = -50, r.width = 100 and an input 200 wide, crop starts at column 0, which is 50
// columns into r, and out starts at 50 / 100 * 200 = 100.
void px_region_onto_input(ax_rect_t r, ax_size_t in, ax_size_t img, bool align, ax_rect_t *crop, ax_rect_t *out) {
    int x1 = std::min(r.x + r.width - 1, img.width - 1), y1 = std::min(r.y + r.height - 1, img.height - 1);
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    double w = r.width, h = r.height;
    int ox1 = static_cast<int>((x1 - r.x) / w * in.width), oy1 = static_cast<int>((y1 - r.y) / h * in.height);
    int ox0 = static_cast<int>((x0 - r.x) / w * in.width), oy0 = static_cast<int>((y0 - r.y) / h * in.height);
    // Rounds the start to the nearest multiple of 16, so 100 becomes 96. The end stays put, so the
    // width changes with it, and the start can pass the input's edge; FillInput clamps it
    // afterwards.
    if (align) ox0 = (ox0 + 8) / 16 * 16, oy0 = (oy0 + 8) / 16 * 16;
    *crop = ax_rect_t{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    *out = ax_rect_t{ox0, oy0, ox1 - ox0 + 1, oy1 - oy0 + 1};
}

// Finds coef so that dst x = coef[0] * x + coef[1] * y + coef[2], with coef[3..5] doing the same
// for dst y. Three point pairs give six equations for the six unknowns.
bool px_solve_affine(const double *src, const double *dst, double *coef) {
    double a[6][7] = {};
    for (int i = 0; i < 3; i++) {
        double x = src[2 * i], y = src[2 * i + 1];
        double r0[7] = {x, y, 1, 0, 0, 0, dst[2 * i]};
        double r1[7] = {0, 0, 0, x, y, 1, dst[2 * i + 1]};
        std::memcpy(a[2 * i], r0, sizeof r0);
        std::memcpy(a[2 * i + 1], r1, sizeof r1);
    }
    for (int c = 0; c < 6; c++) {
        int p = c;
        for (int r = c + 1; r < 6; r++)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        // Even the largest pivot is close to zero, as with three points on one line, so there is
        // no unique solution; coef has not been written yet.
        if (std::fabs(a[p][c]) < 1e-4) return false;
        if (p != c) std::swap(a[p], a[c]);
        for (int r = c + 1; r < 6; r++) {
            double f = a[r][c] / a[c][c];
            for (int k = c; k < 7; k++) a[r][k] -= f * a[c][k];
        }
    }
    // Back substitution runs upwards because each row needs the coefficients of the later columns.
    for (int r = 5; r >= 0; r--) {
        double s = a[r][6];
        for (int k = r + 1; k < 6; k++) s -= a[r][k] * coef[k];
        coef[r] = s / a[r][r];
    }
    return true;
}

int get_resize_warp_coff(ax_rect_t r, ax_size_t in, ax_size_t img, double *coef) {
    if (r.width <= 0 || r.height <= 0 || !coef) return -1;
    // The clipped region ends at the last pixel of the image.
    float x0 = static_cast<float>(std::max(r.x, 0)), y0 = static_cast<float>(std::max(r.y, 0));
    float x1 = static_cast<float>(std::min(r.x + r.width - 1, img.width - 1));
    float y1 = static_cast<float>(std::min(r.y + r.height - 1, img.height - 1));
    auto mx = [&](float v) { return static_cast<double>(static_cast<int>((v - r.x) / r.width * in.width)); };
    auto my = [&](float v) { return static_cast<double>(static_cast<int>((v - r.y) / r.height * in.height)); };
    // Top left, top right and bottom right corners. If clipping leaves a single column or row, two
    // of them coincide and the solver fails, which gives -1.
    double src[6] = {x0, y0, x1, y0, x1, y1};
    double dst[6] = {mx(x0), my(y0), mx(x1), my(y0), mx(x1), my(y1)};
    return px_solve_affine(src, dst, coef) ? 0 : -1;
}

void write_yuv_bin(const void *y, const void *uv, int width, int height, const std::string &name) {
    static std::atomic<int> counter{0};
    FILE *f = DumpFile("/data/", name, counter);
    if (!f) return;
    PX_LOG(kTag, "writing yuv %s", name.c_str());
    if (width > 0 && height > 0) {
        // A full plane of width * height bytes, followed by a chroma plane of half that size.
        if (y) std::fwrite(y, 1, size_t(width) * height, f);
        if (uv) std::fwrite(uv, 1, size_t(width) * height / 2, f);
    }
    std::fclose(f);
}

static bool TensorBytes(vx_tensor t, void **virt, vx_int32 *size) {
    vx_status st = vxQueryTensor(t, VX_TENSOR_DEVICE_SIZE, size, sizeof *size);
    if (st == VX_SUCCESS) st = vxQueryTensor(t, VX_TENSOR_VIRT_ADDR, virt, sizeof *virt);
    PX_CHECK(kTag, kSrc, st);
    return st == VX_SUCCESS && *size > 0 && *virt;
}

void write_tensor(vx_tensor t, const std::string &name) {
    static std::atomic<int> counter{0};
    void *virt = nullptr;
    vx_int32 size = 0;
    // Queried before DumpFile, so a tensor without readable memory neither creates a file nor uses
    // up a number.
    if (!TensorBytes(t, &virt, &size)) return;
    FILE *f = DumpFile("/data/", name, counter);
    PX_LOG(kTag, "writing %s", name.c_str());
    if (!f) return;
    std::fwrite(virt, 1, size_t(size), f);
    std::fclose(f);
}

void import_tensor_from_file(vx_context ctx, vx_tensor t, const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        PX_LOG(kTag, "read %s error", path.c_str());
        return;
    }
    void *virt = nullptr;
    vx_int32 size = 0;
    if (TensorBytes(t, &virt, &size)) {
        PX_LOG(kTag, "reading %s, len %d", path.c_str(), size);
        // Reads at most the tensor's size: the rest of a longer file is ignored, and a shorter
        // file leaves the tail of the tensor as it was.
        size_t n = std::fread(virt, 1, size_t(size), f);
        (void)n;
        // The CPU has just written the tensor, so its cache must be flushed before the device
        // reads that memory.
        vxFlushDeviceMemoryCacheAll(ctx);
    }
    std::fclose(f);
}

void write_scale_rgb_image(const unsigned char *data, int a, int b, const std::string &name) {
    static std::atomic<int> counter{0};
    FILE *f = DumpFile("/mnt/card/", name, counter);
    if (!f) return;
    PX_LOG(kTag, "writing %s", name.c_str());
    // b is rounded up to groups of ten, each taking 32 bytes per unit of a: a = 100 and b = 25
    // give 3 groups and 9600 bytes.
    if (data && a > 0 && b >= 0) std::fwrite(data, 1, size_t(a) * ((b + 9) / 10) * 32, f);
    std::fclose(f);
}

void write_bin(const void *data, int len, const std::string &name) {
    static std::atomic<int> counter{0};
    FILE *f = DumpFile("/mnt/usb/", name, counter);
    if (!f) return;
    PX_LOG(kTag, "writing %s", name.c_str());
    if (data && len > 0) std::fwrite(data, 1, size_t(len), f);
    std::fclose(f);
}
