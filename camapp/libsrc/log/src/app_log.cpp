// The log forms and the process's Android-style log.
#include "app_log.h"

#include <cstdio>
#include <cstring>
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

} // namespace

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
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
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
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

void AppLogInfo(const char *file, const char *func, int line, const char *fmt, ...)
{
    const int sink = fUpLogInfo;
    if (sink != 0 && sink != 1)
        return;
    file = LogSourceName(file);
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    if (sink == 0) {
        char msg[512];
        vsnprintf(msg, sizeof msg, fmt, ap);
        __android_log_print(4, kTag, "[APP INFO] [ %s, Line: %d ]  %s", file, line, msg);
    } else {
        FormatPlain(buf, file, func, line, fmt, ap);
        SysLog(LOG_INFO, "%s", buf);
    }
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
