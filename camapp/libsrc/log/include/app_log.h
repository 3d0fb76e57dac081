// The program's two log forms. Every call site uses APP_LOG_INFO or
// APP_LOG_ERROR (or APP_ELOG_ERROR for the error lines that go to the
// ipc.log file log); the source is shown as "module-folder/file".
//
//   info:  fUpLogInfo 0 -> Android-style log, "[APP INFO] [ file, Line: n ]  ..."
//          fUpLogInfo 1 -> SysLog, priority 6; anything else -> nowhere
//   debug: the info form at debug priority (Android-style log priority 3,
//          SysLog priority 7): per-frame and per-packet lines
//   error: Android-style log in red "[ERR:] [ File:..,Func:..,Line:.. ]  ..."
//          and SysLog priority 3
//   elog error: the red text to the EasyLogger log (stdout and ipc.log), level 3
//
// Red is for a failure someone should act on; events that are no failure
// are info, or debug when they come with every frame, packet or attempt.
// An info or error line that can repeat (a retry loop, a peer's requests)
// uses the _LIMITED form of its level: one line a minute per call site at
// most, so that an outage cannot rotate ipc.log's history away.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "log_limit.h"

// 0: info lines go to the Android-style log; 1: to SysLog (remote log upload).
extern int fUpLogInfo;

// The process's Android-style log: one line per call on standard output.
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// "/x/y/camapp/main/app_main.cpp" -> "main/app_main.cpp"
const char *LogSourceName(const char *path);

void AppLogInfo(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void AppLogDebug(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void AppLogError(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void AppElogError(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define APP_LOG_INFO(fmt, ...) AppLogInfo(__FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define APP_LOG_DEBUG(fmt, ...) AppLogDebug(__FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define APP_LOG_ERROR(fmt, ...) AppLogError(__FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define APP_ELOG_ERROR(fmt, ...) AppElogError(__FILE__, __func__, __LINE__, fmt, ##__VA_ARGS__)

enum class AppLogLevel { Info, Error };

// One event of a limited site. r.n > 0: the level's form, the message
// followed by LogReportNote(r) (when those held back came and their number)
// when r.n > 1; r.n = 0 (held back): the message as a debug line, so that a
// console at debug level sees every event.
void AppLogRepeated(AppLogLevel level, const LogReport &r, const char *file, const char *func, int line,
                    const char *fmt, ...) __attribute__((format(printf, 6, 7)));

#define APP_LOG_LIMITED_(level, fmt, ...)                                                                              \
    do {                                                                                                               \
        static LogSiteLimit logSite_;                                                                                  \
        AppLogRepeated(level, logSite_.Note(LogLimit::Clock::now()), __FILE__, __func__, __LINE__, fmt,                \
                       ##__VA_ARGS__);                                                                                 \
    } while (0)
// Info and error lines that can repeat (a retry loop, a peer's requests):
// at most one a minute per call site at their level, every one at debug.
#define APP_LOG_INFO_LIMITED(fmt, ...) APP_LOG_LIMITED_(AppLogLevel::Info, fmt, ##__VA_ARGS__)
#define APP_LOG_ERROR_LIMITED(fmt, ...) APP_LOG_LIMITED_(AppLogLevel::Error, fmt, ##__VA_ARGS__)

// System logger gate. SysLog sends to syslog (facility LOG_USER) only the
// priorities the mask set by OpenLog lets through (256: all; else bit p);
// the mask is 0 until OpenLog, so SysLog writes nothing by default.
int SysLog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Starts the system logger (syslogd through the stand-ins) writing dir/file
// (or <root>/var/log/app.log) of at most size kB, stores the mask and the
// UID text for the upload functions, and opens the system log. Returns 0.
int OpenLog(const char *dir, const char *file, const char *uid, int size, int mask);
int CloseLog(void);
