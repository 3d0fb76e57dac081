// Contexts, device memory and its private physical address space, clocks and locks.
#include "host_vx.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

namespace hostvx {
namespace {

// Backs device memory with heap memory and keeps the bookkeeping that lets handles and bus
// addresses be checked before use. Two process-wide tables share g_mu: g_live records which handle
// addresses are alive and of what kind, and g_blocks orders owned blocks by bus address. An
// allocation goes from vxAllocateDeviceMemory through MemAlloc, which asks FindRange for an
// address range; vxPhysToVirt and Destination go the other way, from address or handle to bytes.
// Graph code draws its tensor buffers from the same MemAlloc and MemView. A context must exist
// before memory can be allocated through the public call.
constexpr uint32_t kPhysBase = 0x10000000u;
constexpr uint32_t kPhysEnd = 0xF0000000u;
constexpr uint32_t kPage = 4096;

// Guards g_live, g_blocks and g_cursor. It is not recursive, so code holding it must not call
// Live, Track or Untrack; MemAlloc and MemFree edit g_live directly for that reason.
std::mutex g_mu;
std::unordered_map<const void *, int> g_live;
std::map<uint32_t, HostDevMem *> g_blocks;  // owned blocks by physical address
uint32_t g_cursor = kPhysBase;

// Looks the address up without dereferencing it, so null and already released handles can be
// passed in.
bool Live(const void *p, int kind) {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_live.find(p);
    return p && it != g_live.end() && it->second == kind;
}

// First free range of `len` bytes at or after the cursor, wrapping once.
bool FindRange(uint32_t len, uint32_t *out) {
    // The caller holds g_mu. Sums are 64-bit so that start + len cannot wrap near the top of the
    // range.
    uint64_t start = g_cursor;
    for (int pass = 0; pass < 2; pass++) {
        auto it = g_blocks.lower_bound(static_cast<uint32_t>(start));
        if (it != g_blocks.begin()) {
            auto prev = std::prev(it);
            uint64_t end = uint64_t(prev->first) + prev->second->size;
            // The block before the start may reach past it. Sizes are stored unrounded, so the end
            // is rounded to a page here: 5000 bytes at 0x10000000 end at 0x10002000.
            end = (end + kPage - 1) / kPage * kPage;
            if (end > start) start = end;
        }
        while (true) {
            if (start + len > kPhysEnd) break;
            // Either no block follows or the gap before the next one is large enough; otherwise
            // the search moves behind that block.
            if (it == g_blocks.end() || start + len <= it->first) {
                *out = static_cast<uint32_t>(start);
                return true;
            }
            uint64_t end = uint64_t(it->first) + it->second->size;
            start = (end + kPage - 1) / kPage * kPage;
            ++it;
        }
        start = kPhysBase;
    }
    return false;
}

}  // namespace

bool IsContext(const void *p) { return Live(p, kContext); }
bool IsGraph(const void *p) { return Live(p, kGraph); }
bool IsMem(const void *p) { return Live(p, kMem); }
bool IsTensor(const void *p) { return Live(p, kTensor); }
void Track(const void *p, int kind) {
    std::lock_guard<std::mutex> l(g_mu);
    g_live[p] = kind;
}
void Untrack(const void *p) {
    std::lock_guard<std::mutex> l(g_mu);
    g_live.erase(p);
}

// Registers the address of m itself in both tables, so the record must stay where it is until
// MemFree.
bool MemAlloc(HostDevMem &m, uint32_t bytes) {
    // The 1 GiB limit also keeps the page rounding below from overflowing 32 bits.
    if (bytes == 0 || bytes > 0x40000000u) return false;
    uint32_t len = (bytes + kPage - 1) / kPage * kPage;
    void *p = std::aligned_alloc(64, len);
    if (!p) return false;
    std::memset(p, 0, len);
    std::lock_guard<std::mutex> l(g_mu);
    uint32_t phys;
    if (!FindRange(len, &phys)) {
        std::free(p);
        return false;
    }
    g_cursor = phys + len;
    m.data = static_cast<uint8_t *>(p);
    m.phys = phys;
    // Keeps the requested size, not the rounded one, so vxPhysToVirt refuses addresses in the
    // padding of the last page.
    m.size = bytes;
    m.owned = true;
    g_blocks[phys] = &m;
    g_live[&m] = kMem;
    return true;
}

// On a view, or a record that was never allocated, this only drops the handle and clears the
// fields; the bytes of a view belong to its parent.
void MemFree(HostDevMem &m) {
    std::lock_guard<std::mutex> l(g_mu);
    g_live.erase(&m);
    if (m.owned && m.data) {
        g_blocks.erase(m.phys);
        std::free(m.data);
    }
    m.data = nullptr;
    m.phys = 0;
    m.size = 0;
}

// Does no range check: the caller ensures off + bytes fits in the parent. The view stays out of
// g_blocks, so its bus address resolves through the parent block.
void MemView(HostDevMem &m, HostDevMem *parent, uint32_t off, uint32_t bytes) {
    m.data = parent->data + off;
    m.phys = parent->phys + off;
    m.size = bytes;
    m.owned = false;
    Track(&m, kMem);
}

bool VirtInside(const void *p, uint64_t bytes) {
    auto a = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> l(g_mu);
    for (auto &b : g_blocks) {
        auto s = reinterpret_cast<uintptr_t>(b.second->data);
        // Subtracting the start first compares offsets, so the end of the range is never formed as
        // a pointer.
        if (a >= s && a - s + bytes <= b.second->size) return true;
    }
    return false;
}

// Accepts a live memory handle or a bus address in the same integer. The handle test comes first;
// a bus address carries no channel count, so the hint is then 0.
uint8_t *Destination(uintptr_t out, uint32_t bytes, int *channels_hint) {
    auto *m = reinterpret_cast<HostDevMem *>(out);
    if (IsMem(m)) {
        if (channels_hint) *channels_hint = m->channels;
        return m->size >= bytes ? m->data : nullptr;
    }
    if (channels_hint) *channels_hint = 0;
    if (out > 0xFFFFFFFFu) return nullptr;
    return static_cast<uint8_t *>(vxPhysToVirt(static_cast<uint32_t>(out), bytes));
}

}  // namespace hostvx

