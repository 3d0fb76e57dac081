// NPU context and plug-ins: all accelerator work of pellux runs in one OpenVX
// context per process. A plug-in is opened on it (or on a caller's context)
// and carries a table of 36 operations, so a caller that only knows the
// plug-in record can load a model, fill its inputs, run it and use the image
// kernels. The use count decides when the shared context is released.
// Also here: the process-wide shared in/out memory, the image-record
// converters and the NPU attribute calls (clocks, memory-bus read bandwidth).
//
// Records that the camera's ABI gives as 32-bit words carrying pointers carry
// native pointers here (virtual addresses, handles, the extra-information and
// coefficient pointers); physical addresses stay 32-bit device addresses.
// Results are 0 for success and -1 for failure unless said otherwise.
#pragma once

#include "pellux/cv_util.h"

#include <ax_nn.h>
#include <ax_vx.h>

#include <cstdint>
#include <pthread.h>

// Image description of the plug-in (the 24-word record of the camera).
struct ax_nna_img {
    void *y_virt;        // 0
    void *uv_virt;       // 1
    uint32_t y_phys;     // 2
    uint32_t uv_phys;    // 3
    int w4;              // 4
    int format;          // 5
    int width;           // 6
    int height;          // 7
    int plane;           // 8
    int stride;          // 9
    int w10;             // 10: passed on to the converter
    int x0, y0, x1, y1;  // 11..14: region
    int w15, w16, w17, w18, w19;
    void *extra;         // 20: landmarks (10 floats) or a crop rectangle (4 ints)
    int warp;            // 21
    int w22;             // 22
    double *coef;        // 23: six affine coefficients
};

// The caller's full image description (the 25-word record).
struct ezax_img {
    void *y_virt;
    void *uv_virt;
    uint32_t y_phys;
    uint32_t uv_phys;
    int w4;
    int format;
    int width;
    int height;
    int w8;
    int stride;
    int w10;
    int x0, y0, x1, y1;
    int w15, w16, w17, w18, w19;
    void *extra;   // 20
    int w21;       // 21: dropped by the converter
    int warp;      // 22
    int w23;       // 23
    double *coef;  // 24
};

struct ezax_img_handle {
    void *y_virt;
    void *uv_virt;
    uint32_t y_phys;
    uint32_t uv_phys;
    int w4;
    int format;
    int width;
    int height;
    int w8;
    int stride;
};

struct nna_feature_map {
    int format;
    int w1;
    int width;
    int height;
    int y_stride;
    int uv_stride;
    int w6, w7, w8, w9, w10;
    uint32_t y_phys;
    void *y_virt;
    uint32_t uv_phys;
    void *uv_virt;
};

// A region with its extra words.
struct ezax_rt {
    int x0, y0, x1, y1;
    int w4, w5;
    int w6;  // unused
    int w7, w8;
    void *extra;  // 9
    int w10;      // unused
    int warp;     // 11
};

// One blob of a graph, written by the library into the caller's array.
struct axnn_blob_info {
    void *virt;
    uint32_t phys;
    int size;     // bytes of the device buffer
    int dims[4];  // runtime order: width, height, channels, batch
    int fl;       // fixed-point position
    int dtype;    // OpenVX tensor data type
    char name[36];
};

struct axnn_blob_list {
    axnn_blob_info *blobs;  // room for every output blob
    int count;
};

struct ax_nna_ctx_plg;
typedef intptr_t ax_mem_handle;  // a device-memory handle, -1 for none

