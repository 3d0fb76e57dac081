// Model loading and the batch classifier: a network file and its weight file
// are loaded into a graph on the shared OpenVX context; for each region of a
// two-plane frame the region is cropped, scaled or warped straight into the
// graph's input tensor, the graph runs, and the chosen output layers come
// back as dequantised floats or as tensors. Beside it: score normalisation,
// region geometry for resized inputs, and debug dumps.
//
// Output tensors handed back (modes 1 to 3) have the dimensions
// (batch, dim0, dim1, channels) of the runtime's (width, height, channels,
// batch): element (u, v, c) of a cell is at (u x dim1 + v) x channels + c,
// u along x and v along y. Mode 0 gives the same elements as floats.
#pragma once

#include "pellux/ax_core.h"
#include "pellux/ax_ctx.h"
#include "pellux/cv_util.h"

#include <string>
#include <vector>

struct batch_classify_config_t {
    vx_context context;
    const char *net_file_path;
    const char *blob_file_path;
    ax_size_t img_size;    // frames to classify; the width must be a multiple of 32
    ax_size_t input_size;  // expected model input (the model's own size wins)
    int img_format;
    std::vector<int> output_layers;  // indexes into the output blobs; negative from the end
    int keep_model_memory;           // load both files through the process-wide cache
    int gray_in;                     // frames without a chroma plane
    int use_warp_crop;               // warp regions that reach outside the frame
    unsigned char io_mem_shared;
};

struct ax_output_layer_t {
    int index;      // real output-blob index
    int fl;         // fixed-point position
    float scale;    // 2^-fl
    int count;      // element count of the layer
    int dims[4];    // (batch, width, height, channels) of the layer
    void *data;     // device data, refreshed on every run
    int dtype;      // OpenVX data type (VX_TYPE_INT8 or VX_TYPE_INT16)
    int device_size;
    ax_tensor_t tensor;  // mode 1 fills it
};

struct batch_classify_model_t {
    vx_context context;
    vx_graph graph;
    std::vector<std::string> in_names;
    std::vector<vx_tensor> in_tensors;
    std::vector<std::string> out_names;
    std::vector<vx_tensor> out_tensors;
    std::vector<ax_output_layer_t> layers;
    int input_width, input_height;
    int img_format, gray_in, use_warp_crop;
    vx_device_memory gray_uv;
    uint32_t gray_uv_phys;
    int gray_uv_width, gray_uv_height;
    char net_path[128];
    char blob_path[128];
    double t_pre, t_run, t_wait, t_out;  // milliseconds of the last region's steps
    unsigned char io_mem_shared;
};

struct classify_in_t {
    std::vector<ax_rect_t> rois;
    std::vector<double> warp;  // six coefficients per region (crop mode 2)
    ax_yuv_t img;
    int crop_mode;  // 0 crop, 1 crop widened to the model's aspect ratio, 2 warp
};

struct classify_out_t {
    std::vector<std::vector<std::vector<float>>> floats;  // region, layer, values (mode 0)
    std::vector<std::vector<ax_tensor_t>> tensors;        // region, layer (modes 1 to 3)
};

int load_model(vx_context ctx, const char *net, const char *weight, vx_uint32 **net_model, vx_int8 **weight_model);
// As load_model through the process-wide file cache; -1 when a file cannot
// be read or is larger than PX_MODEL_FILE_MAX.
int load_model_keep_memory(vx_context ctx, const char *net, const char *weight, vx_uint32 **net_model,
                           vx_int8 **weight_model);
void flush_model_temp_memory();

void batch_classify_config_init(batch_classify_config_t *cfg);
// Null (with the reason logged) when the model cannot be built.
batch_classify_model_t *batch_classify_create(batch_classify_config_t *cfg);
batch_classify_model_t *batch_classify_create(vx_context ctx, const char *net, const char *weight, ax_size_t img_size,
                                              ax_size_t input_size, ImageFormat_E fmt, const std::vector<int> *layers,
                                              int keep_model_memory, int gray_in, int warp_crop, bool shared);
// Modes: 0 floats, 1 tensors sharing each layer's own tensor, 2 and 3 new
// tensors. Modes 1 and 3 take exactly one region (others: nothing is run).
// Each region's lists are replaced by this call's results.
void batch_classify_process(batch_classify_model_t *m, classify_in_t *in, classify_out_t *out, int mode);
void classify_model_release(batch_classify_model_t *m);

// Score normalisation.
void softmax(const std::vector<float> &in, std::vector<double> &out, int n);
void softmax_noexp(std::vector<double> &v);
void sigmoid(const std::vector<float> &in, std::vector<double> &out, int n);
void sigmoid_noexp(std::vector<double> &v);
double sigmoid_exp(double x);

// Rectangle grown by per-side fractions (left, top, right, bottom) of its
// width and height, limited to the image when a size is given.
ax_rect_t rect_enlarge_ratio(const ax_rect_t *r, const ax_size_t *img, const float *ratios);
ax_rect_t face_rect_enlarge(const ax_rect_t *r, const ax_size_t *img, float ratio);
// Affine coefficients (a..f: u = a x + b y + c, v = d x + e y + f) mapping the
// region, clipped to the image, onto the model input. -1 for degenerate input.
int get_resize_warp_coff(ax_rect_t roi, ax_size_t input, ax_size_t img, double *coef);

// Debug dumps, numbered per function. Names must be plain file names (letters,
// digits, '_', '-', '.'; no "..", at most 64 characters): others are refused.
void write_yuv_bin(const void *y, const void *uv, int width, int height, const std::string &name);
void write_tensor(vx_tensor t, const std::string &name);
void import_tensor_from_file(vx_context ctx, vx_tensor t, const std::string &path);
void write_scale_rgb_image(const unsigned char *data, int a, int b, const std::string &name);
void write_bin(const void *data, int len, const std::string &name);
