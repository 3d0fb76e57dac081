/*
 * Writes log lines to one file per channel, out of a fixed table whose entries each have their own
 * mutex. A message takes the mutex, fills in defaults if needed, and is dropped when its level is
 * too low or no path was set. Otherwise it opens the file on first use, rotates it if too large,
 * writes and flushes. Setting attributes closes the open file, so the next message opens the new
 * path.
 */
#include "kite_log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kInvalidArg = -46;
constexpr int kMaxMessage = 2048;

// The mutex lives as long as the process: a channel is closed and created
// again while other threads may be logging to it.
struct KiteLogChannel {
    // Recursive because KITE_LOG_SetAttr and KITE_LOG_MSG call KITE_LOG_Init while holding it.
    pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    int initialised;
    char path[256];
    // Stays 0 until attributes are set, so the default name alone does not open a file.
    int pathSet;
    FILE *file;
    int maxSize;
    int maxCount;
    // Files of the current set, counting the open one; 0 means none was opened since the path was
    // set.
    int fileCount;
    int level;
};

KiteLogChannel gChannels[KITE_LOG_CHANNELS];

const char *const kDefaultNames[KITE_LOG_CHANNELS] = {
    "log_kcl.txt", "log_avlib.txt", "log_p2ptunnel.txt", "log_rdt.txt",
    "log_riruri.txt", "log_global.txt", "log_kitertc.txt",
};

// Scoped lock: the early returns in the functions below release the channel too.
class Hold {
public:
    explicit Hold(KiteLogChannel &c) : m_(&c.mutex) { pthread_mutex_lock(m_); }
    ~Hold() { pthread_mutex_unlock(m_); }

private:
    pthread_mutex_t *m_;
};

char levelLetter(int level)
{
    static const char letters[] = "VDIWE";
    return level >= 0 && level <= 4 ? letters[level] : ' ';
}

// Closes a file grown past the maximum and opens the next one; with the
// count reached the oldest file goes and the others move one step down.
void rotate(KiteLogChannel &c)
{
    // With maxCount 2 and path a.txt, the first overflow finds fileCount 1 and opens a.txt.1. The
    // next finds 2, removes a.txt, renames a.txt.1 to a.txt and opens a fresh a.txt.1. The newest
    // lines are therefore in the highest suffix, not in the base name.
    while (c.file != nullptr && c.maxSize > 0 && ftell(c.file) > c.maxSize) {
        fclose(c.file);
        c.file = nullptr;
        if (c.fileCount >= c.maxCount) {
            remove(c.path);
            char from[300], to[300];
            // Ascending order matters: each target name was freed by the step before, so no rename
            // overwrites a file still to be kept.
            for (int i = 1; i < c.maxCount; i++) {
                snprintf(from, sizeof from, "%s.%d", c.path, i);
                if (i == 1)
                    snprintf(to, sizeof to, "%s", c.path);
                else
                    snprintf(to, sizeof to, "%s.%d", c.path, i - 1);
                rename(from, to);
            }
            c.fileCount--;
        }
        char name[300];
        if (c.fileCount == 0)
            snprintf(name, sizeof name, "%s", c.path);
        else
            snprintf(name, sizeof name, "%s.%d", c.path, c.fileCount);
        c.file = fopen(name, "a+");
        c.fileCount++;
    }
}

}  // namespace

int KITE_LOG_Init(int channel)
{
    if (channel < 0 || channel >= KITE_LOG_CHANNELS)
        return channel;
    KiteLogChannel &c = gChannels[channel];
    Hold hold(c);
    // Repeated calls change nothing, so a path and level set earlier survive the call made by each
    // message.
    if (!c.initialised) {
        snprintf(c.path, sizeof c.path, "%s", kDefaultNames[channel]);
        c.level = KITE_LOG_D;
        c.initialised = 1;
    }
    return channel;
}

