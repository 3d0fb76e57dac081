// EasyLogger-style core: level and tag filters, line layout per level,
// start-up of the program's log.
#include "elog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// Turns log calls into finished text lines and hands them to the port for standard output and the
// log file. Once the log is initialised, a line must pass the enabled flag, the level filter and
// the tag filter; it is then laid out in a stack buffer by the format bits of its level and
// written while the output lock is still held. The settings sit in one global state, which a
// polling thread can go on changing while other threads log.
constexpr size_t kLineSize = 1024;
constexpr size_t kTagWidth = 15;
constexpr const char *kLevelSign[] = {"A/", "E/", "W/", "I/", "D/", "V/"};
// Colour of each level's text when coloured output is on.
constexpr const char *kLevelColour[] = {"35;1", "31;1", "33;1", "32", "0", "36"};

// outputEnabled and filterLevel are atomic because LockIfPasses reads them before it takes the
// output lock. filterTag is an array, so it is compared under that lock, and elog_set_filter_tag
// takes the lock to write it.
struct ElogState {
    bool initOk = false;
    std::atomic<bool> outputEnabled{false};
    bool colour = false;
    std::atomic<uint8_t> filterLevel{ELOG_LVL_VERBOSE};
    char filterTag[32] = {};
    unsigned fmt[6] = {};
};
ElogState g_elog;

bool Has(uint8_t level, unsigned bits) { return (g_elog.fmt[level] & bits) != 0; }

