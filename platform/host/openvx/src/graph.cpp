// Network models and graphs over OpenCV's DNN module; output quantisation.
#include "host_vx.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace hostvx {
namespace {

// Turns a pair of model blobs, an ONNX network and a weight file naming its inputs and outputs,
// into a runnable graph with fixed-point output tensors. The loaders keep the bytes, the Create
// calls build the OpenCV nets, and vxVerifyGraph must then run before tensors exist, since a trial
// pass reveals their shapes. vxProcessGraph converts input pixels to float planes, calls Forward
// and lets StoreOutput quantise the results. Bind decides whether tensors live in their own
// buffers or in the context's shared block, and is repeated on queries and runs because that block
// can change.
constexpr size_t kHeader = 12;
// A record is a 64-byte name followed by 16 bytes; inputs use three 32-bit words of those, outputs
// two.
constexpr size_t kRecord = 80;
constexpr size_t kName = 64;

// The top byte is widened to unsigned before the shift, because shifting it as an int could reach
// the sign bit.
uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool ParseName(const uint8_t *p, std::string &out) {
    const void *nul = std::memchr(p, 0, kName);
    // The terminator must lie inside the field and not at its start, so names have 1 to 63
    // characters.
    if (!nul || nul == p) return false;
    out.assign(reinterpret_cast<const char *>(p), static_cast<const uint8_t *>(nul) - p);
    return true;
}

// Parses and checks a weight file; false leaves m untouched.
bool ParseWeight(const uint8_t *b, size_t len, HostNetModel &m) {
    if (len < kHeader || std::memcmp(b, "AXNQ", 4) != 0) return false;
    unsigned ver = Le16(b + 4), nin = Le16(b + 6), nout = Le16(b + 8);
    if (ver != 1 || Le16(b + 10) != 0 || nin < 1 || nin > 4 || nout < 1 || nout > 64) return false;
    // The length must match exactly: one input and two outputs need 12 + 80 * 3 = 252 bytes. The
    // record loops rely on this and do no bounds checks of their own.
    if (len != kHeader + kRecord * (nin + nout)) return false;
    // Records are collected in locals and moved into m only once the last one has passed.
    std::vector<HostBlobDesc> in(nin), out(nout);
    const uint8_t *p = b + kHeader;
    for (auto &d : in) {
        if (!ParseName(p, d.name)) return false;
        uint32_t w = Le32(p + kName), h = Le32(p + kName + 4), c = Le32(p + kName + 8);
        // The product is taken in 64 bits, as the single limits allow up to 2^38. Capping it at
        // 2^28 lets Verify multiply the sides as plain ints.
        if (w < 1 || w > 8192 || h < 1 || h > 8192 || c < 1 || c > 4096 || uint64_t(w) * h * c > (1u << 28))
            return false;
        d.a = static_cast<int>(w), d.b = static_cast<int>(h), d.c = static_cast<int>(c);
        p += kRecord;
    }
    for (auto &d : out) {
        if (!ParseName(p, d.name)) return false;
        int32_t type = static_cast<int32_t>(Le32(p + kName)), fl = static_cast<int32_t>(Le32(p + kName + 4));
        // Limits fl to -15..15, so the scale in Quantise lies between 2^-15 and 2^15.
        if ((type != VX_TYPE_INT8 && type != VX_TYPE_INT16) || fl < -15 || fl > 15) return false;
        d.a = type, d.b = fl;
        p += kRecord;
    }
    m.is_weight = true;
    m.inputs = std::move(in);
    m.outputs = std::move(out);
    return true;
}

// The first four bytes decide the kind: a weight file is parsed now, while other content is kept
// as it is and first parsed in BuildNet. On success the caller owns the model and frees it with
// UnLoadNetModel.
vx_status LoadBytes(std::vector<uint8_t> &&bytes, void **model) {
    auto m = std::make_unique<HostNetModel>();
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "AXNQ", 4) == 0) {
        if (!ParseWeight(bytes.data(), bytes.size(), *m)) return VX_ERROR_INVALID_PARAMETERS;
    } else if (bytes.empty()) {
        return VX_ERROR_INVALID_PARAMETERS;
    }
    m->bytes = std::move(bytes);
    *model = m.release();
    return VX_SUCCESS;
}