using namespace hostvx;

extern "C" {

vx_context vxCreateContext(void) {
    auto *c = new HostVxContext();
    Track(c, kContext);
    return c;
}

vx_status vxGetStatus(vx_reference ref) {
    if (IsContext(ref) || IsGraph(ref) || IsTensor(ref) || IsMem(ref)) return VX_SUCCESS;
    return VX_ERROR_INVALID_REFERENCE;
}

vx_status vxLoadKernels(vx_context ctx, const char *module) {
    if (!IsContext(ctx)) return VX_ERROR_INVALID_REFERENCE;
    if (!module || std::strcmp(module, "openvx-nn") != 0) return VX_ERROR_INVALID_PARAMETERS;
    ctx->kernels = true;
    return VX_SUCCESS;
}

vx_status vxReleaseContext(vx_context *ctx) {
    if (!ctx || !IsContext(*ctx)) return VX_ERROR_INVALID_REFERENCE;
    // The handle is dropped before the delete, so later calls with a stale copy fail the IsContext
    // check.
    Untrack(*ctx);
    delete *ctx;
    *ctx = nullptr;
    return VX_SUCCESS;
}

static std::mutex g_reserve_mu;
static vx_uint32 g_reserved = 0;

vx_status vxReserveDeviceMemory(vx_uint32 amount) {
    std::lock_guard<std::mutex> l(g_reserve_mu);
    g_reserved = amount;
    return VX_SUCCESS;
}

vx_status vxUnReserveDeviceMemory(void) {
    std::lock_guard<std::mutex> l(g_reserve_mu);
    g_reserved = 0;
    return VX_SUCCESS;
}

vx_device_memory vxAllocateDeviceMemory(vx_context ctx, vx_uint32 bytes) {
    if (!IsContext(ctx)) return nullptr;
    auto *m = new HostDevMem();
    if (!MemAlloc(*m, bytes)) {
        delete m;
        return nullptr;
    }
    return m;
}

vx_status vxFreeDeviceMemory(vx_context ctx, vx_device_memory mem) {
    // Views are refused because their bytes are not theirs to free.
    if (!IsMem(mem) || !mem->owned) return VX_ERROR_INVALID_REFERENCE;
    // Without this, the next Bind of a sharing graph would lay its tensors over freed memory.
    if (IsContext(ctx) && ctx->shared == mem) ctx->shared = nullptr;
    MemFree(*mem);
    delete mem;
    return VX_SUCCESS;
}

// No block is placed below kPhysBase, so 0 cannot be mistaken for a real address.
vx_uint32 vxGetDeviceMemoryPhysicalAddress(vx_device_memory mem) { return IsMem(mem) ? mem->phys : 0; }

void *vxGetDeviceMemoryVirtualAddress(vx_device_memory mem) { return IsMem(mem) ? mem->data : nullptr; }

// The handle is the memory record itself, which is what Destination recognises; the two words are
// ignored.
void *vxCreateHandleFromDeviceMemory(vx_context ctx, vx_uint32, vx_uint32, vx_device_memory mem) {
    return IsContext(ctx) && IsMem(mem) ? mem : nullptr;
}

// Host memory is coherent: flushing only checks its argument.
vx_status vxFlushDeviceMemoryCache(vx_context ctx, vx_device_memory mem) {
    return IsContext(ctx) && IsMem(mem) ? VX_SUCCESS : VX_ERROR_INVALID_REFERENCE;
}

vx_status vxFlushDeviceMemoryCacheAll(vx_context ctx) {
    return IsContext(ctx) ? VX_SUCCESS : VX_ERROR_INVALID_REFERENCE;
}

vx_int32 vxDeviceMemoryInfo(vx_context ctx, vx_device_memory_info_t *info, vx_int32 max) {
    if (!IsContext(ctx)) return 0;
    std::lock_guard<std::mutex> l(g_mu);
    vx_int32 n = 0;
    for (auto &b : g_blocks) {
        // Counting goes on past max, so a call with null info returns the number of records to
        // make room for.
        if (info && n < max) {
            info[n] = {static_cast<vx_uint32>(reinterpret_cast<uintptr_t>(b.second->data)), b.second->phys,
                       b.second->size};
        }
        n++;
    }
    return n;
}

void *vxPhysToVirt(vx_uint32 phys, vx_uint32 bytes) {
    std::lock_guard<std::mutex> l(g_mu);
    // Finds the last block starting at or below phys. With blocks at 0x10000000 and 0x10002000,
    // 0x10002010 steps back to the second with offset 0x10.
    auto it = g_blocks.upper_bound(phys);
    if (it == g_blocks.begin()) return nullptr;
    --it;
    HostDevMem *m = it->second;
    uint64_t off = phys - m->phys;
    if (off + bytes > m->size) return nullptr;
    return m->data + off;
}

vx_status vxConfigInOutSharedMemory(vx_context ctx, vx_device_memory mem) {
    if (!IsContext(ctx) || (mem && !IsMem(mem))) return VX_ERROR_INVALID_REFERENCE;
    // Null detaches the block. Graphs notice the change at their next Bind, not here.
    ctx->shared = mem;
    return VX_SUCCESS;
}

// Forms a pointer into ctx, so callers check the context first; on false the slot stays unset.
static bool Unit(const char *u, int **slot, vx_context ctx) {
    if (!u) return false;
    if (std::strcmp(u, "nu") == 0) *slot = &ctx->nu_mhz;
    else if (std::strcmp(u, "vu") == 0) *slot = &ctx->vu_mhz;
    else return false;
    return true;
}

vx_status vxSetDeviceFreq(vx_context ctx, const char *unit, vx_int32 mhz) {
    int *slot;
    if (!IsContext(ctx)) return VX_ERROR_INVALID_REFERENCE;
    if (!Unit(unit, &slot, ctx) || mhz <= 0) return VX_ERROR_INVALID_PARAMETERS;
    *slot = mhz;
    return VX_SUCCESS;
}

vx_status vxGetDeviceFreq(vx_context ctx, const char *unit, vx_int32 *mhz) {
    int *slot;
    if (!IsContext(ctx)) return VX_ERROR_INVALID_REFERENCE;
    if (!Unit(unit, &slot, ctx) || !mhz) return VX_ERROR_INVALID_PARAMETERS;
    *mhz = *slot;
    return VX_SUCCESS;
}

// Returns with the lock held until vxUnLockContext. The other calls here do not take it, so it
// orders only callers that use this pair.
vx_status vxLockContext(vx_context ctx) {
    if (!IsContext(ctx)) return VX_ERROR_INVALID_REFERENCE;
    ctx->lock.lock();
    return VX_SUCCESS;
}

vx_status vxUnLockContext(vx_context ctx) {
    if (!IsContext(ctx)) return VX_ERROR_INVALID_REFERENCE;
    ctx->lock.unlock();
    return VX_SUCCESS;
}

// vxProcessGraph completes its work before returning, so there is nothing to wait for.
vx_status vxFinish(vx_context ctx) { return IsContext(ctx) ? VX_SUCCESS : VX_ERROR_INVALID_REFERENCE; }

}  // extern "C"
