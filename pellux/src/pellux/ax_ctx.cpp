// NPU context, plug-ins and their operations.
#include "pellux/ax_ctx.h"

#include "pellux/ax_core.h"
#include "px_internal.h"
#include "px_log.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Runs neural networks on the NPU through vx calls, for plug-in objects that can share one context
// and one input/output memory block. axnn_plg_open attaches a context and fills the operation
// table, a load call builds the graph, and the run calls feed inputs, process the graph and let
// OutputStep describe the result tensors. The shared context, its use count and the io_shared_mem
// values outlive single plug-ins, and ctx_mutex guards them during open, close, reservation and
// memory configuration. Image conversion, warping and record converters stand beside this path.
pthread_mutex_t ctx_mutex = PTHREAD_MUTEX_INITIALIZER;
// -1 means that no block exists yet; px_config_shared_mem takes its first-allocation branch on
// that value. The four values describe one block and change together.
int io_shared_mem_size = -1;
vx_device_memory io_shared_mem_handle = nullptr;
uint32_t io_shared_mem_phy_addr = 0;
void *io_shared_mem_vir_addr = nullptr;

namespace {

const char *const kTag = "AXPLG";
const char *const kSrc = "src/pellux/ax_ctx";
#define CHECK(st) PX_CHECK(kTag, kSrc, st)

vx_context g_shared_ctx = nullptr;
// Number of users minus one, so -1 means idle. Reservations count as users too: reserve gives 0,
// open 1, close 0, and unreserve returns to -1, which releases the shared context.
int g_use_count = -1;

bool NullPlg(ax_nna_ctx_plg *p) {
    if (p) return false;
    PX_LOG(kTag, "pAxCtx is NULL\n");
    return true;
}

const char *Unit(int unit) { return unit == 0 ? "nu" : "vu"; }

// Passes on the tensor's own addresses, not a copy of its elements. Sizes, position and type are
// queried into variables of the vx types first and then converted to the record's fields.
void FillBlob(vx_tensor t, const std::string &name, axnn_blob_info &b) {
    vx_size dims[4] = {0, 0, 0, 0};
    vx_enum type = 0;
    vx_int32 size = 0, fl = 0;
    CHECK(vxQueryTensor(t, VX_TENSOR_VIRT_ADDR, &b.virt, sizeof b.virt));
    CHECK(vxQueryTensor(t, VX_TENSOR_PHYS_ADDR, &b.phys, sizeof b.phys));
    CHECK(vxQueryTensor(t, VX_TENSOR_DEVICE_SIZE, &size, sizeof size));
    CHECK(vxQueryTensor(t, VX_TENSOR_DIMS, dims, sizeof dims));
    CHECK(vxQueryTensor(t, VX_TENSOR_FIXED_POINT_POS, &fl, sizeof fl));
    CHECK(vxQueryTensor(t, VX_TENSOR_DATA_TYPE, &type, sizeof type));
    b.size = size;
    for (int i = 0; i < 4; i++) b.dims[i] = static_cast<int>(dims[i]);
    b.fl = fl;
    b.dtype = type;
    if (name.size() <= 32) std::memcpy(b.name, name.c_str(), name.size() + 1);
    else std::memcpy(b.name, name.data(), 32);
}

int OutputStep(ax_nna_ctx_plg *p, axnn_blob_list *out) {
    std::vector<std::string> names;
    std::vector<vx_tensor> ts;
    CHECK(GetNetOutputBlob(p->graph, names, ts));
    // The list carries no capacity, so the caller's array needs room for as many entries as
    // axnn_get_output_num reports.
    for (size_t i = 0; i < ts.size(); i++) FillBlob(ts[i], names[i], out->blobs[i]);
    out->count = static_cast<int>(ts.size());
    return 0;
}

int InputCount(ax_nna_ctx_plg *p, std::vector<std::string> *names = nullptr) {
    std::vector<std::string> n;
    std::vector<vx_tensor> ts;
    // A failed query counts as zero inputs, which makes the callers' range checks refuse every
    // index.
    if (GetNetInputBlob(p->graph, n, ts) != VX_SUCCESS) return 0;
    if (names) *names = n;
    return static_cast<int>(ts.size());
}

bool NoGraph(ax_nna_ctx_plg *p) {
    if (p->graph) return false;
    PX_LOG(kTag, "nGraph NULL %d\n", g_use_count);
    return true;
}

// Common checks of the image runs; the blob name of the index or null.
bool ImageRunArgs(ax_nna_ctx_plg *p, const void *img, axnn_blob_list *out, int index, std::string *blob) {
    if (NullPlg(p)) return false;
    if (!img) {
        PX_LOG(kTag, "pImgIn is NULL\n");
        return false;
    }
    if (!out || !out->blobs) {
        PX_LOG(kTag, "pOut is NULL\n");
        return false;
    }
    if (NoGraph(p)) return false;
    std::vector<std::string> names;
    int n = InputCount(p, &names);
    // Rejecting the index here keeps the name lookup below within bounds.
    if (index < 0 || index >= n) {
        PX_LOG(kTag, "invalid input block index %d, when input blobs size is %d\n", index, n);
        return false;
    }
    *blob = names[size_t(index)];
    return true;
}

// Region of an image clipped to the image; false when nothing is left.
bool ClipRegion(const ax_nna_img *img, InputImage_S &in) {
    // x1 and y1 are exclusive. With a width of 640, a region from -10 to 700 becomes 0 to 640,
    // that is, start 0 and size 640. A region wholly outside the image ends up with x1 <= x0 and
    // is refused, leaving the output record untouched.
    int x0 = std::max(0, img->x0), y0 = std::max(0, img->y0);
    int x1 = std::min(img->x1, img->width), y1 = std::min(img->y1, img->height);
    if (x1 <= x0 || y1 <= y0) return false;
    in = InputImage_S{};
    in.kind = INPUT_IMAGE_ROI;
    in.format = img->format, in.width = img->width, in.height = img->height;
    in.w[0] = x0, in.w[1] = y0, in.w[2] = x1 - x0, in.w[3] = y1 - y0;
    in.luma_phys = img->y_phys, in.chroma_phys = img->uv_phys;
    return true;
}

// Second half of the image runs, called once the inputs are imported. A failing vxFinish is logged
// with the region and addresses, and control still returns to the caller, which goes on to
// describe the outputs.
void FinishAfterImport(ax_nna_ctx_plg *p, const ax_nna_img *img) {
    CHECK(vxProcessGraph(p->graph));
    vx_status st = vxFinish(p->context);
    if (st != VX_SUCCESS) {
        PX_LOG(kTag, "===========vxFinish error.=======%dx%d,%d,%d,%d,%d\n", img->width, img->height, img->x0, img->y0,
               img->x1, img->y1);
        PX_LOG(kTag, "===========vxFinish error.%p,%p\n", reinterpret_cast<void *>(uintptr_t(img->y_phys)),
               reinterpret_cast<void *>(uintptr_t(img->uv_phys)));
    }
}

// Turns the corner form of an image's region into the start and size form of the converter: x0 =
// 100 and x1 = 300 become crop x 100 and width 200. Nothing is clipped here, so the region has to
// lie within the image already.
ImageConvertParam_S ConvertParam(const ax_nna_img *in, int out_fmt, int ow, int oh, int ox, int oy, int ocw, int och) {
    ImageConvertParam_S c{};
    c.input_fmt = in->format, c.input_width = in->width, c.input_height = in->height;
    c.input_crop_x = in->x0, c.input_crop_y = in->y0, c.input_crop_w = in->x1 - in->x0, c.input_crop_h = in->y1 - in->y0;
    c.extra = in->w10;
    c.output_fmt = out_fmt, c.output_width = ow, c.output_height = oh;
    c.output_crop_x = ox, c.output_crop_y = oy, c.output_crop_w = ocw, c.output_crop_h = och;
    return c;
}

// Binds the table through which a plug-in's users reach the operations. The plug-in comes from
// zeroed memory, so a slot added to the table but not set here stays null.
void Fill(ax_nna_ops_t &o) {
    o.set_freq = axnn_set_freq;
    o.get_freq = axnn_get_freq;
    o.get_output_num = axnn_get_output_num;
    o.get_output_attr = axnn_get_output_attr;
    o.get_input_num = axnn_get_input_num;
    o.get_input_attr = axnn_get_input_attr;
    o.load_model = axnn_load_model;
    o.mbg = axnn_mbg;
    o.rsz_align = axnn_rsz_align;
    o.convert_im = axnn_convert_im;
    o.rsz_im = axnn_rsz_im;
    o.todo11 = o.todo12 = o.todo16 = o.todo17 = axnn_todo;
    o.run = axnn_run;
    o.run_roi_im = axnn_run_roi_im;
    o.run_multi_im = axnn_run_multi_im;
    o.alloc_mem = axnn_alloc_mem;
    o.alloc_image = axnn_alloc_image;
    o.free_mem = axnn_free_mem;
    o.warp_gray_img = axnn_warp_gray_img;
    o.warp_im = axnn_warp_im;
    o.run_im = axnn_run_im;
    o.finish = axnn_finish;
    o.flush_cache = axnn_flush_cache;
    o.load_model_mem = axnn_load_model_mem;
    o.lock_io_mem = axnn_lock_io_mem;
    o.unlock_io_mem = axnn_unlock_io_mem;
    o.run_mem = axnn_run_mem;
    o.run_convert_im = axnn_run_convert_im;
    o.nop = axnn_nop;
    o.import_mem = axnn_import_mem;
    o.get_mem_addr = axnn_get_mem_addr;
    o.get_io_shared_mem = axnn_get_io_shared_mem;
    o.create_mem_handle = axnn_create_mem_handle;
}

// Graph of a loaded model pair, replacing (and releasing) the plug-in's graph.
int BuildGraph(ax_nna_ctx_plg *p, void *net, void *weight, int graph_mode, int graph_flag, int shared, bool info,
               const char *e1, const char *e2) {
    // The new graph is made before the old one is released, and it is stored before verification,
    // so axnn_plg_close can release it whatever the verification says.
    vx_graph g = CreateNetGraph(p->context, net, weight, graph_flag != 0, shared != 0, graph_mode == 1 ? -1 : 0x7FFFFFFF, -1);
    if (p->graph) vxReleaseGraph(&p->graph);
    p->graph = g;
    CHECK(vxVerifyGraph(g));
    // Needs ctx_mutex to be free, since px_config_shared_mem locks it itself.
    if (g && shared) px_config_shared_mem(p->context, g, kTag, info, e1, e2);
    // The models are unloaded last, after the graph has been created, verified and given its
    // shared memory.
    if (weight) UnLoadNetModel(weight);
    if (net) UnLoadNetModel(net);
    p->net_model = nullptr;
    return 0;
}

}  // namespace