bool BuildNet(HostNetModel *net, HostNetModel *weight, HostNet &out) {
    // Rejects missing models and swapped arguments, since each model knows whether it is a weight
    // file.
    if (!net || !weight || net->is_weight || !weight->is_weight) return false;
    try {
        out.net = cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(net->bytes.data()), net->bytes.size());
        out.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        out.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (const cv::Exception &) {
        return false;
    }
    if (out.net.empty()) return false;
    // These lists fix the blob names and their order; Forward, Verify and vxProcessGraph match
    // blobs to them by position.
    out.inputs = weight->inputs;
    out.outputs = weight->outputs;
    return true;
}

uint32_t Align64(uint64_t v) { return static_cast<uint32_t>((v + 63) / 64 * 64); }

// For 10 x 5 with 20 channels in int8: 2 channel blocks, a stride of 80 rounded up to 128, so 2 *
// 10 * 128 = 2560 bytes. Returns 0 when the size passes the 1 GiB that MemAlloc accepts, which
// Verify treats as failure.
uint32_t OutputBytes(const int d[4], int type) {
    int elem = type == VX_TYPE_INT16 ? 2 : 1;
    uint64_t k = (d[2] + 15) / 16;
    uint64_t s = Align64(uint64_t(d[1]) * 16 * elem);
    uint64_t n = uint64_t(d[3]) * k * d[0] * s;
    return n > 0x40000000u ? 0 : static_cast<uint32_t>(n);
}

// The graph owns the tensor from here on, so vxReleaseGraph frees it even if Verify fails
// afterwards.
HostVxTensor *NewTensor(HostVxGraph *g, const std::string &name, bool input) {
    auto *t = new HostVxTensor();
    t->graph = g;
    t->name = name;
    t->input = input;
    Track(t, kTensor);
    (input ? g->inputs : g->outputs).push_back(t);
    return t;
}

// Shape of an output blob as (width, height, channels, batch).
bool OutputDims(const cv::Mat &m, int d[4]) {
    if (m.dims < 1 || m.dims > 4) return false;
    int s[4] = {1, 1, 1, 1};
    // Shapes are aligned to the right and missing leading sizes become 1: a 1 x 10 blob gives
    // width 10, height 1, one channel and batch 1.
    for (int i = 0; i < m.dims; i++) s[4 - m.dims + i] = m.size[i];
    d[0] = s[3], d[1] = s[2], d[2] = s[1], d[3] = s[0];
    return true;
}

cv::Mat ZeroInput(const HostBlobDesc &d) {
    // OpenCV wants batch, channels, height, width, the reverse of the stored a, b, c order.
    int sz[4] = {1, d.c, d.b, d.a};
    return cv::Mat(4, sz, CV_32F, cv::Scalar(0));
}

