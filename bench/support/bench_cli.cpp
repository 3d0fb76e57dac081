// See bench_cli.h.
#include "bench_cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tool_cli.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Holds the benchmark's other threads where they are while the stop
// removes its folders.
const int kFreezeSignal = SIGRTMAX - 3;

// The stop's state. The stop holds the lock from its start to the end of
// the process, so that no child starts and no cleanup runs elsewhere once
// it has begun; a cleanup may start children (the shell lines that remove a
// namespace), hence the recursive lock.
struct StopState {
    std::recursive_mutex lock;
    bool installed = false;
    int pipe[2] = {-1, -1};
    bool handled[std::size(kStopSignals)] = {};
    std::map<int, std::function<void()>> cleanups;
    std::map<int, std::string> dirs;
    int next = 0;
    std::vector<pid_t> children;
};

// Never destroyed: a stop may come while the program ends.
StopState &State()
{
    static StopState &s = *new StopState;
    return s;
}

void OnStopSignal(int sig)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(State().pipe[1], &b, 1);
    errno = saved;
}

// Ends the children still running with what they started (a shell's
// program): their process groups get SIGTERM, and SIGKILL what is left
// after 5 s. A pid already waited for is no longer this process's child
// (waitpid fails): it is left alone.
void StopChildren(StopState &s)
{
    std::vector<pid_t> running;
    for (pid_t pid : s.children) {
        if (waitpid(pid, nullptr, WNOHANG) != 0)
            continue;
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        running.push_back(pid);
    }
    // A group is gone once its leader is waited for and no process is left
    // in it.
    auto gone = [](pid_t pid) {
        const pid_t w = waitpid(pid, nullptr, WNOHANG);
        return (w == pid || (w < 0 && errno == ECHILD)) && kill(-pid, 0) != 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!running.empty() && std::chrono::steady_clock::now() < until) {
        std::erase_if(running, gone);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : running) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::atomic<int> g_frozen{0};

void OnFreeze(int)
{
    g_frozen.fetch_add(1);
    for (;;)
        pause();
}

// The entries of the directory open at fd, through fn(name), read with
// system calls alone.
template <typename Fn>
void ForEachEntry(int fd, Fn fn)
{
    alignas(dirent64) char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (long got; (got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;)
        for (long at = 0; at < got;) {
            const auto *d = reinterpret_cast<const dirent64 *>(buf + at);
            at += d->d_reclen;
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
                fn(d->d_name);
        }
}

// Stops every other thread of the benchmark where it is: each takes the
// freeze signal and waits in its handler until the process ends; one in a
// system call (a file being made) ends that call first. Takes no memory
// and no lock: a thread may be stopped holding the allocator's.
void FreezeOtherThreads()
{
    struct sigaction sa {};
    sa.sa_handler = OnFreeze;
    sigfillset(&sa.sa_mask);
    sigaction(kFreezeSignal, &sa, nullptr);
    const pid_t self = pid_t(syscall(SYS_gettid)), pid = getpid();
    static pid_t signaled[4096];
    size_t n = 0;
    // Threads started meanwhile are taken in a later round.
    for (bool added = true; added;) {
        added = false;
        const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        ForEachEntry(fd, [&](const char *name) {
            const pid_t tid = pid_t(atoi(name));
            if (tid <= 0 || tid == self || std::find(signaled, signaled + n, tid) != signaled + n ||
                n == std::size(signaled))
                return;
            if (syscall(SYS_tgkill, pid, tid, kFreezeSignal) == 0) {
                signaled[n++] = tid;
                added = true;
            }
        });
        close(fd);
        for (int i = 0; i < 500 && g_frozen.load() < int(n); i++)
            usleep(10000);
    }
}

// Removes name (in the directory open at parent) with all it holds, with
// system calls alone; true when it is gone.
bool RemoveTree(int parent, const char *name)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return true;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Removing entries while reading may skip some: read again while a
    // pass removed something.
    for (bool removed = true; removed;) {
        removed = false;
        ForEachEntry(fd, [&](const char *entry) { removed = RemoveTree(fd, entry) || removed; });
    }
    close(fd);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// The stop: waits for a stop signal, ends the children, runs the cleanups
// (the latest first), removes the folders once nothing else of the
// benchmark runs, and ends the process by that signal.
void Watch()
{
    StopState &s = State();
    unsigned char sig = 0;
    while (read(s.pipe[0], &sig, 1) != 1)
        if (errno != EINTR)
            return;
    s.lock.lock(); // never released: the process ends here
    StopChildren(s);
    while (!s.cleanups.empty()) {
        auto last = std::prev(s.cleanups.end());
        std::function<void()> cleanup = std::move(last->second);
        s.cleanups.erase(last);
        cleanup();
    }
    fflush(stdout);
    // The benchmark's threads would go on making files in the folders.
    FreezeOtherThreads();
    for (const auto &[id, dir] : s.dirs)
        RemoveTree(AT_FDCWD, dir.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

// Under the lock: the stop signals' handler (where they are not ignored, as
// in a program started in the background) and the thread that acts on them.
void Install(StopState &s)
{
    if (s.installed)
        return;
    s.installed = true;
    if (pipe2(s.pipe, O_CLOEXEC) != 0) {
        perror("bench: no pipe for the stop");
        return;
    }
    for (size_t i = 0; i < std::size(kStopSignals); i++) {
        struct sigaction old {};
        sigaction(kStopSignals[i], nullptr, &old);
        if (old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(kStopSignals[i], &sa, nullptr);
        s.handled[i] = true;
    }
    std::thread(Watch).detach();
}

// The whole of text as a number within n's range.
bool ParseNumber(const char *text, const BenchNumber &n, long *value)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < n.least || v > n.most)
        return false;
    *value = v;
    return true;
}

bool IsOption(const BenchNumber &n) { return strncmp(n.name, "--", 2) == 0; }

} // namespace

std::vector<long> BenchCommandLine(int argc, char **argv, const char *summary,
                                   std::initializer_list<BenchNumber> numbers)
{
    const char *slash = strrchr(argv[0], '/');
    const char *program = slash == nullptr ? argv[0] : slash + 1;
    if (WantsHelp(argc, argv)) {
        std::string usage = std::string("usage: ") + program, nested;
        for (const BenchNumber &n : numbers) {
            if (IsOption(n)) {
                usage += std::string(" [") + n.name + " N]";
            } else {
                usage += std::string(" [") + n.name;
                nested += "]";
            }
        }
        printf("%s%s\n%s\n", usage.c_str(), nested.c_str(), summary);
        exit(0);
    }
    const std::vector<BenchNumber> all(numbers);
    std::vector<long> values;
    std::vector<size_t> positional;
    for (size_t k = 0; k < all.size(); k++) {
        values.push_back(all[k].fallback);
        if (!IsOption(all[k]))
            positional.push_back(k);
    }
    size_t nextPositional = 0;
    for (int i = 1; i < argc; i++) {
        const char *text = argv[i];
        size_t k = 0;
        while (k < all.size() && !(IsOption(all[k]) && strcmp(argv[i], all[k].name) == 0))
            k++;
        if (k < all.size()) {
            if (++i >= argc)
                exit(BadArgument(program, all[k].name, "a value is needed after"));
            text = argv[i];
        } else if (argv[i][0] != '-' && nextPositional < positional.size()) {
            k = positional[nextPositional++];
        } else {
            exit(BadArgument(program, argv[i]));
        }
        if (!ParseNumber(text, all[k], &values[k])) {
            const std::string what = std::string(all[k].name) + " takes a whole number from " +
                                     std::to_string(all[k].least) + " to " + std::to_string(all[k].most) + ", not";
            exit(BadArgument(program, text, what.c_str()));
        }
    }
    return values;
}

BenchCleanup::BenchCleanup(std::function<void()> cleanup)
{
    StopState &s = State();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    Install(s);
    id_ = s.next++;
    s.cleanups[id_] = std::move(cleanup);
}

BenchCleanup::~BenchCleanup() { Now(); }

void BenchCleanup::Now()
{
    StopState &s = State();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    auto it = s.cleanups.find(id_);
    if (it == s.cleanups.end())
        return;
    std::function<void()> cleanup = std::move(it->second);
    s.cleanups.erase(it);
    cleanup();
}

std::string BenchTempFolder()
{
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    return ec ? "/tmp" : tmp.string();
}

namespace {

std::string MakeDir(const char *prefix)
{
    std::string path = BenchTempFolder() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        fprintf(stderr, "bench: cannot make %s: %s\n", path.c_str(), strerror(errno));
        return "";
    }
    return path;
}

} // namespace

BenchDir::BenchDir(const char *prefix) : path_(MakeDir(prefix))
{
    StopState &s = State();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    Install(s);
    id_ = s.next++;
    if (path_.empty())
        return;
    if (getenv("BENCH_KEEP") != nullptr)
        fprintf(stderr, "%s is kept (BENCH_KEEP)\n", path_.c_str());
    else
        s.dirs[id_] = path_;
}

BenchDir::~BenchDir() { Remove(); }

void BenchDir::Remove()
{
    StopState &s = State();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    if (s.dirs.erase(id_) == 0)
        return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

pid_t BenchFork(const std::function<void()> &fn)
{
    StopState &s = State();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    Install(s);
    const pid_t pid = fork();
    if (pid == 0) {
        // Until its exec the child would take a stop signal for the
        // benchmark's own.
        for (size_t i = 0; i < std::size(kStopSignals); i++)
            if (s.handled[i])
                signal(kStopSignals[i], SIG_DFL);
        setpgid(0, 0);
        fn();
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        s.children.push_back(pid);
    }
    return pid;
}
