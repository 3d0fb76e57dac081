// Host network-model library: loading network models, building graphs from
// them, filling graph inputs from images, and the image kernels (convert,
// warp, background modelling) of the accelerator, executed on the CPU with
// OpenCV's DNN module and image processing.
//
// A model is two files:
//  - the network file: an ONNX model (weights as initializers), executed with
//    OpenCV's DNN module; inputs are float NCHW, outputs of rank 1 to 4 are
//    read as N, C, H, W (missing leading dimensions are 1);
//  - the weight file: our small binary description of the blobs (little-endian):
//      0  "AXNQ"
//      4  u16 version (1)
//      6  u16 input count (1..4)
//      8  u16 output count (1..64)
//      10 u16 0
//      12 input records, then output records, 80 bytes each:
//         input:  name[64] (NUL inside), u32 width, u32 height, u32 channels, u32 0
//         output: name[64] (NUL inside), i32 data type (VX_TYPE_INT8 or
//                 VX_TYPE_INT16), i32 fixed-point position (-15..15), u32 0, u32 0
//    and nothing after the last record. The names are the ONNX graph's input
//    and output names; outputs are listed in the order the graph gives them.
// Files larger than PX_MODEL_FILE_MAX bytes are refused.
//
// Image formats (ImageFormat_E): 2 two-plane YUV 4:2:0 with interleaved U, V
// (luma plane then chroma plane, both with the line stride = width), 7 grey
// (one 8-bit plane), 9 packed RGB (3 bytes a pixel). YUV is converted with the
// BT.601 limited-range matrix.
//
// Records that carry addresses hold 32-bit physical addresses (see ax_vx.h).
#pragma once

#include "ax_vx.h"

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

enum { PX_MODEL_FILE_MAX = 256 * 1024 * 1024 };

typedef enum {
    IMAGE_FORMAT_YUV420SP = 2,
    IMAGE_FORMAT_GRAY = 7,
    IMAGE_FORMAT_RGB888 = 9,
} ImageFormat_E;

typedef struct HostNetModel HostNetModel;

typedef struct {
    vx_int32 input_fmt, input_width, input_height;
    vx_int32 input_crop_x, input_crop_y, input_crop_w, input_crop_h;
    vx_int32 extra;  // passed on by callers; unused here
    vx_int32 output_fmt, output_width, output_height;
    vx_int32 output_crop_x, output_crop_y, output_crop_w, output_crop_h;
} ImageConvertParam_S;

enum { INPUT_IMAGE_ROI = 1001, INPUT_IMAGE_WHOLE = 1002 };

typedef struct {
    vx_int32 kind;  // INPUT_IMAGE_ROI or INPUT_IMAGE_WHOLE
    vx_int32 format, width, height;
    vx_int32 w[4];   // ROI: crop x, y, w, h; WHOLE: w[0] = warp flag
    vx_int32 w8;     // 0
    vx_float32 coef[6];  // WHOLE with the warp flag: source = affine(output point)
    vx_uint32 luma_phys, chroma_phys;
} InputImage_S;

typedef struct {
    vx_int32 input_fmt, input_width, input_height;
    vx_int32 output_width, output_height;
    vx_int32 warp_flag;  // 1: the coefficients map output points to source points
    vx_float32 coef[6];  // otherwise they map source points to output points
    vx_int32 out_x, out_y, out_w, out_h;  // output pixels written
} ImageWarpParam_S;

typedef struct {
    // w[0] image width, w[2] learning rate in 1/256 (0 means 8),
    // w[3] physical address of the background plane; the rest unused.
    vx_int32 w[9];
} MbgParam_S;

typedef struct {
    // Feature map: dimensions as vxQueryTensor gives them and its fixed-point position.
    vx_int32 dims[4];
    vx_int32 fl;
    vx_float32 x0, y0, x1, y1;  // region in network input pixels
    vx_float32 spatial_scale;   // feature cells per input pixel
    vx_int32 grid_w, grid_h;    // samples over the whole region (multiples of pooled)
    vx_int32 pooled_w, pooled_h;
    vx_int32 w0, w1;            // passed on by callers; unused here
    vx_int32 bits;              // feature element width (8)
} RoiAlignParam_S;

// The runtime keeps a model's bytes; 0 and *model set, or an error status.
vx_status LoadNetModel(vx_context ctx, const char *path, vx_bool flag, void **model);
vx_status LoadNetModelFromMem(vx_context ctx, const void *bytes, vx_size len, vx_bool flag, void **model);
vx_status UnLoadNetModel(void *model);

// Null when the network file does not parse or does not match the weight file.
vx_graph CreateNetGraph(vx_context ctx, void *net, void *weight, vx_bool flag, vx_bool shared,
                        vx_int32 w0, vx_int32 w1);
// Head network (net, weight) run on the pooled features of ProcessRoiAlignGraph,
// optionally after an adapter network (net2, weight2; both null to skip).
vx_graph CreateRoiAlignNetGraph(vx_context ctx, void *net, void *weight, void *net2, void *weight2,
                                vx_int32 w0, vx_int32 w1);
// feature: the virtual address of the feature map's device data.
vx_status ProcessRoiAlignGraph(void *feature, const RoiAlignParam_S *param, vx_graph graph);

vx_status ImportNetInputDataFromImage(vx_graph graph, const char *blob, const InputImage_S *img, vx_int32 flag);
vx_status ImportNetInputDataFromMem(vx_graph graph, const char *blob, vx_int32 len, const void *bytes,
                                    vx_int32 flag);

// out: a device-memory handle (vx_device_memory) or a physical address.
vx_status ImageConvert(vx_context ctx, const ImageConvertParam_S *param, vx_uint32 luma, vx_uint32 chroma,
                       uintptr_t out);
vx_status ImageWarp(vx_context ctx, const ImageWarpParam_S *param, vx_uint32 luma, vx_uint32 chroma,
                    uintptr_t out);
vx_device_memory AllocDeviceImageBuffer(vx_context ctx, ImageFormat_E fmt, vx_int32 width, vx_int32 height);
vx_status FreeDeviceImageBuffer(vx_context ctx, vx_device_memory mem);
// Moves the background plane (param->w[3]) toward the luma plane of a
// two-plane YUV frame by the learning rate: bg += (px - bg) * rate / 256. The
// caller names the frame by its chroma plane: w1 is that plane's physical
// address, and the w[0] x w3 luma bytes lie just before it, as in every
// two-plane frame. w2 is the image format (2, YUV420SP); w0 unused.
vx_status BackgroundModeling(vx_context ctx, const MbgParam_S *param, vx_uint32 w0, vx_uint32 w1, vx_uint32 w2,
                             vx_uint32 w3);

#ifdef __cplusplus
}
// Blob names and tensors of a graph, in graph order.
vx_status GetNetInputBlob(vx_graph graph, std::vector<std::string> &names, std::vector<vx_tensor> &tensors);
vx_status GetNetOutputBlob(vx_graph graph, std::vector<std::string> &names, std::vector<vx_tensor> &tensors);
#endif