// Runs the network once on zeros, because the weight file gives the type and fixed-point position
// of the outputs but not their shape.
bool Verify(HostVxGraph *g) {
    HostNet &head = g->main;
    std::vector<cv::Mat> in, out;
    if (g->roi) {
        if (g->has_adapter) {
            if (g->adapter.inputs.size() != 1) return false;
            std::vector<cv::Mat> mid;
            // The adapter's outputs become the head's inputs by position, so their counts must
            // agree.
            if (!Forward(g->adapter, {ZeroInput(g->adapter.inputs[0])}, mid) || mid.size() != head.inputs.size())
                return false;
            in = mid;
        } else {
            if (head.inputs.size() != 1) return false;
            in.push_back(ZeroInput(head.inputs[0]));
        }
    } else {
        for (auto &d : head.inputs) {
            // Only grey and three-channel images can be fed as packed pixels by vxProcessGraph.
            if (d.c != 1 && d.c != 3) return false;
            in.push_back(ZeroInput(d));
        }
    }
    if (!Forward(head, in, out)) return false;
    // Graphs with the roi flag get output tensors only.
    if (!g->roi) {
        for (auto &d : head.inputs) {
            HostVxTensor *t = NewTensor(g, d.name, true);
            t->dims[0] = d.a, t->dims[1] = d.b, t->dims[2] = d.c, t->dims[3] = 1;
            t->type = VX_TYPE_UINT8;
            t->bytes = static_cast<uint32_t>(d.a * d.b * d.c);
            if (!MemAlloc(t->own, t->bytes)) return false;
            // Destination hands this count to callers that pass the tensor's memory handle.
            t->own.channels = d.c;
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        // Indexing head.outputs is in range because Forward fails unless it returns one blob per
        // listed output.
        HostVxTensor *t = NewTensor(g, head.outputs[i].name, false);
        if (!OutputDims(out[i], t->dims)) return false;
        t->type = head.outputs[i].a;
        t->fl = head.outputs[i].b;
        t->bytes = OutputBytes(t->dims, t->type);
        if (t->bytes == 0 || !MemAlloc(t->own, t->bytes)) return false;
    }
    // Must be set before Bind runs, since vxGetGraphInOutMemorySize returns 0 for an unverified
    // graph.
    g->verified = true;
    return true;
}

// Reads planar floats and writes 16-channel blocks stored column by column. StoreOutput has
// already matched the blob's shape to the tensor, and Bind must have set t->mem.
template <typename T>
void Quantise(HostVxTensor *t, const float *src) {
    const int W = t->dims[0], H = t->dims[1], C = t->dims[2], N = t->dims[3];
    const int K = (C + 15) / 16;
    const uint32_t S = Align64(uint64_t(H) * 16 * sizeof(T));
    const double mul = std::ldexp(1.0, t->fl);
    const double lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    uint8_t *base = t->mem->data;
    // Clears the unused channels of the last block and the padding at the end of each stride,
    // which the loops never write.
    std::memset(base, 0, t->bytes);
    for (int n = 0; n < N; n++)
        for (int c = 0; c < C; c++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    // With fl = 4, 1.3 becomes 20.8 and rounds to 21. With fl = 7, 1.0 becomes
                    // 128, which int8 saturates to 127.
                    double v = std::round(double(src[((size_t(n) * C + c) * H + y) * W + x]) * mul);
                    if (!(v >= lo)) v = lo;  // NaN goes to the low end
                    if (v > hi) v = hi;
                    // In the 10 x 5 x 20 int8 case S is 128, so channel 17 at x = 3, y = 2 lands
                    // at (10 + 3) * 128 + 2 * 16 + 1 = 1697.
                    size_t off = ((size_t(n) * K + c / 16) * W + x) * S + (size_t(y) * 16 + c % 16) * sizeof(T);
                    T q = static_cast<T>(v);
                    std::memcpy(base + off, &q, sizeof(T));
                }
}

}  // namespace

// Inputs are given in the order of n.inputs and outputs come back in the order of n.outputs. On
// false, outputs may be partly filled and must not be used.
bool Forward(HostNet &n, const std::vector<cv::Mat> &inputs, std::vector<cv::Mat> &outputs) {
    if (inputs.size() != n.inputs.size()) return false;
    try {
        for (size_t i = 0; i < inputs.size(); i++) n.net.setInput(inputs[i], n.inputs[i].name);
        std::vector<cv::String> names;
        for (auto &o : n.outputs) names.push_back(o.name);
        std::vector<cv::Mat> outs;
        n.net.forward(outs, names);
        if (outs.size() != n.outputs.size()) return false;
        outputs.clear();
        // A blob that is not float is replaced by an empty one, which the next loop rejects.
        // Continuity matters because Quantise indexes the data as one flat array.
        for (auto &m : outs) outputs.push_back(m.type() == CV_32F ? m : cv::Mat());
        for (auto &m : outputs)
            if (m.empty() || !m.isContinuous()) return false;
    } catch (const cv::Exception &) {
        return false;
    }
    return true;
}

