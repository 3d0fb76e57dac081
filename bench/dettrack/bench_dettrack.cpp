// Tracker speed: milliseconds per frame for 1, 10 and 50 targets on
// synthetic 1280 x 720 video with a detection for (nearly) every target in
// every frame, for the library's Kalman (algorithm 1) and correlation
// (algorithm 2) paths, beside OpenCV's TrackerKCF run per target (its own
// Gaussian kernel and colour-name features; detections not used) and a
// SORT-style baseline written here with OpenCV (overlap cost, KalmanFilter
// per target, optimal assignment). One thread everywhere.
//
// Last line: dettrack targets50 ms_per_frame=<algorithm 2> opencv_kcf_ms=<TrackerKCF>
#include "assignment.h"
#include "bench_cli.h"
#include "detect_based_tracker.h"
#include "scene.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/video/tracking.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Times several trackers on the same rendered scenes and reports their mean cost per frame. For
// each target count, main builds one Video and hands it unchanged to RunDettrack, once per
// algorithm, then to RunOpenCvKcf and RunSort. RunDettrack gets pixels and detections in every
// frame, RunOpenCvKcf uses detections from frame 0 alone, and RunSort works on boxes without
// pixels. Each runner keeps its own tracker state and walks the frames in order. With 60 frames
// and 5 of warm-up, the time of frames 5 to 59 is summed and divided by 55.
constexpr int kFrames = 60;
constexpr int kWarmup = 5;

// Only differences between two calls mean anything, as the steady clock has no fixed starting
// point.
double NowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Everything is rendered ahead of the runs, so drawing and colour conversion never fall inside a
// timed stretch. Index f means the same frame in grey, bgr and scene.detections.
struct Video {
    SyntheticScene scene;
    std::vector<cv::Mat> grey, bgr;
};

Video MakeVideo(int targets)
{
    SceneConfig cfg;
    cfg.width = 1280;
    cfg.height = 720;
    cfg.frames = kFrames;
    cfg.objects = targets;
    // The seed depends on the target count alone, 110 for 10 targets, so a given count asks for
    // the same scene on every run.
    cfg.seed = 100 + unsigned(targets);
    cfg.miss_rate = 0.05;
    cfg.miss_run_rate = 0;
    cfg.false_rate = 0.2;
    Video v{MakeScene(cfg), {}, {}};
    for (int f = 0; f < kFrames; f++) {
        // Must be created inside the loop: push_back copies only the Mat header, so one Mat shared
        // by all passes would leave every entry showing the last frame.
        cv::Mat g(cfg.height, cfg.width, CV_8UC1);
        RenderFrame(v.scene, f, g.data);
        cv::Mat c;
        cv::cvtColor(g, c, cv::COLOR_GRAY2BGR);
        v.grey.push_back(g);
        v.bgr.push_back(c);
    }
    return v;
}

// Returns the mean time of dtbased_tk_update in ms and sets *tracked to the mean number of targets
// it put out, both over the frames after warm-up. Boxes are gathered before the clock starts, so
// that work is not charged to the library.
double RunDettrack(const Video &v, int algorithm, double *tracked)
{
    dtbased_tk *tk = dtbased_tk_create();
    tk->algorithm = algorithm;
    tk->max_targets = 128;
    tk->kcf_max_frames = 10;
    tk->new_target_min_score = 0.5f;
    double total = 0;
    long targets = 0;
    for (int f = 0; f < kFrames; f++) {
        std::vector<dtbased_tk_box> boxes;
        for (const SceneDetection &d : v.scene.detections[size_t(f)])
            boxes.push_back(dtbased_tk_box{d.x, d.y, d.w, d.h, d.score});
        dtbased_tk_in in{};
        in.image = v.grey[size_t(f)].data;
        in.width = v.grey[size_t(f)].cols;
        in.height = v.grey[size_t(f)].rows;
        in.boxes = boxes.data();
        in.box_count = int(boxes.size());
        dtbased_tk_out *out = nullptr;
        const double t0 = NowMs();
        dtbased_tk_update(tk, &in, &out);
        // The tracker still has to see the warm-up frames, since its state builds up from them;
        // only their time and target counts are left out.
        if (f >= kWarmup) {
            total += NowMs() - t0;
            targets += out->count;
        }
    }
    dtbased_tk_release(tk);
    *tracked = double(targets) / (kFrames - kWarmup);
    return total / (kFrames - kWarmup);
}

