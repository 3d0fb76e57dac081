// Synthetic video with known ground truth for the tracker's tests and
// benchmark: textured person-sized objects moving over a textured background,
// crossing and occluding each other, entering and leaving; and the
// detections a detector would give: truth boxes with jitter, missed
// detections (also in runs) and false alarms. Deterministic for a seed.
#pragma once

#include "mot_metrics.h"

#include <cstdint>
#include <vector>

struct SceneConfig {
    int width = 640;
    int height = 360;
    int frames = 150;
    int objects = 6;
    unsigned seed = 1;
    double miss_rate = 0.1;      // per detection
    double miss_run_rate = 0.02; // chance that a run of 3..8 misses starts
    double false_rate = 0.3;     // false alarms per frame (mean)
    int jitter = 2;              // pixels, each side
    int min_size = 28, max_size = 48;
};

struct SceneDetection {
    int x, y, w, h;
    float score;
    int truth_id; // -1 for a false alarm
};

struct SyntheticScene {
    SceneConfig cfg;
    std::vector<uint8_t> background;
    struct Object {
        int w, h;
        std::vector<uint8_t> texture;
        std::vector<double> x, y; // top-left per frame (NaN when absent)
    };
    std::vector<Object> objects;
    std::vector<MotBox> truth;                           // visible >= half
    std::vector<std::vector<SceneDetection>> detections; // per frame
};

SyntheticScene MakeScene(const SceneConfig &cfg);
// Draws frame f (width x height grey bytes).
void RenderFrame(const SyntheticScene &scene, int f, uint8_t *out);
