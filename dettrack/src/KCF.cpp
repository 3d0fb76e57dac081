/*
 * Follows a target with a correlation filter learnt in the Fourier domain. kcf_init derives
 * template, window and map size from the box and trains the first model; afterwards kcf_crop cuts
 * patches around tk->box, kcf_detect correlates them with the model and moves the box to the peak,
 * and kcf_retrain blends a new patch into the model. The model belongs to the tracker, while
 * patches, feature maps and intermediate spectra lie in a workspace that trackers can share, so
 * one tracker's crop and detect must not be interleaved with another's. Matrices hold their real
 * planes before the imaginary ones.
 */
#include "KCF.h"

#include "dt_log.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// Only mode 0 uses HOG, with one plane per feature channel; the other modes work on a single grey
// plane.
int Channels(const kcf_tracker *tk) { return tk->mode == 0 ? tk->feature_type : 1; }

bool HasData(const DtMat &m) { return m.data != nullptr; }

// Features of patch i into the workspace's x.
bool PatchFeatures(kcf_tracker *tk, int i)
{
    // Patch i must have been cropped for this tracker, and ws->x must have its map size. Only the
    // real planes of x are written, so the imaginary ones have to be zero already.
    kcf_workspace *ws = tk->ws;
    UCHAR2DMEMC patch{ws->patch[i].size, ws->patch[i].buf.p};
    if (!patch.data)
        return false;
    if (tk->mode == 0)
        return get_hog_features(&patch, ws, &tk->hann, &ws->x, tk->feature_type);
    get_gray_features(&patch, &tk->hann, &ws->x);
    return true;
}

bool GrowPatch(kcf_workspace::Patch &p, SIZEC window, const char *name)
{
    p.size = window;
    return dt_buf_reserve(p.buf, window.cols * window.rows, name);
}

bool GrowColTable(kcf_workspace *ws, int cols) { return dt_buf_reserve(ws->col_table, cols, "*tmpCols.p"); }

// Crop used when retraining is asked for without a frame: the reference
// image, placed and scaled by the reference origin and scale.
void ReferenceCrop(kcf_tracker *tk)
{
    kcf_workspace *ws = tk->ws;
    const IRECTC &b = tk->box;
    const int sw = int(float(b.w) * tk->padding), sh = int(float(b.h) * tk->padding);
    // The order matters: the origin is subtracted in frame pixels, then position and size are
    // scaled. A 40 x 40 box at x = 100 with padding 2.5 gives a window of 100 at x = 70; origin 60
    // and scale 0.5 turn that into x = 5, width 50.
    IRECTC r{b.x + b.w / 2 - sw / 2 - tk->ref_origin.x, b.y + b.h / 2 - sh / 2 - tk->ref_origin.y, sw, sh};
    r = IRECTC{int(float(r.x) * tk->ref_scale.x), int(float(r.y) * tk->ref_scale.y), int(float(r.w) * tk->ref_scale.x),
               int(float(r.h) * tk->ref_scale.y)};
    if (!GrowPatch(ws->patch[0], tk->window, "*img0.p") || !GrowColTable(ws, tk->window.cols))
        return;
    crop_resize_roi(ws->patch[0].buf.p, r, tk->window, &ws->ref_image, ws->col_table.p, 2, 0);
    smooth_patch(ws->patch[0].buf.p, tk->window, 2);
}

} // namespace