// The operations table, in slot order.
struct ax_nna_ops_t {
    int (*set_freq)(ax_nna_ctx_plg *, int mhz, int unit);  // 0
    int (*get_freq)(ax_nna_ctx_plg *, int unit);           // 1
    int (*get_output_num)(ax_nna_ctx_plg *);               // 2
    int (*get_output_attr)(ax_nna_ctx_plg *, axnn_blob_list *);
    int (*get_input_num)(ax_nna_ctx_plg *);
    int (*get_input_attr)(ax_nna_ctx_plg *, axnn_blob_info **);
    int (*load_model)(ax_nna_ctx_plg *, const char *net, const char *weight, int load_flag, int graph_mode,
                      int graph_flag, int shared);  // 6
    int (*mbg)(ax_nna_ctx_plg *, ax_nna_img *img, const int *params);
    int (*rsz_align)(ax_nna_ctx_plg *, ax_nna_img *in, ax_nna_img *out, ax_mem_handle *buf, int *scaled);
    int (*convert_im)(ax_nna_ctx_plg *, ax_nna_img *in, ax_nna_img *out, ax_mem_handle out_handle);
    int (*rsz_im)(ax_nna_ctx_plg *, ax_nna_img *in, ax_nna_img *out);  // 10
    int (*todo11)(ax_nna_ctx_plg *);
    int (*todo12)(ax_nna_ctx_plg *);
    int (*run)(ax_nna_ctx_plg *, axnn_blob_list *);
    int (*run_roi_im)(ax_nna_ctx_plg *, ax_nna_img *, axnn_blob_list *, int index);
    int (*run_multi_im)(ax_nna_ctx_plg *, ax_nna_img *, axnn_blob_list *, int index);  // 15
    int (*todo16)(ax_nna_ctx_plg *);
    int (*todo17)(ax_nna_ctx_plg *);
    ax_mem_handle (*alloc_mem)(ax_nna_ctx_plg *, int bytes, uint32_t *phys, void **virt);
    ax_mem_handle (*alloc_image)(ax_nna_ctx_plg *, int width, int height, int format, uint32_t *phys, void **virt);
    int (*free_mem)(ax_nna_ctx_plg *, ax_mem_handle);  // 20
    int (*warp_gray_img)(ax_nna_ctx_plg *);
    int (*warp_im)(ax_nna_ctx_plg *, ax_nna_img *in, ax_nna_img *out);
    int (*run_im)(ax_nna_ctx_plg *, ax_nna_img *, axnn_blob_list *, int index);
    int (*finish)(ax_nna_ctx_plg *);
    int (*flush_cache)(ax_nna_ctx_plg *, int which);  // 25
    int (*load_model_mem)(ax_nna_ctx_plg *, const void *net, int net_len, const void *weight, int weight_len,
                          int load_flag, int graph_mode, int graph_flag, int shared);
    int (*lock_io_mem)(ax_nna_ctx_plg *);
    int (*unlock_io_mem)(ax_nna_ctx_plg *);
    int (*run_mem)(ax_nna_ctx_plg *, axnn_blob_list *, int len, const void *bytes, int index);
    int (*run_convert_im)(ax_nna_ctx_plg *, ax_nna_img *, axnn_blob_list *, int index);  // 30
    int (*nop)(ax_nna_ctx_plg *);
    int (*import_mem)(ax_nna_ctx_plg *, int len, const void *bytes, int index);
    int (*get_mem_addr)(ax_nna_ctx_plg *, ax_mem_handle, uint32_t *phys, void **virt);
    int (*get_io_shared_mem)(ax_nna_ctx_plg *, ax_mem_handle *handle, uint32_t *phys, void **virt, int *size);
    int (*create_mem_handle)(ax_nna_ctx_plg *, ax_mem_handle mem, int w0, int w1, void **out);  // 35
};

struct ax_nna_ctx_plg {
    ax_nna_ops_t ops;
    void *net_model;                // null: the model is unloaded once its graph exists
    vx_device_memory image_buf;     // the caller's device image buffer; close frees it
    vx_tensor tensor;               // the caller's tensor; close releases it
    vx_graph graph;                 // the loaded model's graph
    vx_context context;
    int use_number;                 // use count right after this open
    int shared;                     // 1: works on a context it did not create
};

// Process-wide state, guarded by ctx_mutex.
extern pthread_mutex_t ctx_mutex;
extern int io_shared_mem_size;  // -1 when there is none
extern vx_device_memory io_shared_mem_handle;
extern uint32_t io_shared_mem_phy_addr;
extern void *io_shared_mem_vir_addr;

extern "C" {
int axnn_ReserveDeviceMemory(unsigned int amount);
int axnn_UnReserveDeviceMemory();
}

// Opens a plug-in on the given context, or on the shared one (created by the
// first open or reservation). Never null unless memory runs out.
ax_nna_ctx_plg *axnn_plg_open(void *context);
int axnn_plg_close(ax_nna_ctx_plg *plg);
void getContext(ax_nna_ctx_plg *plg, vx_context &ctx);

