// The command line every tool under tools/ keeps: --help prints the usage on
// standard output and ends with status 0; a bad argument is one line on
// standard error and status 2.
#pragma once
#include <cstdio>
#include <cstring>

// True when an argument is --help or -h.
inline bool WantsHelp(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

// Prints "<tool>: <what> <arg> (<tool> --help shows the usage)" on standard
// error; returns 2, the status of a bad argument.
inline int BadArgument(const char *tool, const char *arg, const char *what = "unknown or incomplete argument")
{
    fprintf(stderr, "%s: %s %s (%s --help shows the usage)\n", tool, what, arg, tool);
    return 2;
}