// ---- shared memory and context

void px_free_shared_mem(vx_context ctx) {
    // The block is freed through the context, so this has to run while the context still exists.
    // Resetting the size to -1 lets a later load allocate afresh.
    if (io_shared_mem_handle) vxFreeDeviceMemory(ctx, io_shared_mem_handle);
    io_shared_mem_size = -1;
    io_shared_mem_handle = nullptr;
    io_shared_mem_phy_addr = 0;
    io_shared_mem_vir_addr = nullptr;
}

// Gives the graph's inputs and outputs the common block, which grows to the largest need seen.
// With a block of 100 bytes, a need of 300 replaces it, and a later need of 200 reuses the 300.
// Locks ctx_mutex, so the caller must not hold it.
void px_config_shared_mem(vx_context ctx, vx_graph g, const char *tag, bool info, const char *first_err,
                          const char *grow_err) {
    pthread_mutex_lock(&ctx_mutex);
    int need = static_cast<int>(vxGetGraphInOutMemorySize(g));
    if (info) PX_LOG(tag, "io_mem_size - %d\n", need);
    // Sets the four shared values after a successful allocation, so a failure leaves the previous
    // block described as before.
    auto take = [&](const char *err) {
        vx_device_memory m = vxAllocateDeviceMemory(ctx, static_cast<vx_uint32>(need));
        if (!m) {
            PX_LOG(tag, "%s", err);
            return false;
        }
        io_shared_mem_size = need;
        io_shared_mem_handle = m;
        io_shared_mem_phy_addr = vxGetDeviceMemoryPhysicalAddress(m);
        io_shared_mem_vir_addr = vxGetDeviceMemoryVirtualAddress(m);
        return true;
    };
    if (io_shared_mem_size == -1) {
        if (info) PX_LOG(tag, "config_shared_mem - %d\n", need);
        if (take(first_err)) vxConfigInOutSharedMemory(ctx, io_shared_mem_handle);
    } else if (io_shared_mem_size < need) {
        if (info) PX_LOG(tag, "reconfig_shared_mem - %d - %d\n", io_shared_mem_size, need);
        vx_device_memory old = io_shared_mem_handle;
        int old_size = io_shared_mem_size;
        if (take(grow_err)) {
            vxConfigInOutSharedMemory(ctx, io_shared_mem_handle);
            // The old block is freed after the context has been switched to the new one, so the
            // context is not left configured with freed memory.
            vxFreeDeviceMemory(ctx, old);
        } else {
            io_shared_mem_size = old_size;
        }
    } else {
        vxConfigInOutSharedMemory(ctx, io_shared_mem_handle);
    }
    pthread_mutex_unlock(&ctx_mutex);
}