// One TrackerKCF per object present in the first frame, updated every frame.
double RunOpenCvKcf(const Video &v)
{
    std::vector<cv::Ptr<cv::TrackerKCF>> trackers;
    for (const SceneDetection &d : v.scene.detections[0]) {
        // A negative truth_id marks a detection with no real object behind it. An object missed in
        // frame 0 gets no tracker, so there may be fewer trackers than targets.
        if (d.truth_id < 0)
            continue;
        auto t = cv::TrackerKCF::create();
        t->init(v.bgr[0], cv::Rect(d.x, d.y, d.w, d.h));
        trackers.push_back(t);
    }
    double total = 0;
    // Frame 0 went into init, so updates begin at frame 1; the cost of init is not timed.
    for (int f = 1; f < kFrames; f++) {
        const double t0 = NowMs();
        for (auto &t : trackers) {
            cv::Rect box;
            t->update(v.bgr[size_t(f)], box);
        }
        if (f >= kWarmup)
            total += NowMs() - t0;
    }
    return total / (kFrames - kWarmup);
}

// Overlap area over joint area, from 0 to 1. Two 10 x 10 boxes shifted by 5 share 50 of 150,
// giving 0.33. Testing inter first avoids dividing by zero for empty boxes.
double Iou(const cv::Rect2d &a, const cv::Rect2d &b)
{
    const double inter = (a & b).area();
    return inter > 0 ? inter / (a.area() + b.area() - inter) : 0;
}

