/*
 * Captures log output in one process-wide list, builds model files and device frames, and runs
 * Python for the tests. Log calls from any thread append under a mutex and wake waiters; since the
 * list outlives a test case, a test clears it before counting. Both model writers assemble a JSON
 * body and pass it to Generate, which adds the file paths and runs the generator script. RunPython
 * keeps its script and input in a temporary directory that it removes before returning.
 */
#include "pellux_test_util.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "test_support.h"

namespace {
// Guards g_logs; g_logged is signalled while it is held.
std::mutex g_mu;
std::condition_variable g_logged;
std::vector<LogLine> g_logs;

// The lines holding needle; g_mu held.
int CountLocked(const std::string &needle)
{
    int n = 0;
    for (auto &x : g_logs)
        if (x.text.find(needle) != std::string::npos)
            n++;
    return n;
}
}  // namespace

// Default visibility exports the symbol, so log calls from a shared library can bind to this
// definition.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut off, so a needle must occur before that point.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(g_mu);
    // Lines past the cap are dropped until ClearLogs, and a null tag becomes empty because
    // std::string cannot be built from null.
    if (g_logs.size() < 100000) g_logs.push_back(LogLine{prio, tag ? tag : "", buf});
    g_logged.notify_all();
    return 0;
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<LogLine> Logs() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_logs;
}

void ClearLogs() {
    std::lock_guard<std::mutex> l(g_mu);
    g_logs.clear();
}

int CountLogs(const std::string &needle) {
    std::lock_guard<std::mutex> l(g_mu);
    return CountLocked(needle);
}

bool WaitForLog(const std::string &needle, std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> l(g_mu);
    // The condition is tested before sleeping, so a line logged earlier counts at once; the wait
    // releases g_mu so that loggers can append.
    return g_logged.wait_for(l, deadline, [&] { return CountLocked(needle) > 0; });
}

// Values lie channel by channel, then row by row: with w 4 and h 2, cell (1, 1) of channel 1 is
// index (1 x 2 + 1) x 4 + 1 = 13. The stored value is q / 2^fl, so q 3 with fl 4 gives 0.1875.
void OracleOut::Set(int u, int v, int ch, int q) { values[(size_t(ch) * h + v) * w + u] = std::ldexp(float(q), -fl); }

void OracleOut::Fill(int q) {
    for (auto &x : values) x = std::ldexp(float(q), -fl);
}

// Nothing is escaped, so s must not contain quotes or backslashes.
static std::string Json(const std::string &s) { return "\"" + s + "\""; }

static ModelFiles Generate(const std::string &dir, const std::string &name, const std::string &body) {
    ModelFiles f{dir + "/" + name + ".onnx", dir + "/" + name + ".axw"};
    std::string spec = dir + "/" + name + ".json";
    // The temporary stream closes at the end of this statement, so the spec is on disk before the
    // script reads it.
    std::ofstream(spec) << "{" << body << ",\"net\":" << Json(f.net) << ",\"blob\":" << Json(f.blob) << "}";
    std::string cmd = "/usr/bin/python3 " + SourceDir() + "/tests/pellux/make_oracle.py " + spec;
    // A failed run marks the test as failed but does not stop it; the paths are returned either
    // way.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return f;
}

ModelFiles WriteOracle(const std::string &dir, const std::string &name, int w, int h, int c,
                       const std::vector<OracleOut> &outs, double gate_bias) {
    std::ostringstream b;
    // Nine significant digits are enough to bring a float back unchanged.
    b.precision(9);
    b << "\"input\":{\"name\":\"image\",\"w\":" << w << ",\"h\":" << h << ",\"c\":" << c << "},\"gate_bias\":" << gate_bias
      << ",\"outputs\":[";
    for (size_t i = 0; i < outs.size(); i++) {
        const OracleOut &o = outs[i];
        b << (i ? "," : "") << "{\"name\":" << Json(o.name) << ",\"c\":" << o.c << ",\"h\":" << o.h << ",\"w\":" << o.w
          << ",\"type\":" << o.type << ",\"fl\":" << o.fl << ",\"values\":[";
        for (size_t k = 0; k < o.values.size(); k++) b << (k ? "," : "") << o.values[k];
        b << "]}";
    }
    b << "]";
    return Generate(dir, name, b.str());
}

ModelFiles WriteIdentity(const std::string &dir, const std::string &name, int c, int h, int w, int type, int fl,
                         const std::string &in_name, const std::string &out_name) {
    std::ostringstream b;
    b << "\"identity\":true,\"input\":{\"name\":" << Json(in_name) << ",\"w\":" << w << ",\"h\":" << h << ",\"c\":" << c
      << "},\"outputs\":[{\"name\":" << Json(out_name) << ",\"type\":" << type << ",\"fl\":" << fl << "}]";
    return Generate(dir, name, b.str());
}

DevFrame::DevFrame(vx_context c, int w, int h, int luma) : ctx(c) {
    // One block holds both planes: 64 x 32 takes 2048 luma and 1024 chroma bytes. The same offset
    // w x h therefore finds the chroma by virtual and by physical address.
    mem = vxAllocateDeviceMemory(ctx, vx_uint32(w) * h * 3 / 2);
    auto *p = static_cast<uint8_t *>(vxGetDeviceMemoryVirtualAddress(mem));
    std::memset(p, luma, size_t(w) * h);
    std::memset(p + size_t(w) * h, 128, size_t(w) * h / 2);
    yuv.y_virt = p;
    yuv.uv_virt = p + size_t(w) * h;
    yuv.y_phys = vxGetDeviceMemoryPhysicalAddress(mem);
    yuv.uv_phys = yuv.y_phys + uint32_t(w) * h;
    // Chroma has half the columns but two bytes for each, so its rows are as long as the luma
    // rows.
    yuv.y_stride = yuv.uv_stride = w;
    yuv.width = w;
    yuv.height = h;
    yuv.format = IMAGE_FORMAT_YUV420SP;
}

DevFrame::~DevFrame() {
    // The context must still be alive here, so a frame has to go before its context.
    if (mem) vxFreeDeviceMemory(ctx, mem);
}

std::string MakeTempDir() {
    // mkdtemp overwrites the X characters in place, which needs a writable array.
    char t[] = "/tmp/pellux-test-XXXXXX";
    return mkdtemp(t) ? std::string(t) : std::string();
}

void RemoveTree(const std::string &dir) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing, and an empty name from a failed
    // MakeTempDir is skipped.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string RunPython(const std::string &script, const std::string &input) {
    std::string dir = MakeTempDir();
    std::ofstream(dir + "/s.py") << script;
    std::ofstream(dir + "/in.txt") << input;
    // popen gives a pipe in one direction only, so the input comes from a file. Only stdout is
    // collected, and a script that fails leaves whatever it had printed.
    std::string cmd = "/usr/bin/python3 " + dir + "/s.py < " + dir + "/in.txt";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the script to end, so its files are removed only afterwards.
    if (p) pclose(p);
    RemoveTree(dir);
    return out;
}
