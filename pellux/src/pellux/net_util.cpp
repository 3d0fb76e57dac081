// Model loading with the process-wide file cache, and the batch classifier.
#include "pellux/net_util.h"

#include "pellux/buffer_pool.h"
#include "px_internal.h"
#include "px_log.h"
#include "px_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Loads network and weight files, builds a classifier graph from them and runs it once for each
// region of an image. batch_classify_create must come first: it fixes the input size, the list of
// output layers and, for gray input, a substitute chroma plane. batch_classify_process then has
// FillInput place a region in the single input tensor, runs the graph, refreshes the layer
// addresses and decodes the outputs before the next region overwrites them. With keep_model_memory
// set, file contents stay in a cache shared by the whole process until flush_model_temp_memory
// frees them.
const char *const kTag = "NET_UTIL";
const char *const kSrc = "src/pellux/net_util";
#define CHECK(st) PX_CHECK(kTag, kSrc, st)

// Bit mask shared by all models and set again by each batch_classify_create: 1 logs loading and
// layers, 2 the configuration and device memory, 4 the timings of each run.
int g_debug = 1;

struct net_model_mem_t {
    // Used as the cache key, terminator included, so a cached path has at most 127 characters.
    char path[128];
    uint8_t *bytes;  // guarded block
    int len;
};

pthread_mutex_t *g_cache_mu = nullptr;
std::vector<net_model_mem_t> *g_cache = nullptr;
// Initialised statically because it guards the creation of the two pointers above, which do not
// exist until the first cached load.
pthread_mutex_t g_cache_init = PTHREAD_MUTEX_INITIALIZER;

// Reads a whole model file (a regular file of 1 .. PX_MODEL_FILE_MAX bytes).
uint8_t *ReadFile(const char *path, int *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    uint8_t *b = nullptr;
    // Checks the descriptor that is already open, so the type and size belong to the very file
    // that is read below.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= PX_MODEL_FILE_MAX) {
        b = static_cast<uint8_t *>(AX_MALLOC_RECORD(static_cast<int>(st.st_size)));
        size_t got = 0;
        // read may return fewer bytes than asked for, so it is repeated until the whole size is
        // in. End of file or an error stops the loop early.
        while (b && got < size_t(st.st_size)) {
            ssize_t r = read(fd, b + got, size_t(st.st_size) - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        // A partial file counts as a failure. The caller gets either the complete contents, which
        // it then owns, or null with *len untouched.
        if (b && got != size_t(st.st_size)) {
            AX_FREE_RECORD(b);
            b = nullptr;
        }
        if (b) {
            *len = static_cast<int>(st.st_size);
            // POSIX_FADV_DONTNEED does not drop dirty pages, so they are written out first. The
            // contents now sit in the block, and keeping them in the page cache too would hold
            // them twice.
            fsync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        }
    }
    close(fd);
    return b;
}

// Loads a model from the cached bytes of its file (read once). The bytes are
// used under the cache lock: a later entry or a flush may move or free them.
bool LoadCached(vx_context ctx, const char *path, void **model) {
    pthread_mutex_lock(&g_cache_init);
    if (!g_cache) {
        g_cache_mu = new pthread_mutex_t;
        pthread_mutex_init(g_cache_mu, nullptr);
        g_cache = new std::vector<net_model_mem_t>();
    }
    pthread_mutex_t *mu = g_cache_mu;
    pthread_mutex_unlock(&g_cache_init);
    pthread_mutex_lock(mu);
    const net_model_mem_t *hit = nullptr;
    for (auto &e : *g_cache)
        if (std::strncmp(e.path, path, sizeof e.path) == 0) hit = &e;
    // A path of 128 characters or more does not fit the key, so it is neither read nor cached and
    // the load fails.
    if (!hit && std::strlen(path) < sizeof(net_model_mem_t::path)) {
        net_model_mem_t e{};
        std::snprintf(e.path, sizeof e.path, "%s", path);
        e.bytes = ReadFile(path, &e.len);
        // A failed read adds no entry, so the next call for that path tries the file again.
        if (e.bytes) {
            g_cache->push_back(e);
            // Points into the vector and holds only until the next push_back, so it is taken after
            // the insertion and used under the same lock.
            hit = &g_cache->back();
        }
    }
    bool ok = hit && LoadNetModelFromMem(ctx, hit->bytes, vx_size(hit->len), 1, model) == VX_SUCCESS;
    pthread_mutex_unlock(mu);
    return ok;
}

template <typename T>
float Dequant(const uint8_t *p, float scale) {
    T v;
    // Copies instead of casting the pointer, so the read does not depend on the alignment of p.
    std::memcpy(&v, p, sizeof v);
    // A raw value of 64 at scale 1/128 gives 0.5.
    return static_cast<float>(v) * scale;
}

// Walks the device layout of a layer: f(element index, byte pointer) for every
// element in (batch, x, y, channel) order, partial channel blocks included.
template <typename F>
void ForEachElement(const ax_output_layer_t &l, F f) {
    const int N = l.dims[0], W = l.dims[1], H = l.dims[2], C = l.dims[3];
    // Bytes per element: two for INT16, one for everything else. Callers check the type before
    // they walk the layer.
    const int elem = l.dtype == VX_TYPE_INT16 ? 2 : 1;
    // Channels are stored in blocks of 16 and a partial block takes the room of a full one, so 20
    // channels need 2 blocks.
    const int K = (C + 15) / 16;
    // Bytes of one column of one block, padded to a multiple of 64: H = 5 with one-byte elements
    // needs 80 bytes and takes 128.
    const size_t S = (size_t(H) * 16 * elem + 63) / 64 * 64;
    const auto *base = static_cast<const uint8_t *>(l.data);
    size_t i = 0;
    // With W = 3, S = 128 and one-byte elements, n = 0, x = 1, y = 2, c = 17 lies in block 1 at
    // byte (1 * 3 + 1) * 128 + 2 * 16 + 1 = 545. The index i advances without gaps, so f can use
    // it to pack the output densely.
    for (int n = 0; n < N; n++)
        for (int x = 0; x < W; x++)
            for (int y = 0; y < H; y++)
                for (int c = 0; c < C; c++, i++)
                    f(i, base + ((size_t(n) * K + c / 16) * W + x) * S + (size_t(y) * 16 + c % 16) * elem);
}

bool SupportedType(int t) { return t == VX_TYPE_INT8 || t == VX_TYPE_INT16; }

}  // namespace