bool kcf_prepare_workspace(kcf_tracker *tk)
{
    // The workspace matrices are shaped anew before each detection because another tracker with a
    // different map size may have used them since.
    kcf_workspace *ws = tk->ws;
    const int r = tk->feat_rows, c = tk->feat_cols, ch = Channels(tk);
    dtmat_create(&ws->x, r, c, DT_32F, ch, 1, nullptr);
    dtmat_create(&ws->xf, r, c, DT_32F, ch, 1, nullptr);
    dtmat_create(&ws->scratch, r, c, DT_32F, ch, 1, nullptr);
    dtmat_create(&ws->k, r, c, DT_32F, 1, 1, nullptr);
    dtmat_create(&tk->alphaf, r, c, DT_32F, 1, 1, nullptr);
    dtmat_create(&ws->response, r, c, DT_32F, 1, 1, nullptr);
    if (!HasData(ws->x) || !HasData(ws->xf) || !HasData(ws->scratch) || !HasData(ws->k) || !HasData(tk->alphaf) ||
        !HasData(ws->response))
        return false;
    // The features fill only the real planes of x and division_imagzero only the real plane of
    // alphaf, so the imaginary parts must be zeroed here or the transform and the model would take
    // in stale values.
    matrix_set_imag_zero(&ws->x);
    matrix_set_imag_zero(&tk->alphaf);
    return true;
}

bool kcf_alloc_matrices(kcf_tracker *tk)
{
    const int r = tk->feat_rows, c = tk->feat_cols, ch = Channels(tk);
    dtmat_create(&tk->model_xf, r, c, DT_32F, ch, 1, nullptr);
    dtmat_create(&tk->model_alphaf, r, c, DT_32F, 1, 1, nullptr);
    dtmat_create(&tk->yf, r, c, DT_32F, 1, 1, nullptr);
    if (!HasData(tk->model_xf) || !HasData(tk->model_alphaf) || !HasData(tk->yf))
        return false;
    // Training blends alphaf, whose imaginary part is zero, into this matrix, so the model's
    // imaginary part has to start at zero as well.
    matrix_set_imag_zero(&tk->model_alphaf);
    return true;
}

kcf_workspace *kcf_workspace_create()
{
    // Only fft_shared_rec is set below. The HOG record has to start zero-filled, which therefore
    // rests on dt_malloc.
    auto *ws = static_cast<kcf_workspace *>(dt_malloc(int(sizeof(kcf_workspace))));
    if (!ws)
        return nullptr;
    ws->fft_shared_rec = fft_shared_create();
    if (!ws->fft_shared_rec) {
        dt_free(ws);
        return nullptr;
    }
    return ws;
}

// Null is accepted. Trackers keep a plain pointer to the workspace in tk->ws and a transform set
// up from its shared record, so none may be used for tracking afterwards.
void kcf_workspace_destroy(kcf_workspace *ws)
{
    if (!ws)
        return;
    fft_shared_destroy(ws->fft_shared_rec);
    dtmat_release(&ws->response);
    dtmat_release(&ws->scratch);
    dtmat_release(&ws->k);
    dtmat_release(&ws->x);
    dtmat_release(&ws->xf);
    dt_buf_free(ws->temp);
    dt_buf_free(ws->col_table);
    for (auto &p : ws->patch)
        dt_buf_free(p.buf);
    hog_release(&ws->hog);
    dt_free(ws);
}

