// Host accelerator runtime: the OpenVX calls and the accelerator's extensions
// that the neural-network base library uses, executed on the CPU.
//
// Device memory is host memory. Every block gets a 32-bit "physical" (bus)
// address from a private address space so that image records that carry
// physical addresses work as on the camera; virtual addresses are native
// pointers. Handles are native pointers to opaque records.
//
// Tensor layout (what vxQueryTensor and the device memory of a tensor hold):
//   dims[0] = width (x), dims[1] = height (y), dims[2] = channels, dims[3] = batch.
//   Output tensors (int8 or int16 fixed point, value = raw * 2^-fl):
//     channels are grouped in blocks of 16 (the last block padded with zeros).
//     For batch n, block k, x, y, channel c (c = 16k + j):
//       offset = ((n * K + k) * dims[0] + x) * S + y * B + j * elem
//     with K = ceil(dims[2] / 16), B = 16 * elem (elem = 1 or 2 bytes) and the
//     "row" stride S = dims[1] * B rounded up to a multiple of 64 bytes.
//     The size word (VX_TENSOR_DEVICE_SIZE) is dims[3] * K * dims[0] * S.
//     Quantisation: raw = round-half-away(value * 2^fl), saturated.
//   Input tensors (unsigned 8-bit): a packed image of dims[1] rows of
//     dims[0] * dims[2] bytes (format 9: R, G, B per pixel; format 7: grey).
//     The network sees the pixel values 0..255 as floats, planes in R, G, B order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t vx_status;
typedef int32_t vx_enum;
typedef int32_t vx_int32;
typedef uint32_t vx_uint32;
typedef int8_t vx_int8;
typedef uint8_t vx_uint8;
typedef size_t vx_size;
typedef int32_t vx_bool;
typedef float vx_float32;

typedef struct HostVxContext *vx_context;
typedef struct HostVxGraph *vx_graph;
typedef struct HostVxTensor *vx_tensor;
typedef struct HostDevMem *vx_device_memory;
typedef void *vx_reference;

enum {
    VX_SUCCESS = 0,
    VX_FAILURE = -1,
    VX_ERROR_INVALID_REFERENCE = -12,
    VX_ERROR_INVALID_PARAMETERS = -10,
    VX_ERROR_NO_MEMORY = -8,
    VX_ERROR_INVALID_GRAPH = -18,
    VX_ERROR_NOT_SUPPORTED = -3,
};

// Tensor data types.
enum { VX_TYPE_INT8 = 2, VX_TYPE_UINT8 = 3, VX_TYPE_INT16 = 4, VX_TYPE_FLOAT32 = 10 };

// vxQueryTensor attributes.
enum {
    VX_TENSOR_NUMBER_OF_DIMS = 0x80D00,  // vx_size
    VX_TENSOR_DIMS = 0x80D01,            // vx_size[4]
    VX_TENSOR_DATA_TYPE = 0x80D02,       // vx_enum
    VX_TENSOR_DEVICE_HANDLE = 0xD81509,  // vx_device_memory
    VX_TENSOR_PHYS_ADDR = 0xD8150A,      // vx_uint32
    VX_TENSOR_VIRT_ADDR = 0xD8150B,      // void*
    VX_TENSOR_DEVICE_SIZE = 0xD8150C,    // vx_int32, bytes of the device buffer
    VX_TENSOR_FIXED_POINT_POS = 0xD8150D, // vx_int32
};

vx_context vxCreateContext(void);
// VX_SUCCESS for a live context; the error code otherwise (null included).
vx_status vxGetStatus(vx_reference ref);
// Only "openvx-nn" is known; loading it twice is harmless.
vx_status vxLoadKernels(vx_context ctx, const char *module);
vx_status vxReleaseContext(vx_context *ctx);

vx_status vxVerifyGraph(vx_graph graph);
vx_status vxProcessGraph(vx_graph graph);
vx_status vxFinish(vx_context ctx);
vx_status vxReleaseGraph(vx_graph *graph);
// Tensors belong to their graph; releasing one only clears the caller's reference.
vx_status vxReleaseTensor(vx_tensor *tensor);
vx_status vxQueryTensor(vx_tensor tensor, vx_enum attribute, void *ptr, vx_size size);

// Device memory.
vx_status vxReserveDeviceMemory(vx_uint32 amount);
vx_status vxUnReserveDeviceMemory(void);
vx_device_memory vxAllocateDeviceMemory(vx_context ctx, vx_uint32 bytes);  // null on failure
vx_status vxFreeDeviceMemory(vx_context ctx, vx_device_memory mem);
vx_uint32 vxGetDeviceMemoryPhysicalAddress(vx_device_memory mem);  // 0 on failure
void *vxGetDeviceMemoryVirtualAddress(vx_device_memory mem);       // null on failure
void *vxCreateHandleFromDeviceMemory(vx_context ctx, vx_uint32 w0, vx_uint32 w1, vx_device_memory mem);
vx_status vxFlushDeviceMemoryCache(vx_context ctx, vx_device_memory mem);
vx_status vxFlushDeviceMemoryCacheAll(vx_context ctx);

typedef struct {
    vx_uint32 virt;  // low 32 bits of the block's virtual address
    vx_uint32 phys;
    vx_uint32 size;
} vx_device_memory_info_t;
// Fills up to max records of the live blocks of the context; returns their count.
vx_int32 vxDeviceMemoryInfo(vx_context ctx, vx_device_memory_info_t *info, vx_int32 max);

// Resolves a physical address inside a live block to its virtual address,
// or null. Offsets past the block's end are refused.
void *vxPhysToVirt(vx_uint32 phys, vx_uint32 bytes);

// Shared in/out memory of graphs created with the shared flag.
vx_uint32 vxGetGraphInOutMemorySize(vx_graph graph);
vx_status vxConfigInOutSharedMemory(vx_context ctx, vx_device_memory mem);
vx_status vxLockInOutSharedMemory(vx_graph graph);
vx_status vxUnLockInOutSharedMemory(vx_graph graph);

// Clocks in MHz of the units "nu" and "vu".
vx_status vxSetDeviceFreq(vx_context ctx, const char *unit, vx_int32 mhz);
vx_status vxGetDeviceFreq(vx_context ctx, const char *unit, vx_int32 *mhz);

vx_status vxLockContext(vx_context ctx);
vx_status vxUnLockContext(vx_context ctx);

#ifdef __cplusplus
}
#endif