// Fills a tensor from a layer in the channels-last order.
void px_layer_to_tensor(const ax_output_layer_t &l, ax_tensor_t &t) {
    // Returning before create leaves t as the caller passed it.
    if (!SupportedType(l.dtype)) {
        PX_LOG(kTag, "unsupport datatype %d", l.dtype);
        return;
    }
    if (t.create(l.dims, l.dtype == VX_TYPE_INT8 ? AX_DTYPE_INT8 : AX_DTYPE_INT16) != 0 || !t.data || !l.data) return;
    if (l.dtype == VX_TYPE_INT8) {
        auto *d = static_cast<uint8_t *>(t.data);
        // Copies the raw integers; the scale set at the end tells a reader how to turn them into
        // real values.
        ForEachElement(l, [&](size_t i, const uint8_t *p) { d[i] = *p; });
    } else {
        auto *d = static_cast<uint8_t *>(t.data);
        // i counts elements, so the byte offset is twice that.
        ForEachElement(l, [&](size_t i, const uint8_t *p) { std::memcpy(d + 2 * i, p, 2); });
    }
    t.set_fix_scale(l.scale);
}

namespace {

}  // namespace

// Fills l from the tensor's properties. The queries stop at the first failure and its status is
// returned, but the derived fields are still computed, so l is meaningful only on VX_SUCCESS. Both
// the layer walk and the tensor copy depend on the order of dims set here.
vx_status px_describe_layer(vx_tensor t, int index, ax_output_layer_t &l) {
    vx_size d[4] = {0, 0, 0, 0};
    vx_enum type = 0;
    vx_status st = vxQueryTensor(t, VX_TENSOR_DIMS, d, sizeof d);
    if (st == VX_SUCCESS) st = vxQueryTensor(t, VX_TENSOR_FIXED_POINT_POS, &l.fl, sizeof l.fl);
    if (st == VX_SUCCESS) st = vxQueryTensor(t, VX_TENSOR_DEVICE_SIZE, &l.device_size, sizeof l.device_size);
    if (st == VX_SUCCESS) st = vxQueryTensor(t, VX_TENSOR_DATA_TYPE, &type, sizeof type);
    if (st == VX_SUCCESS) st = vxQueryTensor(t, VX_TENSOR_VIRT_ADDR, &l.data, sizeof l.data);
    l.index = index;
    // The fixed point position is a power of two: fl = 7 gives 1/128, and a negative fl gives a
    // scale above 1.
    l.scale = std::ldexp(1.0f, -l.fl);
    // The runtime's (width, height, channels, batch) as (batch, width, height, channels).
    l.dims[0] = int(d[3]), l.dims[1] = int(d[0]), l.dims[2] = int(d[1]), l.dims[3] = int(d[2]);
    l.count = l.dims[0] * l.dims[1] * l.dims[2] * l.dims[3];
    l.dtype = type;
    return st;
}

