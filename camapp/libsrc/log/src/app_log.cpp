// Minimal log forms; the file log, rotation and SysLog come with the log core.
#include "app_log.h"

#include <cstdio>
#include <cstring>

int fUpLogInfo = 0;

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
    return n;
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

static void Emit(const char *prefixFmt, const char *file, const char *func, int line,
                 const char *suffix, const char *fmt, va_list ap)
{
    char msg[512];
    vsnprintf(msg, sizeof msg, fmt, ap);
    char out[700];
    snprintf(out, sizeof out, prefixFmt, LogSourceName(file), func, line);
    __android_log_print(4, "common", "%s%s%s", out, msg, suffix);
}

void AppLogInfo(const char *file, const char *func, int line, const char *fmt, ...)
{
    if (fUpLogInfo != 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    char msg[512];
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    __android_log_print(4, "common", "[APP INFO] [ %s, Line: %d ]  %s\n", LogSourceName(file), line, msg);
}

void AppLogError(const char *file, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Emit("\033[0;31m[ERR:] [ File:%s,Func:%s,Line:%d ]  ", file, func, line, "\033[0;0m\n", fmt, ap);
    va_end(ap);
}

void AppElogError(const char *file, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Emit("\033[0;31m[ERR:] [ File:%s,Func:%s,Line:%d ]  ", file, func, line, "\033[0;0m\n", fmt, ap);
    va_end(ap);
}
