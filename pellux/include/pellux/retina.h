// Retina detector: the library's single-shot detector. A caller describes a
// network (size variants, output layers, heads) in a retina_model_info_t;
// retina_create picks the variant that best fits the image, builds the batch
// classifier and prepares lookup tables; retina_process runs the network on
// one region and turns the quantised outputs into boxes: anchor heads
// (softmax or sigmoid scores, anchor or distribution-coded boxes), YOLO heads
// and face heads with four or five landmarks. Every head's boxes go through
// one NMS, which besides the IoU rule drops a box that lies mostly inside a
// larger, higher-scoring box of its class. Also here: the Mask R-CNN
// pipeline, face alignment and the pose heads.
//
// Decoders read int8 tensors laid out as the classifier hands them back
// (net_util.h): cell (u, v) of a level at element (u x D2 + v) x C, u along x.
// A handle is used by one thread at a time; results stay in the handle until
// the next call or retina_release.
#pragma once

#include "pellux/ax_core.h"
#include "pellux/cv_util.h"
#include "pellux/net_util.h"

#include <string>
#include <vector>

struct retina_variant_t {
    int width, height;
    std::string net_path, blob_path;
};

struct retina_feature_t {
    const float *anchor;  // anchor_num (width, height) pairs in network pixels
    int anchor_num;
    int step;
};

struct retina_anchor_cfg_t {
    const retina_feature_t *feature;
    const float *var;  // centre and size variances
    int feature_num;
    int sigmoid_head;  // 1: one sigmoid per class; else softmax with background channel 0
    int class_num;
};

struct retina_head_t {
    std::vector<int> exp_layers, sigmoid_layers, class_project_table;
    const retina_anchor_cfg_t *cfg;
    int type;
};

// Head types.
enum {
    RETINA_FACE5 = 0,
    RETINA_ANCHOR = 1,
    RETINA_YOLO_SQ = 2,
    RETINA_YOLO_EXP = 3,
    RETINA_FACE4 = 4,
    RETINA_ANCHOR_DFL = 5,  // multi-head form; single-head: Mask R-CNN
    RETINA_POSE_YOLO = 6,
    RETINA_POSE_DFL = 7,
};

struct retina_model_info_t {
    std::vector<retina_variant_t> variants;
    std::vector<int> output_layers;
    std::vector<int> exp_layers, sigmoid_layers, class_project_table;  // single-head form
    const retina_anchor_cfg_t *head;
    float aspect_ratio;  // >= 0 replaces the image's ratio in the variant choice
    int type;
    int keep_model_memory;
    int io_mem_shared;
    std::vector<retina_head_t> heads;  // not empty: multi-head form
};

struct prior_box_t {
    const retina_anchor_cfg_t *cfg;
    ax_double_array_t exp_table;      // 256 entries per level: exp(s x i), i = -128..127
    ax_double_array_t sigmoid_table;  // 256 entries per level: e / (e + 1)
    ax_int8_array_t score_thr_q;      // per-class thresholds of a sigmoid head, int8 logits
    ax_int_array_t class_map;
    int type;
    int first_output;
    int first_threshold;
};

struct face_box_t {
    int32_t x0, y0, x1, y1;
    float score;
    int32_t pts[5][2];
};
struct ax_face_box_array_t {
    face_box_t *data;
    int count;
};

struct retina_t {
    prior_box_t prior;  // single-head form
    batch_classify_model_t *model;
    int img_width, img_height;
    int input_width, input_height;
    int type;
    ax_face_box_array_t faces;
    ax_detect_box_array_t boxes;
    std::vector<prior_box_t> *priors;  // multi-head form, else null
};

struct retina_in_t {
    ax_yuv_t img;
    ax_rect_t roi;
    float score_thr[100];
    float nms_iou;
    float nms_min;  // threshold on intersection over the smaller area
};

struct retina_out_t {
    ax_face_box_array_t *faces;
    ax_detect_box_array_t *boxes;
};

// Null when the classifier cannot be built or a class map has the wrong
// length. A variant index out of range throws std::out_of_range.
retina_t *retina_create(vx_context ctx, ax_size_t img, ImageFormat_E fmt, retina_model_info_t *info, int variant);
void retina_process(retina_t *r, retina_in_t *in, retina_out_t *out);
void retina_release(retina_t *r);
void retina_prior_release(prior_box_t *p);

void apply_detect_normal(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input,
                         float *thr, float iou, float min, std::vector<ax_detect_box_t> &out, int mode);
void apply_detect_yolo(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input, float *thr,
                       float iou, float min, std::vector<ax_detect_box_t> &out);

// ---- Mask R-CNN (single-head form, type 5)

// A box with 17 keypoints (x, y in image pixels) and their scores; a
// rejected point is (0, 0) with score 0.
struct ax_human_box_pts_t {
    int32_t x0, y0, x1, y1, class_id, label;
    float score;
    int32_t pts[17][2];
    float pts_score[17];
};
typedef ax_human_box_pts_t ax_detect_box_kpt_t;
struct ax_detect_box_kpt_array_t {
    ax_detect_box_kpt_t *data;
    int count;
};