// The operations, callable directly as well as through the table.
int axnn_set_freq(ax_nna_ctx_plg *plg, int mhz, int unit);
int axnn_get_freq(ax_nna_ctx_plg *plg, int unit);
int axnn_get_output_num(ax_nna_ctx_plg *plg);
int axnn_get_output_attr(ax_nna_ctx_plg *plg, axnn_blob_list *out);
int axnn_get_input_num(ax_nna_ctx_plg *plg);
int axnn_get_input_attr(ax_nna_ctx_plg *plg, axnn_blob_info **out);
int axnn_load_model(ax_nna_ctx_plg *plg, const char *net, const char *weight, int load_flag, int graph_mode,
                    int graph_flag, int shared);
int axnn_load_model_mem(ax_nna_ctx_plg *plg, const void *net, int net_len, const void *weight, int weight_len,
                        int load_flag, int graph_mode, int graph_flag, int shared);
int axnn_mbg(ax_nna_ctx_plg *plg, ax_nna_img *img, const int *params);
int axnn_rsz_align(ax_nna_ctx_plg *plg, ax_nna_img *in, ax_nna_img *out, ax_mem_handle *buf, int *scaled);
int axnn_convert_im(ax_nna_ctx_plg *plg, ax_nna_img *in, ax_nna_img *out, ax_mem_handle out_handle);
int axnn_rsz_im(ax_nna_ctx_plg *plg, ax_nna_img *in, ax_nna_img *out);
int axnn_todo(ax_nna_ctx_plg *plg);
int axnn_run(ax_nna_ctx_plg *plg, axnn_blob_list *out);
int axnn_run_roi_im(ax_nna_ctx_plg *plg, ax_nna_img *img, axnn_blob_list *out, int index);
int axnn_run_multi_im(ax_nna_ctx_plg *plg, ax_nna_img *imgs, axnn_blob_list *out, int index);
ax_mem_handle axnn_alloc_mem(ax_nna_ctx_plg *plg, int bytes, uint32_t *phys, void **virt);
ax_mem_handle axnn_alloc_image(ax_nna_ctx_plg *plg, int width, int height, int format, uint32_t *phys, void **virt);
int axnn_free_mem(ax_nna_ctx_plg *plg, ax_mem_handle h);
int axnn_warp_gray_img(ax_nna_ctx_plg *plg);
int axnn_warp_im(ax_nna_ctx_plg *plg, ax_nna_img *in, ax_nna_img *out);
int axnn_run_im(ax_nna_ctx_plg *plg, ax_nna_img *img, axnn_blob_list *out, int index);
int axnn_finish(ax_nna_ctx_plg *plg);
int axnn_flush_cache(ax_nna_ctx_plg *plg, int which);
int axnn_lock_io_mem(ax_nna_ctx_plg *plg);
int axnn_unlock_io_mem(ax_nna_ctx_plg *plg);
int axnn_run_mem(ax_nna_ctx_plg *plg, axnn_blob_list *out, int len, const void *bytes, int index);
int axnn_run_convert_im(ax_nna_ctx_plg *plg, ax_nna_img *img, axnn_blob_list *out, int index);
int axnn_nop(ax_nna_ctx_plg *plg);
int axnn_import_mem(ax_nna_ctx_plg *plg, int len, const void *bytes, int index);
int axnn_get_mem_addr(ax_nna_ctx_plg *plg, ax_mem_handle h, uint32_t *phys, void **virt);
int axnn_get_io_shared_mem(ax_nna_ctx_plg *plg, ax_mem_handle *handle, uint32_t *phys, void **virt, int *size);
int axnn_create_mem_handle(ax_nna_ctx_plg *plg, ax_mem_handle mem, int w0, int w1, void **out);

// Image-record converters.
ax_yuv_t ezax_convert_ax_yuv(const ezax_img_handle *h);
ax_yuv_t convert_ax_yuv(const nna_feature_map *m);
int covert_ezax_img_to_ax_nna_img(const ezax_img *in, ax_nna_img *out);
int covert_ezax_img_to_ax_nna_img2(const ezax_img *in, const ezax_rt *rt, ax_nna_img *out);

// NPU attributes.
struct nn_hw_cfg_t {
    int nu_freq;    // MHz
    int vu_freq;    // MHz
    int bandwidth;  // MB/s
};
extern "C" {
void *nn_attr_create();
int nn_attr_set(void *attr, nn_hw_cfg_t *cfg);
int nn_attr_get(void *attr, nn_hw_cfg_t *cfg);
void nn_attr_release(void *attr);
}
int nna_setFreq(vx_context ctx, int mhz);