// Returns 1 when the tracker is trained and ready, else 0. tk->mode is read but not set here, so
// the caller sets it beforehand. The workspace is borrowed and must outlive the tracker's use.
int kcf_init(kcf_tracker *tk, kcf_workspace *ws, const UCHAR2DMEMC *frame, IRECTC box, float lr, float padding,
             int template_max, int feature_type)
{
    const int W = frame->size.cols, H = frame->size.rows;
    bool bad = false;
    if (box.x < 0 || box.x >= W || box.y < 0 || box.y >= H) {
        DT_LOG("cf tf %d, %d\n", box.x, box.y);
        bad = true;
    }
    const int r = box.x + box.w - 1, b = box.y + box.h - 1;
    if (r < 0 || r >= W || b < 0 || b >= H) {
        DT_LOG("cf br %d, %d\n", r, b);
        bad = true;
    }
    // The smallest accepted side is 5 pixels. The three tests run independently so that one call
    // logs every reason for a refusal.
    if (box.w <= 4 || box.h <= 4) {
        DT_LOG("cf size %d, %d\n", box.w, box.h);
        bad = true;
    }
    if (bad)
        return 0;

    tk->interp_factor = 0.005f;
    tk->lambda = 0.001f;
    tk->padding = padding;
    tk->output_sigma_factor = 0.125f;
    tk->scale_step = 0.1f;
    tk->feature_type = feature_type;
    tk->template_max = template_max;
    tk->det_count = 0;
    tk->ws = ws;
    hog_init_tables();

    // The longer side is limited to template_max and the other follows the box's aspect; smaller
    // boxes keep their size. A 100 x 50 box with limit 40 gives a 40 x 20 template and, with
    // padding 2.5, a 100 x 50 window.
    const int m = template_max;
    if (box.w > box.h && box.w > m)
        tk->templ = SIZEC{m, m * box.h / box.w};
    else if (box.h >= box.w && box.h > m)
        tk->templ = SIZEC{m * box.w / box.h, m};
    else
        tk->templ = SIZEC{box.w, box.h};
    tk->window = SIZEC{int(float(tk->templ.cols) * padding), int(float(tk->templ.rows) * padding)};
    if (tk->mode == 0 || tk->mode == 1) {
        tk->window.cols &= ~1;
        tk->window.rows &= ~1;
    }
    for (int &e : tk->scale_enabled)
        e = 1;
    for (auto &p : ws->patch)
        if (!GrowPatch(p, tk->window, "*roi_img.p"))
            return 0;

    // kcf_crop reads box, templ, window, padding and scale_step, so all of them must be set by
    // now.
    tk->box = box;
    kcf_crop(tk, frame, 1);

    int fw, fh;
    // A HOG map has one cell per 4 window pixels, so a 100 x 50 window gives 25 x 12; a grey map
    // has the window's own size.
    if (tk->mode == 0) {
        if (!hog_prepare(&ws->hog, tk->window))
            return 0;
        fw = ws->hog.fw;
        fh = ws->hog.fh;
    } else {
        fw = tk->window.cols;
        fh = tk->window.rows;
    }
    // The lower limit also protects kcf_hann_window, which divides by the size minus one.
    if (fw < 3 || fw > 99 || fh < 3 || fh > 99) {
        DT_LOG("%p, %p, %p, %d, %d, %d, %d, %d", static_cast<void *>(tk), static_cast<void *>(ws),
               static_cast<const void *>(frame), box.x, box.y, box.w, box.h, template_max);
        DT_LOG("feat size  no legal %d, %d", fw, fh);
        return 0;
    }
    tk->feat_cols = fw;
    tk->feat_rows = fh;
    tk->image_size = frame->size;
    // A failure from here on returns without freeing what was allocated; kcf_release gives the
    // tracker's matrices back.
    if (!kcf_alloc_matrices(tk) || !kcf_prepare_workspace(tk))
        return 0;
    if (!fft_tool_setup(ws->fft_shared_rec, fw, fh, &tk->fft))
        return 0;
    kcf_hann_window(SIZEC{fw, fh}, &tk->hann);
    if (!HasData(tk->hann))
        return 0;

    if (!dt_buf_reserve(ws->temp, 3 * fw * fh, "*temp.p"))
        return 0;
    // y borrows ws->temp instead of owning memory, so it is not released. It needs two planes of
    // the three reserved.
    DtMat y{};
    dtmat_create(&y, fh, fw, DT_32F, 1, 1, ws->temp.p);
    matrix_set_imag_zero(&y);
    float f;
    if (tk->mode == 0 || tk->mode == 1) {
        // The width of the wanted peak grows with the map: 25 x 12 cells and padding 2.5 give
        // sigma = 17.32 / 2.5 * 0.125 = 0.87 cells, so f is about -0.67 and a direct neighbour of
        // the centre gets 0.51.
        const float sigma = std::sqrt(float(fw * fh)) / tk->padding * tk->output_sigma_factor;
        f = -0.5f / (sigma * sigma);
    } else {
        DT_LOG("cf sigma not right\n");
        f = -49.999996f;
    }
    // The peak is placed at the middle of the map, not at cell 0, which is why kcf_detect measures
    // displacements from the middle.
    const int cy = fh / 2, cx = fw / 2;
    float *yd = dtmat_f(&y);
    for (int i = 0; i < fh; i++)
        for (int j = 0; j < fw; j++)
            yd[i * fw + j] = expf(float((i - cy) * (i - cy) + (j - cx) * (j - cx)) * f);
    fftw_c2c(&tk->fft, &y, &tk->yf, false);

    // Comes last because it needs the crop, the Hann window and the prepared matrices together.
    if (!PatchFeatures(tk, 0))
        return 0;
    kcf_train(tk, &ws->x, lr);
    return 1;
}