// Creates the context and loads the neural network kernels on first use, then hands out the same
// context. It takes no lock; the callers in this module hold ctx_mutex.
vx_context px_shared_context(const char *tag, const char *source) {
    if (!g_shared_ctx) {
        g_shared_ctx = vxCreateContext();
        PX_CHECK(tag, source, vxGetStatus(g_shared_ctx));
        PX_CHECK(tag, source, vxLoadKernels(g_shared_ctx, "openvx-nn"));
    }
    return g_shared_ctx;
}

// Has to come before the first open, because the amount is reserved before the shared context is
// created. A late call reserves nothing and is logged, but it still raises the use count, so it
// needs its matching axnn_UnReserveDeviceMemory.
extern "C" int axnn_ReserveDeviceMemory(unsigned int amount) {
    pthread_mutex_lock(&ctx_mutex);
    if (g_use_count == -1) {
        CHECK(vxReserveDeviceMemory(amount));
        px_shared_context(kTag, kSrc);
    } else {
        PX_LOG(kTag, "memory must be reserved before plugin init, refcn:%d\n", g_use_count);
    }
    g_use_count++;
    pthread_mutex_unlock(&ctx_mutex);
    return 0;
}

// Both callers hold ctx_mutex. The shared block goes first because freeing it needs the context.
static void ReleaseShared() {
    px_free_shared_mem(g_shared_ctx);
    if (g_shared_ctx) CHECK(vxReleaseContext(&g_shared_ctx));
    g_shared_ctx = nullptr;
}

extern "C" int axnn_UnReserveDeviceMemory() {
    pthread_mutex_lock(&ctx_mutex);
    g_use_count--;
    // -1 is reached when no plug-in and no other reservation remains. Otherwise the count merely
    // drops, and the last close releases the context.
    if (g_use_count == -1) {
        CHECK(vxUnReserveDeviceMemory());
        ReleaseShared();
    } else {
        PX_LOG(kTag, "memory unreserve must at the last, refcn:%d\n", g_use_count);
    }
    pthread_mutex_unlock(&ctx_mutex);
    return 0;
}

ax_nna_ctx_plg *axnn_plg_open(void *context) {
    // Allocated before the lock is taken, so the early return has nothing to unlock. The zeroed
    // memory leaves graph, tensor and image_buf null, which axnn_plg_close and NoGraph rely on.
    auto *p = static_cast<ax_nna_ctx_plg *>(AX_MALLOC_RECORD(sizeof(ax_nna_ctx_plg)));
    if (!p) return nullptr;
    pthread_mutex_lock(&ctx_mutex);
    // A context from the caller takes precedence and is not stored as the shared one. Otherwise an
    // existing shared context is joined, and failing that the shared context is created. The first
    // two cases set shared to 1, the last sets it to 0.
    if (context) {
        PX_LOG(kTag, "context init %p\n", context);
        p->context = static_cast<vx_context>(context);
        p->shared = 1;
    } else if (g_use_count != -1 && g_shared_ctx) {
        p->context = g_shared_ctx;
        PX_LOG(kTag, "context shared %p, refcn:%d\n", static_cast<void *>(g_shared_ctx), g_use_count);
        p->shared = 1;
    } else {
        PX_LOG(kTag, "pellux version %s\n", PELLUX_VERSION);
        p->context = px_shared_context(kTag, kSrc);
        PX_LOG(kTag, "context init %p\n", static_cast<void *>(p->context));
        p->shared = 0;
    }
    g_use_count++;
    // Copied while locked, since another thread may change the count before it is logged and
    // stored.
    int n = g_use_count;
    pthread_mutex_unlock(&ctx_mutex);
    PX_LOG(kTag, "PLG OPEN %d\n", n);
    p->use_number = n;
    Fill(p->ops);
    return p;
}

int axnn_plg_close(ax_nna_ctx_plg *p) {
    if (NullPlg(p)) return -1;
    // The plug-in's own objects are released before the count drops, because the drop may release
    // the context they belong to.
    if (p->tensor) CHECK(vxReleaseTensor(&p->tensor));
    if (p->image_buf) CHECK(FreeDeviceImageBuffer(p->context, p->image_buf));
    if (p->graph) CHECK(vxReleaseGraph(&p->graph));
    pthread_mutex_lock(&ctx_mutex);
    g_use_count--;
    int n = g_use_count;
    // With a single plug-in open the count goes from 0 to -1 and the shared memory and context go
    // too. With two open it goes from 1 to 0 and they stay.
    if (n < 0) {
        ReleaseShared();
        g_use_count = -1;
    }
    pthread_mutex_unlock(&ctx_mutex);
    AX_FREE_RECORD(p);
    PX_LOG(kTag, "PLG CLOSE %d\n", n);
    return 0;
}

