// Guarded allocator, tensors and growable arrays.
#include "pellux/ax_core.h"

#include "px_log.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Provides zero-filled heap blocks framed by guard words and, on top of them, shared storage and
// four-dimensional tensors. A tensor's create() sizes its storage through alloc_mem(), which takes
// a block from AX_MALLOC_RECORD and keeps the share count inside it; when the last share is
// released, the block goes back through AX_FREE_RECORD, which checks the guards. Copying a tensor
// object shares its elements, while copy(), convert() and mul() build separate ones. Conversions
// and scaling read through GetInt or GetFloat and write through Put, so they work across element
// types.
constexpr uint32_t kHeadGuard = 0x20121220u;
constexpr uint32_t kTailGuard = 0x20171220u;
// User data start 128 bytes into the block: the head guard fills bytes 0 to 3 and the length bytes
// 124 to 127. With the 4-byte tail guard that makes 132 bytes of overhead, so a 10-byte request
// takes 142 bytes and has its tail guard at offset 138.
constexpr int kHead = 128;
constexpr int kOverhead = 132;
const char *const kTag = "AX_CORE";
// The count takes the first 4 bytes of a buffer's block; the data start 8
// bytes in, so that 64-bit elements are aligned.
constexpr int kCountRoom = 8;

// Reads element i of a buffer of type t as a double or as a 64-bit integer.
bool IsFloat(int t) { return t == AX_DTYPE_FLOAT32 || t == AX_DTYPE_FLOAT64; }

// A floating type would end up in the default branch and be read as uint32_t, so callers rule
// those types out first.
long long GetInt(const void *p, int t, int i) {
    switch (t) {
    case AX_DTYPE_INT8: return static_cast<const int8_t *>(p)[i];
    case AX_DTYPE_UINT8: return static_cast<const uint8_t *>(p)[i];
    case AX_DTYPE_INT16: return static_cast<const int16_t *>(p)[i];
    case AX_DTYPE_UINT16: return static_cast<const uint16_t *>(p)[i];
    case AX_DTYPE_INT32: return static_cast<const int32_t *>(p)[i];
    default: return static_cast<const uint32_t *>(p)[i];
    }
}

double GetFloat(const void *p, int t, int i) {
    if (t == AX_DTYPE_FLOAT32) return static_cast<const float *>(p)[i];
    if (t == AX_DTYPE_FLOAT64) return static_cast<const double *>(p)[i];
    return static_cast<double>(GetInt(p, t, i));
}

// Brings v into the range of T before the cast, because casting a double outside that range is
// undefined behaviour. For int8_t, 300.0 gives 127, -3.7 gives -3 and NaN gives 0.
template <typename T>
T SaturateFloat(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Writes a value as a plain numeric cast would: integers keep their low-order
// bits, floating values are truncated toward zero (and saturated).
void Put(void *p, int t, int i, bool from_float, double fv, long long iv) {
    // The two paths differ for values out of range: the integer 300 stored as int8_t wraps to 44,
    // whereas 300.0 from the floating path becomes 127. from_float selects which of fv and iv is
    // used.
    switch (t) {
    case AX_DTYPE_INT8: static_cast<int8_t *>(p)[i] = from_float ? SaturateFloat<int8_t>(fv) : static_cast<int8_t>(iv); break;
    case AX_DTYPE_UINT8: static_cast<uint8_t *>(p)[i] = from_float ? SaturateFloat<uint8_t>(fv) : static_cast<uint8_t>(iv); break;
    case AX_DTYPE_INT16: static_cast<int16_t *>(p)[i] = from_float ? SaturateFloat<int16_t>(fv) : static_cast<int16_t>(iv); break;
    case AX_DTYPE_UINT16: static_cast<uint16_t *>(p)[i] = from_float ? SaturateFloat<uint16_t>(fv) : static_cast<uint16_t>(iv); break;
    case AX_DTYPE_INT32: static_cast<int32_t *>(p)[i] = from_float ? SaturateFloat<int32_t>(fv) : static_cast<int32_t>(iv); break;
    case AX_DTYPE_UINT32: static_cast<uint32_t *>(p)[i] = from_float ? SaturateFloat<uint32_t>(fv) : static_cast<uint32_t>(iv); break;
    case AX_DTYPE_FLOAT32: static_cast<float *>(p)[i] = static_cast<float>(from_float ? fv : static_cast<double>(iv)); break;
    default: static_cast<double *>(p)[i] = from_float ? fv : static_cast<double>(iv); break;
    }
}

}  // namespace

// Bytes per element, indexed by type code, so the order has to follow the AX_DTYPE values.
const int ax_dtype_size[DTYPE_NUM] = {1, 1, 2, 2, 4, 4, 4, 8};

