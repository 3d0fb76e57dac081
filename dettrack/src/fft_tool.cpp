/*
 * Provides guarded heap blocks, the planar matrices built on them, and the FFT calls the
 * correlation trackers run on. dt_malloc writes guards and the length around each block, and
 * buffers and matrices take their memory from it unless a caller supplies a matrix's data. FFT
 * plans live in one process-wide cache under a mutex, one per map size. fft_tool_setup borrows a
 * plan and points the tool at shared output scratch, after which fftw_c2c can run.
 * fft_global_release destroys the plans, so a tool needs a new setup after it.
 */
#include "fft_tool.h"

#include "dt_log.h"

#include <fftw3.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kHeadGuard = 0x20121220;
constexpr uint32_t kTailGuard = 0x20171220;
constexpr int kHeader = 128; // guard, padding, keep count, length
constexpr int kKeepOffset = 120;
// The length has to stay in the last four bytes before the payload, 124 of 128, because
// dt_block_len reads it at p - 4.
constexpr int kLenOffset = 124;

// Largest feature map the correlation trackers use (99 x 99 cells): the
// planning buffer holds one complex plane of it, so a plan never points
// outside it.
constexpr int kPlanBufferBytes = 2 * 99 * 99 * int(sizeof(float));

struct PlanEntry {
    fftwf_plan plan;
    int unused;
    int cols;
    int rows;
};

struct PlanCache {
    std::mutex mutex;
    bool exists = false;
    std::vector<PlanEntry> entries;
    float *global_temp_memory = nullptr;
};

// Never destroyed: the plans live until the last tracker handle goes
// (fft_global_release); a static destructor would drop their list (and the
// mutex) at exit, under trackers that may still run, and orphan the plans.
PlanCache &Cache()
{
    static PlanCache *cache = new PlanCache;
    return *cache;
}

int ElementSize(int type)
{
    switch (type) {
    case DT_16U:
    case DT_16S: return 2;
    case DT_32U:
    case DT_32S:
    case DT_32F: return 4;
    case DT_64F: return 8;
    default: return 0;
    }
}

} // namespace

void *dt_malloc(int len)
{
    if (len <= 0)
        return nullptr;
    auto *block = static_cast<unsigned char *>(malloc(size_t(len) + kHeader + 4));
    if (!block) {
        DT_CORE_LOG("cannot malloc len %d, %p", len, static_cast<void *>(block));
        return nullptr;
    }
    if (len > 1048576)
        DT_CORE_LOG("dtmalloc > 1M, size %ld", long(len));
    // Zeroing the header also sets the keep count to 0, which lets dt_free release the block.
    memset(block, 0, size_t(len) + kHeader + 4);
    const uint32_t head = kHeadGuard, tail = kTailGuard;
    memcpy(block, &head, 4);
    memcpy(block + kLenOffset, &len, 4);
    memcpy(block + kHeader + len, &tail, 4);
    return block + kHeader;
}

int dt_block_len(const void *p)
{
    int len;
    memcpy(&len, static_cast<const unsigned char *>(p) - 4, 4);
    return len;
}

void dt_free(void *p)
{
    if (!p)
        return;
    unsigned char *block = static_cast<unsigned char *>(p) - kHeader;
    uint32_t head, tail, keep;
    int len;
    memcpy(&head, block, 4);
    memcpy(&keep, block + kKeepOffset, 4);
    memcpy(&len, block + kLenOffset, 4);
    if (head != kHeadGuard) {
        // The length and keep words beside a broken head guard cannot be
        // trusted either: handing such a block to free() could corrupt the heap.
        DT_CORE_LOG("left bound check error");
        return;
    }
    // The tail's position comes from the stored length, so it is read only after the head guard
    // has matched. A broken tail is logged, and the block can still be freed.
    memcpy(&tail, block + kHeader + len, 4);
    if (tail != kTailGuard)
        DT_CORE_LOG("right bound check error");
    if (keep < 2)
        free(block);
}

// Sets the count to need and allocates only when the block is too small. On failure the old block
// is freed as well and pointer, count and capacity are cleared, even with keep set.
bool dt_buf_reserve_bytes(int *count, void **p, int *capacity, int need, int elem_size, bool keep, const char *name)
{
    if (need < 0)
        need = 0;
    if (*capacity < need || (!*p && need > 0)) {
        const int cap = int(double(need) * 1.0001);
        void *fresh = dt_malloc(cap * elem_size);
        if (!fresh) {
            DT_LOG("danger:AX  MALLOC %s fail\n", name);
            dt_free(*p);
            *p = nullptr;
            *count = *capacity = 0;
            return false;
        }
        if (keep && *p)
            memcpy(fresh, *p, size_t(*capacity) * size_t(elem_size));
        dt_free(*p);
        *p = fresh;
        *capacity = cap;
    }
    *count = need;
    return true;
}