// For a null plug-in ctx is left as it was, so the caller should initialise it.
void getContext(ax_nna_ctx_plg *p, vx_context &ctx) {
    if (NullPlg(p)) return;
    ctx = p->context;
}

// ---- operations of this module

int axnn_set_freq(ax_nna_ctx_plg *p, int mhz, int unit) {
    if (NullPlg(p)) return -1;
    vx_int32 v = 0;
    vxGetDeviceFreq(p->context, Unit(unit), &v);
    vxSetDeviceFreq(p->context, Unit(unit), mhz);
    // Read back after setting, so the caller gets the frequency the device reports, which need not
    // equal mhz.
    vxGetDeviceFreq(p->context, Unit(unit), &v);
    return v;
}

int axnn_get_freq(ax_nna_ctx_plg *p, int unit) {
    if (NullPlg(p)) return -1;
    vx_int32 v = 0;
    vxGetDeviceFreq(p->context, Unit(unit), &v);
    return v;
}

// Hands out a new block's addresses; -1 when it is missing or has none
// (the block then stays allocated, as the caller may still free it).
static ax_mem_handle NewBlock(vx_device_memory m, uint32_t *phys, void **virt) {
    if (!m) {
        PX_LOG(kTag, "ax allocate device memory failed.");
        return -1;
    }
    uint32_t ph = vxGetDeviceMemoryPhysicalAddress(m);
    void *v = vxGetDeviceMemoryVirtualAddress(m);
    // Either output pointer may be null. The addresses are written before they are checked, so a
    // caller may see a zero address together with the -1.
    if (phys) *phys = ph;
    if (virt) *virt = v;
    if (!ph || !v) {
        PX_LOG(kTag, "ax get device memory addr failed \n");
        return -1;
    }
    return reinterpret_cast<ax_mem_handle>(m);
}

ax_mem_handle axnn_alloc_mem(ax_nna_ctx_plg *p, int bytes, uint32_t *phys, void **virt) {
    if (NullPlg(p)) return -1;
    // A size of zero or less becomes a null block, which NewBlock reports in the same way as a
    // failed allocation. This also keeps a negative size from turning into a huge unsigned one.
    return NewBlock(bytes > 0 ? vxAllocateDeviceMemory(p->context, static_cast<vx_uint32>(bytes)) : nullptr, phys, virt);
}

ax_mem_handle axnn_alloc_image(ax_nna_ctx_plg *p, int width, int height, int format, uint32_t *phys, void **virt) {
    if (NullPlg(p)) return -1;
    return NewBlock(AllocDeviceImageBuffer(p->context, static_cast<ImageFormat_E>(format), width, height), phys, virt);
}

int axnn_free_mem(ax_nna_ctx_plg *p, ax_mem_handle h) {
    if (NullPlg(p)) return -1;
    CHECK(vxFreeDeviceMemory(p->context, reinterpret_cast<vx_device_memory>(h)));
    return 0;
}

// Looks up the addresses of an existing block; its ownership does not change. A zero in either
// address gives -1, even if the other one was found.
int axnn_get_mem_addr(ax_nna_ctx_plg *p, ax_mem_handle h, uint32_t *phys, void **virt) {
    if (NullPlg(p)) return -1;
    auto m = reinterpret_cast<vx_device_memory>(h);
    uint32_t ph = vxGetDeviceMemoryPhysicalAddress(m);
    void *v = vxGetDeviceMemoryVirtualAddress(m);
    if (phys) *phys = ph;
    if (virt) *virt = v;
    if (!ph || !v) {
        PX_LOG(kTag, "ax get device memory addr failed \n");
        return -1;
    }
    return 0;
}

int axnn_create_mem_handle(ax_nna_ctx_plg *p, ax_mem_handle mem, int w0, int w1, void **out) {
    if (NullPlg(p)) return -1;
    if (out)
        *out = vxCreateHandleFromDeviceMemory(p->context, static_cast<vx_uint32>(w0), static_cast<vx_uint32>(w1),
                                              reinterpret_cast<vx_device_memory>(mem));
    return 0;
}

int axnn_get_io_shared_mem(ax_nna_ctx_plg *p, ax_mem_handle *handle, uint32_t *phys, void **virt, int *size) {
    if (NullPlg(p)) return -1;
    // The lock makes the four values belong to the same block. They hold until a later load needs
    // a larger block, as px_config_shared_mem then frees this one; a size of -1 means there is
    // none.
    pthread_mutex_lock(&ctx_mutex);
    if (handle) *handle = reinterpret_cast<ax_mem_handle>(io_shared_mem_handle);
    if (phys) *phys = io_shared_mem_phy_addr;
    if (virt) *virt = io_shared_mem_vir_addr;
    if (size) *size = io_shared_mem_size;
    pthread_mutex_unlock(&ctx_mutex);
    return 0;
}

int axnn_finish(ax_nna_ctx_plg *p) {
    if (NullPlg(p)) return -1;
    CHECK(vxFinish(p->context));
    return 0;
}

int axnn_flush_cache(ax_nna_ctx_plg *p, int which) {
    if (NullPlg(p)) return -1;
    // 0 flushes the whole cache. Other values are logged as unsupported, yet the call still
    // returns 0.
    if (which == 0) {
        if (vxFlushDeviceMemoryCacheAll(p->context) != VX_SUCCESS) PX_LOG(kTag, "flush cache error\n");
    } else {
        PX_LOG(kTag, "flush not support\n");
    }
    return 0;
}

int axnn_lock_io_mem(ax_nna_ctx_plg *p) {
    if (NullPlg(p)) return -1;
    // Without a graph there is nothing to lock, and the call counts as successful.
    if (p->graph) vxLockInOutSharedMemory(p->graph);
    return 0;
}

int axnn_unlock_io_mem(ax_nna_ctx_plg *p) {
    if (NullPlg(p)) return -1;
    if (p->graph) vxUnLockInOutSharedMemory(p->graph);
    return 0;
}