void kcf_train(kcf_tracker *tk, DtMat *x, float lr)
{
    kcf_workspace *ws = tk->ws;
    fftw_c2c(&tk->fft, x, &ws->xf, false);
    linear_correlation(&ws->xf, &ws->xf, &ws->scratch, &ws->k);
    // The power spectrum is never negative but can be zero, for instance on a flat patch, so
    // adding lambda keeps the divisor above zero.
    dtmat_add_scalar(&ws->k, &ws->k, tk->lambda);
    division_imagzero(&tk->yf, &ws->k, &tk->alphaf);
    matrix_inter(&tk->model_xf, 1.0f - lr, &ws->xf, lr, &tk->model_xf);
    matrix_inter(&tk->model_alphaf, 1.0f - lr, &tk->alphaf, lr, &tk->model_alphaf);
}

// Cuts the first n of up to three patches around the centre of tk->box and stores the scale
// factors that kcf_detect later needs to turn map positions into frame pixels. It must therefore
// run after each change of the box and before the next detection.
void kcf_crop(kcf_tracker *tk, const UCHAR2DMEMC *frame, int n)
{
    kcf_workspace *ws = tk->ws;
    const IRECTC &b = tk->box;
    const int cx = b.x + b.w / 2, cy = b.y + b.h / 2;
    tk->scales[0] = 1.0f;
    tk->scales[1] = 1.0f - tk->scale_step;
    tk->scales[2] = 1.0f + tk->scale_step;
    tk->scale_x = float(tk->templ.cols) / float(b.w);
    tk->scale_y = float(tk->templ.rows) / float(b.h);
    for (int i = 0; i < n && i < 3; i++) {
        if (!tk->scale_enabled[i])
            continue;
        if (!GrowPatch(ws->patch[i], tk->window, "*roiImg.p"))
            continue;
        // Every region is resampled to the same window, so the model fits all scales. A box 50
        // wide with padding 2.5 gives regions 125, 112 and 137 wide for the scales 1, 0.9 and 1.1.
        const int sw = int(float(b.w) * tk->scales[i] * tk->padding);
        const int sh = int(float(b.h) * tk->scales[i] * tk->padding);
        tk->patch_origin[i].x = cx - sw / 2;
        tk->patch_origin[i].y = cy - sh / 2;
        if (!GrowColTable(ws, tk->window.cols))
            continue;
        crop_resize_roi(ws->patch[i].buf.p, IRECTC{cx - sw / 2, cy - sh / 2, sw, sh}, tk->window, frame,
                        ws->col_table.p, 2, 0);
    }
}

