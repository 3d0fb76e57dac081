// The log's port: output through spdlog (standard output and our file sink),
// the file plugin with its size limit and rotation, and the SysV semaphore
// that keeps processes sharing the file apart.
#include "elog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "root_path.h"
#include "sleep.h"

namespace {

// ---- output ----

// Hands each finished line to the file plugin.
class ElogFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        elog_file_write(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

std::mutex g_outputMutex;
std::shared_ptr<spdlog::logger> g_logger;

// ---- file plugin ----

struct FileState {
    std::mutex mutex;
    bool initOk = false;
    LogFileCfg cfg{};
    std::string name;  // path in the sandbox root
    FILE *fp = nullptr;
};
FileState g_file;

std::string RotatedName(const std::string &name, unsigned n)
{
    return name + std::to_string(n);
}

void OpenLive()
{
    g_file.fp = fopen(g_file.name.c_str(), "a+");
}

void CloseLive()
{
    if (g_file.fp != nullptr)
        fclose(g_file.fp);
    g_file.fp = nullptr;
}

// Copy n-1 is dropped, every copy moves up one, the live file becomes copy 0.
void Rotate()
{
    CloseLive();
    const unsigned keep = g_file.cfg.max_rotate;
    if (keep == 0) {
        unlink(g_file.name.c_str());
    } else {
        for (unsigned n = keep - 1; n > 0; --n)
            rename(RotatedName(g_file.name, n - 1).c_str(), RotatedName(g_file.name, n).c_str());
        rename(g_file.name.c_str(), RotatedName(g_file.name, 0).c_str());
    }
    OpenLive();
}

// Another process may have rotated the file under us: follow the name.
void FollowLiveFile()
{
    struct stat byName {}, open {};
    if (g_file.fp == nullptr || stat(g_file.name.c_str(), &byName) != 0 ||
        fstat(fileno(g_file.fp), &open) != 0 || byName.st_ino != open.st_ino || byName.st_dev != open.st_dev) {
        CloseLive();
        OpenLive();
    }
}

// ---- cross-process lock ----

constexpr key_t kSpecSemKey = 0x19910612;
int g_semId = -1;

// One lock per sandbox root: parallel roots (tests) never share it.
key_t SemKey()
{
    if (RootDir() == "/")
        return kSpecSemKey;
    return ftok(RootPath("/etc/profile").c_str(), 0x91);
}

void SemOp(short delta)
{
    if (g_semId < 0)
        return;
    sembuf op{0, delta, SEM_UNDO};
    while (semop(g_semId, &op, 1) != 0 && errno == EINTR) {
    }
}

} // namespace

int elog_port_init(const LogFileCfg *file)
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto sink = std::make_shared<ElogFileSink>();
    g_logger = std::make_shared<spdlog::logger>("elog", spdlog::sinks_init_list{out, sink});
    // Lines come finished (newline included): print them as they are.
    g_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    g_logger->set_level(spdlog::level::trace);
    g_logger->flush_on(spdlog::level::trace);
    elog_file_init(file);
    return 0;
}

void elog_port_deinit(void)
{
    elog_file_deinit();
    std::lock_guard<std::mutex> lock(g_outputMutex);
    g_logger.reset();
}

void elog_port_output(const char *log, size_t size)
{
    if (g_logger)
        g_logger->log(spdlog::level::info, spdlog::string_view_t(log, size));
}

void elog_port_output_lock(void) { g_outputMutex.lock(); }
void elog_port_output_unlock(void) { g_outputMutex.unlock(); }

