// Gate to the system logger and its start-up.
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "app_log.h"
#include "root_path.h"
#include "shell_quote.h"
#include "sys_log_state.h"

namespace {

// 0 logs nothing, 256 logs everything, and other values hold one bit per priority.
int g_mask = 0;
std::mutex g_mutex;
SysLogFiles g_files;

// Runs a line through the shell (stand-ins first in PATH) and drains its output.
void RunPiped(const std::string &line)
{
    FILE *p = popen(line.c_str(), "r");
    if (p == nullptr)
        return;
    char buf[256];
    // Reads to the end so the command can't block on a full pipe; pclose then waits for it.
    while (fgets(buf, sizeof buf, p) != nullptr) {
    }
    pclose(p);
}

} // namespace

// Returns a copy, so callers can use the strings without the lock.
SysLogFiles SysLogStoredFiles()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_files;
}

int SysLog(int priority, const char *format, ...)
{
    const int mask = g_mask;
    // With mask 0x48, bits 3 and 6 let LOG_ERR and LOG_INFO through. The range check keeps the
    // shift valid.
    if (mask == 0 || (mask != 256 && (priority < 0 || priority > 30 || (mask & (1 << priority)) == 0)))
        return 0;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // The text goes in as an argument, so percent signs in it aren't read as formats.
    syslog(LOG_USER | priority, "%s", buf);
    return 0;
}

int OpenLog(const char *dir, const char *file, const char *uid, int size, int mask)
{
    // Set first, because the version line below passes through SysLog and shows up only if the
    // mask admits LOG_INFO.
    g_mask = mask;
    std::string folder, name, line;
    if (dir != nullptr && file != nullptr) {
        folder = dir[0] == '/' ? RootPath(dir) : dir;
        name = file;
        line = "syslogd -L -O " + ShellQuote(folder + "/" + name) + " -l 8 -s " + std::to_string(size) + " -b 1";
        printf("Log1 =%s \n", line.c_str());
    } else {
        folder = RootPath("/var/log/");
        name = "app.log";
        line = "syslogd -L -O " + ShellQuote(folder + "/" + name) + " -l 8 -s 10 -b 1";
    }
    std::error_code ec;
    // Errors land in ec instead of being thrown, and start-up goes on.
    std::filesystem::create_directories(folder, ec);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_files = {folder, name, uid != nullptr ? uid : "PID"};
    }
    // The old daemon must go before the new one starts with other options.
    RunPiped("killall -9 syslogd");
    RunPiped(line);
    openlog("", LOG_PID | LOG_CONS | LOG_NDELAY | LOG_PERROR, LOG_SYSLOG);
    sleep(1);
    char version[160];
    snprintf(version, sizeof version, "UID=%s Ver:V1.0.0.2019.10.22\n", uid != nullptr ? uid : "PID");
    printf("Log2 =%s \n", version);
    SysLog(LOG_INFO, "%s", version);
    return 0;
}

int CloseLog(void)
{
    closelog();
    return 0;
}