// ---- matrices ----------------------------------------------------------------

void dtmat_init(DtMat *m) { *m = DtMat{}; }

// Also the offset of the imaginary part: the real planes of all channels come first, then the
// imaginary ones. For 4 x 4 cells and 2 channels the real planes fill elements 0 to 31 and the
// imaginary ones start at 32.
int dtmat_plane(const DtMat *m) { return m->row * m->col * m->channel; }

int dtmat_total(const DtMat *m) { return dtmat_plane(m) * (m->complex ? 2 : 1); }

void dtmat_create(DtMat *m, int row, int col, int type, int channel, int complex, void *data)
{
    m->col = col;
    m->row = row;
    m->step = col * channel;
    m->type = type;
    m->channel = channel;
    m->complex = complex;
    const int need = row * col * channel * (complex ? 2 : 1);
    // A supplied block turns the matrix into a view: owned 0 keeps dtmat_release and a later
    // dtmat_create from freeing it.
    if (data) {
        m->data = data;
        m->owned = 0;
        return;
    }
    // capacity counts elements, and a block that is large enough is kept with its old contents;
    // only a fresh one is zeroed. Going from 20 x 20 x 31 complex, 24800 elements, to a 10 x 10
    // map allocates nothing.
    if (m->data && m->owned && m->capacity >= need) {
        return;
    }
    if (m->owned)
        dt_free(m->data);
    m->data = nullptr;
    m->capacity = 0;
    m->owned = 1;
    const int size = ElementSize(type);
    if (size == 0 || need <= 0)
        return;
    m->data = dt_malloc(need * size);
    if (!m->data) {
        DT_LOG("danger:AX  MALLOC dst->data fail\n");
        return;
    }
    m->capacity = need;
}

void dtmat_release(DtMat *m)
{
    if (m->owned != 1)
        return;
    dt_free(m->data);
    dtmat_init(m);
}

int dtmat_same_shape(const DtMat *a, const DtMat *b)
{
    return a->row == b->row && a->col == b->col && a->complex == b->complex && a->type == b->type &&
           a->channel == b->channel;
}

void dtmat_add_scalar(const DtMat *src, DtMat *dst, float v)
{
    const float *s = dtmat_f(src);
    float *d = dtmat_f(dst);
    const int n = dtmat_total(src);
    for (int i = 0; i < n; i++)
        d[i] = s[i] + v;
}

void dtmat_mul_scalar(const DtMat *src, DtMat *dst, float v)
{
    const float *s = dtmat_f(src);
    float *d = dtmat_f(dst);
    const int n = dtmat_total(src);
    for (int i = 0; i < n; i++)
        d[i] = s[i] * v;
}

// ---- FFT service ---------------------------------------------------------------

void get_fftw_global_plan(const SIZEC *size, fft_tool_t *tool)
{
    PlanCache &c = Cache();
    // Held through planning too, because FFTW's planner is not thread-safe; executing a finished
    // plan is, so fftw_c2c takes no lock.
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.exists) {
        DT_LOG_INFO("/*malloc global_temp_memory*/");
        c.global_temp_memory = static_cast<float *>(dt_malloc(kPlanBufferBytes));
        c.exists = true;
    }
    for (const PlanEntry &e : c.entries) {
        if (e.cols == size->cols && e.rows == size->rows) {
            tool->plan = e.plan;
            return;
        }
    }
    tool->plan = nullptr;
    // The limit is on the area, not the sides: 99 x 99 needs 78408 bytes and just fits, 100 x 98
    // needs 78400 and fits too, 100 x 99 needs 79200 and is refused with a null plan.
    if (!c.global_temp_memory || size->cols <= 0 || size->rows <= 0 ||
        2 * size->cols * size->rows * int(sizeof(float)) > kPlanBufferBytes) {
        DT_LOG("malloc plan error size %d, %d, global_temp_memory %p, %p", size->cols, size->rows,
               static_cast<void *>(c.global_temp_memory), static_cast<void *>(nullptr));
        return;
    }
    // Row-major layout: the next row is cols floats away, the next column 1. The plan covers a
    // single channel, so fftw_c2c executes it once per channel.
    fftwf_iodim dims[2];
    dims[0].n = size->rows;
    dims[0].is = size->cols;
    dims[0].os = size->cols;
    dims[1].n = size->cols;
    dims[1].is = 1;
    dims[1].os = 1;
    float *ro = c.global_temp_memory;
    float *io = c.global_temp_memory + size->cols * size->rows;
    // Planned out of place with FFTW_ESTIMATE | FFTW_UNALIGNED: nothing is
    // measured and the plan runs on any arrays of the same layout.
    fftwf_plan plan =
        fftwf_plan_guru_split_dft(2, dims, 0, nullptr, nullptr, nullptr, ro, io, FFTW_ESTIMATE | FFTW_UNALIGNED);
    if (!plan) {
        DT_LOG("malloc plan error size %d, %d, global_temp_memory %p, %p", size->cols, size->rows,
               static_cast<void *>(c.global_temp_memory), static_cast<void *>(plan));
        return;
    }
    c.entries.push_back(PlanEntry{plan, 0, size->cols, size->rows});
    tool->plan = plan;
}

