// Kalman box filter: a constant-velocity linear Kalman filter over a box's
// centre, area and aspect ratio (state: cx, cy, area, aspect and the
// velocities of cx, cy and area; measurement: cx, cy, area, aspect), with
// the conversions between boxes in corner form and measurements.
#pragma once

#include <Eigen/Dense>

class kalman_filter {
public:
    kalman_filter(const Eigen::MatrixXd &transition, const Eigen::MatrixXd &measurement,
                  const Eigen::MatrixXd &process_noise, const Eigen::MatrixXd &measurement_noise,
                  const Eigen::MatrixXd &initial_covariance, double time_step);
    // Sets the state and covariance and restores the matrices from their
    // saved copies.
    void start(const Eigen::VectorXd &x0);
    // One prediction and correction step with measurement y; the filter must
    // have been started.
    void update(const Eigen::VectorXd &y);
    // The state one step ahead, without changing the filter.
    Eigen::VectorXd predicted() const { return transition * estimate; }
    const Eigen::VectorXd &state() const { return estimate; }
    const Eigen::MatrixXd &cov() const { return covariance; }
    bool is_started() const { return started; }

private:
    Eigen::MatrixXd transition, measurement, process_noise, measurement_noise, covariance, gain, initial_covariance;
    Eigen::MatrixXd saved_transition, saved_measurement, saved_process_noise, saved_measurement_noise,
        saved_initial_covariance;
    int meas_size, state_size;
    double start_time = 0, time = 0, time_step;
    bool started = false;
    Eigen::MatrixXd identity;
    Eigen::VectorXd estimate, next_estimate;
};

// Box corners, inclusive: x2 = x + w - 1, y2 = y + h - 1.
struct BoxCorners {
    int x1, y1, x2, y2;
};

// The filter as a target holds it, with the last measured box.
struct box_tracker {
    kalman_filter *kf;
    float cx, cy, area, aspect;
};

box_tracker *box_tracker_create();
void box_tracker_destroy(box_tracker *bt);
void box_tracker_start(box_tracker *bt, BoxCorners box);
void box_tracker_correct(box_tracker *bt, BoxCorners box);
// The box expected in the next frame; an implausible prediction (area below
// 36 or above 1920 x 1080, aspect outside 0.1..10) gives the last measured box.
BoxCorners box_tracker_predict(const box_tracker *bt);
// The measurement (cx, cy, area, aspect) of a box.
Eigen::Vector4d box_to_measurement(BoxCorners box);