int axnn_nop(ax_nna_ctx_plg *) { return 0; }

// Fills the table slots that have no operation, so calling one gives -1 instead of jumping through
// a null pointer.
int axnn_todo(ax_nna_ctx_plg *) {
    PX_LOG(kTag, "toDo.\n");
    return -1;
}

int axnn_warp_gray_img(ax_nna_ctx_plg *) {
    PX_LOG(kTag, "should not be here : %s -- %d\n", "axnn_warp_gray_img", 1334);
    return 0;
}

// ---- model loading and blobs

int axnn_load_model(ax_nna_ctx_plg *p, const char *net, const char *weight, int load_flag, int graph_mode,
                    int graph_flag, int shared) {
    if (NullPlg(p)) return -1;
    void *a = nullptr, *b = nullptr;
    vx_status sa = LoadNetModel(p->context, net, load_flag, &a);
    vx_status sb = LoadNetModel(p->context, weight, load_flag, &b);
    if (sa != VX_SUCCESS || sb != VX_SUCCESS) PX_LOG(kTag, "load model failed, a=%d, b=%d \n", sa, sb);
    return BuildGraph(p, a, b, graph_mode, graph_flag, shared, true, "malloc io_shared_mem error\n",
                      "malloc io_shared_mem error\n");
}

int axnn_load_model_mem(ax_nna_ctx_plg *p, const void *net, int net_len, const void *weight, int weight_len,
                        int load_flag, int graph_mode, int graph_flag, int shared) {
    if (NullPlg(p)) return -1;
    void *a = nullptr, *b = nullptr;
    // A length of zero or less counts as a failed load without calling the loader, since
    // converting a negative length to the unsigned size would give a huge value.
    vx_status sa = net_len > 0 ? LoadNetModelFromMem(p->context, net, vx_size(net_len), load_flag, &a) : VX_FAILURE;
    vx_status sb = weight_len > 0 ? LoadNetModelFromMem(p->context, weight, vx_size(weight_len), load_flag, &b) : VX_FAILURE;
    if (sa != VX_SUCCESS || sb != VX_SUCCESS) PX_LOG(kTag, "load model failed, a=%d, b=%d \n", sa, sb);
    return BuildGraph(p, a, b, graph_mode, graph_flag, shared, false, "malloc io_shared_mem error1\n",
                      "malloc io_shared_mem error2\n");
}

int axnn_get_output_num(ax_nna_ctx_plg *p) {
    if (NullPlg(p) || NoGraph(p)) return -1;
    std::vector<std::string> n;
    std::vector<vx_tensor> t;
    CHECK(GetNetOutputBlob(p->graph, n, t));
    return static_cast<int>(t.size());
}

int axnn_get_input_num(ax_nna_ctx_plg *p) {
    if (NullPlg(p) || NoGraph(p)) return -1;
    return InputCount(p);
}

int axnn_get_output_attr(ax_nna_ctx_plg *p, axnn_blob_list *out) {
    if (NullPlg(p)) return -1;
    if (!out || !out->blobs) {
        PX_LOG(kTag, "pOut is NULL\n");
        return -1;
    }
    if (NoGraph(p)) return -1;
    return OutputStep(p, out);
}

// *out is the caller's array, with room for as many entries as axnn_get_input_num reports. Unlike
// the output variant, no count is written.
int axnn_get_input_attr(ax_nna_ctx_plg *p, axnn_blob_info **out) {
    if (NullPlg(p)) return -1;
    if (!out || !*out) {
        PX_LOG(kTag, "pOut is NULL\n");
        return -1;
    }
    if (NoGraph(p)) return -1;
    std::vector<std::string> names;
    std::vector<vx_tensor> ts;
    CHECK(GetNetInputBlob(p->graph, names, ts));
    for (size_t i = 0; i < ts.size(); i++) FillBlob(ts[i], names[i], (*out)[i]);
    return 0;
}

// ---- inputs and runs

int axnn_import_mem(ax_nna_ctx_plg *p, int len, const void *bytes, int index) {
    if (NullPlg(p)) return -1;
    if (!bytes) {
        PX_LOG(kTag, "mem_data is NULL\n");
        return -1;
    }
    if (NoGraph(p)) return -1;
    std::vector<std::string> names;
    int n = InputCount(p, &names);
    if (index < 0 || index >= n) {
        PX_LOG(kTag, "invalid input block index %d, when input blobs size is %d\n", index, n);
        return -1;
    }
    // The graph addresses its inputs by name, so the index is translated first. The data are
    // imported here but not processed; axnn_run does that.
    vx_status st = ImportNetInputDataFromMem(p->graph, names[size_t(index)].c_str(), len, bytes, 0);
    CHECK(st);
    return st == VX_SUCCESS ? 0 : -1;
}

int axnn_run(ax_nna_ctx_plg *p, axnn_blob_list *out) {
    if (NullPlg(p)) return -1;
    if (!out || !out->blobs) {
        PX_LOG(kTag, "pOut is NULL\n");
        return -1;
    }
    if (NoGraph(p)) return -1;
    // The graph is processed and finished before OutputStep looks at the tensors. Inputs have to
    // be imported beforehand, as this call takes none.
    CHECK(vxProcessGraph(p->graph));
    CHECK(vxFinish(p->context));
    return OutputStep(p, out);
}

int axnn_run_mem(ax_nna_ctx_plg *p, axnn_blob_list *out, int len, const void *bytes, int index) {
    // The import checks the plug-in, the graph, the data and the index, so p can be used below. If
    // it fails, the graph is not run and out stays untouched.
    if (axnn_import_mem(p, len, bytes, index) != 0) return -1;
    if (index != 0) CHECK(vxFlushDeviceMemoryCacheAll(p->context));
    return axnn_run(p, out);
}

