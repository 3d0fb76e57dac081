// The EasyLogger-style log: standard output and the rotated file log
// "/data/ipc.log" (under the sandbox root), written through spdlog with a
// sink of ours that keeps the file's size limit and rotation names
// (ipc.log0, ipc.log1, ... beside the live file).
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    ELOG_LVL_ASSERT = 0,
    ELOG_LVL_ERROR = 1,
    ELOG_LVL_WARN = 2,
    ELOG_LVL_INFO = 3,
    ELOG_LVL_DEBUG = 4,
    ELOG_LVL_VERBOSE = 5,
};

// Parts of a line, per level (elog_set_fmt).
enum {
    ELOG_FMT_LVL = 1 << 0,
    ELOG_FMT_TAG = 1 << 1,
    ELOG_FMT_TIME = 1 << 2,
    ELOG_FMT_P_INFO = 1 << 3,
    ELOG_FMT_T_INFO = 1 << 4,
    ELOG_FMT_DIR = 1 << 5,
    ELOG_FMT_FUNC = 1 << 6,
    ELOG_FMT_LINE = 1 << 7,
    ELOG_FMT_ALL = 0xff,
};

// File settings.
struct LogFileCfg {
    uint8_t bEnble;       // file output on
    const char *name;     // log file path (absolute: under the sandbox root)
    uint32_t max_size;    // bytes at which the file rotates
    uint32_t max_rotate;  // rotated copies kept
};

// Live settings.
struct LogLiveCfg {
    uint8_t reserved;
    uint8_t bThread;        // 1 starts setLogThread
    uint8_t btime_interval; // printed only
    uint8_t bOutput;        // output enabled, coloured text
    uint8_t level;          // filter level (ELOG_LVL_*)
    char tag[32];           // filter tag, empty for none
};

// Start-up: /data/ipc.log, 102400 bytes, 3 copies, filter level info.
int loginit(void);
int log_sys_init(const LogFileCfg *file, LogLiveCfg *live);
void setLogThread(LogLiveCfg *live);

// Core.
int elog_init(const LogFileCfg *file);
void elog_deinit(void);
void elog_start(void);
void elog_set_output_enabled(bool enabled);
void elog_set_text_color_enabled(bool enabled);
void elog_set_fmt(uint8_t level, unsigned set);
void elog_set_filter_lvl(uint8_t level);
void elog_set_filter_tag(const char *tag);
// One line to standard output and the file log, through the filters; before
// elog_init to standard output alone, unfiltered (camapp starts its log
// before anything else logs).
void elog_output(uint8_t level, const char *tag, const char *file, const char *func, long line,
                 const char *format, ...) __attribute__((format(printf, 6, 7)));
// The line of a log that prints on its own (the Android-style log) to the file
// alone, laid out as the level's lines without the source; the level and tag
// filters apply. Nothing before elog_init.
void elog_file_output(uint8_t level, const char *tag, const char *text);

// Port hooks.
int elog_port_init(const LogFileCfg *file);
void elog_port_deinit(void);
void elog_port_output(const char *log, size_t size);
void elog_port_output_lock(void);
void elog_port_output_unlock(void);
const char *elog_port_get_time(void);
const char *elog_port_get_p_info(void);
const char *elog_port_get_t_info(void);

// File plugin and its cross-process lock (a SysV semaphore per sandbox root).
int elog_file_init(const LogFileCfg *file);
void elog_file_config(const LogFileCfg *file);
void elog_file_write(const char *log, size_t size);
void elog_file_deinit(void);
int elog_file_port_init(void);
void elog_file_port_lock(void);
void elog_file_port_unlock(void);
void elog_file_port_deinit(void);
