// Shared helpers of the test binaries.
#pragma once
#include <gtest/gtest.h>

#include <string>

// Folder of the built programs (camapp, camapp-exec, tools).
std::string BinDir();

// Runs a shell command line and returns its standard output; status gets the
// exit status when given.
std::string RunCapture(const std::string &cmd, int *status = nullptr);

// A fresh sandbox root for one test: a temporary folder set as CAMAPP_ROOT,
// removed afterwards.
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string root;
    std::string Path(const std::string &abs) const { return root + abs; }
};