namespace {

// Reads address and type again after each run, so decoding uses the current values and not those
// stored at creation. l.index is already a real position in out_tensors, never a negative one.
void RefreshLayers(batch_classify_model_t *m) {
    for (auto &l : m->layers) {
        vx_tensor t = m->out_tensors[size_t(l.index)];
        vx_enum type = 0;
        CHECK(vxQueryTensor(t, VX_TENSOR_VIRT_ADDR, &l.data, sizeof l.data));
        CHECK(vxQueryTensor(t, VX_TENSOR_DATA_TYPE, &type, sizeof type));
        l.dtype = type;
    }
}

// The input tensor's device handle, and its channel count reduced to 1 or 3, which selects gray or
// RGB output and the number of bytes to clear.
struct ModelInput {
    vx_device_memory handle = nullptr;
    int channels = 3;
};

bool CropConvert(batch_classify_model_t *m, const classify_in_t *in, const ModelInput &mi, ax_rect_t crop,
                 ax_rect_t out) {
    // Regions of 4 pixels or fewer on a side are not handed to the converter.
    if (crop.width <= 4 || crop.height <= 4) {
        PX_LOG(kTag, "crop w/h no right, not convert ");
        PX_LOG(kTag, "rect_in %d, %d, %d, %d, rect_out, %d, %d, %d, %d", crop.x, crop.y, crop.width, crop.height, out.x,
               out.y, out.width, out.height);
        return false;
    }
    ImageConvertParam_S c{};
    c.input_fmt = in->img.format, c.input_width = in->img.width, c.input_height = in->img.height;
    c.input_crop_x = crop.x, c.input_crop_y = crop.y, c.input_crop_w = crop.width, c.input_crop_h = crop.height;
    c.output_fmt = mi.channels == 1 ? IMAGE_FORMAT_GRAY : IMAGE_FORMAT_RGB888;
    c.output_width = m->input_width, c.output_height = m->input_height;
    // Where the converted pixels land inside the model input; a rectangle smaller than the input
    // leaves the rest untouched.
    c.output_crop_x = out.x, c.output_crop_y = out.y, c.output_crop_w = out.width, c.output_crop_h = out.height;
    // Gray models take the constant chroma plane made by batch_classify_create in place of the
    // image's own. Warp does the same.
    uint32_t uv = m->gray_in ? m->gray_uv_phys : in->img.uv_phys;
    vx_status st = ImageConvert(m->context, &c, in->img.y_phys, uv, reinterpret_cast<uintptr_t>(mi.handle));
    if (st != VX_SUCCESS) {
        PX_LOG(kTag, "ImageConvert %s, finish_status %d", m->net_path, st);
        PX_LOG(kTag, "rect_in %d, %d, %d, %d, rect_out, %d, %d, %d, %d", crop.x, crop.y, crop.width, crop.height, out.x,
               out.y, out.width, out.height);
        PX_LOG(kTag, "y %p uv %p, width %d, height %d, format %d, input_handle %p", in->img.y_virt, in->img.uv_virt,
               in->img.width, in->img.height, in->img.format, static_cast<void *>(mi.handle));
        return false;
    }
    return true;
}

bool Warp(batch_classify_model_t *m, const classify_in_t *in, const ModelInput &mi, const double *coef, ax_rect_t out) {
    ImageWarpParam_S w{};
    w.input_fmt = in->img.format, w.input_width = in->img.width, w.input_height = in->img.height;
    w.output_width = m->input_width, w.output_height = m->input_height;
    // coef maps image positions to model input positions, the direction in which FillInput solves
    // it.
    for (int i = 0; i < 6; i++) w.coef[i] = static_cast<float>(coef[i]);
    w.out_x = out.x, w.out_y = out.y, w.out_w = out.width, w.out_h = out.height;
    uint32_t uv = m->gray_in ? m->gray_uv_phys : in->img.uv_phys;
    vx_status st = ImageWarp(m->context, &w, in->img.y_phys, uv, reinterpret_cast<uintptr_t>(mi.handle));
    if (st != VX_SUCCESS) {
        PX_LOG(kTag, "ImageWarp %s, finish_status %d", m->net_path, st);
        PX_LOG(kTag, "rect_out, %d, %d, %d, %d", out.x, out.y, out.width, out.height);
        PX_LOG(kTag, "y %p uv %p, width %d, height %d, format %d, input_handle %p", in->img.y_virt, in->img.uv_virt,
               in->img.width, in->img.height, in->img.format, static_cast<void *>(mi.handle));
        PX_LOG(kTag, "warp coffe %.5f, %.5f, %.5f, %.5f, %.5f, %.5f", coef[0], coef[1], coef[2], coef[3], coef[4], coef[5]);
        return false;
    }
    return true;
}

// Fills the model input from region i.
void FillInput(batch_classify_model_t *m, const classify_in_t *in, size_t i, const ModelInput &mi) {
    const ax_rect_t full{0, 0, m->input_width, m->input_height};
    const ax_size_t img{in->img.width, in->img.height}, msz{m->input_width, m->input_height};
    ax_rect_t r = in->rois[i];
    if (in->crop_mode == 2) {
        // The caller supplies six coefficients per region, so region i uses entries 6 * i to 6 * i
        // + 5 and is skipped if the list ends before them.
        if (in->warp.size() >= 6 * (i + 1)) Warp(m, in, mi, &in->warp[6 * i], full);
        return;
    }
    // Tested on the region as given, before crop_mode 1 enlarges it.
    bool inside = r.x >= 0 && r.y >= 0 && r.x + r.width <= img.width && r.y + r.height <= img.height;
    if (inside || !m->use_warp_crop) {
        // Grows one side around the centre until the region has the model's aspect ratio, so that
        // scaling does not distort it.
        if (in->crop_mode == 1 && r.width > 0 && r.height > 0) {
            double ratio = static_cast<double>(m->input_width) / m->input_height;
            double cx = r.x + r.width / 2.0, cy = r.y + r.height / 2.0;
            bool narrow = r.height >= r.width ? r.width < ratio * r.height : r.width <= ratio * r.height;
            // For a 200 x 100 model the ratio is 2. A 100 x 100 region at x = 100 is too narrow:
            // its width becomes 200 and x becomes 150 - 100 = 50.
            if (narrow) {
                r.width = static_cast<int>(ratio * r.height);
                r.x = static_cast<int>(cx - ratio * in->rois[i].height / 2);
            } else {
                // With the same ratio, a 400 x 100 region at y = 100 is too flat: its height
                // becomes 200 and y becomes 150 - 400 / 4 = 50.
                r.height = static_cast<int>(r.width / ratio);
                r.y = static_cast<int>(cy - r.width / (2 * ratio));
            }
        }
        // Enlarging may have pushed the region over the border, and without use_warp_crop it may
        // have started outside. What remains is stretched over the full input.
        int x0 = std::clamp(r.x, 0, img.width - 1), x1 = std::clamp(r.x + r.width - 1, 0, img.width - 1);
        int y0 = std::clamp(r.y, 0, img.height - 1), y1 = std::clamp(r.y + r.height - 1, 0, img.height - 1);
        CropConvert(m, in, mi, ax_rect_t{x0, y0, x1 - x0 + 1, y1 - y0 + 1}, full);
        return;
    }
    ax_rect_t crop, out;
    // From here on the region crosses the border and its visible part must keep its place within
    // the input. Images up to 1920 wide are warped there; wider ones go through the converter with
    // an aligned offset.
    if (img.width <= 1920) {
        px_region_onto_input(r, msz, img, false, &crop, &out);
        // Three corners of the visible part, matched below with the same corners of its target:
        // top left, top right, bottom right.
        double src[6] = {double(crop.x), double(crop.y), double(crop.x + crop.width - 1), double(crop.y),
                         double(crop.x + crop.width - 1), double(crop.y + crop.height - 1)};
        double dst[6] = {double(out.x), double(out.y), double(out.x + out.width - 1), double(out.y),
                         double(out.x + out.width - 1), double(out.y + out.height - 1)};
        double coef[6];
        if (px_solve_affine(src, dst, coef)) Warp(m, in, mi, coef, out);
        return;
    }
    px_region_onto_input(r, msz, img, true, &crop, &out);
    // The offset is clamped first because the size limits on the next line are the room left
    // beyond it.
    out.x = std::clamp(out.x, 0, m->input_width - 1), out.y = std::clamp(out.y, 0, m->input_height - 1);
    out.width = std::min(out.width, m->input_width - out.x), out.height = std::min(out.height, m->input_height - out.y);
    void *virt = vxGetDeviceMemoryVirtualAddress(mi.handle);
    // The converter writes only the out rectangle, so without clearing, pixels of the previous
    // region would remain around it.
    if (virt) std::memset(virt, 0, size_t(m->input_width) * m->input_height * mi.channels);
    // Pushes the zeros out of the CPU cache before the device writes, so that they cannot land on
    // top of the converted pixels later.
    vxFlushDeviceMemoryCacheAll(m->context);
    CropConvert(m, in, mi, crop, out);
}

// Also used for half-built models, hence the checks on graph and gray_uv. The device memory goes
// before the destructor runs, because freeing it needs m->context.
void Release(batch_classify_model_t *m) {
    if (m->graph) vxReleaseGraph(&m->graph);
    if (m->gray_uv) vxFreeDeviceMemory(m->context, m->gray_uv);
    // The object was built with placement new in a recorded block, so delete would not match: the
    // destructor is called by hand and the block returned separately.
    m->~batch_classify_model_t();
    AX_FREE_RECORD(m);
}

}  // namespace

