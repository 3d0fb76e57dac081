#include "bench_spawn.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

pid_t SpawnLogged(std::vector<std::string> argv, const std::string &log, const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = fopen(log.c_str(), "w");
        if (out == nullptr || (!dir.empty() && chdir(dir.c_str()) != 0))
            _exit(127);
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        std::vector<char *> v;
        for (auto &a : argv)
            v.push_back(a.data());
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    return pid;
}

FILE *FiguresOutput()
{
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (out != nullptr && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fclose(out);
        return nullptr;
    }
    return out;
}

int Sh(const std::string &cmd) { return system(cmd.c_str()); }

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