bool fft_tool_setup(fft_shared *shared, int cols, int rows, fft_tool_t *tool)
{
    SIZEC size{cols, rows};
    get_fftw_global_plan(&size, tool);
    // The tool keeps the address of the buffer struct, not of its memory, so it follows when a
    // larger map makes the scratch grow. Tools on one fft_shared overwrite each other's output and
    // must not run at the same time.
    tool->out_mem = &shared->out;
    const int need = 2 * cols * rows;
    if (shared->out.capacity < need) {
        if (!dt_buf_reserve(shared->out, need, "*tool->out_mem.p"))
            return false;
    }
    shared->out.count = need;
    return tool->plan != nullptr;
}

// dst has to be shaped like src beforehand, and the plan made for src's rows and cols. Each
// channel is transformed into the scratch and then copied, so src and dst may be the same matrix.
void fftw_c2c(fft_tool_t *tool, const DtMat *src, DtMat *dst, bool inverse)
{
    DT_ASSERT(src->complex == 1);
    const int n = src->row * src->col;
    const int ch = src->channel;
    float *out = tool->out_mem->p;
    float *out_re = out, *out_im = out + n;
    const float *s = dtmat_f(src);
    float *d = dtmat_f(dst);
    auto plan = static_cast<fftwf_plan>(tool->plan);
    for (int c = 0; c < ch; c++) {
        float *s_re = const_cast<float *>(s) + c * n;
        float *s_im = const_cast<float *>(s) + (ch + c) * n;
        float *d_re = d + c * n;
        float *d_im = d + (ch + c) * n;
        if (!inverse) {
            fftwf_execute_split_dft(plan, s_re, s_im, out_re, out_im);
            memcpy(d_re, out_re, size_t(n) * sizeof(float));
            memcpy(d_im, out_im, size_t(n) * sizeof(float));
        } else {
            // Swapping real and imaginary parts on both sides turns the
            // forward plan into the backward transform.
            fftwf_execute_split_dft(plan, s_im, s_re, out_re, out_im);
            memcpy(d_re, out_im, size_t(n) * sizeof(float));
            memcpy(d_im, out_re, size_t(n) * sizeof(float));
        }
    }
    // FFTW leaves both directions unscaled, so forward and back together multiply by n; for a 20 x
    // 20 map this divides by 400.
    if (inverse)
        dtmat_mul_scalar(dst, dst, 1.0f / float(n));
}

fft_shared *fft_shared_create()
{
    auto *s = static_cast<fft_shared *>(dt_malloc(int(sizeof(fft_shared))));
    fft_tool_t warm{};
    SIZEC size{20, 20};
    // warm is thrown away; the call is made to leave a 20 x 20 plan in the cache.
    get_fftw_global_plan(&size, &warm);
    return s;
}

void fft_shared_destroy(fft_shared *s)
{
    if (!s)
        return;
    dt_buf_free(s->out);
    dt_free(s);
}

void fft_global_release()
{
    PlanCache &c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.exists)
        return;
    // Plans are destroyed before fftwf_cleanup, which would leave them undefined. With exists
    // false, the next get_fftw_global_plan starts over with a new buffer.
    for (PlanEntry &e : c.entries)
        fftwf_destroy_plan(e.plan);
    c.entries.clear();
    dt_free(c.global_temp_memory);
    c.global_temp_memory = nullptr;
    c.exists = false;
    DT_LOG_INFO("clean up");
    fftwf_cleanup();
}

int fft_plan_count()
{
    PlanCache &c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.exists ? int(c.entries.size()) : 0;
}
