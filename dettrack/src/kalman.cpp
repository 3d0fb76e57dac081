/*
 * Tracks a box as centre, area and aspect ratio with a linear Kalman filter and turns the estimate
 * back into pixel corners. A box_tracker pairs the filter with the last measured values, which
 * stand in when a prediction is implausible. After creation it must be started with a box and then
 * corrected with each measurement; correction both stores the values and updates the filter.
 * Prediction changes nothing, so it may be repeated between corrections.
 */
#include "kalman.h"

#include "dt_log.h"

#include <cmath>

// Every matrix is also kept in a saved copy for start to restore. The filter is not usable for
// update until start has been called.
kalman_filter::kalman_filter(const Eigen::MatrixXd &A, const Eigen::MatrixXd &C, const Eigen::MatrixXd &Q,
                             const Eigen::MatrixXd &R, const Eigen::MatrixXd &P0, double dt)
    : transition(A), measurement(C), process_noise(Q), measurement_noise(R), covariance(P0), initial_covariance(P0),
      saved_transition(A), saved_measurement(C), saved_process_noise(Q), saved_measurement_noise(R),
      saved_initial_covariance(P0), meas_size(int(C.rows())), state_size(int(A.rows())), time_step(dt)
{
    identity = Eigen::MatrixXd::Identity(state_size, state_size);
    estimate = Eigen::VectorXd::Zero(state_size);
    next_estimate = Eigen::VectorXd::Zero(state_size);
}

// Resets everything a former use changed, so one filter can serve one target after another.
void kalman_filter::start(const Eigen::VectorXd &x0)
{
    estimate = x0;
    covariance = initial_covariance;
    start_time = time = 0;
    started = true;
    transition = saved_transition;
    measurement = saved_measurement;
    process_noise = saved_process_noise;
    measurement_noise = saved_measurement_noise;
    covariance = saved_initial_covariance;
    identity = Eigen::MatrixXd::Identity(state_size, state_size);
}

void kalman_filter::update(const Eigen::VectorXd &y)
{
    DT_ASSERT(started);
    // The prediction must come first: gain and correction below both use the covariance already
    // carried forward. For the aspect, a fresh variance of 1 grows to 1.01 and the gain is 1.01 /
    // 1.012, about 0.998, so the first measurement nearly replaces the prediction.
    next_estimate = transition * estimate;
    covariance = transition * covariance * transition.transpose() + process_noise;
    gain = covariance * measurement.transpose() *
           (measurement * covariance * measurement.transpose() + measurement_noise).partialPivLu().inverse();
    next_estimate += gain * (y - measurement * next_estimate);
    covariance = (identity - gain * measurement) * covariance;
    estimate = next_estimate;
    time += time_step;
}

// Expects y2 >= y1, since the aspect divides by the height. Corners 10, 20, 19, 39 give centre 15,
// 30, area 200 and aspect 0.5.
Eigen::Vector4d box_to_measurement(BoxCorners b)
{
    const int w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
    // The centre of the pixels x1..x2 is (x1 + x2 + 1) / 2 in edge
    // coordinates, which the prediction turns back into the same corners.
    const float cx = float(b.x1 + b.x2 + 1) * 0.5f;
    const float cy = float(b.y1 + b.y2 + 1) * 0.5f;
    return Eigen::Vector4d(cx, cy, float(w * h), float(w) / float(h));
}

box_tracker *box_tracker_create()
{
    Eigen::MatrixXd A = Eigen::MatrixXd::Identity(7, 7);
    // Each step adds the velocities to centre and area; the aspect has no velocity and is
    // predicted unchanged.
    A(0, 4) = A(1, 5) = A(2, 6) = 1;
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(4, 7);
    C.block(0, 0, 4, 4) = Eigen::MatrixXd::Identity(4, 4);
    const Eigen::MatrixXd Q = 0.01 * Eigen::MatrixXd::Identity(7, 7);
    const Eigen::MatrixXd R = 0.002 * Eigen::MatrixXd::Identity(4, 4);
    const Eigen::MatrixXd P0 = Eigen::MatrixXd::Identity(7, 7);
    auto *bt = new box_tracker{};
    bt->kf = new kalman_filter(A, C, Q, R, P0, 1.0);
    return bt;
}

void box_tracker_destroy(box_tracker *bt)
{
    if (!bt)
        return;
    delete bt->kf;
    delete bt;
}

// Velocities start at 0. The last measured values are not set here, so a correction must follow
// before a prediction can fall back on them.
void box_tracker_start(box_tracker *bt, BoxCorners box)
{
    Eigen::VectorXd x0 = Eigen::VectorXd::Zero(7);
    x0.head<4>() = box_to_measurement(box);
    bt->kf->start(x0);
}

void box_tracker_correct(box_tracker *bt, BoxCorners box)
{
    const Eigen::Vector4d m = box_to_measurement(box);
    bt->cx = float(m[0]);
    bt->cy = float(m[1]);
    bt->area = float(m[2]);
    bt->aspect = float(m[3]);
    bt->kf->update(m);
}

BoxCorners box_tracker_predict(const box_tracker *bt)
{
    const Eigen::VectorXd v = bt->kf->predicted();
    float cx = float(v[0]), cy = float(v[1]), area = float(v[2]), aspect = float(v[3]);
    if (area < 36 || area > 2073600 || double(aspect) < 0.1 || aspect > 10) {
        cx = bt->cx;
        cy = bt->cy;
        area = bt->area;
        aspect = bt->aspect;
    }
    // Area times aspect is the width squared: 200 * 0.5 gives width 10, and 10 / 0.5 gives height
    // 20. With centre x 15 the edges are 10 and 20, and the - 1 below makes the right corner
    // inclusive, 19.
    const float w = std::sqrt(area * aspect), h = w / aspect;
    // Edges rounded to the nearest pixel (symmetric about 0, unlike a
    // truncation), so a box is predicted where it was measured.
    const float left = cx - w * 0.5f, top = cy - h * 0.5f;
    return BoxCorners{int(std::lround(left)), int(std::lround(top)), int(std::lround(left + w)) - 1,
                      int(std::lround(top + h)) - 1};
}