// The result is 0 in every case. batch_classify_create detects a failed load by testing the two
// pointers.
int load_model(vx_context ctx, const char *net, const char *weight, vx_uint32 **net_model, vx_int8 **weight_model) {
    void *a = nullptr, *b = nullptr;
    LoadNetModel(ctx, net, 1, &a);
    LoadNetModel(ctx, weight, 1, &b);
    *net_model = static_cast<vx_uint32 *>(a);
    *weight_model = static_cast<vx_int8 *>(b);
    return 0;
}

int load_model_keep_memory(vx_context ctx, const char *net, const char *weight, vx_uint32 **net_model,
                           vx_int8 **weight_model) {
    void *ma = nullptr, *mb = nullptr;
    if (!LoadCached(ctx, net, &ma) || !LoadCached(ctx, weight, &mb)) {
        // One of the two may have loaded before the other failed, so both are released here. The
        // caller's pointers are written only on success.
        UnLoadNetModel(ma);
        UnLoadNetModel(mb);
        return -1;
    }
    *net_model = static_cast<vx_uint32 *>(ma);
    *weight_model = static_cast<vx_int8 *>(mb);
    return 0;
}

// Frees the bytes of all cached files and drops the cache itself. The next cached load creates it
// again and reads its files from disk; calling this without a cache only logs.
void flush_model_temp_memory() {
    PX_LOG(kTag, "flush model file temp memory");
    pthread_mutex_lock(&g_cache_init);
    if (!g_cache) {
        pthread_mutex_unlock(&g_cache_init);
        PX_LOG(kTag, "memory already flush!");
        return;
    }
    pthread_mutex_lock(g_cache_mu);
    for (auto &e : *g_cache) AX_FREE_RECORD(e.bytes);
    delete g_cache;
    g_cache = nullptr;
    pthread_mutex_unlock(g_cache_mu);
    pthread_mutex_destroy(g_cache_mu);
    delete g_cache_mu;
    g_cache_mu = nullptr;
    pthread_mutex_unlock(&g_cache_init);
    PX_LOG(kTag, "lush model memory finish");
}

