// Child processes of the benchmarks: the programs under measurement and the
// peers they talk to, each with its own log; shell lines and log reading.
#pragma once
#include <sys/types.h>

#include <cstdio>

#include <string>
#include <vector>

// Runs argv (argv[0] a full path) with stdout and stderr to log, in folder
// dir when one is given; its pid, or -1 when fork fails. The child exits
// with 127 when the log, the folder or the program cannot be had. A stop of
// the benchmark ends it (bench_cli.h).
pid_t SpawnLogged(std::vector<std::string> argv, const std::string &log, const std::string &dir = "");

// Standard output kept for the figures alone: from here on what the code
// under measurement prints there goes to standard error. Null when the
// descriptors cannot be arranged.
FILE *FiguresOutput();

// Runs a shell line and waits for it; its wait status, as system() gives
// it, or -1. A stop of the benchmark ends it.
int Sh(const std::string &cmd);

// A file's whole text; empty when it cannot be read.
std::string ReadFile(const std::string &path);
