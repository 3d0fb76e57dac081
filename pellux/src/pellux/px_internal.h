// Helpers shared by the modules of pellux (not exported).
#pragma once

#include "pellux/ax_ctx.h"

// Sizes the process-wide shared in/out memory for a graph and configures it
// for the context (under ctx_mutex). info: log the size lines; first_err and
// grow_err: the messages of a failed first allocation and of a failed growth.
void px_config_shared_mem(vx_context ctx, vx_graph g, const char *tag, bool info, const char *first_err,
                          const char *grow_err);

// Frees the shared in/out memory and resets its globals (caller holds ctx_mutex).
void px_free_shared_mem(vx_context ctx);

// The process-wide shared context: created when missing (caller holds ctx_mutex).
vx_context px_shared_context(const char *tag, const char *source);

// Crop rectangle of a region clipped to the image, and where it falls in a
// model input of the given size (align: the start rounded to a multiple of 16).
void px_region_onto_input(ax_rect_t r, ax_size_t input, ax_size_t img, bool align, ax_rect_t *crop, ax_rect_t *out);

// Six affine coefficients mapping three source points onto three destination
// points (x, y pairs); false when the points are degenerate.
bool px_solve_affine(const double *src, const double *dst, double *coef);

struct ax_output_layer_t;
class ax_tensor_t;
// Describes output blob `index` (tensor t) as a layer; the first failing
// query's status, or VX_SUCCESS.
vx_status px_describe_layer(vx_tensor t, int index, ax_output_layer_t &l);
// Copies an output layer from its device layout into an int8 or int16 tensor
// of (batch, width, height, channels), every channel included.
void px_layer_to_tensor(const ax_output_layer_t &l, ax_tensor_t &t);
