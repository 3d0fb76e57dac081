// A camapp-exec of the test's own, serving the test's sandbox root.
#pragma once
#include <string>
#include <vector>
#include <sys/types.h>

#include "test_support.h"

class ExecutorTest : public TempRoot {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts camapp-exec (with extra arguments; through `prefix` such as
    // "unshare -n" when given) and waits until it serves the queue.
    bool StartExecutor(const std::vector<std::string> &args = {}, const std::vector<std::string> &prefix = {});
    // SIGTERM and wait; returns the exit status.
    int StopExecutor();
    // SIGKILL to the executor (its running command has a group of its own).
    void KillExecutor();

    std::string StandinsLog() const;
    pid_t pid = -1;
};

// True while some executor holds the root's lock file.
bool ExecutorServing();
