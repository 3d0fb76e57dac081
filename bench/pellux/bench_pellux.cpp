// Decode + NMS of 10k candidate boxes by the anchor decoder against OpenCV's
// cv::dnn::NMSBoxes on the same (already decoded) boxes.
#include "bench_cli.h"
#include "retina_internal.h"

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Times f as a whole on each run and returns the middle time, index 7 of 15 here. Since f is
// called repeatedly, it has to reset its own output; runs must be at least 1.
template <typename F>
double Median(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(Ms(a, std::chrono::steady_clock::now()));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    BenchCommandLine(argc, argv,
                     "Decode and NMS of 10k candidate boxes by the anchor decoder against OpenCV's "
                     "cv::dnn::NMSBoxes on the\nsame boxes. Last line: pellux nms10k ratio_to_opencv=<r>");
    // A sigmoid anchor head of 100 x 100 cells, one anchor, one class: every
    // cell is a candidate (10k boxes) with its own score and box deltas.
    const int G = 100;
    float anchors[2] = {24, 24}, var[2] = {0.1f, 0.2f};
    retina_feature_t feature{anchors, 1, 8};
    retina_anchor_cfg_t cfg{&feature, var, 1, 1, 1};
    prior_box_t prior;
    retina_prior_init(&prior, &cfg, 1, {}, {0}, {}, 1, {1.0f / 16});
    // One int8 score and four int8 box deltas for each of the 10,000 cells.
    std::vector<ax_tensor_t> outs{ax_tensor_t(1, G, G, 1, AX_DTYPE_INT8), ax_tensor_t(1, G, G, 4, AX_DTYPE_INT8)};
    outs[0].set_fix_scale(1.0 / 16);
    outs[1].set_fix_scale(1.0 / 64);
    // The fixed seed gives the same scores and boxes on every run, so figures can be compared
    // between builds.
    std::mt19937 rng(5);
    auto *sc = static_cast<int8_t *>(outs[0].data);
    auto *bx = static_cast<int8_t *>(outs[1].data);
    // Raw scores of 0 to 126 become 0 to 7.875 at the scale of 1/16; none is negative, so no
    // sigmoid falls below 0.5.
    for (int i = 0; i < G * G; i++) sc[i] = int8_t(rng() % 127);
    // Raw deltas of -64 to 64 become -1 to 1 at the scale of 1/64. The cast to int keeps the
    // subtraction signed.
    for (int i = 0; i < G * G * 4; i++) bx[i] = int8_t(int(rng() % 129) - 64);
    float thr[100] = {0.5f};
    const ax_rect_t roi{0, 0, G * 8, G * 8};
    const ax_size_t input{G * 8, G * 8};
    const float iou = 0.45f;

    std::vector<ax_detect_box_t> ours;
    double t_ours = Median(15, [&] {
        // Clearing keeps the vector's capacity, and the last run's boxes remain for the count
        // printed below.
        ours.clear();
        apply_detect_normal(&prior, outs, roi, input, thr, iou, 1.0f, ours, 1);
    });

    // The same candidates, decoded once, for OpenCV.
    std::vector<ax_detect_box_t> all;
    prior_box_t keep_all = prior;
    float low[100] = {0.0f};
    {
        std::vector<ax_detect_box_t> tmp;
        // An IoU is at most 1, so a limit of 2.0 can never be exceeded.
        apply_detect_normal(&keep_all, outs, roi, input, low, 2.0f, 2.0f, tmp, 1);  // nothing suppressed
        all = tmp;
    }
    std::vector<cv::Rect> rects;
    std::vector<float> scores;
    for (auto &b : all) {
        // The corners are taken as inclusive, hence the + 1: x0 = 10 and x1 = 33 make a width of
        // 24.
        rects.emplace_back(b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
        scores.push_back(b.score);
    }
    std::vector<int> kept;
    // Only OpenCV's suppression is timed here, with the same IoU limit, while the first figure
    // includes decoding as well.
    double t_cv = Median(15, [&] {
        kept.clear();
        cv::dnn::NMSBoxes(rects, scores, 0.0f, iou, kept);
    });
    retina_prior_release(&prior);
    std::printf("candidates %zu\n", all.size());
    std::printf("pellux decode+nms: %.3f ms, kept %zu\n", t_ours, ours.size());
    std::printf("opencv NMSBoxes:   %.3f ms, kept %zu\n", t_cv, kept.size());
    // Below 1 the decoder is faster despite that extra work: 2 ms against 4 ms prints 0.500.
    std::printf("pellux nms10k ratio_to_opencv=%.3f\n", t_ours / t_cv);
    return 0;
}