// Called with the output lock held: static buffers are safe.
const char *elog_port_get_time(void)
{
    static char buf[32];
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    snprintf(buf, sizeof buf, "%d-%d %d:%d:%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

const char *elog_port_get_p_info(void)
{
    static char buf[24];  // any pid fits
    snprintf(buf, sizeof buf, "pid:%04d", static_cast<int>(getpid()));
    return buf;
}

const char *elog_port_get_t_info(void)
{
    static char buf[32];
    snprintf(buf, sizeof buf, "tid:%04ld", static_cast<long>(syscall(SYS_gettid)));
    return buf;
}

int elog_file_init(const LogFileCfg *file)
{
    {
        std::lock_guard<std::mutex> lock(g_file.mutex);
        if (g_file.initOk)
            return 0;
        g_file.initOk = true;
    }
    elog_file_port_init();
    LogFileCfg cfg{};
    cfg.bEnble = file->bEnble;
    cfg.max_rotate = file->max_rotate;
    if (file->name == nullptr || file->name[0] == '\0') {
        cfg.name = "/tmp/ipc.log";
        cfg.max_size = 10240;
    } else {
        cfg.name = file->name;
        cfg.max_size = file->max_size;
    }
    printf("[info] [ file_Cfg bEnble %d name %s max_size:%d max_rotate %d ]\n", cfg.bEnble, cfg.name,
           static_cast<int>(cfg.max_size), static_cast<int>(cfg.max_rotate));
    elog_file_config(&cfg);
    return 0;
}

void elog_file_config(const LogFileCfg *file)
{
    std::lock_guard<std::mutex> lock(g_file.mutex);
    CloseLive();
    g_file.cfg = *file;
    g_file.name = file->name[0] == '/' ? RootPath(file->name) : file->name;
    g_file.cfg.name = nullptr;  // the caller's text need not outlive the call
    if (g_file.cfg.bEnble)
        OpenLive();
}

namespace {

// The line without its terminal colour sequences (ESC [ ... final byte):
// they colour the console; in the file they are noise for every reader.
std::string WithoutColour(const char *log, size_t size)
{
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size; i++) {
        if (log[i] != '\033') {
            out += log[i];
            continue;
        }
        if (i + 1 < size && log[i + 1] == '[') {
            i += 2;
            while (i < size && !(log[i] >= 0x40 && log[i] <= 0x7e))
                i++;
        }
    }
    return out;
}

} // namespace

void elog_file_write(const char *text, size_t length)
{
    const std::string line = WithoutColour(text, length);
    const char *log = line.data();
    const size_t size = line.size();
    std::lock_guard<std::mutex> lock(g_file.mutex);
    if (!g_file.initOk || !g_file.cfg.bEnble)
        return;
    elog_file_port_lock();
    FollowLiveFile();
    if (g_file.fp != nullptr) {
        struct stat st {};
        // The live file never grows past the limit: rotate before a line would.
        if (fstat(fileno(g_file.fp), &st) == 0 && st.st_size > 0 &&
            static_cast<unsigned long long>(st.st_size) + size > g_file.cfg.max_size)
            Rotate();
    }
    if (g_file.fp != nullptr) {
        fwrite(log, 1, size, g_file.fp);
        fflush(g_file.fp);
    }
    elog_file_port_unlock();
}

void elog_file_deinit(void)
{
    std::lock_guard<std::mutex> lock(g_file.mutex);
    CloseLive();
    elog_file_port_deinit();
    g_file.initOk = false;
}

int elog_file_port_init(void)
{
    key_t key = SemKey();
    if (key == -1)
        return -1;
    // Owner-only: another user must not be able to hold our log lock.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
        semctl(id, 0, SETVAL, 0);
        sembuf post{0, 1, 0};
        semop(id, &post, 1);
        g_semId = id;
        return 0;
    }
    if (errno != EEXIST || (id = semget(key, 1, 0600)) < 0)
        return -1;
    // The creator posts once set up: its last-operation time becomes non-zero.
    for (int i = 0; i < 10; ++i) {
        semid_ds ds{};
        union {
            int val;
            semid_ds *buf;
        } arg{};
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) != 0 || ds.sem_perm.uid != geteuid() || (ds.sem_perm.mode & 077) != 0)
            return -1;
        if (ds.sem_otime != 0) {
            g_semId = id;
            return 0;
        }
        MsSleep(10);
    }
    return -1;
}

void elog_file_port_lock(void) { SemOp(-1); }
void elog_file_port_unlock(void) { SemOp(1); }
void elog_file_port_deinit(void) { g_semId = -1; }
