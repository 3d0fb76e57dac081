// Records behind the runtime's opaque handles (inside the runtime only).
#pragma once

#include "ax_nn.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct HostDevMem {
    uint8_t *data = nullptr;
    uint32_t phys = 0;
    uint32_t size = 0;
    bool owned = true;   // false: a view into another block (shared in/out memory)
    int channels = 0;    // image channels when the block is an input tensor, else 0
};

struct HostVxContext {
    std::mutex lock;         // vxLockContext
    std::mutex shared_lock;  // vxLockInOutSharedMemory
    HostDevMem *shared = nullptr;
    int nu_mhz = 600, vu_mhz = 600;
    bool kernels = false;
};

struct HostBlobDesc {
    std::string name;
    int a = 0, b = 0, c = 0;  // inputs: width, height, channels; outputs: type, fl
};

struct HostNetModel {
    std::vector<uint8_t> bytes;
    bool is_weight = false;
    std::vector<HostBlobDesc> inputs, outputs;
};

struct HostVxGraph;

struct HostVxTensor {
    HostVxGraph *graph = nullptr;
    std::string name;
    bool input = false;
    int dims[4] = {0, 0, 0, 0};  // width, height, channels, batch
    int type = 0;
    int fl = 0;
    uint32_t bytes = 0;
    HostDevMem own;          // private storage
    HostDevMem view;         // storage inside the shared block
    HostDevMem *mem = nullptr;
};

struct HostNet {
    cv::dnn::Net net;
    std::vector<HostBlobDesc> inputs, outputs;
};

struct HostVxGraph {
    HostVxContext *ctx = nullptr;
    HostNet main;
    bool has_adapter = false;
    HostNet adapter;   // roi-align graphs: run on the pooled features before the head
    bool roi = false;  // roi-align graph: inputs come from ProcessRoiAlignGraph
    bool shared = false;
    bool verified = false;
    HostDevMem *bound_to = nullptr;
    std::vector<HostVxTensor *> inputs, outputs;
};

namespace hostvx {

// Registry of live handles, so stale or foreign pointers are refused.
bool IsContext(const void *p);
bool IsGraph(const void *p);
bool IsMem(const void *p);
bool IsTensor(const void *p);
void Track(const void *p, int kind);
void Untrack(const void *p);
enum { kContext = 1, kGraph, kMem, kTensor };

// Allocates host memory with a fresh physical address; false when the
// address space or the heap is exhausted.
bool MemAlloc(HostDevMem &m, uint32_t bytes);
void MemFree(HostDevMem &m);
// Makes m a tracked view of bytes at off inside parent.
void MemView(HostDevMem &m, HostDevMem *parent, uint32_t off, uint32_t bytes);

// True when [p, p + bytes) lies inside one live owned block.
bool VirtInside(const void *p, uint64_t bytes);

// Resolves the destination of an image kernel: a live handle or a physical
// address with room for bytes. Null when neither.
uint8_t *Destination(uintptr_t out, uint32_t bytes, int *channels_hint);

// Points the graph's tensors at their storage (shared block or own memory).
void Bind(HostVxGraph *g);

// Converts a region of an image into a packed 8-bit picture of `channels`
// (1 grey, 3 RGB) and resizes it to dst's size. Fails on bad geometry.
bool ReadRegion(int fmt, int width, int height, uint32_t luma, uint32_t chroma, cv::Rect crop, int channels,
                cv::Mat &dst);

// Quantised store of a float NCHW blob into an output tensor (layout in ax_vx.h).
bool StoreOutput(HostVxTensor *t, const cv::Mat &blob);
// Forward pass of one network on float NCHW inputs (in weight-file order).
bool Forward(HostNet &n, const std::vector<cv::Mat> &inputs, std::vector<cv::Mat> &outputs);

}  // namespace hostvx
