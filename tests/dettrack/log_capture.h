// The tests' own __android_log_print: the library's log lines are kept in
// memory (tag and text) so that tests can look for them.
#pragma once

#include <string>
#include <vector>

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
};

void LogClear();
const std::vector<LogLine> &LogLines();
// Lines whose text contains part.
int LogCount(const std::string &part);
