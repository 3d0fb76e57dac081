// Captures what the process writes on standard output between start and Stop().
#pragma once
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

class StdoutCapture {
public:
    explicit StdoutCapture(const std::string &file) : file_(file)
    {
        // Flushed first, so that text already buffered goes to the old target and not into the
        // file.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        FILE *f = fopen(file.c_str(), "w");
        dup2(fileno(f), STDOUT_FILENO);
        fclose(f);
    }
    ~StdoutCapture() { Stop(); }
    std::string Stop()
    {
        // Only the first call restores; a later one, such as the destructor's after an explicit
        // Stop(), just reads the file again.
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string file_;
    int saved_ = -1;
};
