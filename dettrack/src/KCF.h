// Kernelized correlation filter with a linear kernel on HOG features: one
// tracker per target, trained in the frequency domain on a padded window
// around its box and searched at three scales. The trackers of one tracker
// state share a workspace (patches, feature maps, spectra), so only their
// models are per target.
#pragma once

#include "CDPM.h"
#include "fft_tool.h"

// Scratch shared by the correlation trackers of one tracker state.
struct kcf_workspace {
    hog_context hog;
    struct Patch {
        SIZEC size;
        DtBuf<uint8_t> buf;
    } patch[3];
    DtBuf<uint16_t> col_table;
    DtBuf<float> temp;
    UCHAR2DMEMC ref_image;
    DtMat response, scratch, k, x, xf;
    fft_shared *fft_shared_rec;
};

struct kcf_tracker {
    float interp_factor;
    float lambda;
    float padding;
    float output_sigma_factor;
    float scale_step;
    float scale_x, scale_y;
    struct {
        int x, y;
    } ref_origin;
    struct {
        float x, y;
    } ref_scale;
    int scale_enabled[3];
    SIZEC window;
    SIZEC templ;
    SIZEC image_size;
    struct {
        int x, y;
    } patch_origin[3];
    float scales[3];
    IRECTC box;
    int template_max;
    DtMat yf, model_xf, alphaf, model_alphaf, hann;
    fft_tool_t fft;
    int feat_cols, feat_rows;
    int mode; // 0 HOG features, 1 grey levels
    float peak;
    int feature_type; // 8, 9, 18 or 31 channels
    int det_count;
    kcf_workspace *ws;
};

// A pool slot: a tracker and its used flag.
struct kcf_slot {
    kcf_tracker tk;
    int used;
};

kcf_workspace *kcf_workspace_create();
void kcf_workspace_destroy(kcf_workspace *ws);

// Shapes, for the tracker's feature size (feat_rows x feat_cols, complex),
// its own model matrices: model_xf with the feature channels (feature_type
// with HOG, 1 with grey levels), model_alphaf (imaginary plane cleared) and
// yf. false when memory for one is missing.
bool kcf_alloc_matrices(kcf_tracker *tk);
// Shapes the workspace for the tracker: x (imaginary plane cleared), xf and
// scratch with its feature channels, k and response with one, and the
// tracker's alphaf (imaginary plane cleared). The workspace is shared by
// trackers of different sizes, so this runs before every training and
// detection. false when memory for one is missing.
bool kcf_prepare_workspace(kcf_tracker *tk);

// Trains the tracker on box in frame. Returns 1, or 0 for a box it cannot use
// (corner outside the frame, a side of 4 or less, a feature map outside 3..99
// cells) or when memory or an FFT plan is missing.
int kcf_init(kcf_tracker *tk, kcf_workspace *ws, const UCHAR2DMEMC *frame, IRECTC box, float lr, float padding,
             int template_max, int feature_type);
// Crops the patches of the first n scales around the current box.
void kcf_crop(kcf_tracker *tk, const UCHAR2DMEMC *frame, int n);
// Searches the patches cropped just before; writes the new box to out and to
// the tracker, the chosen peak to tk->peak. Returns 1 found, 0 lost. With the
// retrain flag the tracker also retrains at its new box on frame (or on the
// reference image when frame is null).
int kcf_detect(kcf_tracker *tk, IRECTC *out, int retrain, int multi_scale, float gate, const UCHAR2DMEMC *frame);
// The scale a detection settles on from the peaks of scales 1, 1 - step and
// 1 + step: a smaller or larger size must beat the current one by 5 %.
int kcf_choose_scale(const float peaks[3]);
void kcf_retrain(kcf_tracker *tk, IRECTC box, const UCHAR2DMEMC *frame, float lr);
void kcf_train(kcf_tracker *tk, DtMat *x, float lr);
void kcf_release(kcf_tracker *tk);

// ---- building blocks -------------------------------------------------------

// out = wa x a + wb x b (out is a; with wa 0, a is not read).
void matrix_inter(DtMat *a, float wa, const DtMat *b, float wb, DtMat *out);
// Linear-kernel correlation of two spectra, summed over channels and scaled
// by 1 / (row x col x channel); scratch receives the per-channel products.
void linear_correlation(const DtMat *a, const DtMat *b, DtMat *scratch, DtMat *out);
// out.re = a.re / b.re (b taken as real).
void division_imagzero(const DtMat *a, const DtMat *b, DtMat *out);
// Complex product a x b (no conjugation).
void multiplication(const DtMat *a, const DtMat *b, DtMat *out);
// dst becomes a real view of src's real planes.
void real(const DtMat *src, DtMat *dst);
void matrix_set_imag_zero(DtMat *m);
void get_gray_features(const UCHAR2DMEMC *patch, const DtMat *window, DtMat *dst);
// False when the HOG extractor could not run (missing buffers).
bool get_hog_features(const UCHAR2DMEMC *patch, kcf_workspace *ws, const DtMat *window, DtMat *dst, int feature_type);
void kcf_hann_window(SIZEC size, DtMat *dst);
float kcf_subpixel_peak(float l, float c, float r);
