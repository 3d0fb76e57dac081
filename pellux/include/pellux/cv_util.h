// CPU image helpers on 8-bit luma planes: nearest-neighbour region resizing,
// region statistics (integral image, window sums, gradient energy), a face
// lighting measure, point in polygon, 1-D Gaussian weights and a per-track
// box smoother. Records are the caller's; memory comes from the guarded
// allocator.
#pragma once

#include "pellux/ax_core.h"

#include <cstdint>
#include <vector>

struct ax_rect_t {
    int x, y, width, height;
};
struct ax_size_t {
    int width, height;
};
struct ax_box_t {
    int x0, y0, x1, y1;  // inclusive corners
};

// A two-plane luma/chroma image. Virtual addresses are native pointers;
// physical addresses are the runtime's 32-bit device addresses.
struct ax_yuv_t {
    void *y_virt;
    void *uv_virt;
    uint32_t y_phys;
    uint32_t uv_phys;
    int y_stride;
    int uv_stride;
    int width;
    int height;
    int format;
};

struct roi_stat_t {
    int width, height;
    int *data;  // inclusive integral image (guarded block)
    int count;  // width x height, 0 when allocation failed
};

struct face_lightness_t {
    roi_stat_t stat;
    ax_uchar_matrix_t face;
    ax_ushort_array_t cols;
};

struct ax_track_box_t {
    int id, x0, y0, x1, y1;
};

enum { TK_BOX_HISTORY = 10 };
struct tk_box_buffer_t {
    ax_track_box_t box[TK_BOX_HISTORY];
    int newest;  // -1 when empty
    int filled;
};

struct box_smooth_map_t;
struct box_smooth_t {
    box_smooth_map_t *tracks;
    int n;
    float pos_time_sigma, pos_sigma, size_time_sigma, size_sigma;
    float *weights;  // 2 x n: position weights, then size weights
    int weights_cap;
};

// Nearest-neighbour resize of a region (which must lie inside the source).
void resize_roi_img(const ax_uchar_matrix_t *src, const ax_rect_t *roi, const ax_size_t *size, ax_uchar_matrix_t *dst,
                    ax_ushort_array_t *cols);
// As resize_roi_img, filling only columns range[2i] .. range[2i + 1] - 1 of
// row i (the rest 0). The range list must hold 2 x target height entries;
// column bounds are limited to the target width.
void resize_roi_img_range(const ax_uchar_matrix_t *src, const ax_rect_t *roi, const ax_size_t *size,
                          ax_uchar_matrix_t *dst, const ax_ushort_array_t *range, ax_ushort_array_t *cols);
void roi_lum_integral(roi_stat_t *st, const unsigned char *plane, ax_size_t size, ax_rect_t win);
// Sum of the window without its first row and column; 0 for a bad window.
int get_roi_sum(const roi_stat_t *st, ax_rect_t win);
float roi_grad_lap(const unsigned char *plane, ax_size_t size, ax_rect_t win);

face_lightness_t *face_lightness_create();
void face_lightness_release(face_lightness_t *f);
// results[0]: forehead-to-cheek contrast, results[1]: left/right cheek imbalance.
void face_roi_lightness(face_lightness_t *f, const ax_box_t *face, const float *pts, const ax_yuv_t *frame,
                        float *results);

int inpoly(const int *poly, const int *pt, int n);
// w[i] = exp(-(b - i)^2 / a^2), normalised to sum 1.
void get_gauss_1d_weight(float a, float b, int n, double *w);

box_smooth_t *box_smooth_create(int n);
void box_smooth_process(box_smooth_t *s, ax_size_t img, const std::vector<ax_track_box_t> &in,
                        std::vector<ax_track_box_t> &out);
void box_smooth_release(box_smooth_t *s);