// Appends printf-style text, never past the end of the line buffer.
void Append(char *buf, size_t &len, size_t cap, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void Append(char *buf, size_t &len, size_t cap, const char *fmt, ...)
{
    if (len >= cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote, hence the clamp. With len 1010,
    // cap 1016 and 20 characters of text, 5 are written and len becomes 1015, so it never reaches
    // cap.
    if (n > 0)
        len = std::min(cap - 1, len + static_cast<size_t>(n));
}

} // namespace

int elog_init(const LogFileCfg *file)
{
    // A repeated call succeeds but ignores its file settings: the first configuration stays until
    // elog_deinit.
    if (g_elog.initOk)
        return 0;
    int rc = elog_port_init(file);
    if (rc != 0)
        return rc;
    for (unsigned &f : g_elog.fmt)
        f = ELOG_FMT_ALL;
    g_elog.filterLevel = ELOG_LVL_VERBOSE;
    g_elog.filterTag[0] = '\0';
    g_elog.initOk = true;
    return 0;
}

void elog_deinit(void)
{
    if (!g_elog.initOk)
        return;
    // Output goes off before the port is torn down, so new lines are turned away in LockIfPasses.
    // A later elog_init does not turn it on again; elog_start must follow.
    g_elog.outputEnabled = false;
    elog_port_deinit();
    g_elog.initOk = false;
}

void elog_start(void)
{
    elog_set_output_enabled(true);
}

void elog_set_output_enabled(bool enabled) { g_elog.outputEnabled = enabled; }
void elog_set_text_color_enabled(bool enabled) { g_elog.colour = enabled; }

void elog_set_fmt(uint8_t level, unsigned set)
{
    if (level <= ELOG_LVL_VERBOSE)
        g_elog.fmt[level] = set;
}

void elog_set_filter_lvl(uint8_t level)
{
    if (level <= ELOG_LVL_VERBOSE)
        g_elog.filterLevel = level;
}

void elog_set_filter_tag(const char *tag)
{
    elog_port_output_lock();
    snprintf(g_elog.filterTag, sizeof g_elog.filterTag, "%s", tag ? tag : "");
    elog_port_output_unlock();
}

namespace {

// Lays out one line of the level (colour, level sign, tag, time, thread,
// source) followed by the message, ending in a newline; returns its length.
// Called with the output lock held (the port's time and thread texts).
size_t FormatLine(char (&buf)[kLineSize], uint8_t level, const char *tag, const char *file, const char *func, long line,
                  const char *format, va_list ap)
{
    // Room for the newline and the colour's end.
    constexpr size_t kCap = kLineSize - 8;
    size_t len = 0;
    if (g_elog.colour)
        Append(buf, len, kCap, "\033[%sm", kLevelColour[level]);
    if (Has(level, ELOG_FMT_LVL))
        Append(buf, len, kCap, "%s", kLevelSign[level]);
    if (Has(level, ELOG_FMT_TAG))
        Append(buf, len, kCap, "%-*s ", static_cast<int>(kTagWidth), tag);
    // The bracket opens if at least one of the three parts is wanted, and sep puts a space only
    // between parts: time and thread give "[5-7 9:3:2 tid:0042] ", thread alone gives "[tid:0042]
    // ".
    if (Has(level, ELOG_FMT_TIME | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO)) {
        const char *sep = "";
        Append(buf, len, kCap, "[");
        if (Has(level, ELOG_FMT_TIME)) {
            Append(buf, len, kCap, "%s", elog_port_get_time());
            sep = " ";
        }
        if (Has(level, ELOG_FMT_P_INFO)) {
            Append(buf, len, kCap, "%s%s", sep, elog_port_get_p_info());
            sep = " ";
        }
        if (Has(level, ELOG_FMT_T_INFO))
            Append(buf, len, kCap, "%s%s", sep, elog_port_get_t_info());
        Append(buf, len, kCap, "] ");
    }
    // A null file drops the whole source group whatever the format bits say; FormatLineF relies on
    // this.
    if (file != nullptr && Has(level, ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE)) {
        Append(buf, len, kCap, "(");
        if (Has(level, ELOG_FMT_DIR))
            Append(buf, len, kCap, "%s%s", file, Has(level, ELOG_FMT_FUNC) ? " " : "");
        if (Has(level, ELOG_FMT_FUNC) && func)
            Append(buf, len, kCap, "%s", func);
        if (Has(level, ELOG_FMT_LINE))
            Append(buf, len, kCap, ":%ld", line);
        Append(buf, len, kCap, ") ");
    }
    if (len < kCap) {
        int n = vsnprintf(buf + len, kCap - len, format, ap);
        if (n > 0)
            len = std::min(kCap - 1, len + static_cast<size_t>(n));
    }
    // Text stops at 1015 bytes at most, so the 4-byte colour reset and the newline always fit:
    // 1020 of 1024.
    if (g_elog.colour)
        len += snprintf(buf + len, kLineSize - len, "\033[0m");
    if (len == 0 || buf[len - 1] != '\n')
        buf[len++] = '\n';
    return len;
}

size_t FormatLineF(char (&buf)[kLineSize], uint8_t level, const char *tag, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
size_t FormatLineF(char (&buf)[kLineSize], uint8_t level, const char *tag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    size_t len = FormatLine(buf, level, tag, nullptr, nullptr, 0, format, ap);
    va_end(ap);
    return len;
}

// Takes the output lock when the level and tag pass the filters; false
// (lock not held) when the line is filtered out.
bool LockIfPasses(uint8_t level, const char *tag)
{
    // Higher numbers are less severe: with the filter at info (3), debug (4) is dropped and error
    // (1) passes. These tests come first so that a dropped line costs no locking.
    if (!g_elog.initOk || !g_elog.outputEnabled || level > ELOG_LVL_VERBOSE || level > g_elog.filterLevel)
        return false;
    elog_port_output_lock();
    // The filter matches anywhere in the tag, so "mon" lets "common" through.
    if (g_elog.filterTag[0] != '\0' && strstr(tag, g_elog.filterTag) == nullptr) {
        elog_port_output_unlock();
        return false;
    }
    return true;
}

} // namespace

void elog_output(uint8_t level, const char *tag, const char *file, const char *func, long line, const char *format, ...)
{
    tag = tag ? tag : "";
    // Until formats are set, every format word is 0, so the layout adds nothing and the message
    // appears bare. The port's logger may not exist yet, hence the direct write to stdout.
    if (!g_elog.initOk) {
        // Before the log starts (or in a program without it) the console
        // still shows the line.
        char buf[kLineSize];
        va_list ap;
        va_start(ap, format);
        elog_port_output_lock();
        size_t len = FormatLine(buf, level, tag, file ? file : "", func, line, format, ap);
        fwrite(buf, 1, len, stdout);
        fflush(stdout);
        elog_port_output_unlock();
        va_end(ap);
        return;
    }
    if (!LockIfPasses(level, tag))
        return;
    char buf[kLineSize];
    va_list ap;
    va_start(ap, format);
    size_t len = FormatLine(buf, level, tag, file ? file : "", func, line, format, ap);
    va_end(ap);
    elog_port_output(buf, len);
    elog_port_output_unlock();
}

void elog_file_output(uint8_t level, const char *tag, const char *text)
{
    tag = tag ? tag : "";
    if (!LockIfPasses(level, tag))
        return;
    char buf[kLineSize];
    // The text is an argument, never a format: a '%' in it stays.
    size_t len = FormatLineF(buf, level, tag, "%s", text);
    // Goes straight to the file plugin, because elog_port_output would print the line on the
    // console too.
    elog_file_write(buf, len);
    elog_port_output_unlock();
}

int loginit(void)
{
    static const LogFileCfg file = {1, "/data/ipc.log", 102400, 3};
    // Static because setLogThread, when started, keeps the pointer for the life of the process.
    static LogLiveCfg live = {0, 0, 44, 0, ELOG_LVL_INFO, ""};
    return log_sys_init(&file, &live);
}

int log_sys_init(const LogFileCfg *file, LogLiveCfg *live)
{
    // Must come before the settings below: the first initialisation sets every format to
    // ELOG_FMT_ALL, the level filter to verbose and the tag filter to empty.
    elog_init(file);
    const unsigned full = ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME | ELOG_FMT_T_INFO | ELOG_FMT_FUNC | ELOG_FMT_LINE;
    const unsigned brief = ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME;
    elog_set_fmt(ELOG_LVL_ASSERT, full);
    elog_set_fmt(ELOG_LVL_ERROR, brief);
    elog_set_fmt(ELOG_LVL_WARN, brief);
    elog_set_fmt(ELOG_LVL_INFO, brief);
    elog_set_fmt(ELOG_LVL_DEBUG, brief | ELOG_FMT_T_INFO | ELOG_FMT_LINE);
    elog_set_fmt(ELOG_LVL_VERBOSE, full);
    if (live->bOutput)
        elog_set_text_color_enabled(true);
    elog_start();
    // elog_start has already enabled output, so bOutput 0, as loginit passes, means plain text
    // here and not silence.
    if (live->bOutput)
        elog_set_output_enabled(live->bOutput != 0);
    // Levels 0 to 5 are taken as they are; 6 and above fall back to warn.
    elog_set_filter_lvl(live->level < 6 ? live->level : static_cast<uint8_t>(ELOG_LVL_WARN));
    if (live->tag[0] != '\0') {
        printf(" set filter_tag:%s  Line:%d ]\n", live->tag, __LINE__);
        elog_set_filter_tag(live->tag);
    }
    if (live->bThread)
        std::thread(setLogThread, live).detach();
    // The result is 1, unlike the 0 that elog_init gives for success.
    return 1;
}

// Polls live once a minute and never returns, so live must outlive the thread. Output and level
// are applied only when they differ from the last values seen here, so a direct call to their
// setters holds until live itself changes. A non-empty tag is set again each round and replaces
// one set elsewhere.
void setLogThread(LogLiveCfg *live)
{
    printf("\033[0;31m[ERROR] [ %s btime_interval:%d ]\033[0;0m\n", __func__, live->btime_interval);
    uint8_t output = live->bOutput, level = live->level;
    for (;;) {
        sleep(60);
        if (live->bOutput != output) {
            output = live->bOutput;
            elog_set_output_enabled(output != 0);
        }
        if (live->level != level) {
            level = live->level;
            elog_set_filter_lvl(level > 5 ? static_cast<uint8_t>(ELOG_LVL_WARN) : level);
        }
        if (live->tag[0] != '\0')
            elog_set_filter_tag(live->tag);
    }
}