int axnn_run_im(ax_nna_ctx_plg *p, ax_nna_img *img, axnn_blob_list *out, int index) {
    std::string blob;
    if (!ImageRunArgs(p, img, out, index, &blob)) return -1;
    InputImage_S in{};
    in.kind = INPUT_IMAGE_WHOLE;
    in.format = img->format, in.width = img->width, in.height = img->height;
    // A non-zero warp asks for the six coefficients, which are narrowed to float for the import
    // record.
    in.w[0] = img->warp;
    if (img->warp && img->coef)
        for (int i = 0; i < 6; i++) in.coef[i] = static_cast<float>(img->coef[i]);
    in.luma_phys = img->y_phys, in.chroma_phys = img->uv_phys;
    // The missing-coefficient test comes first, so an incomplete warp is refused before anything
    // is imported.
    if ((img->warp && !img->coef) || ImportNetInputDataFromImage(p->graph, blob.c_str(), &in, 0) != VX_SUCCESS) {
        PX_LOG(kTag, "rsz image error7.\n");
        return -1;
    }
    FinishAfterImport(p, img);
    return OutputStep(p, out);
}

int axnn_run_roi_im(ax_nna_ctx_plg *p, ax_nna_img *img, axnn_blob_list *out, int index) {
    std::string blob;
    if (!ImageRunArgs(p, img, out, index, &blob)) return -1;
    InputImage_S in;
    // in starts uninitialised and is filled when clipping succeeds; the short circuit keeps the
    // import from reading it otherwise.
    if (!ClipRegion(img, in) || ImportNetInputDataFromImage(p->graph, blob.c_str(), &in, 0) != VX_SUCCESS) {
        PX_LOG(kTag, "rsz image error5.\n");
        return -1;
    }
    FinishAfterImport(p, img);
    return OutputStep(p, out);
}

// Feeds every input of the graph, taking imgs[i] for input i, so imgs needs one entry per input.
// index is checked for range but does not select an input. If one image fails, the graph is not
// run.
int axnn_run_multi_im(ax_nna_ctx_plg *p, ax_nna_img *imgs, axnn_blob_list *out, int index) {
    std::string blob;
    if (!ImageRunArgs(p, imgs, out, index, &blob)) return -1;
    std::vector<std::string> names;
    int n = InputCount(p, &names);
    for (int i = 0; i < n; i++) {
        InputImage_S in;
        if (!ClipRegion(&imgs[i], in) || ImportNetInputDataFromImage(p->graph, names[size_t(i)].c_str(), &in, 0) != VX_SUCCESS) {
            PX_LOG(kTag, "rsz image error6.\n");
            return -1;
        }
    }
    FinishAfterImport(p, imgs);
    return OutputStep(p, out);
}

// Converts the image straight into the input tensor's device memory, so no import step follows.
// The tensor's shape sets the target: dims 112, 112, 1 give a 112 by 112 grey image, and a third
// dimension other than 1 gives RGB888.
int axnn_run_convert_im(ax_nna_ctx_plg *p, ax_nna_img *img, axnn_blob_list *out, int index) {
    std::string blob;
    if (!ImageRunArgs(p, img, out, index, &blob)) return -1;
    std::vector<std::string> names;
    std::vector<vx_tensor> ts;
    CHECK(GetNetInputBlob(p->graph, names, ts));
    vx_size dims[4] = {0, 0, 0, 0};
    vx_device_memory h = nullptr;
    CHECK(vxQueryTensor(ts[size_t(index)], VX_TENSOR_DIMS, dims, sizeof dims));
    CHECK(vxQueryTensor(ts[size_t(index)], VX_TENSOR_DEVICE_HANDLE, &h, sizeof h));
    // In this call extra points to four ints: x, y, width and height of the target area within the
    // tensor. axnn_rsz_align reads the same field as ten floats, so a record prepared for one call
    // does not suit the other.
    const int *crop = static_cast<const int *>(img->extra);
    if (!crop || !h) {
        PX_LOG(kTag, "rsz image error4.\n");
        return -1;
    }
    ImageConvertParam_S c = ConvertParam(img, dims[2] == 1 ? IMAGE_FORMAT_GRAY : IMAGE_FORMAT_RGB888, int(dims[0]),
                                         int(dims[1]), std::max(crop[0], 0), std::max(crop[1], 0), crop[2], crop[3]);
    if (ImageConvert(p->context, &c, img->y_phys, img->uv_phys, reinterpret_cast<uintptr_t>(h)) != VX_SUCCESS) {
        PX_LOG(kTag, "rsz image error4.\n");
        return -1;
    }
    CHECK(vxProcessGraph(p->graph));
    CHECK(vxFinish(p->context));
    return OutputStep(p, out);
}

// ---- image operations

static bool ImagePair(ax_nna_ctx_plg *p, ax_nna_img *in, ax_nna_img *out) {
    if (NullPlg(p)) return false;
    if (!in) {
        PX_LOG(kTag, "pImgIn is NULL\n");
        return false;
    }
    if (!out) {
        PX_LOG(kTag, "pImgOut is NULL\n");
        return false;
    }
    return true;
}

// The result goes to the block named by h; out supplies the format, size and target region, and
// its addresses are not used.
int axnn_convert_im(ax_nna_ctx_plg *p, ax_nna_img *in, ax_nna_img *out, ax_mem_handle h) {
    if (!ImagePair(p, in, out)) return -1;
    ImageConvertParam_S c = ConvertParam(in, out->format, out->width, out->height, out->x0, out->y0,
                                         out->x1 - out->x0, out->y1 - out->y0);
    if (ImageConvert(p->context, &c, in->y_phys, in->uv_phys, static_cast<uintptr_t>(h)) != VX_SUCCESS) {
        PX_LOG(kTag, "rsz image error1.\n");
        return -1;
    }
    return 0;
}

int axnn_rsz_im(ax_nna_ctx_plg *p, ax_nna_img *in, ax_nna_img *out) {
    if (!ImagePair(p, in, out)) return -1;
    // Works for plug-ins without a graph. Once a model is loaded, the call logs, leaves out
    // untouched and returns 0, so the result alone does not show that an image was written.
    if (p->graph) {
        PX_LOG(kTag, "should not be here : %s -- %d\n", "axnn_rsz_im", 794);
        return 0;
    }
    ImageConvertParam_S c = ConvertParam(in, out->format, out->width, out->height, out->x0, out->y0,
                                         out->x1 - out->x0, out->y1 - out->y0);
    // The destination is the physical address in out, unlike axnn_convert_im, which takes a block
    // handle.
    if (ImageConvert(p->context, &c, in->y_phys, in->uv_phys, out->y_phys) != VX_SUCCESS) {
        PX_LOG(kTag, "rsz image error2.\n");
        return -1;
    }
    return 0;
}