bool StoreOutput(HostVxTensor *t, const cv::Mat &blob) {
    int d[4];
    // The buffer was sized from the shape seen in Verify, so a blob of another shape must not be
    // written into it.
    if (!OutputDims(blob, d) || std::memcmp(d, t->dims, sizeof d) != 0) return false;
    if (t->type == VX_TYPE_INT16) Quantise<int16_t>(t, blob.ptr<float>());
    else Quantise<int8_t>(t, blob.ptr<float>());
    return true;
}

// Points the tensors at the shared block or at their own buffers. Contents are not copied on a
// switch, so addresses must be queried again and inputs rewritten after vxConfigInOutSharedMemory
// changes the block.
void Bind(HostVxGraph *g) {
    HostVxContext *c = g->ctx;
    HostDevMem *blk = g->shared ? c->shared : nullptr;
    // A block too small for the whole graph is ignored and the tensors fall back to their own
    // memory.
    if (blk && blk->size < vxGetGraphInOutMemorySize(g)) blk = nullptr;
    // Nothing to do if the choice is unchanged. A null block equals bound_to on a first call too,
    // so the first tensor's mem tells whether binding has happened yet.
    if (blk == g->bound_to && (blk || (!g->inputs.empty() ? g->inputs[0]->mem : g->outputs[0]->mem))) return;
    uint32_t off = 0;
    for (auto *list : {&g->inputs, &g->outputs})
        for (HostVxTensor *t : *list) {
            // The old view leaves the live table before its record is overwritten; MemView
            // registers it again if it is still needed.
            if (t->view.data) Untrack(&t->view);
            t->view = HostDevMem();
            if (blk) {
                MemView(t->view, blk, off, t->bytes);
                t->view.channels = t->own.channels;
                t->mem = &t->view;
                // Tensors are packed inputs first, each on a 64-byte boundary: sizes 100 and 2560
                // get offsets 0 and 128. The rounding must match vxGetGraphInOutMemorySize, or the
                // size check above would not cover the last tensor.
                off += Align64(t->bytes);
            } else {
                t->mem = &t->own;
            }
        }
    g->bound_to = blk;
}

}  // namespace hostvx

using namespace hostvx;

