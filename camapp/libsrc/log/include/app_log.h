// The program's two log forms. Every call site uses APP_LOG_INFO or
// APP_LOG_ERROR (or APP_ELOG_ERROR for the error lines that go to the
// ipc.log file log); the source is shown as "module-folder/file".
#pragma once
#include <cstdarg>

// 0: info lines go to the Android-style log; 1: to SysLog (remote log upload).
extern int fUpLogInfo;

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// "/x/y/camapp/main/app_main.cpp" -> "main/app_main.cpp"
const char *LogSourceName(const char *path);

void AppLogInfo(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void AppLogError(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void AppElogError(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define APP_LOG_INFO(fmt, ...) AppLogInfo(__FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define APP_LOG_ERROR(fmt, ...) AppLogError(__FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define APP_ELOG_ERROR(fmt, ...) AppElogError(__FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)