// Call this before setting fields, since it overwrites them all and empties output_layers.
void batch_classify_config_init(batch_classify_config_t *c) {
    c->context = nullptr;
    c->net_file_path = c->blob_file_path = nullptr;
    c->img_size = ax_size_t{0, 0};
    c->input_size = ax_size_t{0, 0};
    c->img_format = 2;
    c->output_layers.clear();
    c->keep_model_memory = 0;
    c->gray_in = 0;
    c->use_warp_crop = 0;
    c->io_mem_shared = 0;
}

// Returns a model that the caller gives back through classify_model_release, or null. Each failure
// after the allocation goes through Release, which copes with whatever has been built by then.
batch_classify_model_t *batch_classify_create(batch_classify_config_t *cfg) {
    if (!cfg || !cfg->net_file_path || !cfg->blob_file_path) return nullptr;
    std::string dbg = px_path("/data/ax/pellux_debug");
    // Bit 1 is forced on, so the loading messages appear whatever level is configured.
    g_debug = (dbg.empty() ? 0 : get_debug_level(dbg.c_str())) | 1;
    PX_LOG(kTag, "pellux version %s, %s, %s", PELLUX_VERSION, __DATE__, __TIME__);
    if (g_debug & 1) PX_LOG(kTag, "loading %s, %s", cfg->net_file_path, cfg->blob_file_path);
    if (g_debug & 2) {
        PX_LOG(kTag, "context %p", static_cast<void *>(cfg->context));
        PX_LOG(kTag, "net_file_path %s", cfg->net_file_path);
        PX_LOG(kTag, "blob_file_path %s", cfg->blob_file_path);
        PX_LOG(kTag, "img_size %d, %d", cfg->img_size.width, cfg->img_size.height);
        PX_LOG(kTag, "input_size %d, %d", cfg->input_size.width, cfg->input_size.height);
        PX_LOG(kTag, "img_format %d", cfg->img_format);
        PX_LOG(kTag, "keep_model_memory %d", cfg->keep_model_memory);
        PX_LOG(kTag, "gray_in %d", cfg->gray_in);
        PX_LOG(kTag, "use_warp_crop %d", cfg->use_warp_crop);
        PX_LOG(kTag, "io_mem_shared %d", cfg->io_mem_shared);
    }
    bool ok = true;
    for (const char *p : {cfg->net_file_path, cfg->blob_file_path}) {
        // Both files are tested before giving up, so the log names each one that cannot be read.
        if (access(p, R_OK) != 0) {
            PX_LOG(kTag, "cannot open %s", p);
            ok = false;
        }
    }
    if (!ok) {
        PX_LOG(kTag, "load model failed");
        return nullptr;
    }
    void *blk = AX_MALLOC_RECORD(sizeof(batch_classify_model_t));
    if (!blk) return nullptr;
    // The memory block is raw, and the model's vectors need their constructors to run before they
    // are used.
    auto *m = new (blk) batch_classify_model_t();
    m->context = cfg->context;
    std::snprintf(m->net_path, sizeof m->net_path, "%s", cfg->net_file_path);
    std::snprintf(m->blob_path, sizeof m->blob_path, "%s", cfg->blob_file_path);
    m->img_format = cfg->img_format;
    m->gray_in = cfg->gray_in;
    m->use_warp_crop = cfg->use_warp_crop;
    m->io_mem_shared = cfg->io_mem_shared;
    vx_uint32 *net = nullptr;
    vx_int8 *weight = nullptr;
    int lr = cfg->keep_model_memory ? load_model_keep_memory(cfg->context, cfg->net_file_path, cfg->blob_file_path, &net, &weight)
                                    : load_model(cfg->context, cfg->net_file_path, cfg->blob_file_path, &net, &weight);
    // Comes after loading, so this exit has to unload the network and weights as well as the
    // model.
    if (cfg->img_size.width % 32 != 0 || cfg->img_size.width <= 0 || cfg->img_size.height <= 0) {
        PX_LOG(kTag, "image size must be aligned to 32, img size %d %d", cfg->img_size.width, cfg->img_size.height);
        UnLoadNetModel(net);
        UnLoadNetModel(weight);
        Release(m);
        return nullptr;
    }
    if (lr != 0 || !net || !weight) {
        PX_LOG(kTag, "load model failed");
        UnLoadNetModel(net);
        UnLoadNetModel(weight);
        Release(m);
        return nullptr;
    }
    m->graph = CreateNetGraph(m->context, net, weight, 1, cfg->io_mem_shared != 0, 0x7FFFFFFF, -1);
    // The loaded file data is needed only to create the graph and is released whether or not that
    // worked.
    UnLoadNetModel(net);
    UnLoadNetModel(weight);
    vx_status st = vxVerifyGraph(m->graph);
    CHECK(st);
    if (!m->graph || st != VX_SUCCESS) {
        Release(m);
        return nullptr;
    }
    if (cfg->io_mem_shared)
        px_config_shared_mem(m->context, m->graph, kTag, true, "malloc io_mem_shared error\n", "malloc io_mem_shared error\n");
    if (g_debug & 2) {
        vx_device_memory_info_t info[64];
        // The cap keeps the loop inside the array, whatever count the call reports.
        int n = std::min(vxDeviceMemoryInfo(m->context, info, 64), 64);
        for (int i = 0; i < n; i++) PX_LOG(kTag, "context mem: virt: 0x%x, phys: 0x%x, size: %d", info[i].virt, info[i].phys, info[i].size);
    }
    CHECK(GetNetInputBlob(m->graph, m->in_names, m->in_tensors));
    CHECK(GetNetOutputBlob(m->graph, m->out_names, m->out_tensors));
    if (m->in_tensors.empty() || m->out_tensors.empty()) {
        Release(m);
        return nullptr;
    }
    vx_size dims[4] = {0, 0, 0, 0};
    CHECK(vxQueryTensor(m->in_tensors[0], VX_TENSOR_DIMS, dims, sizeof dims));
    if (g_debug & 1)
        PX_LOG(kTag, "input name %s, dims %d, %d, %d, %d", m->in_names[0].c_str(), int(dims[0]), int(dims[1]), int(dims[2]), int(dims[3]));
    // A different configured size is only logged; the size read from the model's own input is the
    // one used from here on.
    if (int(dims[0]) != cfg->input_size.width || int(dims[1]) != cfg->input_size.height)
        PX_LOG(kTag, "warning, input_size set %d, %d vs read %d, %d", cfg->input_size.width, cfg->input_size.height,
               int(dims[0]), int(dims[1]));
    m->input_width = int(dims[0]);
    m->input_height = int(dims[1]);
    pthread_mutex_lock(&ctx_mutex);
    if (g_debug & 1) PX_LOG(kTag, "%s output_tensors layer", m->net_path);
    const int count = static_cast<int>(m->out_tensors.size());
    for (int i = 0; i < count; i++) {
        vx_size d[4] = {0, 0, 0, 0};
        vx_int32 fl = 0;
        CHECK(vxQueryTensor(m->out_tensors[size_t(i)], VX_TENSOR_DIMS, d, sizeof d));
        CHECK(vxQueryTensor(m->out_tensors[size_t(i)], VX_TENSOR_FIXED_POINT_POS, &fl, sizeof fl));
        if (g_debug & 1) PX_LOG(kTag, "%s, dim %d, %d, %d, %d, fl %d", m->out_names[size_t(i)].c_str(), int(d[0]), int(d[1]), int(d[2]), int(d[3]), fl);
    }
    ok = true;
    for (size_t i = 0; i < cfg->output_layers.size() && ok; i++) {
        // Negative indices count from the end: with 3 outputs, -1 means 2 and -3 means 0, while -4
        // becomes -1 and is refused.
        int idx = cfg->output_layers[i], real = idx < 0 ? idx + count : idx;
        if (real < 0 || real >= count) {
            PX_LOG(kTag, "%s, %s, i=%d, layer index %d, real index %d, %d", m->net_path, m->blob_path, int(i), idx, real, count);
            // Leaves through the flag instead of returning, so that ctx_mutex is unlocked before
            // the model is released.
            ok = false;
            break;
        }
        ax_output_layer_t l{};
        CHECK(px_describe_layer(m->out_tensors[size_t(real)], real, l));
        // Layers keep the order of cfg->output_layers, repeats included, and
        // batch_classify_process returns its results in that order.
        m->layers.push_back(l);
    }
    pthread_mutex_unlock(&ctx_mutex);
    if (!ok) {
        Release(m);
        return nullptr;
    }
    if (cfg->gray_in) {
        // A neutral chroma plane stands in for the frames' missing one.
        m->gray_uv = vxAllocateDeviceMemory(m->context, vx_uint32(cfg->img_size.width) * cfg->img_size.height / 2);
        if (m->gray_uv) {
            m->gray_uv_phys = vxGetDeviceMemoryPhysicalAddress(m->gray_uv);
            // Half a byte per pixel: a 640 x 480 image needs 153600 bytes. The value 128 is the
            // zero point of 8-bit chroma, meaning no colour.
            std::memset(vxGetDeviceMemoryVirtualAddress(m->gray_uv), 128, size_t(cfg->img_size.width) * cfg->img_size.height / 2);
        }
    }
    if (g_debug & 1) PX_LOG(kTag, "create %s finished", m->net_path);
    return m;
}