extern "C" {

// File trouble gives VX_FAILURE, while a readable file with a malformed weight header gives
// VX_ERROR_INVALID_PARAMETERS from LoadBytes.
vx_status LoadNetModel(vx_context ctx, const char *path, vx_bool, void **model) {
    if (!IsContext(ctx) || !path || !model) return VX_ERROR_INVALID_PARAMETERS;
    FILE *f = std::fopen(path, "rb");
    if (!f) return VX_FAILURE;
    struct stat st;
    std::vector<uint8_t> bytes;
    // The size is taken from the open handle, and only a regular, non-empty file within the limit
    // is read into memory.
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= PX_MODEL_FILE_MAX;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    if (!ok) return VX_FAILURE;
    return LoadBytes(std::move(bytes), model);
}

vx_status LoadNetModelFromMem(vx_context ctx, const void *bytes, vx_size len, vx_bool, void **model) {
    if (!IsContext(ctx) || !bytes || !model || len == 0 || len > PX_MODEL_FILE_MAX) return VX_ERROR_INVALID_PARAMETERS;
    const auto *b = static_cast<const uint8_t *>(bytes);
    // Copies the bytes, so the caller's buffer may go away after the call.
    return LoadBytes(std::vector<uint8_t>(b, b + len), model);
}

vx_status UnLoadNetModel(void *model) {
    // Null is accepted, as deleting a null pointer does nothing.
    delete static_cast<HostNetModel *>(model);
    return VX_SUCCESS;
}

vx_graph CreateNetGraph(vx_context ctx, void *net, void *weight, vx_bool, vx_bool shared, vx_int32, vx_int32) {
    if (!IsContext(ctx)) return nullptr;
    auto g = std::make_unique<HostVxGraph>();
    g->ctx = ctx;
    g->shared = shared != 0;
    if (!BuildNet(static_cast<HostNetModel *>(net), static_cast<HostNetModel *>(weight), g->main)) return nullptr;
    // The handle becomes valid only once the net is built; on an earlier return the unique_ptr
    // frees the graph.
    Track(g.get(), kGraph);
    return g.release();
}

vx_graph CreateRoiAlignNetGraph(vx_context ctx, void *net, void *weight, void *net2, void *weight2, vx_int32,
                                vx_int32) {
    if (!IsContext(ctx)) return nullptr;
    auto g = std::make_unique<HostVxGraph>();
    g->ctx = ctx;
    g->roi = true;
    if (!BuildNet(static_cast<HostNetModel *>(net), static_cast<HostNetModel *>(weight), g->main)) return nullptr;
    // Passing either one asks for an adapter, and BuildNet then fails unless both are present.
    if (net2 || weight2) {
        if (!BuildNet(static_cast<HostNetModel *>(net2), static_cast<HostNetModel *>(weight2), g->adapter))
            return nullptr;
        g->has_adapter = true;
    }
    Track(g.get(), kGraph);
    return g.release();
}

vx_status vxVerifyGraph(vx_graph g) {
    if (!IsGraph(g)) return VX_ERROR_INVALID_REFERENCE;
    // A second call must not run Verify again, because that would append another set of tensors.
    if (g->verified) return VX_SUCCESS;
    if (!Verify(g)) return VX_ERROR_INVALID_GRAPH;
    Bind(g);
    return VX_SUCCESS;
}

vx_status vxReleaseGraph(vx_graph *graph) {
    if (!graph || !IsGraph(*graph)) return VX_ERROR_INVALID_REFERENCE;
    HostVxGraph *g = *graph;
    Untrack(g);
    for (auto *list : {&g->inputs, &g->outputs})
        for (HostVxTensor *t : *list) {
            Untrack(t);
            if (t->view.data) Untrack(&t->view);
            // Releases the tensor's own buffer. Views into a shared block are only untracked
            // above, and the block stays with whoever allocated it.
            MemFree(t->own);
            delete t;
        }
    delete g;
    *graph = nullptr;
    return VX_SUCCESS;
}

vx_status vxReleaseTensor(vx_tensor *tensor) {
    if (!tensor || !IsTensor(*tensor)) return VX_ERROR_INVALID_REFERENCE;
    *tensor = nullptr;
    return VX_SUCCESS;
}

vx_status vxQueryTensor(vx_tensor t, vx_enum attr, void *ptr, vx_size size) {
    if (!IsTensor(t)) return VX_ERROR_INVALID_REFERENCE;
    if (!ptr) return VX_ERROR_INVALID_PARAMETERS;
    // Binding again here makes the handle and addresses returned below follow the block currently
    // configured on the context.
    if (t->graph->verified) Bind(t->graph);
    HostDevMem *m = t->mem;
    auto put = [&](const void *v, vx_size n) {
        // Scalar attributes need the exact size, so a caller with the wrong type gets an error
        // instead of a partial value.
        if (size != n) return VX_ERROR_INVALID_PARAMETERS;
        std::memcpy(ptr, v, n);
        return VX_SUCCESS;
    };
    switch (attr) {
    case VX_TENSOR_NUMBER_OF_DIMS: {
        vx_size n = 4;
        return put(&n, sizeof n);
    }
    case VX_TENSOR_DIMS: {
        vx_size d[4] = {vx_size(t->dims[0]), vx_size(t->dims[1]), vx_size(t->dims[2]), vx_size(t->dims[3])};
        // Accepts one to four whole entries: a size of two vx_size values returns only width and
        // height.
        if (size < sizeof(vx_size) || size > sizeof d || size % sizeof(vx_size)) return VX_ERROR_INVALID_PARAMETERS;
        std::memcpy(ptr, d, size);
        return VX_SUCCESS;
    }
    case VX_TENSOR_DATA_TYPE: {
        vx_enum v = t->type;
        return put(&v, sizeof v);
    }
    case VX_TENSOR_DEVICE_HANDLE: {
        if (!m) return VX_FAILURE;
        vx_device_memory v = m;
        return put(&v, sizeof v);
    }
    case VX_TENSOR_PHYS_ADDR: {
        if (!m) return VX_FAILURE;
        vx_uint32 v = m->phys;
        return put(&v, sizeof v);
    }
    case VX_TENSOR_VIRT_ADDR: {
        if (!m) return VX_FAILURE;
        void *v = m->data;
        return put(&v, sizeof v);
    }
    case VX_TENSOR_DEVICE_SIZE: {
        vx_int32 v = static_cast<vx_int32>(t->bytes);
        return put(&v, sizeof v);
    }
    case VX_TENSOR_FIXED_POINT_POS: {
        vx_int32 v = t->fl;
        return put(&v, sizeof v);
    }
    default:
        return VX_ERROR_NOT_SUPPORTED;
    }
}

// Call it after vxVerifyGraph to size the block for vxConfigInOutSharedMemory; before that it
// returns 0.
vx_uint32 vxGetGraphInOutMemorySize(vx_graph g) {
    if (!IsGraph(g) || !g->verified) return 0;
    uint64_t n = 0;
    for (auto *list : {&g->inputs, &g->outputs})
        for (HostVxTensor *t : *list) n += (t->bytes + 63) / 64 * 64;
    return static_cast<vx_uint32>(n);
}

// The lock belongs to the context, so graphs sharing one block exclude each other. vxProcessGraph
// does not take it: callers hold it from writing the inputs until the outputs are read.
vx_status vxLockInOutSharedMemory(vx_graph g) {
    if (!IsGraph(g)) return VX_ERROR_INVALID_REFERENCE;
    g->ctx->shared_lock.lock();
    return VX_SUCCESS;
}

vx_status vxUnLockInOutSharedMemory(vx_graph g) {
    if (!IsGraph(g)) return VX_ERROR_INVALID_REFERENCE;
    g->ctx->shared_lock.unlock();
    return VX_SUCCESS;
}

vx_status vxProcessGraph(vx_graph g) {
    if (!IsGraph(g)) return VX_ERROR_INVALID_REFERENCE;
    // Graphs with the roi flag cannot run here, as they have no input tensors to read from.
    if (!g->verified || g->roi) return VX_ERROR_INVALID_GRAPH;
    Bind(g);
    std::vector<cv::Mat> in, out;
    for (HostVxTensor *t : g->inputs) {
        const int W = t->dims[0], H = t->dims[1], C = t->dims[2];
        int sz[4] = {1, C, H, W};
        cv::Mat blob(4, sz, CV_32F);
        float *dst = blob.ptr<float>();
        const uint8_t *src = t->mem->data;
        // Splits packed pixels into planes without scaling. With three channels, pixel 5 of
        // channel 1 is read from src[16] and written to dst[H * W + 5].
        for (int c = 0; c < C; c++)
            for (int i = 0; i < H * W; i++) dst[size_t(c) * H * W + i] = src[size_t(i) * C + c];
        in.push_back(blob);
    }
    if (!Forward(g->main, in, out)) return VX_FAILURE;
    for (size_t i = 0; i < out.size(); i++)
        if (!StoreOutput(g->outputs[i], out[i])) return VX_FAILURE;
    return VX_SUCCESS;
}

}  // extern "C"

// Names and tensors are parallel lists in weight-file order. The graph still owns the tensors, so
// the handles end with vxReleaseGraph.
vx_status GetNetInputBlob(vx_graph g, std::vector<std::string> &names, std::vector<vx_tensor> &tensors) {
    if (!IsGraph(g) || !g->verified) return VX_ERROR_INVALID_GRAPH;
    names.clear();
    tensors.clear();
    for (HostVxTensor *t : g->inputs) names.push_back(t->name), tensors.push_back(t);
    return VX_SUCCESS;
}

vx_status GetNetOutputBlob(vx_graph g, std::vector<std::string> &names, std::vector<vx_tensor> &tensors) {
    if (!IsGraph(g) || !g->verified) return VX_ERROR_INVALID_GRAPH;
    names.clear();
    tensors.clear();
    for (HostVxTensor *t : g->outputs) names.push_back(t->name), tensors.push_back(t);
    return VX_SUCCESS;
}