// SORT: a constant-velocity Kalman filter per track over (cx, cy, area,
// aspect), overlap cost, optimal assignment, gate 0.3, tracks dropped after
// a missed frame.
double RunSort(const Video &v)
{
    struct Track {
        cv::KalmanFilter kf;
        cv::Rect2d box;
    };
    auto state = [](const cv::Rect2d &r) -> cv::Mat {
        return (cv::Mat_<float>(4, 1) << float(r.x + r.width / 2), float(r.y + r.height / 2), float(r.area()),
                float(r.width / r.height));
    };
    // Inverse of state: a 20 x 40 box has area 800 and aspect 0.5, so w is the root of 400, which
    // is 20, and h is 800 / 20 = 40. The lower bounds of 1 matter because a predicted area can
    // fall to zero or below, which would break the root and the division.
    auto rect = [](const cv::Mat &s) {
        const double w = std::sqrt(std::max(1.0, double(s.at<float>(2) * s.at<float>(3))));
        const double h = s.at<float>(2) / std::max(1.0, w);
        return cv::Rect2d(s.at<float>(0) - w / 2, s.at<float>(1) - h / 2, w, h);
    };
    std::vector<Track> tracks;
    double total = 0;
    for (int f = 0; f < kFrames; f++) {
        const double t0 = NowMs();
        std::vector<cv::Rect2d> dets;
        for (const SceneDetection &d : v.scene.detections[size_t(f)])
            if (d.score >= 0.5f)
                dets.emplace_back(d.x, d.y, d.w, d.h);
        std::vector<cv::Rect2d> pred;
        // predict must run once per track and frame, before correct, because it moves the filter's
        // state forward by one frame.
        for (Track &t : tracks)
            pred.push_back(rect(t.kf.predict()));
        std::vector<std::vector<double>> cost(pred.size(), std::vector<double>(dets.size()));
        for (size_t i = 0; i < pred.size(); i++)
            for (size_t j = 0; j < dets.size(); j++)
                cost[i][j] = -Iou(pred[i], dets[j]);
        // The assignment minimises, hence the negated overlaps. It gives one entry per track, the
        // detection's index or a negative number for none.
        const std::vector<int> asg = MinCostAssign(cost);
        std::vector<char> used(dets.size(), 0);
        std::vector<Track> next;
        for (size_t i = 0; i < tracks.size(); i++) {
            const int j = asg[i];
            // A track without a partner, or with too little overlap, is not copied to next and so
            // ends here. Its detection stays unused and can start a new track below.
            if (j < 0 || -cost[i][size_t(j)] < 0.3)
                continue;
            used[size_t(j)] = 1;
            tracks[i].kf.correct(state(dets[size_t(j)]));
            tracks[i].box = dets[size_t(j)];
            // Copies the Mat headers, not the matrices, so old and new track share one filter
            // until the old list goes away at the end of this pass.
            next.push_back(tracks[i]);
        }
        for (size_t j = 0; j < dets.size(); j++) {
            if (used[j])
                continue;
            // Seven state values, four of them measured: centre x, centre y, area and aspect, then
            // the speeds of the first three. The ones at (0,4), (1,5) and (2,6) add each speed to
            // its value per frame; aspect has no speed and stays constant.
            Track t{cv::KalmanFilter(7, 4, 0, CV_32F), dets[j]};
            cv::setIdentity(t.kf.transitionMatrix);
            t.kf.transitionMatrix.at<float>(0, 4) = t.kf.transitionMatrix.at<float>(1, 5) =
                t.kf.transitionMatrix.at<float>(2, 6) = 1;
            t.kf.measurementMatrix = cv::Mat::eye(4, 7, CV_32F);
            cv::setIdentity(t.kf.processNoiseCov, cv::Scalar::all(0.01));
            cv::setIdentity(t.kf.measurementNoiseCov, cv::Scalar::all(1));
            cv::setIdentity(t.kf.errorCovPost, cv::Scalar::all(10));
            t.kf.statePost = cv::Mat::zeros(7, 1, CV_32F);
            // rowRange is a view into statePost, so the copy fills the four measured values in
            // place and the speeds stay zero.
            state(dets[j]).copyTo(t.kf.statePost.rowRange(0, 4));
            next.push_back(t);
        }
        tracks.swap(next);
        if (f >= kWarmup)
            total += NowMs() - t0;
    }
    return total / (kFrames - kWarmup);
}

} // namespace

int main(int argc, char **argv)
{
    BenchCommandLine(argc, argv,
                     "Tracker speed in ms per frame for 1, 10 and 50 targets on synthetic 1280x720 video: the "
                     "library's two\npaths beside OpenCV's TrackerKCF and a SORT-style baseline. Last line:\n"
                     "  dettrack targets50 ms_per_frame=<algorithm 2> opencv_kcf_ms=<TrackerKCF>");
    // Keeps OpenCV from spreading its work over several cores, which would make the times per
    // frame hard to compare.
    cv::setNumThreads(1);
    printf("%-8s %14s %14s %14s %14s %12s\n", "targets", "dettrack_alg1", "dettrack_alg2", "opencv_kcf", "sort_opencv",
           "alg2_tracked");
    double alg2_50 = 0, kcf_50 = 0;
    for (int n : {1, 10, 50}) {
        const Video v = MakeVideo(n);
        double tracked1, tracked2;
        const double a1 = RunDettrack(v, 1, &tracked1);
        const double a2 = RunDettrack(v, 2, &tracked2);
        const double kcf = RunOpenCvKcf(v);
        const double sort = RunSort(v);
        printf("%-8d %11.3f ms %11.3f ms %11.3f ms %11.3f ms %12.1f\n", n, a1, a2, kcf, sort, tracked2);
        if (n == 50) {
            alg2_50 = a2;
            kcf_50 = kcf;
        }
    }
    printf("dettrack targets50 ms_per_frame=%.3f opencv_kcf_ms=%.3f\n", alg2_50, kcf_50);
    return 0;
}