int axnn_warp_im(ax_nna_ctx_plg *p, ax_nna_img *in, ax_nna_img *out) {
    if (!ImagePair(p, in, out)) return -1;
    if (p->graph) {
        PX_LOG(kTag, "should not be here : %s -- %d\n", "axnn_warp_im", 869);
        return 0;
    }
    ImageWarpParam_S w{};
    w.input_fmt = in->format, w.input_width = in->width, w.input_height = in->height;
    w.output_width = out->width, w.output_height = out->height;
    w.warp_flag = in->warp ? 1 : 0;
    if (in->coef)
        for (int i = 0; i < 6; i++) w.coef[i] = static_cast<float>(in->coef[i]);
    w.out_x = std::max(out->x0, 0), w.out_y = std::max(out->y0, 0);
    w.out_w = out->x1 - out->x0, w.out_h = out->y1 - out->y0;
    // The coefficients are required even when the warp flag is 0, and ImageWarp is not called
    // without them.
    if (!in->coef || ImageWarp(p->context, &w, in->y_phys, in->uv_phys, out->y_phys) != VX_SUCCESS) {
        PX_LOG(kTag, "rsz image error3.\n");
        return -1;
    }
    return 0;
}

int axnn_mbg(ax_nna_ctx_plg *p, ax_nna_img *img, const int *params) {
    if (NullPlg(p)) return -1;
    if (!img) {
        PX_LOG(kTag, "pImgIn is NULL\n");
        return -1;
    }
    if (!params) {
        PX_LOG(kTag, "params is NULL\n");
        return -1;
    }
    MbgParam_S m{};
    m.w[0] = img->w10;
    m.w[1] = img->x0;
    // Entries 2 to 8 are used, so params needs at least nine elements; the first two are ignored.
    for (int i = 2; i <= 8; i++) m.w[i] = params[i];
    if (BackgroundModeling(p->context, &m, 0, img->uv_phys, static_cast<vx_uint32>(img->format),
                           static_cast<vx_uint32>(img->height)) != VX_SUCCESS) {
        PX_LOG(kTag, "mbg image error.\n");
        return -1;
    }
    return 0;
}