// Packs its arguments into a configuration for the function above. A null layers leaves the list
// empty, and the model then runs without returning results.
batch_classify_model_t *batch_classify_create(vx_context ctx, const char *net, const char *weight, ax_size_t img_size,
                                              ax_size_t input_size, ImageFormat_E fmt, const std::vector<int> *layers,
                                              int keep_model_memory, int gray_in, int warp_crop, bool shared) {
    batch_classify_config_t c;
    batch_classify_config_init(&c);
    c.context = ctx;
    c.net_file_path = net;
    c.blob_file_path = weight;
    c.img_size = img_size;
    c.input_size = input_size;
    c.img_format = fmt;
    if (layers) c.output_layers = *layers;
    c.keep_model_memory = keep_model_memory;
    c.gray_in = gray_in;
    c.use_warp_crop = warp_crop;
    c.io_mem_shared = shared ? 1 : 0;
    return batch_classify_create(&c);
}

// Runs the regions one after another through the same input and output tensors. Mode 0 returns
// floats and the other modes return tensors of raw integers. A refused call leaves out untouched.
void batch_classify_process(batch_classify_model_t *m, classify_in_t *in, classify_out_t *out, int mode) {
    if (!m || !in || !out) return;
    const size_t n = in->rois.size();
    if (mode < 0 || mode > 3 || ((mode == 1 || mode == 3) && n != 1)) {
        PX_LOG(kTag, "classify mode %d with %d regions refused", mode, int(n));
        return;
    }
    // Sized once up front, so entry i of both lists belongs to region i. The list that the mode
    // does not use holds empty entries.
    out->floats.resize(n);
    out->tensors.resize(n);
    for (size_t i = 0; i < n; i++) {
        AXTimer timer;
        timer.start();
        // Held from before the input is written until the outputs are decoded, as both lie in the
        // shared memory.
        if (m->io_mem_shared) vxLockInOutSharedMemory(m->graph);
        ModelInput mi;
        vx_size dims[4] = {0, 0, 0, 0};
        CHECK(vxQueryTensor(m->in_tensors[0], VX_TENSOR_DEVICE_HANDLE, &mi.handle, sizeof mi.handle));
        CHECK(vxQueryTensor(m->in_tensors[0], VX_TENSOR_DIMS, dims, sizeof dims));
        mi.channels = dims[2] == 1 ? 1 : 3;
        FillInput(m, in, i, mi);
        m->t_pre = timer.stop("pre", false);
        vx_status st = vxProcessGraph(m->graph);
        CHECK(st);
        m->t_run = timer.stop("run", false);
        // The outputs may be read only after the device has finished.
        vx_status fin = vxFinish(m->context);
        if (fin != VX_SUCCESS) {
            const ax_rect_t &r = in->rois[i];
            PX_LOG(kTag, "finish running %s error", m->net_path);
            PX_LOG(kTag, "y %p uv %p, width %d, height %d", in->img.y_virt, in->img.uv_virt, in->img.width, in->img.height);
            PX_LOG(kTag, "cls 2 in %d, %d, %d, %d", r.x, r.y, r.width, r.height);
            PX_LOG(kTag, "finish_status %d", fin);
        }
        m->t_wait = timer.stop("wait", false);
        RefreshLayers(m);
        auto &floats = out->floats[i];
        auto &tensors = out->tensors[i];
        floats.clear();
        tensors.clear();
        for (auto &l : m->layers) {
            if (mode == 0) {
                // Starts as zeros, and a layer that is neither INT8 nor INT16 stays that way, so
                // the positions still match the layer list.
                std::vector<float> v(size_t(std::max(l.count, 0)));
                if (l.dtype == VX_TYPE_INT16)
                    ForEachElement(l, [&](size_t k, const uint8_t *p) { v[k] = Dequant<int16_t>(p, l.scale); });
                else if (l.dtype == VX_TYPE_INT8)
                    ForEachElement(l, [&](size_t k, const uint8_t *p) { v[k] = Dequant<int8_t>(p, l.scale); });
                floats.push_back(std::move(v));
            } else if (mode == 1) {
                // Mode 1 refills the tensor kept in the layer on each call, whereas modes 2 and 3
                // build a new one.
                px_layer_to_tensor(l, l.tensor);
                tensors.push_back(l.tensor);
            } else {
                ax_tensor_t t;
                px_layer_to_tensor(l, t);
                tensors.push_back(t);
            }
        }
        // The four timings are overwritten for each region, so after the call they describe the
        // last one.
        m->t_out = timer.stop("out", false);
        if (g_debug & 4) PX_LOG(kTag, "%s, %.2f, %.2f, %.2f, %.2f", m->net_path, m->t_pre, m->t_run, m->t_wait, m->t_out);
        if (m->io_mem_shared) vxUnLockInOutSharedMemory(m->graph);
    }
}

void classify_model_release(batch_classify_model_t *m) {
    if (!m) return;
    Release(m);
}