void *AX_MALLOC_RECORD(int len) {
    if (len == 0) return nullptr;
    uint8_t *b = nullptr;
    // The upper limit keeps len plus the overhead within an int. Callers may count on zeroed
    // memory.
    if (len > 0 && len <= INT_MAX - kOverhead) b = static_cast<uint8_t *>(std::calloc(1, size_t(len) + kOverhead));
    if (!b) {
        PX_LOG(kTag, "malloc len %d error", len);
        return nullptr;
    }
    std::memcpy(b, &kHeadGuard, 4);
    std::memcpy(b + kHead - 4, &len, 4);
    // Copied bytewise, since for an odd len this address is not aligned for a 32-bit store.
    std::memcpy(b + kHead + len, &kTailGuard, 4);
    return b + kHead;
}

void AX_FREE_RECORD(void *p) {
    if (!p) return;
    uint8_t *b = static_cast<uint8_t *>(p) - kHead;
    uint32_t head, tail;
    int len;
    std::memcpy(&head, b, 4);
    // The head is checked before the stored length is used, as that length decides where the tail
    // guard is looked for. A bad head ends the process; a bad tail is logged and the block is
    // still freed.
    if (head != kHeadGuard) {
        PX_LOG(kTag, "left bound check error %x", head);
        assert(head == kHeadGuard && "left bound check error");
        std::abort();
    }
    std::memcpy(&len, b + kHead - 4, 4);
    std::memcpy(&tail, b + kHead + len, 4);
    if (tail != kTailGuard) PX_LOG(kTag, "right bound check error %x", tail);
    std::free(b);
}

void ax_atomic_add(int *target, int delta) { *target = *target + delta; }

int ax_block_capacity(const void *p) {
    if (!p) return 0;
    int len;
    // Valid for pointers from AX_MALLOC_RECORD, which keeps the length in the 4 bytes before the
    // data.
    std::memcpy(&len, static_cast<const uint8_t *>(p) - 4, 4);
    return len;
}

// Makes room for width * height bytes and never shrinks. A 100-byte block serves an 8 by 10
// request unchanged, but 20 by 10 replaces it, so the old contents are lost. If the new size is
// too large or allocation fails, data is null afterwards.
void AX_MALLOC_INC_2D(ax_uchar_matrix_t *m) {
    long long need = static_cast<long long>(m->width) * m->height;
    if (m->data && ax_block_capacity(m->data) >= need) return;
    if (!m->data && need <= 0) return;
    AX_FREE_RECORD(m->data);
    m->data = nullptr;
    if (need > 0 && need <= INT_MAX - kOverhead) m->data = static_cast<uint8_t *>(AX_MALLOC_RECORD(static_cast<int>(need)));
}

// ---- ax_tensor_mem_t

ax_tensor_mem_t::ax_tensor_mem_t() : data(nullptr), len(0), ref_count(nullptr) {}

ax_tensor_mem_t::ax_tensor_mem_t(int n) : ax_tensor_mem_t() { alloc_mem(n); }

ax_tensor_mem_t::ax_tensor_mem_t(const ax_tensor_mem_t &o) : data(o.data), len(o.len), ref_count(o.ref_count) {
    if (ref_count) ax_atomic_add(ref_count, 1);
}

ax_tensor_mem_t &ax_tensor_mem_t::operator=(const ax_tensor_mem_t &o) {
    if (this != &o) {
        // Taking the new share first keeps the count above zero when both sides already hold the
        // same block: 2 goes to 3 and back to 2.
        if (o.ref_count) ax_atomic_add(o.ref_count, 1);
        release();
        data = o.data;
        len = o.len;
        ref_count = o.ref_count;
    }
    return *this;
}

ax_tensor_mem_t::~ax_tensor_mem_t() { release(); }

// An equal size returns the present buffer with its contents, even if other holders share it. A
// different size gives up this holder's share and leaves the others their block. On failure the
// old storage is still held, because release() runs after the new block is obtained.
void *ax_tensor_mem_t::alloc_mem(int n) {
    if (n == len) return data;
    if (n < 0 || n > INT_MAX - kOverhead - kCountRoom) return nullptr;
    auto *blk = static_cast<uint8_t *>(AX_MALLOC_RECORD(n + kCountRoom));
    if (!blk) return nullptr;
    release();
    ref_count = reinterpret_cast<int *>(blk);
    *ref_count = 1;
    len = n;
    data = blk + kCountRoom;
    return data;
}

void ax_tensor_mem_t::release() {
    if (!ref_count) return;
    ax_atomic_add(ref_count, -1);
    if (*ref_count == 0) AX_FREE_RECORD(ref_count);
    // The fields stay: every caller overwrites them next.
    ref_count = nullptr;
    // create() reads mem.data straight after releasing for a zero-sized shape, so the pointer has
    // to be null by then.
    data = nullptr;
    len = 0;
}

// ---- ax_tensor_t

ax_tensor_t::ax_tensor_t() : dims{0, 0, 0, 0}, data(nullptr), dtype(0), fix_scale(-1) {}

ax_tensor_t::ax_tensor_t(const ax_tensor_t &o)
    : dims{o.dims[0], o.dims[1], o.dims[2], o.dims[3]}, data(o.data), dtype(o.dtype), fix_scale(o.fix_scale),
      mem(o.mem) {}