int KITE_LOG_SetAttr(int channel, KiteLogAttr attr)
{
    if (attr.level > 5 || attr.maxSize < 0 || attr.maxCount < 0)
        return kInvalidArg;
    if (channel < 0 || channel >= KITE_LOG_CHANNELS)
        return kInvalidArg;
    KiteLogChannel &c = gChannels[channel];
    Hold hold(c);
    // Marks the channel initialised before the new values go in; otherwise the first message's own
    // KITE_LOG_Init would put the default name and level over them.
    KITE_LOG_Init(channel); // the mutex is recursive
    if (c.file != nullptr) {
        fclose(c.file);
        c.file = nullptr;
    }
    c.pathSet = 1;
    // An empty path makes KITE_LOG_MSG return early; the size, count and level keep their earlier
    // values.
    if (attr.path == nullptr) {
        c.path[0] = '\0';
        return 0;
    }
    snprintf(c.path, sizeof c.path, "%s", attr.path);
    c.maxSize = attr.maxSize;
    c.maxCount = attr.maxCount;
    c.level = attr.level;
    c.fileCount = 0;
    return 0;
}

void KITE_LOG_SetPath(int channel, const char *path, int maxSize)
{
    int ret = KITE_LOG_SetAttr(channel, KiteLogAttr{path, 0, maxSize < 0 ? 0 : maxSize, 2});
    // Level, size and count are in range here, so only a bad channel number can make this fail.
    assert(ret == 0 && "ret == KCL_ER_NoERROR");
    (void)ret;
}

void KITE_LOG_MSG(int channel, const char *tag, int level, const char *fmt, ...)
{
    if (channel < 0 || channel >= KITE_LOG_CHANNELS)
        return;
    KiteLogChannel &c = gChannels[channel];
    Hold hold(c);
    KITE_LOG_Init(channel); // the mutex is recursive
    // The five levels end at 4, so a channel level of 5 drops them all.
    if (level < c.level || !c.pathSet || c.path[0] == '\0')
        return;
    if (c.file == nullptr) {
        c.file = fopen(c.path, "a+");
        if (c.file == nullptr)
            return;
        if (c.fileCount == 0)
            c.fileCount = 1;
    }
    // The size is checked before the write, so a file can pass maxSize by its last line.
    rotate(c);
    if (c.file == nullptr)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "[%y-%m-%d %H:%M:%S", &tm);
    char msg[kMaxMessage];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 2047 characters and a NUL.
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Closes the bracket the stamp opened: 42 microseconds print as ".000042]".
    fprintf(c.file, "%s.%06ld][%c][%lX][%s] %s\n", stamp, static_cast<long>(tv.tv_usec), levelLetter(level),
            static_cast<unsigned long>(pthread_self()), tag != nullptr ? tag : "", msg);
    // Hands each line to the system at once, so it is not lost in the stdio buffer if the process
    // dies.
    fflush(c.file);
}

void KITE_LOG_Deinit(int channel)
{
    if (channel < 0 || channel >= KITE_LOG_CHANNELS)
        return;
    KiteLogChannel &c = gChannels[channel];
    Hold hold(c);
    if (c.file != nullptr) {
        fclose(c.file);
        c.file = nullptr;
    }
    // Messages are dropped from here on until attributes are set again, even though the next one
    // initialises the channel anew.
    c.pathSet = 0;
    c.fileCount = 0;
    c.initialised = 0;
}

void KCL_Set_Log_Path(const char *path, int maxSize)
{
    KITE_LOG_SetPath(KITE_LOG_KCL, path, maxSize);
}

int KCL_Set_Log_Attr(KiteLogAttr attr)
{
    return KITE_LOG_SetAttr(KITE_LOG_KCL, attr);
}

int KITE_Set_Log_Attr(KiteLogAttr attr)
{
    int ret = KITE_LOG_SetAttr(KITE_LOG_GLOBAL, attr);
    return ret == kInvalidArg ? -1002 : ret;
}
