#include <cstdlib>
#include <filesystem>
#include <string>

#include "root_path.h"
#include "test_support.h"

TEST(RootPath, PrefixesOnlyWhenRootIsSet)
{
    unsetenv("CAMAPP_ROOT");
    EXPECT_EQ(RootPath("/data/ipc.log"), "/data/ipc.log");
    setenv("CAMAPP_ROOT", "/tmp/r/", 1);
    EXPECT_EQ(RootPath("/data/ipc.log"), "/tmp/r/data/ipc.log");
    EXPECT_EQ(RootPath("data"), "/tmp/r/data");
    unsetenv("CAMAPP_ROOT");
}

using RootPrepareTest = TempRoot;

TEST_F(RootPrepareTest, CreatesLayoutWithPrivateData)
{
    EXPECT_TRUE(std::filesystem::is_directory(Path("/data/config")));
    EXPECT_TRUE(std::filesystem::is_directory(Path("/tmp")));
    auto perms = std::filesystem::status(Path("/data")).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

// On a PC the root "/" is the machine itself: its watchdog, caches, settings.
class RootRefusalTest : public ::testing::TestWithParam<const char *> {
protected:
    void TearDown() override { unsetenv("CAMAPP_ROOT"); }
};

TEST_P(RootRefusalTest, MachineRootIsRefusedByLibraryAndPrograms)
{
    const char *value = GetParam();
    std::string env = "env -u CAMAPP_ROOT";
    if (value == nullptr) {
        unsetenv("CAMAPP_ROOT");
    } else {
        setenv("CAMAPP_ROOT", value, 1);
        env += std::string(" CAMAPP_ROOT='") + value + "'";
    }
    EXPECT_EQ(RootPrepare(), -1);
    // camapp's settings-only road: should the refusal ever go, it touches
    // the least of the machine.
    for (const char *program : {"camapp --config-only", "camapp-exec"}) {
        int status = 0;
        std::string out = RunCapture(env + " timeout -s KILL 20 " + BinDir() + "/" + program + " 2>&1", &status);
        EXPECT_EQ(status, 1) << program;
        EXPECT_NE(out.find("set CAMAPP_ROOT"), std::string::npos) << program << ": " << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, RootRefusalTest, ::testing::Values(nullptr, "", "/", "//", "/tmp/.."));
