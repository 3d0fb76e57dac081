// The log forms and the process's Android-style log.
#include "app_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "elog.h"

int fUpLogInfo = 0;

namespace {

constexpr const char *kTag = "common";
constexpr const char *kRedStart = "\033[0;31m[ERR:] [ File:%s,Func:%s,Line:%d ]  ";
constexpr const char *kRedEnd = "\033[0;0m\n";

// "File:%s,Func:%s, Line:%d " and the message, in a 512-byte buffer.
void FormatPlain(char (&buf)[512], const char *file, const char *func, int line, const char *fmt, va_list ap)
{
    int n = snprintf(buf, sizeof buf, "File:%s,Func:%s, Line:%d ", file, func, line);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf)
        vsnprintf(buf + n, sizeof buf - n, fmt, ap);
}

// Android log priorities.
constexpr int kPrioVerbose = 2, kPrioDebug = 3, kPrioInfo = 4, kPrioWarn = 5, kPrioError = 6;

// The lowest priority the console shows: CAMAPP_LOG_LEVEL names it ("verbose",
// "debug", "info", "warn", "error"); info when unset or unknown. The per-frame
// and per-packet lines are debug: at a glance a person needs the camera's
// events, not 150 lines a second. Read at every line, so it can change at once.
int ConsolePriority()
{
    static const struct {
        const char *name;
        int prio;
    } levels[] = {{"verbose", kPrioVerbose},
                  {"debug", kPrioDebug},
                  {"info", kPrioInfo},
                  {"warn", kPrioWarn},
                  {"error", kPrioError}};
    const char *env = getenv("CAMAPP_LOG_LEVEL");
    if (env != nullptr)
        for (const auto &l : levels)
            if (strcasecmp(env, l.name) == 0)
                return l.prio;
    return kPrioInfo;
}

// The EasyLogger level of an Android priority.
uint8_t ElogLevel(int prio)
{
    if (prio >= kPrioError)
        return ELOG_LVL_ERROR;
    if (prio == kPrioWarn)
        return ELOG_LVL_WARN;
    if (prio == kPrioInfo)
        return ELOG_LVL_INFO;
    return prio == kPrioDebug ? ELOG_LVL_DEBUG : ELOG_LVL_VERBOSE;
}

} // namespace

// Console lines from CAMAPP_LOG_LEVEL up; the file log (ipc.log, filtered at
// info) gets them as well, so that it tells the camera's story and not only
// its start.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    const bool console = prio >= ConsolePriority();
    if (!console && prio < kPrioInfo)
        return 0;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    size_t len = strnlen(buf, sizeof buf);
    // One entry is one line; a single write keeps concurrent lines apart.
    if (len == 0 || buf[len - 1] != '\n') {
        if (len == sizeof buf - 1)
            --len;
        buf[len++] = '\n';
    }
    if (console) {
        fwrite(buf, 1, len, stdout);
        fflush(stdout);
    }
    buf[len - 1] = '\0';
    elog_file_output(ElogLevel(prio), tag, buf);
    return static_cast<int>(len);
}

const char *LogSourceName(const char *path)
{
    const char *last = strrchr(path, '/');
    if (last == nullptr)
        return path;
    for (const char *p = last - 1; p >= path; --p)
        if (*p == '/')
            return p + 1;
    return path;
}

namespace {

// The info form at the given Android and SysLog priorities.
void LogInfoForm(int prio, int sysPrio, const char *file, const char *func, int line, const char *fmt, va_list ap)
{
    const int sink = fUpLogInfo;
    if (sink != 0 && sink != 1)
        return;
    file = LogSourceName(file);
    char buf[512];
    if (sink == 0) {
        char msg[512];
        vsnprintf(msg, sizeof msg, fmt, ap);
        __android_log_print(prio, kTag, "[APP INFO] [ %s, Line: %d ]  %s", file, line, msg);
    } else {
        FormatPlain(buf, file, func, line, fmt, ap);
        SysLog(sysPrio, "%s", buf);
    }
}

} // namespace

void AppLogInfo(const char *file, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogInfoForm(kPrioInfo, LOG_INFO, file, func, line, fmt, ap);
    va_end(ap);
}

void AppLogDebug(const char *file, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogInfoForm(kPrioDebug, LOG_DEBUG, file, func, line, fmt, ap);
    va_end(ap);
}

void AppLogError(const char *file, const char *func, int line, const char *fmt, ...)
{
    file = LogSourceName(file);
    char buf[512];
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    FormatPlain(buf, file, func, line, fmt, ap);
    char msg[512];
    vsnprintf(msg, sizeof msg, fmt, ap2);
    va_end(ap2);
    va_end(ap);
    char red[256];
    snprintf(red, sizeof red, kRedStart, file, func, line);
    __android_log_print(4, kTag, "%s%s%s", red, msg, kRedEnd);
    SysLog(LOG_ERR, "%s", buf);
}

void AppElogError(const char *file, const char *func, int line, const char *fmt, ...)
{
    const char *src = LogSourceName(file);
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char red[256];
    snprintf(red, sizeof red, kRedStart, src, func, line);
    // The finished text is an argument, never a format: a '%' in it stays.
    elog_output(ELOG_LVL_INFO, kTag, src, func, line, "%s%s%s", red, msg, kRedEnd);
}

void AppLogRepeated(AppLogLevel level, const LogReport &r, const char *file, const char *func, int line,
                    const char *fmt, ...)
{
    const uint64_t n = r.n;
    const std::string note = LogReportNote(r);
    // The note always fits: the message is cut before it.
    char msg[512];
    const size_t room = sizeof msg - note.size();
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(msg, room, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    if (n > 1) {
        // On the line the message ends, not after it.
        size_t used = strnlen(msg, room);
        while (used > 0 && msg[used - 1] == '\n')
            --used;
        memcpy(msg + used, note.c_str(), note.size() + 1);
    }
    if (n == 0)
        AppLogDebug(file, func, line, "%s", msg);
    else if (level == AppLogLevel::Info)
        AppLogInfo(file, func, line, "%s", msg);
    else
        AppLogError(file, func, line, "%s", msg);
}
