// Memory layer of pellux: the guarded allocator every module takes its heap
// memory from, a reference-counted byte buffer, four-dimensional tensors with
// eight element types, and growable arrays that keep their capacity between
// frames.
//
// Guarded block: [head guard 0x20121220][120 zero bytes][int32 length]
// [user area, zero-filled][tail guard 0x20171220]. The word before the user
// area is the block's capacity in bytes; the arrays read it to decide whether
// they must grow. A block may be given back only through AX_FREE_RECORD.
#pragma once

#include <cstddef>
#include <cstdint>

// Element types of tensors.
enum {
    AX_DTYPE_INT8 = 0,
    AX_DTYPE_UINT8 = 1,
    AX_DTYPE_INT16 = 2,
    AX_DTYPE_UINT16 = 3,
    AX_DTYPE_INT32 = 4,
    AX_DTYPE_UINT32 = 5,
    AX_DTYPE_FLOAT32 = 6,
    AX_DTYPE_FLOAT64 = 7,
    DTYPE_NUM = 8,
};
extern const int ax_dtype_size[DTYPE_NUM];

// User area of a new zero-filled guarded block; null for a length of 0 (no
// message) and when the system allocator fails or the length is negative or
// too large ("malloc len %d error").
void *AX_MALLOC_RECORD(int len);
// Null does nothing. A damaged head guard is reported and the process stops
// (the block is not trusted); a damaged tail guard is reported and the block
// freed all the same.
void AX_FREE_RECORD(void *p);
// Plain read-add-write: buffers are handed between threads, never shared.
void ax_atomic_add(int *target, int delta);
// Capacity in bytes of a guarded block (0 for null).
int ax_block_capacity(const void *p);

// A shared byte buffer: a guarded block holding the int reference count in
// its first 4 bytes and len data bytes from byte 8 on (aligned for doubles).
class ax_tensor_mem_t {
public:
    ax_tensor_mem_t();
    explicit ax_tensor_mem_t(int len);
    ax_tensor_mem_t(const ax_tensor_mem_t &o);
    ax_tensor_mem_t &operator=(const ax_tensor_mem_t &o);
    ~ax_tensor_mem_t();
    // New zero-filled buffer of len bytes (the same one when len is unchanged).
    // On a failed allocation the buffer is left as it was and null returned.
    void *alloc_mem(int len);
    void release();

    void *data;
    int len;
    int *ref_count;
};

// A tensor of four dimensions (element count = their product). data is
// normally mem's data, or caller memory for a view (create with a pointer).
class ax_tensor_t {
public:
    ax_tensor_t();
    ax_tensor_t(const ax_tensor_t &o);  // shares the buffer
    ax_tensor_t &operator=(const ax_tensor_t &o);
    ax_tensor_t(int d0, int d1, int d2, int d3, int dtype);
    ax_tensor_t(const int *dims, int dtype);
    ~ax_tensor_t();

    // Fresh zero-filled buffer when the byte length changes, else the same
    // buffer with its contents. -1 for a bad type or negative dimension.
    int create(const int *dims, int dtype);
    // View of caller memory (not owned).
    int create(const int *dims, int dtype, void *data);
    void set_fix_scale(double scale);
    int numel() const;
    // Independent copy of the buffer (scale unset).
    ax_tensor_t copy() const;
    // Element-wise cast to another type (scale unset). Floating values going
    // to integers are truncated toward zero and saturated.
    ax_tensor_t convert(int dtype) const;
    // New tensor with every element multiplied by the factor, cast back to
    // the element type as convert does; the scale is kept.
    ax_tensor_t mul(double factor) const;
    void set_to(double value);
    // Euclidean norm of a signed 8-bit tensor (64-bit sum); 0 for other types.
    double norm() const;
    // Dot product of two signed 8-bit tensors of equal element count; 0 otherwise.
    double dot(const ax_tensor_t &other) const;

    int dims[4];
    void *data;
    int dtype;
    double fix_scale;
    ax_tensor_mem_t mem;
};

// A detection box: corners in image pixels, right and bottom inclusive.
struct ax_detect_box_t {
    int32_t x0, y0, x1, y1;
    int32_t class_id;  // reported class (compared by the NMS)
    int32_t label;     // raw class index of the head
    float score;
};

struct ax_int8_array_t {
    int8_t *data;
    int count;
};
struct ax_ushort_array_t {
    uint16_t *data;
    int count;
};
struct ax_int_array_t {
    int *data;
    int count;
};
struct ax_double_array_t {
    double *data;
    int count;
};
struct ax_detect_box_array_t {
    ax_detect_box_t *data;
    int count;
};
struct ax_uchar_matrix_t {
    uint8_t *data;
    int width;
    int height;
};

// Sets count; grows the block to exactly count elements when its capacity is
// too small (old contents not kept; data null and count 0 when that fails).
// Works on any {data, count} record.
template <typename A>
void AX_MALLOC_INC_TEMP(A *arr, int count) {
    arr->count = count;
    long long need = static_cast<long long>(count) * static_cast<long long>(sizeof(*arr->data));
    if (arr->data && ax_block_capacity(arr->data) >= need) return;
    if (!arr->data && need <= 0) return;
    AX_FREE_RECORD(arr->data);
    arr->data = nullptr;
    if (need > 0x7fffff00LL || need <= 0) {
        arr->count = 0;
        return;
    }
    arr->data = static_cast<decltype(arr->data)>(AX_MALLOC_RECORD(static_cast<int>(need)));
    if (!arr->data) arr->count = 0;
}

// Grows data to width x height bytes by the same rule (width and height kept).
void AX_MALLOC_INC_2D(ax_uchar_matrix_t *m);

// Appends one element; a block that is too small is replaced by one of twice
// the bytes needed holding the old contents. A failed growth leaves the array
// as it was. Works on any {data, count} record.
template <typename A, typename T>
void AX_ARRAY_PUSH_BACK(A *arr, const T &elem) {
    long long need = (static_cast<long long>(arr->count) + 1) * static_cast<long long>(sizeof(T));
    if (!arr->data || ax_block_capacity(arr->data) < need) {
        if (need * 2 > 0x7fffff00LL) return;
        auto *grown = static_cast<T *>(AX_MALLOC_RECORD(static_cast<int>(need * 2)));
        if (!grown) return;
        if (arr->data) {
            __builtin_memcpy(grown, arr->data, static_cast<size_t>(ax_block_capacity(arr->data)));
            AX_FREE_RECORD(arr->data);
        }
        arr->data = grown;
    }
    arr->data[arr->count++] = elem;
}
