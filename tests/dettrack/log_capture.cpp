/*
 * Appends each formatted log call to one list in memory; a mutex guards logging, clearing and
 * counting, so that these may run on different threads.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<LogLine> g_lines;
} // namespace

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 1023 characters and the terminating zero.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(LogLine{prio, tag ? tag : "", buf});
    return 1;
}

void LogClear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

const std::vector<LogLine> &LogLines() { return g_lines; }

int LogCount(const std::string &part)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const LogLine &l : g_lines)
        n += l.text.find(part) != std::string::npos;
    return n;
}
