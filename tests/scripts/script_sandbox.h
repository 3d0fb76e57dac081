// The fixture of the scripts' tests: each case runs a script in a folder of
// its own (a checkout or a build tree it lays out), as the sanitizer trees
// run these programs side by side.
#pragma once
#include <filesystem>

#include <gtest/gtest.h>

#include "sandbox.h"

// Base is ::testing::Test, or ::testing::TestWithParam<...> for a table of
// cases. A SetUp of a fixture built on it calls this one first and stops
// when it failed (HasFatalFailure()).
template <class Base = ::testing::Test>
class ScriptSandbox : public Base {
protected:
    void SetUp() override
    {
        dir = MakeSandbox();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { RemoveSandbox(dir.string()); }
    std::filesystem::path dir;
};
