/*
 * Starts children through BenchFork, which lets a stop end them; SpawnLogged returns without
 * waiting, while Sh waits for its child.
 */
#include "bench_spawn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bench_cli.h"

pid_t SpawnLogged(std::vector<std::string> argv, const std::string &log, const std::string &dir)
{
    return BenchFork([&] {
        FILE *out = fopen(log.c_str(), "w");
        if (out == nullptr || (!dir.empty() && chdir(dir.c_str()) != 0))
            _exit(127);
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        std::vector<char *> v;
        for (auto &a : argv)
            v.push_back(a.data());
        // execv finds the end of the arguments by this null.
        v.push_back(nullptr);
        execv(v[0], v.data());
    });
}

FILE *FiguresOutput()
{
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    // out already holds the original stdout, so only descriptor 1 moves to stderr.
    if (out != nullptr && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fclose(out);
        return nullptr;
    }
    return out;
}

int Sh(const std::string &cmd)
{
    const pid_t pid = BenchFork([&] { execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr)); });
    if (pid < 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // Still encoded: exit code 3 comes back as 768.
    return status;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
