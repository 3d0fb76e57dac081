// Hungarian assignment against scipy's linear_sum_assignment, and the Kalman
// box filter against OpenCV's KalmanFilter with the same matrices.
#include "ioutrack.h"
#include "kalman.h"
#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

// Readable names for the box cases.
void PrintTo(const BoxCorners &b, std::ostream *os) { *os << b.x1 << "_" << b.y1 << "_" << b.x2 << "_" << b.y2; }

namespace {

// The result is two-sided in one array: the first rows entries give the column paired with each
// row, the next cols entries give the row paired with each column, and -1 marks one left out.
struct Solved {
    std::vector<int> assignment;
    long total = 0;
};

// Takes the matrix row by row, so cell (r, c) is cost[r * cols + c], while SIZEC wants the width
// first. The Hungarian struct starts zeroed and is released before returning, so no solver state
// carries over between calls.
Solved Solve(const std::vector<int> &cost, int rows, int cols)
{
    Hungarian h{};
    Solved s;
    // -7 is neither an index nor the -1 for unpaired, so an entry the solver leaves unwritten
    // fails the comparisons below.
    s.assignment.assign(size_t(rows + cols), -7);
    linear_assignment(&h, cost.data(), SIZEC{cols, rows}, s.assignment.data());
    // The total is rebuilt from the row half of the result. With no columns every row should be
    // -1, so the empty cost vector is not indexed.
    for (int r = 0; r < rows; r++)
        if (s.assignment[size_t(r)] >= 0)
            s.total += cost[size_t(r * cols + s.assignment[size_t(r)])];
    hungarian_release(&h);
    return s;
}

TEST(Hungarian, SmallKnownAnswers)
{
    // 2 rows x 3 columns whose cheapest pairs are (0, 1) and (1, 2).
    Solved a = Solve({5, 1, 9, 8, 7, 2}, 2, 3);
    // The pairs cost 1 + 2 = 3. Read the list as rows {1, 2} and then columns {-1, 0, 1}: column 0
    // stays free, column 1 belongs to row 0 and column 2 to row 1.
    EXPECT_EQ(a.assignment, (std::vector<int>{1, 2, -1, 0, 1}));
    // All equal: the diagonal.
    Solved b = Solve(std::vector<int>(12, 4), 3, 4);
    // Any three disjoint pairs cost 12 here, so this pins how ties are broken, not only that the
    // answer is optimal.
    EXPECT_EQ(b.assignment, (std::vector<int>{0, 1, 2, 0, 1, 2, -1}));
    // 3 rows x 2 columns: one row is left out.
    Solved c = Solve({1, 9, 9, 1, 5, 5}, 3, 2);
    // Rows 0 and 1 take their cells of cost 1. Bringing in row 2 at cost 5 would raise the total
    // from 2 to 6.
    EXPECT_EQ(c.assignment, (std::vector<int>{0, 1, -1, 0, 1}));
    // No rows: every column -1; no columns (a null matrix): every row -1;
    // nothing at all: nothing written.
    Solved d = Solve({}, 0, 3);
    EXPECT_EQ(d.assignment, (std::vector<int>{-1, -1, -1}));
    Solved e = Solve({}, 3, 0);
    EXPECT_EQ(e.assignment, (std::vector<int>{-1, -1, -1}));
    std::vector<int> none{-7};
    Hungarian h{};
    linear_assignment(&h, nullptr, SIZEC{0, 0}, none.data());
    EXPECT_EQ(none[0], -7);
}

// Random matrices (square, rectangular both ways, with many ties, up to 200
// on a side) against scipy: equal totals everywhere, equal pairs where the
// optimum is unique, and a consistent two-sided result.
TEST(Hungarian, MatchesScipyOnRandomMatrices)
{
    struct Shape {
        int rows, cols, range;
    };
    // Costs run from -(range - 1) to 0, so ranges of 2 to 4 force many ties, while 1000 makes a
    // unique optimum likelier on small shapes.
    const std::vector<Shape> shapes = {{1, 1, 100},      {5, 5, 1000},     {3, 7, 1000},   {7, 3, 1000},   {12, 12, 4},
                                       {20, 20, 1000},   {8, 30, 3},       {30, 8, 1000},  {50, 50, 1000}, {40, 60, 2},
                                       {200, 200, 1000}, {150, 200, 1000}, {200, 120, 100}};
    std::mt19937 gen(2024);
    std::vector<std::vector<int>> costs;
    // The process id in both names keeps test processes running at the same time from overwriting
    // each other's files.
    const std::string in = "/tmp/dettrack-lsa-in-" + std::to_string(getpid());
    const std::string out = "/tmp/dettrack-lsa-out-" + std::to_string(getpid());
    {
        // The inner scope closes the stream, and so flushes it, before the script is started on
        // the file.
        std::ofstream f(in);
        for (const Shape &s : shapes) {
            for (int rep = 0; rep < 3; rep++) {
                std::vector<int> c(size_t(s.rows * s.cols));
                for (int &v : c)
                    v = -int(gen() % unsigned(s.range)); // the tracker's costs are mostly negative
                f << s.rows << " " << s.cols;
                for (int v : c)
                    f << " " << v;
                f << "\n";
                costs.push_back(std::move(c));
            }
        }
    }
    int status = -1;
    // Standard error is folded into the captured output, so a failing script explains itself in
    // the assertion message below.
    const std::string log = RunCapture(
        "/usr/bin/python3 " + SourceDir() + "/tests/dettrack/ref_assignment.py " + in + " " + out + " 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    std::ifstream ref(out);
    size_t k = 0;
    int unique_checked = 0;
    // The loops nest exactly as in the writing pass, so line k of the reference belongs to
    // costs[k]. Changing one order without the other compares unrelated matrices.
    for (const Shape &s : shapes) {
        for (int rep = 0; rep < 3; rep++, k++) {
            std::string line;
            ASSERT_TRUE(std::getline(ref, line));
            std::istringstream ls(line);
            long total;
            std::string first;
            // A reference line holds the total and then either "-", where only the total is
            // compared, or a list of row and column pairs.
            ls >> total >> first;
            const Solved got = Solve(costs[k], s.rows, s.cols);
            EXPECT_EQ(got.total, total) << s.rows << "x" << s.cols << " #" << rep;
            int paired = 0;
            for (int r = 0; r < s.rows; r++) {
                const int c = got.assignment[size_t(r)];
                if (c < 0)
                    continue;
                paired++;
                EXPECT_EQ(got.assignment[size_t(s.rows + c)], r);
            }
            // The smaller side must be paired completely. The total alone would not show a missing
            // pair whose cost is 0.
            EXPECT_EQ(paired, std::min(s.rows, s.cols));
            if (first == "-")
                continue;
            unique_checked++;
            std::vector<int> want(size_t(s.rows), -1);
            // The row of the first pair was already consumed as the token tested against "-", so
            // it is converted here and only its column is read before the loop takes whole pairs.
            int r = std::stoi(first), c;
            ls >> c;
            want[size_t(r)] = c;
            while (ls >> r >> c)
                want[size_t(r)] = c;
            EXPECT_EQ(std::vector<int>(got.assignment.begin(), got.assignment.begin() + s.rows), want)
                << s.rows << "x" << s.cols << " #" << rep;
        }
    }
    // Of the 39 matrices more than 10 must reach the pair comparison. Otherwise a script that
    // printed "-" each time would pass on totals alone.
    EXPECT_GT(unique_checked, 10);
    unlink(in.c_str());
    unlink(out.c_str());
}

// ---- Kalman box filter -----------------------------------------------------------

BoxCorners Corners(int x, int y, int w, int h) { return BoxCorners{x, y, x + w - 1, y + h - 1}; }

TEST(KalmanFilter, MatchesOpenCvStepByStep)
{
    box_tracker *bt = box_tracker_create();
    cv::KalmanFilter ref(7, 4, 0, CV_64F);
    cv::setIdentity(ref.transitionMatrix);
    // State elements 4, 5 and 6 are the per-step changes of elements 0, 1 and 2. Element 3 has no
    // rate, so a prediction carries it over unchanged.
    ref.transitionMatrix.at<double>(0, 4) = ref.transitionMatrix.at<double>(1, 5) =
        ref.transitionMatrix.at<double>(2, 6) = 1;
    ref.measurementMatrix = cv::Mat::zeros(4, 7, CV_64F);
    for (int i = 0; i < 4; i++)
        ref.measurementMatrix.at<double>(i, i) = 1;
    // These noise levels and the unit start covariance must equal the tracker's own. A change on
    // one side shows up in the covariance comparison below.
    cv::setIdentity(ref.processNoiseCov, cv::Scalar::all(0.01));
    cv::setIdentity(ref.measurementNoiseCov, cv::Scalar::all(0.002));
    cv::setIdentity(ref.errorCovPost, cv::Scalar::all(1));

    const BoxCorners first = Corners(100, 50, 40, 80);
    box_tracker_start(bt, first);
    const Eigen::Vector4d m0 = box_to_measurement(first);
    ref.statePost = cv::Mat::zeros(7, 1, CV_64F);
    for (int i = 0; i < 4; i++)
        ref.statePost.at<double>(i) = m0[i];

    std::mt19937 gen(7);
    // The corner moves 3 right and 1 down per step with jitter of up to 2 and 1 pixels, and the
    // size grows slowly, so all three rates are exercised.
    for (int step = 0; step < 40; step++) {
        const int x = 100 + 3 * step + int(gen() % 5) - 2, y = 50 + step + int(gen() % 3) - 1;
        const int w = 40 + step / 4, h = 80 + step / 2;
        const BoxCorners b = Corners(x, y, w, h);
        box_tracker_correct(bt, b);
        const Eigen::Vector4d m = box_to_measurement(b);
        // One box_tracker_correct call has to match a prediction followed by a correction. The
        // state would differ if the tracker needed a separate predict call first.
        ref.predict();
        const cv::Mat meas = (cv::Mat_<double>(4, 1) << m[0], m[1], m[2], m[3]);
        ref.correct(meas);
        const Eigen::VectorXd &s = bt->kf->state();
        // The tolerance scales with the value because the elements differ widely in size: an area
        // of 40 x 80 = 3200 gets about 0.0032, a rate near 0 gets 1e-6.
        for (int i = 0; i < 7; i++)
            ASSERT_NEAR(s[i], ref.statePost.at<double>(i), 1e-6 * (1 + std::abs(s[i])))
                << "step " << step << " i " << i;
        for (int i = 0; i < 7; i++)
            for (int j = 0; j < 7; j++)
                ASSERT_NEAR(bt->kf->cov()(i, j), ref.errorCovPost.at<double>(i, j), 1e-9) << step;
    }
    // The filter has picked up the motion to the right and down.
    EXPECT_GT(bt->kf->state()[4], 2);
    EXPECT_GT(bt->kf->state()[5], 0.5);
    box_tracker_destroy(bt);
}

class KalmanStart : public ::testing::TestWithParam<BoxCorners> {};

// A box is predicted where it was measured (no whole-pixel drift), also on
// odd sizes and at negative coordinates.
TEST_P(KalmanStart, PredictionRightAfterStartIsTheBox)
{
    box_tracker *bt = box_tracker_create();
    const BoxCorners b = GetParam();
    box_tracker_start(bt, b);
    // Measuring the same box again leaves no error to correct, so the rates stay at zero and any
    // shift in the prediction must come from converting between corners and measurement.
    box_tracker_correct(bt, b);
    const BoxCorners p = box_tracker_predict(bt);
    EXPECT_EQ(p.x1, b.x1);
    EXPECT_EQ(p.y1, b.y1);
    EXPECT_EQ(p.x2, b.x2);
    EXPECT_EQ(p.y2, b.y2);
    box_tracker_destroy(bt);
}

// Corners are inclusive, so the first two boxes are 40 x 80 and 39 x 79. The third is only 4 x 10,
// an area of 40, just above the 36 used in the fallback test.
INSTANTIATE_TEST_SUITE_P(Boxes, KalmanStart,
                         ::testing::Values(BoxCorners{10, 20, 49, 99}, BoxCorners{10, 20, 48, 98},
                                           BoxCorners{-3, -5, 0, 4}, BoxCorners{-20, 7, 19, 30},
                                           BoxCorners{600, 300, 639, 359}));

TEST(KalmanFilter, ImplausiblePredictionFallsBackToTheLastBox)
{
    box_tracker *bt = box_tracker_create();
    box_tracker_start(bt, Corners(100, 100, 20, 20));
    // Shrinking fast: the predicted area runs below 36.
    for (int s : {20, 15, 10, 8})
        box_tracker_correct(bt, Corners(110 - s / 2, 110 - s / 2, s, s));
    // This checks the precondition: without a predicted area under 36 the expectations below would
    // not exercise the fallback.
    ASSERT_LT(bt->kf->predicted()[2], 36);
    const BoxCorners p = box_tracker_predict(bt);
    EXPECT_EQ(p.x2 - p.x1 + 1, 8);
    EXPECT_EQ(p.y2 - p.y1 + 1, 8);
    // The last box has s = 8, so its left edge is 110 - 8 / 2 = 106.
    EXPECT_EQ(p.x1, 106);
    box_tracker_destroy(bt);
}

TEST(KalmanFilter, RepeatedBoxSettlesTheVelocities)
{
    box_tracker *bt = box_tracker_create();
    box_tracker_start(bt, Corners(0, 0, 30, 60));
    for (int i = 0; i < 10; i++)
        box_tracker_correct(bt, Corners(i * 5, 0, 30, 60));
    EXPECT_GT(bt->kf->state()[4], 3);
    // The jump to the new place first disturbs the rates. The many repeats then give the filter
    // time to bring them back to almost zero, so the prediction rounds to the box itself.
    for (int i = 0; i < 60; i++)
        box_tracker_correct(bt, Corners(200, 100, 30, 60));
    EXPECT_NEAR(bt->kf->state()[4], 0, 0.05);
    const BoxCorners p = box_tracker_predict(bt);
    EXPECT_EQ(p.x1, 200);
    EXPECT_EQ(p.y1, 100);
    box_tracker_destroy(bt);
}

TEST(KalmanFilterDeath, UpdateBeforeStartStops)
{
    box_tracker *bt = box_tracker_create();
    // The death check runs its statement in a child process, so the tracker here is untouched and
    // still has to be destroyed. The text is matched against the child's error output.
    EXPECT_DEATH(box_tracker_correct(bt, Corners(0, 0, 10, 10)), "started");
    box_tracker_destroy(bt);
}

} // namespace