// Prepares an image for later steps. If neither side exceeds 1920, out describes the same pixels
// as in. Larger images get a window of at most 1024 by 1024 around the region, converted into a
// new device buffer, with the region and points moved into window coordinates. Images with one
// side over 1920 and the other under 1024 are refused.
int axnn_rsz_align(ax_nna_ctx_plg *p, ax_nna_img *in, ax_nna_img *out, ax_mem_handle *buf, int *scaled) {
    if (NullPlg(p)) return -1;
    if (!in) {
        PX_LOG(kTag, "frecg_in is NULL\n");
        return -1;
    }
    if (!out) {
        PX_LOG(kTag, "frecg_scale_out is NULL\n");
        return -1;
    }
    const int W = in->width, H = in->height;
    if ((W > 1920 && H < 1024) || (H > 1920 && W < 1024)) {
        PX_LOG(kTag, "4k input image size should > 1024 %s %d\n", "axnn_rsz_align", 500);
        return -1;
    }
    // After the check above, this holds exactly when both sides are at most 1920.
    if (!((W > 1920 && H >= 1024) || (H > 1920 && W >= 1024))) {
        if (!in->extra) {
            PX_LOG(kTag, "error: in special_information is NULL %s %d\n", "axnn_rsz_align", 689);
            return -1;
        }
        if (!out->extra) {
            PX_LOG(kTag, "error: out special_information is NULL %s %d\n", "axnn_rsz_align", 694);
            return -1;
        }
        void *extra = out->extra;
        // No pixels are copied, so out stays valid as long as in's memory does. buf and scaled are
        // not written on this path; the caller has to preset them to recognise it.
        std::memcpy(out, in, offsetof(ax_nna_img, x0));
        out->x0 = in->x0, out->y0 = in->y0, out->x1 = in->x1, out->y1 = in->y1;
        out->extra = extra;
        // Each extra has to hold ten floats. out keeps its own array and receives the values, so
        // the two records do not share it.
        std::memcpy(out->extra, in->extra, 10 * sizeof(float));
        return 0;
    }
    if (in->x1 - in->x0 > 4096 || in->y1 - in->y0 > 4096) {
        PX_LOG(kTag, "error: face det size overflow %s %d\n", "axnn_rsz_align", 674);
        return -1;
    }
    if (scaled) *scaled = 1;
    // Even start of a window of about 1024 pixels centred on the region, or 0 near the left or top
    // edge. For 1000 to 1400 the centre is 1200, less 511 gives 689, rounded down to 688. Even
    // starts suit 4:2:0 images, whose chroma is sampled once per two pixels.
    auto start = [](int a, int b) { return a + b < 1020 ? 0 : ((a + b) / 2 - 511) / 2 * 2; };
    int cx = start(in->x0, in->x1), cy = start(in->y0, in->y1);
    // Cuts the window at the image edge and rounds the width down to a multiple of 64. With W =
    // 3840 and a region from 3600 to 3800, cx is 3188, 652 columns remain and cw becomes 640.
    int cw = std::min(W - cx, 1024) / 64 * 64, ch = std::min(H - cy, 1024);
    vx_device_memory m = cw > 0 && ch > 0 ? AllocDeviceImageBuffer(p->context, IMAGE_FORMAT_YUV420SP, cw, ch) : nullptr;
    // On success the block belongs to the caller, who has to free it through this handle once out
    // is no longer used.
    if (buf) *buf = reinterpret_cast<ax_mem_handle>(m);
    ImageConvertParam_S c{};
    c.input_fmt = in->format, c.input_width = W, c.input_height = H;
    c.input_crop_x = cx, c.input_crop_y = cy, c.input_crop_w = cw, c.input_crop_h = ch;
    c.output_fmt = in->format, c.output_width = cw, c.output_height = ch;
    c.output_crop_w = cw, c.output_crop_h = ch;
    if (!m || ImageConvert(p->context, &c, in->y_phys, in->uv_phys, reinterpret_cast<uintptr_t>(m)) != VX_SUCCESS) {
        PX_LOG(kTag, "roi->x0 : %d\n", in->x0);
        PX_LOG(kTag, "roi->x1 : %d\n", in->x1);
        PX_LOG(kTag, "roi->y0 : %d\n", in->y0);
        PX_LOG(kTag, "roi->y1 : %d\n", in->y1);
        PX_LOG(kTag, "input_img.input_crop_x : %d\n", c.input_crop_x);
        PX_LOG(kTag, "input_img.input_crop_y : %d\n", c.input_crop_y);
        PX_LOG(kTag, "input_img.input_crop_w : %d\n", c.input_crop_w);
        PX_LOG(kTag, "input_img.input_crop_h : %d\n", c.input_crop_h);
        PX_LOG(kTag, "input_img.output_width : %d\n", c.output_width);
        PX_LOG(kTag, "input_img.output_fmt : %d\n", c.output_fmt);
        PX_LOG(kTag, "input_img.input_fmt : %d\n", c.input_fmt);
        PX_LOG(kTag, "input_img.output_crop_x : %d\n", c.output_crop_x);
        PX_LOG(kTag, "input_img.output_crop_y : %d\n", c.output_crop_y);
        PX_LOG(kTag, "input_img.output_crop_w : %d\n", c.output_crop_w);
        PX_LOG(kTag, "input_img.output_crop_h : %d\n", c.output_crop_h);
        PX_LOG(kTag, "convert image error.%s. %d\n", "axnn_rsz_align", 593);
        // The block is freed here and the handle set to -1, so the caller has nothing to free
        // after a failure.
        if (m) FreeDeviceImageBuffer(p->context, m);
        if (buf) *buf = -1;
        return -1;
    }
    auto *v = static_cast<uint8_t *>(vxGetDeviceMemoryVirtualAddress(m));
    uint32_t ph = vxGetDeviceMemoryPhysicalAddress(m);
    out->y_virt = v, out->y_phys = ph;
    // Chroma follows the luma plane directly: for 1024 by 1024 it starts 1048576 bytes in, at the
    // same offset for both addresses.
    out->uv_virt = v + size_t(cw) * ch, out->uv_phys = ph + uint32_t(cw) * uint32_t(ch);
    out->format = in->format, out->width = cw, out->height = ch, out->plane = 4, out->stride = cw;
    // In the example with cx = 3188, the region 3600 to 3800 becomes 412 to 612. A region larger
    // than the window is not cut and may reach beyond it.
    out->x0 = in->x0 - cx, out->x1 = in->x1 - cx, out->y0 = in->y0 - cy, out->y1 = in->y1 - cy;
    if (in->extra && out->extra) {
        const float *a = static_cast<const float *>(in->extra);
        float *b = static_cast<float *>(out->extra);
        // extra holds five x, y pairs, moved by the same offset as the region. On this path the
        // points are optional, and a missing array on either side skips them.
        for (int i = 0; i < 5; i++) b[2 * i] = a[2 * i] - cx, b[2 * i + 1] = a[2 * i + 1] - cy;
    }
    return 0;
}

// ---- record converters

ax_yuv_t ezax_convert_ax_yuv(const ezax_img_handle *h) {
    ax_yuv_t y{};
    if (!h) return y;
    y.y_virt = h->y_virt, y.uv_virt = h->uv_virt, y.y_phys = h->y_phys, y.uv_phys = h->uv_phys;
    // The source has one stride, so the chroma stride is taken as half of it; convert_ax_yuv
    // copies a separate chroma stride instead. Both return an all-zero record for a null source.
    y.y_stride = h->stride, y.uv_stride = h->stride / 2;
    y.width = h->width, y.height = h->height, y.format = h->format;
    return y;
}

ax_yuv_t convert_ax_yuv(const nna_feature_map *m) {
    ax_yuv_t y{};
    if (!m) return y;
    y.y_virt = m->y_virt, y.uv_virt = m->uv_virt, y.y_phys = m->y_phys, y.uv_phys = m->uv_phys;
    y.y_stride = m->y_stride, y.uv_stride = m->uv_stride;
    y.width = m->width, y.height = m->height, y.format = m->format;
    return y;
}

int covert_ezax_img_to_ax_nna_img(const ezax_img *in, ax_nna_img *out) {
    if (!in || !out) return -1;
    // Copied as raw bytes, so both records must keep the same layout up to w17. That word itself
    // is not written and keeps its old value in out.
    std::memcpy(out, in, offsetof(ax_nna_img, w17));  // words 0..16
    out->w18 = in->w18, out->w19 = in->w19, out->extra = in->extra;
    // The tail differs between the records, so it is assigned by name; note that w22 comes from
    // w23.
    out->warp = in->warp, out->w22 = in->w23, out->coef = in->coef;
    return 0;
}

// Joins an image with a separate region record: size, format and addresses come from in, while the
// region, extra and warp flag come from rt. The coefficients still come from in, so a warp
// requested by rt needs them set there.
int covert_ezax_img_to_ax_nna_img2(const ezax_img *in, const ezax_rt *rt, ax_nna_img *out) {
    if (!in || !rt || !out) return -1;
    std::memcpy(out, in, offsetof(ax_nna_img, x0));  // words 0..10
    out->w22 = in->w23, out->coef = in->coef;
    out->x0 = rt->x0, out->y0 = rt->y0, out->x1 = rt->x1, out->y1 = rt->y1, out->w15 = rt->w4, out->w16 = rt->w5;
    out->w18 = rt->w7, out->w19 = rt->w8, out->extra = rt->extra;
    out->warp = rt->warp;
    return 0;
}