ax_tensor_t &ax_tensor_t::operator=(const ax_tensor_t &o) {
    if (this != &o) {
        std::memcpy(dims, o.dims, sizeof dims);
        data = o.data;
        dtype = o.dtype;
        fix_scale = o.fix_scale;
        mem = o.mem;
    }
    return *this;
}

ax_tensor_t::ax_tensor_t(int d0, int d1, int d2, int d3, int t) : ax_tensor_t() {
    int d[4] = {d0, d1, d2, d3};
    create(d, t);
}

ax_tensor_t::ax_tensor_t(const int *d, int t) : ax_tensor_t() { create(d, t); }

ax_tensor_t::~ax_tensor_t() {}

// Fields change after the checks and the allocation have passed, so on -1 the earlier shape, type
// and storage remain. If the byte count matches, the storage is reused without being cleared.
int ax_tensor_t::create(const int *d, int t) {
    if (t < 0 || t >= DTYPE_NUM) return -1;
    long long n = ax_dtype_size[t];
    for (int i = 0; i < 4; i++) {
        if (d[i] < 0) return -1;
        n *= d[i];
        // Testing after each factor keeps the 64-bit product from overflowing. It also makes order
        // matter: 65536 x 65536 x 0 is refused at the second factor, although the total would be
        // zero.
        if (n > INT_MAX / 2) return -1;
    }
    if (n != mem.len || !mem.data) {
        if (n == 0) {
            mem.release();
        } else {
            void *p = mem.alloc_mem(static_cast<int>(n));
            if (!p) return -1;
        }
    }
    data = mem.data;
    std::memcpy(dims, d, sizeof dims);
    dtype = t;
    return 0;
}

// Points the tensor at the caller's memory, which has to outlive its use here, as no share is
// taken. Storage already held in mem stays held.
int ax_tensor_t::create(const int *d, int t, void *p) {
    if (t < 0 || t >= DTYPE_NUM) return -1;
    std::memcpy(dims, d, sizeof dims);
    dtype = t;
    data = p;
    return 0;
}

void ax_tensor_t::set_fix_scale(double s) { fix_scale = s; }

int ax_tensor_t::numel() const { return dims[0] * dims[1] * dims[2] * dims[3]; }

// The bytes come from mem rather than through data, and fix_scale starts again at -1 in the
// result.
ax_tensor_t ax_tensor_t::copy() const {
    ax_tensor_t r(dims, dtype);
    if (mem.len > 0 && r.mem.len == mem.len) std::memcpy(r.data, mem.data, size_t(mem.len));
    return r;
}

ax_tensor_t ax_tensor_t::convert(int t) const {
    if (t == dtype) return copy();
    ax_tensor_t r(dims, t);
    if (!r.data || !data) return r;
    int n = numel();
    for (int i = 0; i < n; i++) {
        // Floating sources take the saturating path and integer sources the wrapping one.
        if (IsFloat(dtype)) Put(r.data, t, i, true, GetFloat(data, dtype, i), 0);
        else Put(r.data, t, i, false, 0, GetInt(data, dtype, i));
    }
    return r;
}

ax_tensor_t ax_tensor_t::mul(double factor) const {
    ax_tensor_t r(dims, dtype);
    // A newly created tensor has fix_scale -1, so the source's value is carried over here.
    r.fix_scale = fix_scale;
    if (!r.data || !data) return r;
    int n = numel();
    // Integer tensors saturate: an int8 element of 100 times 1.5 is stored as 127, not 150.
    for (int i = 0; i < n; i++) Put(r.data, dtype, i, true, GetFloat(data, dtype, i) * factor, 0);
    return r;
}

void ax_tensor_t::set_to(double v) {
    int n = numel();
    if (n <= 0 || !data) return;
    for (int i = 0; i < n; i++) Put(data, dtype, i, true, v, 0);
}

// Euclidean length of an int8 tensor, so elements 3 and 4 give 5. For other types or missing data
// the result is 0, the same as for an all-zero tensor.
double ax_tensor_t::norm() const {
    if (dtype != AX_DTYPE_INT8 || !data) return 0;
    long long s = 0;
    int n = numel();
    for (int i = 0; i < n; i++) {
        int v = static_cast<const int8_t *>(data)[i];
        s += v * v;
    }
    return std::sqrt(static_cast<double>(s));
}

double ax_tensor_t::dot(const ax_tensor_t &o) const {
    // Element counts have to agree but shapes need not, so 1x4 can be combined with 2x2. A refused
    // pair gives 0, which callers cannot tell from orthogonal vectors.
    if (dtype != AX_DTYPE_INT8 || o.dtype != AX_DTYPE_INT8 || !data || !o.data || numel() != o.numel()) return 0;
    long long s = 0;
    int n = numel();
    for (int i = 0; i < n; i++) s += static_cast<const int8_t *>(data)[i] * static_cast<const int8_t *>(o.data)[i];
    return static_cast<double>(s);
}