struct maskrcnn_roialign_cls_kpt_t {
    prior_box_t prior;
    vx_graph graph;
    std::vector<std::string> out_names;
    std::vector<vx_tensor> out_tensors;
    std::vector<ax_output_layer_t> layers;
};

struct maskrcnn_roialign_cls_kpt_model_info_t {
    std::vector<int> output_layers, exp_layers, sigmoid_layers, class_project_table;
    const retina_anchor_cfg_t *cfg;
};

struct maskrcnn_det_kpt_model_t {
    std::vector<maskrcnn_roialign_cls_kpt_t *> *levels;
    ax_detect_box_kpt_array_t results;
    int pooled_h, pooled_w;
    int param0, param1;  // passed on to the RoiAlign runtime
};

struct maskrcnn_in_t {
    ax_yuv_t img;
    ax_rect_t roi;
    float rpn_thr[100];
    float rpn_nms_iou;
    float nms_min;
    int pre_nms_top_n, post_nms_top_n;
    float cls_thr[100];
    float cls_nms_iou;
    float kpt_thr;
};

struct maskrcnn_out_t {
    ax_detect_box_kpt_array_t *results;
};

// Four model files: the head network and its weight file, then the adapter
// network and its weight file (see the runtime's CreateRoiAlignNetGraph).
// Null when a file does not load, the graph does not verify, a query fails or
// the class map has the wrong length.
maskrcnn_roialign_cls_kpt_t *roialign_cls_kpt_model_create(vx_context ctx, const char *net, const char *weight,
                                                           const char *net2, const char *weight2,
                                                           maskrcnn_roialign_cls_kpt_model_info_t *info);
void roialign_cls_kpt_model_release(maskrcnn_roialign_cls_kpt_t *m);
void retina_process_maskrcnn(retina_t *r, maskrcnn_det_kpt_model_t *cls, maskrcnn_det_kpt_model_t *kpt,
                             maskrcnn_in_t *in, maskrcnn_out_t *out);
void apply_detect_maskrcnn_rpn(retina_t *r, std::vector<ax_tensor_t> &outputs, maskrcnn_in_t *in,
                               std::vector<ax_detect_box_t> &out);

// ---- Pose heads (single-head form, types 6 and 7)

struct retina_pose_in_t {
    ax_yuv_t img;
    ax_rect_t roi;
    float score_thr[100];
    float nms_iou;
    float nms_min;
    float kpt_thr;
};

struct retina_pose_out_t {
    std::vector<ax_human_box_pts_t> boxes;  // appended to by every call
};

void retina_process_humanpose(retina_t *r, retina_pose_in_t *in, retina_pose_out_t *out);
void apply_detect_pose_yolo(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input,
                            float *thr, float iou, float min, float *kpt_thr, std::vector<ax_human_box_pts_t> &out);
void apply_detect_pose_yolov8(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input,
                              float *thr, float iou, float min, float *kpt_thr, std::vector<ax_human_box_pts_t> &out);

// ---- Face alignment

// 1-based matrices and vectors.
double **dmatrix(int nrl, int nrh, int ncl, int nch);
void free_dmatrix(double **m, int nrl, int nrh, int ncl, int nch);
double *dvector(int nl, int nh);
void free_dvector(double *v, int nl, int nh);
double pythag(double a, double b);
// Singular value decomposition of the 1-based m x n matrix a (a becomes U).
void svdcmp(double **a, int m, int n, double *w, double **v);
// Moore-Penrose pseudo-inverse of the 1-based m x n matrix a into the n x m out.
void invert(double **a, int m, int n, double **out);
// Least-squares similarity from five points to five points: out = [a, b, c, -b, a, d].
void findNonreflectiveSimilarity(const double *src, const double *dst, double *out);
void findNonreflectiveSimilarity_2point(const double *src, const double *dst, double *out);
// Inverse (dst to src) of the perspective transform of four point pairs; nine values.
void findPerspectiveTransform(const double *src, const double *dst, double *out);

struct nv_fets_t {
    int32_t words[12];  // not read here
    int32_t x, y, width, height;  // source area the warp may read
    double pts[5][2];
};
int warp_set_v0(nv_fets_t face, double *out);
int warp_set_v1(nv_fets_t face, double *out);
int warp_set_quality(nv_fets_t face, double *out);
int judge_roi_20(const double *warp, int x, int y, int height, int width, int out_height, int out_width, int tile);

struct nn_yuv_t {
    int32_t width, height;
    void *y_virt;
    void *uv_virt;
    uint32_t y_phys;
    uint32_t uv_phys;
    int32_t format;
};
ax_yuv_t nnyuv2axyuv(const nn_yuv_t *y);
