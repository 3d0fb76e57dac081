// Patch side of the correlation trackers: HOG feature maps on 4 x 4-pixel
// cells from 8-bit grey patches (integer, table-driven), and the patch
// utilities (crop with resampling and border filling, smoothing, rectangle
// overlap, the millisecond clock).
#pragma once

#include "fft_tool.h"

#include <cstdint>

// ---- HOG feature maps --------------------------------------------------------

// Work record of the HOG extractors; zero-filled with the correlation
// trackers' workspace and prepared for a window size before use.
struct hog_context {
    int e, f;   // cell grid with its one-cell border
    int fw, fh; // feature map size, e - 2 by f - 2
    int prepared;
    SIZEC window;             // window the grid was prepared for
    DtBuf<int> hoginsen2x;    // histogram accumulators, up to 27 per cell
    DtBuf<int> hogNorm2x_mem; // cell energies
    DtBuf<float> norm4f;      // block factors
    DtBuf<float> xf_2x_mem;   // feature output, channels of a cell together
};

// An orientation lookup layout: the sector of pixel differences (dx, dy) is
// table[((dy + 255) >> shift) << row_shift | (dx + 255) >> shift], so one
// entry stands for 2^shift x 2^shift difference pairs.
struct hog_lut_t {
    const uint8_t *table; // null for a layout without a table
    int shift;
    int row_shift;
};
// The layouts, filled by hog_init_tables: {the orientation table, 1, 8},
// {none, 2, 7}, {none, 3, 6}. The extractors use record 0, the only one with
// a table.
extern hog_lut_t hog_lut_desc[3];

// Fills the orientation and magnitude tables and hog_lut_desc once per
// process.
void hog_init_tables();
// Table lookups (exposed for tests): the orientation sector 0..7 of the pixel
// differences (dx, dy) and the magnitude 0..255 of (|dx|, |dy|).
int hog_orientation(int dx, int dy);
int hog_magnitude(int dx, int dy);
// The weight that a pixel at position (u, v) between cell centres gives to
// the receiving cell k (0 same cell, 1 right, 2 below, 3 below right).
int hog_interp_weight(int v, int u, int k);

// Sets the grid for a window and grows the buffers. Returns false when a
// buffer could not be had.
bool hog_prepare(hog_context *hog, SIZEC window);
// Feature map of a cols x rows patch into hog->xf_2x_mem (fw x fh cells of
// 8, 9, 18 or 31 channels, the channels of a cell together). The grid is
// prepared for the patch size when it was prepared for another one (trackers
// of different sizes share one context). Return false when the buffers are
// missing.
bool hog8_features(hog_context *hog, const uint8_t *img, int cols, int rows);
bool hog9_features(hog_context *hog, const uint8_t *img, int cols, int rows);
bool hog18_features(hog_context *hog, const uint8_t *img, int cols, int rows);
bool fhog31_features(hog_context *hog, const uint8_t *img, int cols, int rows);
void hog_release(hog_context *hog);

// ---- patch utilities -----------------------------------------------------------

// Crops region from frame into a pw x ph patch. mode 2 averages two by two
// when shrinking more than twice; fill 0 repeats the inside into the parts of
// the patch outside the frame, fill 1 leaves them black. col_table holds at
// least patch.cols entries. An unusable region or size gives a black patch.
void crop_resize_roi(uint8_t *patch, IRECTC region, SIZEC patch_size, const UCHAR2DMEMC *frame, uint16_t *col_table,
                     int mode, int fill);
// In-place smoothing of a patch (mode 2: two-by-two mean; mode 3: 3 x 3 sum).
void smooth_patch(uint8_t *patch, SIZEC size, int mode);
// Overlap of two boxes with exclusive right and bottom edges: the
// intersection and its ratios to the smaller and to the larger area.
void rect_overlap(const IRECTC *a, const IRECTC *b, IRECTC *inter, float *ratio_min, float *ratio_max);
// Wall-clock milliseconds.
int64_t dt_time_ms();