// Works on patches already cut by kcf_crop, with n = 3 there when multi_scale is set; frame serves
// only the retraining. Returns 1 when the peak reaches gate and the new box is plausible.
int kcf_detect(kcf_tracker *tk, IRECTC *out, int retrain, int multi_scale, float gate, const UCHAR2DMEMC *frame)
{
    kcf_workspace *ws = tk->ws;
    float best[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    float dxs[3] = {0, 0, 0}, dys[3] = {0, 0, 0};
    const int n = multi_scale ? 3 : 1;
    // When the matrices cannot be had, the loop is skipped and the peak stays at -FLT_MAX, below
    // any ordinary gate.
    const bool ready = tk->fft.plan && kcf_prepare_workspace(tk);
    const int rows = tk->feat_rows, cols = tk->feat_cols;
    for (int i = 0; ready && i < n; i++) {
        if (!tk->scale_enabled[i] || !PatchFeatures(tk, i))
            continue;
        fftw_c2c(&tk->fft, &ws->x, &ws->xf, false);
        // Correlating with the model's spectrum, weighting by model_alphaf and transforming back
        // gives one score for each cyclic shift of the patch.
        linear_correlation(&ws->xf, &tk->model_xf, &ws->scratch, &ws->k);
        multiplication(&ws->k, &tk->model_alphaf, &ws->k);
        fftw_c2c(&tk->fft, &ws->k, &ws->response, true);
        DtMat R{};
        // R only views the real plane of the response, so it has nothing to release.
        real(&ws->response, &R);
        const float *r = dtmat_f(&R);
        int px = 0, py = 0;
        float v = r[0];
        for (int p = 1; p < rows * cols; p++) {
            if (r[p] > v) {
                v = r[p];
                px = p % cols;
                py = p / cols;
            }
        }
        best[i] = v;
        const float *row = r + py * cols;
        // The response is cyclic, so the neighbours of an edge cell are taken from the opposite
        // edge.
        const float sx = kcf_subpixel_peak(row[(px + cols - 1) % cols], v, row[(px + 1) % cols]);
        const float sy =
            kcf_subpixel_peak(r[((py + rows - 1) % rows) * cols + px], v, r[((py + 1) % rows) * cols + px]);
        // Measured from the middle of the map: the target's spectrum enters
        // the training by its real part only, which centres it there also on
        // odd sizes (between the two middle cells).
        float dx = (float(px) + sx) - float(cols) * 0.5f;
        float dy = (float(py) + sy) - float(rows) * 0.5f;
        // HOG cells are 4 pixels apart. With 25 columns, a peak at 14.2 is 1.7 cells or 6.8 window
        // pixels off; at scale 1 and scale_x 0.4 that moves the box by 17 frame pixels.
        if (tk->mode == 0) {
            dx *= 4;
            dy *= 4;
        }
        // The condition is written as a negated conjunction so that a NaN, which fails every
        // comparison, also ends up here.
        if (!(dx > -1000000.0f && dx < 1000000.0f && dy > -10000000.0f && dy < 10000000.0f && v > -10000.0f &&
              v < 10000.0f)) {
            DT_LOG("cf score not right, set to -FLT_MAX, %4.5f, %4.5f, score %4.5f\n", double(dx), double(dy),
                   double(-FLT_MAX));
            best[i] = -FLT_MAX;
        }
        dxs[i] = std::isfinite(dx) ? dx : 0.0f;
        dys[i] = std::isfinite(dy) ? dy : 0.0f;
    }

    // With one scale searched the others have no displacement to offer.
    const int k = n == 3 ? kcf_choose_scale(best) : 0;
    tk->peak = best[k];
    const float s = tk->scales[k];
    const float tw = float(tk->templ.cols), th = float(tk->templ.rows);
    float nw, nh;
    // The longer template side sets the size and the other follows the template's aspect, so
    // rounding does not distort the box over many frames. A 20 x 40 template on a 50 x 100 box at
    // scale 1.1 gives 55 x 110.
    if (tk->templ.cols <= tk->templ.rows) {
        nh = th * s / tk->scale_y;
        nw = tw * nh / th;
    } else {
        nw = tw * s / tk->scale_x;
        nh = th * nw / tw;
    }
    const IRECTC &b = tk->box;
    IRECTC nb;
    nb.w = int(std::lround(double(nw)));
    nb.h = int(std::lround(double(nh)));
    // The old centre is kept while the size changes, then moved by the displacement; s / scale_x
    // turns window pixels into frame pixels.
    nb.x = int(std::lround(double(float(b.x) + float(b.w) * 0.5f - nw * 0.5f + dxs[k] * s / tk->scale_x)));
    nb.y = int(std::lround(double(float(b.y) + float(b.h) * 0.5f - nh * 0.5f + dys[k] * s / tk->scale_y)));

    const int W = tk->image_size.cols, H = tk->image_size.rows;
    // The box edges may leave the image by up to a fifth of its size: 128 columns on each side for
    // a width of 640.
    const int mx = int(0.2f * float(W)), my = int(0.2f * float(H));
    int found = 0;
    if (tk->peak >= gate && -mx < nb.x && nb.x < W + mx && -mx < nb.x + nb.w - 1 && nb.x + nb.w - 1 < W + mx &&
        -my < nb.y && nb.y < H + my && -my < nb.y + nb.h - 1 && nb.y + nb.h - 1 < H + my && nb.w > 5 && nb.h > 5) {
        const IRECTC img{0, 0, W, H};
        IRECTC inter{};
        float ratio = 0;
        // rect_overlap leaves inter untouched for boxes apart, so it starts zeroed and ratio is
        // tested first. More than 5 pixels each way must remain visible.
        rect_overlap(&nb, &img, &inter, &ratio, nullptr);
        found = ratio > 0 && inter.w > 5 && inter.h > 5;
    }
    *out = nb;
    // The box moves, and retraining runs if asked for, even when found is 0; a caller that wants
    // the old position has to keep a copy.
    tk->box = nb;
    if (retrain && ready)
        kcf_retrain(tk, nb, frame, tk->interp_factor);
    // Counts every call, successful or not. kcf_init starts it at 0 and kcf_retrain leaves it
    // alone.
    tk->det_count++;
    return found;
}

int kcf_choose_scale(const float p[3])
{
    // With positive peaks another scale must beat the current one by about 5 percent, which damps
    // size jitter: {0.50, 0.52, 0.51} stays at 0 because 0.95 * 0.52 = 0.494, while {0.50, 0.60,
    // 0.51} gives 1.
    int k = 0;
    if (0.95f * p[1] > p[0])
        k = p[1] > p[2] ? 1 : 2;
    if (p[0] < 0.95f * p[2])
        k = 2;
    return k;
}

// Does not shape the workspace itself: ws->x and the spectra must still have this tracker's sizes,
// as they do right after kcf_init or within kcf_detect. A null frame selects the reference image.
void kcf_retrain(kcf_tracker *tk, IRECTC box, const UCHAR2DMEMC *frame, float lr)
{
    tk->box = box;
    if (frame)
        kcf_crop(tk, frame, 1);
    else
        ReferenceCrop(tk);
    if (PatchFeatures(tk, 0))
        kcf_train(tk, &tk->ws->x, lr);
}

// Frees only what the tracker owns; the workspace stays with its owner. The record is reset as
// well, so mode has to be set again before another kcf_init.
void kcf_release(kcf_tracker *tk)
{
    dtmat_release(&tk->yf);
    dtmat_release(&tk->model_xf);
    dtmat_release(&tk->alphaf);
    dtmat_release(&tk->model_alphaf);
    dtmat_release(&tk->hann);
    *tk = kcf_tracker{};
}

// ---- building blocks -------------------------------------------------------

namespace {

int matrix_size_equal(const DtMat *a, const DtMat *b) { return dtmat_same_shape(a, b); }

} // namespace

void matrix_inter(DtMat *a, float wa, const DtMat *b, float wb, DtMat *out)
{
    DT_ASSERT(matrix_size_equal(a, b));
    const int n = dtmat_total(a);
    float *o = dtmat_f(out);
    const float *pa = dtmat_f(a), *pb = dtmat_f(b);
    // With lr = 1 the old model must not be read at all: it may not hold valid numbers yet, and
    // zero times a NaN would still be a NaN.
    if (out == a && wa == 0.0f) {
        for (int i = 0; i < n; i++)
            o[i] = wb * pb[i];
        return;
    }
    for (int i = 0; i < n; i++)
        o[i] = wa * pa[i] + wb * pb[i];
}

// Computes a times the conjugate of b, summed over the channels and divided by plane * ch. out has
// a single channel, and scratch, needed only when a and b differ, has the shape of a.
void linear_correlation(const DtMat *a, const DtMat *b, DtMat *scratch, DtMat *out)
{
    DT_ASSERT(a->row == b->row);
    DT_ASSERT(a->col == b->col);
    DT_ASSERT(a->channel == b->channel);
    const int plane = a->row * a->col, ch = a->channel;
    const float scale = 1.0f / float(plane * ch);
    const float *pa = dtmat_f(a), *pb = dtmat_f(b);
    float *o_re = dtmat_f(out), *o_im = o_re + plane;
    // Equal pointers mean an autocorrelation, whose imaginary part is zero, so the sum of squares
    // suffices and the imaginary plane stays cleared.
    if (a == b) {
        memset(o_re, 0, sizeof(float) * size_t(2 * plane));
        for (int c = 0; c < ch; c++) {
            const float *re = pa + c * plane, *im = pa + (ch + c) * plane;
            for (int i = 0; i < plane; i++)
                o_re[i] += re[i] * re[i] + im[i] * im[i];
        }
        for (int i = 0; i < plane; i++)
            o_re[i] *= scale;
        return;
    }
    float *s = dtmat_f(scratch);
    for (int c = 0; c < ch; c++) {
        const float *ar = pa + c * plane, *ai = pa + (ch + c) * plane;
        const float *br = pb + c * plane, *bi = pb + (ch + c) * plane;
        float *tr = s + c * plane, *ti = s + (ch + c) * plane;
        for (int i = 0; i < plane; i++) {
            tr[i] = ar[i] * br[i] + ai[i] * bi[i];
            ti[i] = ai[i] * br[i] - ar[i] * bi[i];
        }
    }
    for (int i = 0; i < plane; i++) {
        float re = 0, im = 0;
        for (int c = 0; c < ch; c++) {
            re += s[c * plane + i];
            im += s[(ch + c) * plane + i];
        }
        o_re[i] = re;
        o_im[i] = im;
    }
    dtmat_mul_scalar(out, out, scale);
}

// Divides the real planes only and leaves out's imaginary plane alone. No entry of b may be zero;
// kcf_train ensures that by adding lambda.
void division_imagzero(const DtMat *a, const DtMat *b, DtMat *out)
{
    DT_ASSERT(a->row == b->row);
    DT_ASSERT(a->col == b->col);
    const int n = dtmat_plane(a);
    const float *pa = dtmat_f(a), *pb = dtmat_f(b);
    float *o = dtmat_f(out);
    for (int i = 0; i < n; i++)
        o[i] = pa[i] / pb[i];
}

void multiplication(const DtMat *a, const DtMat *b, DtMat *out)
{
    DT_ASSERT(a->row == b->row);
    DT_ASSERT(a->col == b->col);
    const int n = dtmat_plane(a);
    const float *ar = dtmat_f(a), *ai = ar + n, *br = dtmat_f(b), *bi = br + n;
    float *orr = dtmat_f(out), *oi = orr + n;
    for (int i = 0; i < n; i++) {
        // Both parts are computed before either is stored, so out may be the same matrix as a, as
        // in kcf_detect.
        const float re = ar[i] * br[i] - ai[i] * bi[i];
        const float im = ai[i] * br[i] + ar[i] * bi[i];
        orr[i] = re;
        oi[i] = im;
    }
}

// dst becomes a view of src's real planes without copying: writes through it change src, and it
// must not be used after src is released.
void real(const DtMat *src, DtMat *dst)
{
    DT_ASSERT(src->complex == 1);
    dtmat_create(dst, src->row, src->col, src->type, src->channel, 0, src->data);
}

void matrix_set_imag_zero(DtMat *m)
{
    DT_ASSERT(m->complex == 1);
    const int n = dtmat_plane(m);
    memset(dtmat_f(m) + n, 0, sizeof(float) * size_t(n));
}

void get_gray_features(const UCHAR2DMEMC *patch, const DtMat *window, DtMat *dst)
{
    if (!(patch->size.rows == dst->row && patch->size.cols == dst->col))
        DT_LOG("illegal %d, %d, %d, %d", patch->size.rows, dst->row, patch->size.cols, dst->col);
    DT_ASSERT(patch->size.rows == dst->row && patch->size.cols == dst->col);
    DtMat re{};
    real(dst, &re);
    float *d = dtmat_f(&re);
    const float *w = dtmat_f(window);
    const int n = dst->row * dst->col;
    // The factor is 1 / 255, so grey values 0..255 become -0.5..0.5 before the window fades them
    // out towards the border.
    for (int i = 0; i < n; i++)
        d[i] = (float(patch->data[i]) * 0.003921569f - 0.5f) * w[i];
}

namespace {

// Copies the interleaved channels of src (C per cell) into dst's real planes.
void split_channel(const DtMat *src, DtMat *dst)
{
    DT_ASSERT(src->complex == 0);
    const int n = src->row * src->col, C = src->channel;
    const float *s = dtmat_f(src);
    float *d = dtmat_f(dst);
    // The extractors store a cell's channels together, whereas the transform works plane by plane.
    // With 31 channels, channel 3 of cell 2 moves from s[65] to d[3 * n + 2].
    for (int c = 0; c < C; c++)
        for (int p = 0; p < n; p++)
            d[c * n + p] = s[p * C + c];
}

} // namespace

bool get_hog_features(const UCHAR2DMEMC *patch, kcf_workspace *ws, const DtMat *window, DtMat *dst, int feature_type)
{
    hog_context *hog = &ws->hog;
    bool ok;
    switch (feature_type) {
    case 8: ok = hog8_features(hog, patch->data, patch->size.cols, patch->size.rows); break;
    case 9: ok = hog9_features(hog, patch->data, patch->size.cols, patch->size.rows); break;
    case 18: ok = hog18_features(hog, patch->data, patch->size.cols, patch->size.rows); break;
    case 31: ok = fhog31_features(hog, patch->data, patch->size.cols, patch->size.rows); break;
    default: ok = hog->xf_2x_mem.p != nullptr; break;
    }
    if (!ok)
        return false;
    // Checked after the extraction because the extractor may have rebuilt the grid for this patch
    // size; a mismatch would make the copy below run over dst.
    DT_ASSERT(hog->fw == dst->col && hog->fh == dst->row);
    DtMat src{};
    dtmat_create(&src, hog->fh, hog->fw, DT_32F, feature_type, 0, hog->xf_2x_mem.p);
    split_channel(&src, dst);
    const int n = dst->row * dst->col;
    const float *w = dtmat_f(window);
    float *d = dtmat_f(dst);
    for (int c = 0; c < dst->channel; c++)
        for (int p = 0; p < n; p++)
            d[c * n + p] *= w[p];
    return true;
}

// Both sides must be at least 2, as the divisor is the size minus one. Along a side of 5 the
// weights are 0, 0.5, 1, 0.5 and 0, which hides the jump where the cyclic transform joins opposite
// edges.
void kcf_hann_window(SIZEC size, DtMat *dst)
{
    const int cols = size.cols, rows = size.rows;
    dtmat_create(dst, rows, cols, DT_32F, 1, 0, nullptr);
    if (!dst->data)
        return;
    const float two_pi = 6.2831855f;
    float *h = dtmat_f(dst);
    for (int i = 0; i < rows; i++) {
        const float hy = 0.5f * (1.0f - cosf(two_pi * float(i) / float(rows - 1)));
        for (int j = 0; j < cols; j++)
            h[i * cols + j] = 0.5f * (1.0f - cosf(two_pi * float(j) / float(cols - 1))) * hy;
    }
}

// Offset of the vertex of the parabola through three neighbouring scores. For 0.6, 1.0 and 0.8 it
// is 0.5 * 0.2 / 0.6 = 0.17 towards the right. When c is the largest the result stays within
// -0.5..0.5, and three equal scores give 0.
float kcf_subpixel_peak(float l, float c, float r)
{
    const float d = 2 * c - r - l;
    return d != 0 ? 0.5f * (r - l) / d : 0.0f;
}
