// Base layer of the tracker library: the guarded allocator every block of the
// library comes from, the growable work buffers built on it, the float matrix
// DtMat the correlation trackers compute on, and the process-wide cache of
// 2-D complex FFT plans with the per-tracker handle that runs them.
#pragma once

#include <cstdint>

// Geometry records shared by the whole library.
struct SIZEC {
    int cols;
    int rows;
};

struct IRECTC {
    int x;
    int y;
    int w;
    int h;
};

// An 8-bit single-plane image view; rows are size.cols bytes apart.
struct UCHAR2DMEMC {
    SIZEC size;
    unsigned char *data;
};

// ---- guarded allocator -----------------------------------------------------

// Returns a zero-filled user area of len bytes framed by guard words, or null
// for len <= 0 and when the system refuses (after "cannot malloc len ...").
void *dt_malloc(int len);
// Checks the guards and gives the block back. A block whose head guard is
// damaged is reported and kept (it may not be ours to free); a damaged tail
// guard is reported and the block is still freed. Null does nothing.
void dt_free(void *p);
// Length in bytes of a block from dt_malloc (the word before the user area).
int dt_block_len(const void *p);

// ---- work buffers ------------------------------------------------------------

// A work buffer: count in use, elements, capacity in elements. Buffers grow to
// (int)(need x 1.0001) elements and never shrink.
template <class T>
struct DtBuf {
    int count;
    T *p;
    int capacity;
};

// Makes room for need elements. keep copies the old elements into a new block.
// On a refused allocation logs "danger:AX  MALLOC <name> fail", leaves the
// buffer empty (count and capacity 0) and returns false. On success count
// becomes need.
bool dt_buf_reserve_bytes(int *count, void **p, int *capacity, int need, int elem_size, bool keep, const char *name);
template <class T>
bool dt_buf_reserve(DtBuf<T> &b, int need, const char *name, bool keep = false)
{
    return dt_buf_reserve_bytes(&b.count, reinterpret_cast<void **>(&b.p), &b.capacity, need, int(sizeof(T)), keep,
                                name);
}
template <class T>
void dt_buf_free(DtBuf<T> &b)
{
    dt_free(b.p);
    b = DtBuf<T>{};
}

// ---- matrices ----------------------------------------------------------------

enum { DT_16U = 11, DT_16S = 12, DT_32U = 13, DT_32S = 14, DT_32F = 15, DT_64F = 16 };

// A matrix of row x col elements with channel planes. A complex matrix holds
// all real planes (channel after channel) and then all imaginary planes.
struct DtMat {
    int row;
    int col;
    int channel;
    void *data;
    int type;
    int complex;
    int step;
    int owned;
    int capacity;
};

// Shapes m. With data, m becomes a view of it (not owned). Otherwise an owned
// buffer with room is kept as it is (contents untouched); a smaller one is
// replaced by a zero-filled block of the need. A refused allocation leaves m
// without data ("danger:AX  MALLOC dst->data fail").
void dtmat_create(DtMat *m, int row, int col, int type, int channel, int complex, void *data);
// Frees an owned matrix and zeroes it; a view is left unchanged.
void dtmat_release(DtMat *m);
void dtmat_init(DtMat *m);
int dtmat_same_shape(const DtMat *a, const DtMat *b);
// Elements in one plane (row x col x channel) and in all planes.
int dtmat_plane(const DtMat *m);
int dtmat_total(const DtMat *m);
inline float *dtmat_f(const DtMat *m) { return static_cast<float *>(m->data); }
// dst = src + v and dst = src x v over every element (both planes); src and
// dst may be the same matrix.
void dtmat_add_scalar(const DtMat *src, DtMat *dst, float v);
void dtmat_mul_scalar(const DtMat *src, DtMat *dst, float v);

// ---- FFT service ---------------------------------------------------------------

// Output array shared by the correlation trackers of one tracker state.
struct fft_shared {
    DtBuf<float> out;
};

// One tracker's handle: the cached plan of its size and the state's output
// array (first cols x rows floats real, the next imaginary).
struct fft_tool_t {
    void *plan;
    int unused;
    DtBuf<float> *out_mem;
};

// Finds or makes the plan for size (cols, rows) under the cache mutex and
// stores it in tool; tool->plan stays null when the FFT library refuses.
void get_fftw_global_plan(const SIZEC *size, fft_tool_t *tool);
// Plan for (cols, rows) plus room for 2 x cols x rows floats in the shared
// output array. Returns false when either is missing.
bool fft_tool_setup(fft_shared *shared, int cols, int rows, fft_tool_t *tool);
// Transforms every channel of the complex matrix src into dst (same shape).
// The inverse is scaled by 1 / (rows x cols).
void fftw_c2c(fft_tool_t *tool, const DtMat *src, DtMat *dst, bool inverse);

fft_shared *fft_shared_create();
void fft_shared_destroy(fft_shared *s);
// Destroys every cached plan and the FFT library's own state.
void fft_global_release();
// Number of cached plans (0 when the cache does not exist).
int fft_plan_count();
