// CLEAR-MOT (MOTA, MOTP) and identity (IDF1) scores of a tracker's output
// against ground truth, as published: boxes match at IoU >= 0.5, identity
// switches are counted when a truth object's matched hypothesis changes, and
// IDF1 comes from the best one-to-one pairing of whole trajectories.
#pragma once

#include <vector>

struct MotBox {
    int frame;
    int id;
    double x, y, w, h;
};

struct MotScore {
    int gt = 0, hyp = 0;
    int matches = 0, fp = 0, fn = 0, idsw = 0;
    double mota = 0, motp = 0;
    int idtp = 0, idfp = 0, idfn = 0;
    double idf1 = 0;
};

double BoxIou(const MotBox &a, const MotBox &b);
MotScore ScoreMot(const std::vector<MotBox> &truth, const std::vector<MotBox> &hyp, double iou_threshold = 0.5);
