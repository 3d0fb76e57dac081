/*
 * Builds a repeatable scene from one seeded generator, then draws frames from it. MakeScene makes
 * the background, then each object's texture and path over all frames, and last walks the frames
 * to derive truth boxes and imperfect detections. An object's index sets its drawing order, and
 * Visible relies on the same order to decide what is hidden. All draws share one sequence, so
 * adding, removing or moving a draw changes what is generated after it.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// The standard fixes the output of mt19937 but not that of the library's distributions, so the
// numbers are mapped to ranges by hand. Uniform starts at a and stays below b; Int includes both
// ends and needs b >= a.
struct Rng {
    std::mt19937 gen;
    explicit Rng(unsigned seed) : gen(seed) {}
    double Uniform(double a, double b) { return a + (b - a) * (double(gen()) / 4294967296.0); }
    int Int(int a, int b) { return a + int(gen() % unsigned(b - a + 1)); }
};

bool Present(const SyntheticScene::Object &o, int f) { return !std::isnan(o.x[size_t(f)]); }

// Fraction of object k's box in frame f that is inside the frame and not
// covered by objects drawn over it (higher index), on a coarse grid.
double Visible(const SyntheticScene &s, size_t k, int f)
{
    // Tests the centres of an 8 x 8 grid over the box, so the result moves in steps of 1/64: a
    // later object over the left half hides 32 points and leaves 0.5.
    const auto &o = s.objects[k];
    const double x0 = o.x[size_t(f)], y0 = o.y[size_t(f)];
    int seen = 0, total = 0;
    for (int gy = 0; gy < 8; gy++) {
        for (int gx = 0; gx < 8; gx++) {
            const double px = x0 + (gx + 0.5) * o.w / 8, py = y0 + (gy + 0.5) * o.h / 8;
            total++;
            if (px < 0 || py < 0 || px >= s.cfg.width || py >= s.cfg.height)
                continue;
            bool covered = false;
            for (size_t j = k + 1; j < s.objects.size() && !covered; j++) {
                const auto &q = s.objects[j];
                if (!Present(q, f))
                    continue;
                const double qx = q.x[size_t(f)], qy = q.y[size_t(f)];
                covered = px >= qx && px < qx + q.w && py >= qy && py < qy + q.h;
            }
            seen += covered ? 0 : 1;
        }
    }
    return double(seen) / total;
}

} // namespace

SyntheticScene MakeScene(const SceneConfig &cfg)
{
    SyntheticScene s;
    s.cfg = cfg;
    Rng rng(cfg.seed);
    const int W = cfg.width, H = cfg.height;

    // Background: a coarse random grid, bilinearly smoothed, plus fine noise.
    const int cell = 24, gw = W / cell + 2, gh = H / cell + 2;
    // The two extra cells keep the right and lower neighbours in range: at width 640, x = 639
    // reads columns 26 and 27 of 28.
    std::vector<double> grid(size_t(gw * gh));
    for (double &g : grid)
        g = rng.Uniform(60, 190);
    s.background.resize(size_t(W * H));
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const double fx = double(x) / cell, fy = double(y) / cell;
            const int ix = int(fx), iy = int(fy);
            const double ax = fx - ix, ay = fy - iy;
            const double v =
                grid[size_t(iy * gw + ix)] * (1 - ax) * (1 - ay) + grid[size_t(iy * gw + ix + 1)] * ax * (1 - ay) +
                grid[size_t((iy + 1) * gw + ix)] * (1 - ax) * ay + grid[size_t((iy + 1) * gw + ix + 1)] * ax * ay;
            s.background[size_t(y * W + x)] = uint8_t(std::clamp(v + rng.Uniform(-6, 6), 0.0, 255.0));
        }
    }

    const double nan = std::nan("");
    for (int k = 0; k < cfg.objects; k++) {
        SyntheticScene::Object o;
        o.w = rng.Int(cfg.min_size, cfg.max_size);
        o.h = int(o.w * rng.Uniform(1.6, 2.4));
        // Texture: 4 x 4 blocks of a few grey levels with a dark outline, so
        // every object looks different from the others and the background.
        o.texture.resize(size_t(o.w * o.h));
        const double base = rng.Uniform(30, 225);
        // One spare block per side covers sizes that are not multiples of 4: a width of 30 gives 8
        // columns, and x = 29 falls in column 7.
        std::vector<double> blocks(size_t((o.w / 4 + 1) * (o.h / 4 + 1)));
        for (double &b : blocks)
            b = std::clamp(base + rng.Uniform(-70, 70), 0.0, 255.0);
        for (int y = 0; y < o.h; y++)
            for (int x = 0; x < o.w; x++) {
                const bool edge = x < 2 || y < 2 || x >= o.w - 2 || y >= o.h - 2;
                o.texture[size_t(y * o.w + x)] = edge ? 15 : uint8_t(blocks[size_t((y / 4) * (o.w / 4 + 1) + x / 4)]);
            }
        // Life span: most objects are there from the start, some enter later
        // and some leave early.
        const int start = k < (cfg.objects * 2 + 2) / 3 ? 0 : rng.Int(1, std::max(1, cfg.frames / 2));
        // About a quarter of the objects leave early, but no sooner than a quarter of the video
        // after they enter.
        const int end = rng.Uniform(0, 1) < 0.25 ? rng.Int(start + cfg.frames / 4, cfg.frames - 1) : cfg.frames - 1;
        double x = rng.Uniform(0, W - o.w), y = rng.Uniform(0, H - o.h);
        double vx = rng.Uniform(1, 3.5) * (rng.Int(0, 1) ? 1 : -1);
        double vy = rng.Uniform(0, 1.5) * (rng.Int(0, 1) ? 1 : -1);
        o.x.assign(size_t(cfg.frames), nan);
        o.y.assign(size_t(cfg.frames), nan);
        for (int f = start; f <= end; f++) {
            o.x[size_t(f)] = x;
            o.y[size_t(f)] = y;
            x += vx;
            y += vy;
            // The speed flips here and the clamp below puts the object back on the border, so the
            // next step leads inwards.
            if (x < 0 || x > W - o.w)
                vx = -vx;
            if (y < 0 || y > H - o.h)
                vy = -vy;
            x = std::clamp(x, 0.0, double(W - o.w));
            y = std::clamp(y, 0.0, double(H - o.h));
        }
        s.objects.push_back(std::move(o));
    }

    s.detections.resize(size_t(cfg.frames));
    std::vector<int> miss_run(s.objects.size(), 0);
    for (int f = 0; f < cfg.frames; f++) {
        for (size_t k = 0; k < s.objects.size(); k++) {
            const auto &o = s.objects[k];
            if (!Present(o, f))
                continue;
            const double vis = Visible(s, k, f);
            const MotBox box{f,           int(k) + 1, std::round(o.x[size_t(f)]), std::round(o.y[size_t(f)]),
                             double(o.w), double(o.h)};
            // Truth needs half of the box visible and a detection 0.6, so an object between the
            // two counts as truth but gets no detection.
            if (vis >= 0.5)
                s.truth.push_back(box);
            if (miss_run[k] > 0) {
                miss_run[k]--;
                continue;
            }
            if (rng.Uniform(0, 1) < cfg.miss_run_rate) {
                miss_run[k] = rng.Int(3, 8);
                continue;
            }
            if (vis < 0.6 || rng.Uniform(0, 1) < cfg.miss_rate)
                continue;
            SceneDetection d;
            const int j = cfg.jitter;
            d.x = int(box.x) + rng.Int(-j, j);
            d.y = int(box.y) + rng.Int(-j, j);
            d.w = int(box.w) + rng.Int(-j, j);
            d.h = int(box.h) + rng.Int(-j, j);
            d.score = float(rng.Uniform(0.5, 1.0));
            d.truth_id = int(k) + 1;
            s.detections[size_t(f)].push_back(d);
        }
        // The whole part of the rate gives certain false alarms and the rest a chance: 1.3 gives
        // one for sure and a second with probability 0.3.
        double budget = cfg.false_rate;
        while (rng.Uniform(0, 1) < budget) {
            budget -= 1;
            SceneDetection d;
            d.w = rng.Int(cfg.min_size, cfg.max_size);
            d.h = int(d.w * rng.Uniform(1.6, 2.4));
            d.x = rng.Int(0, W - d.w);
            d.y = rng.Int(0, H - d.h);
            d.score = float(rng.Uniform(0.2, 0.6));
            d.truth_id = -1;
            s.detections[size_t(f)].push_back(d);
        }
        // Keep every box inside the frame, as a detector would.
        for (SceneDetection &d : s.detections[size_t(f)]) {
            // The corner is settled first because the size limits depend on it. Keeping it 6
            // pixels from the far border leaves room for a box of positive size.
            d.x = std::clamp(d.x, 0, W - 6);
            d.y = std::clamp(d.y, 0, H - 6);
            d.w = std::min(d.w, W - d.x);
            d.h = std::min(d.h, H - d.y);
        }
    }
    return s;
}

// out must hold width x height bytes. The whole background is copied first, so a reused buffer
// keeps nothing of an earlier frame.
void RenderFrame(const SyntheticScene &s, int f, uint8_t *out)
{
    const int W = s.cfg.width, H = s.cfg.height;
    std::copy(s.background.begin(), s.background.end(), out);
    for (const auto &o : s.objects) {
        if (!Present(o, f))
            continue;
        // The same rounding as for the truth boxes, so the pixels drawn and the truth agree.
        const int x0 = int(std::round(o.x[size_t(f)])), y0 = int(std::round(o.y[size_t(f)]));
        for (int y = 0; y < o.h; y++) {
            const int py = y0 + y;
            if (py < 0 || py >= H)
                continue;
            for (int x = 0; x < o.w; x++) {
                const int px = x0 + x;
                if (px >= 0 && px < W)
                    out[size_t(py * W + px)] = o.texture[size_t(y * o.w + x)];
            }
        }
    }
}
