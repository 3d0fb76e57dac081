// Helpers of the pellux tests: captured log lines, oracle models written by
// make_oracle.py, and frames in device memory.
#pragma once

#include "pellux/ax_ctx.h"
#include "pellux/cv_util.h"

#include <chrono>
#include <string>
#include <vector>

// Log lines of the library (tag, text), captured by this test binary's own
// __android_log_print.
struct LogLine {
    int prio;
    std::string tag, text;
};
std::vector<LogLine> Logs();
void ClearLogs();
int CountLogs(const std::string &needle);
// Waits until a line containing needle has been logged since the last
// ClearLogs; false when none came before the deadline (a safety net only).
bool WaitForLog(const std::string &needle, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// One output of an oracle network: c x h x w values (the tensor cell (u, v)
// is x = u, y = v), stored as int8 or int16 with the fixed-point position fl.
struct OracleOut {
    std::string name;
    int c = 1, h = 1, w = 1;
    int type = VX_TYPE_INT8;
    int fl = 0;
    std::vector<float> values;
    OracleOut(std::string n, int channels, int height, int width, int t, int f)
        : name(std::move(n)), c(channels), h(height), w(width), type(t), fl(f), values(size_t(c) * h * w, 0.0f) {}
    // Raw fixed-point value q at cell (u, v), channel ch.
    void Set(int u, int v, int ch, int q);
    void Fill(int q);
};

struct ModelFiles {
    std::string net, blob;
};

// Writes an oracle network with an input of w x h x c (c 1 or 3 for images)
// into dir. gate_bias: the mean input level above which the outputs appear.
ModelFiles WriteOracle(const std::string &dir, const std::string &name, int w, int h, int c,
                       const std::vector<OracleOut> &outs, double gate_bias = 64);
// A network copying its c x h x w float input to one output.
ModelFiles WriteIdentity(const std::string &dir, const std::string &name, int c, int h, int w, int type, int fl,
                         const std::string &in_name = "feat", const std::string &out_name = "copy");

// A two-plane YUV frame in device memory, every pixel the given luma and
// neutral chroma.
struct DevFrame {
    vx_context ctx = nullptr;
    vx_device_memory mem = nullptr;
    ax_yuv_t yuv{};
    DevFrame(vx_context c, int w, int h, int luma);
    ~DevFrame();
    uint8_t *Y() const { return static_cast<uint8_t *>(yuv.y_virt); }
};

std::string MakeTempDir();
void RemoveTree(const std::string &dir);
// Runs a python3 snippet with the given stdin; returns its stdout.
std::string RunPython(const std::string &script, const std::string &input);
