#include <cstdlib>
#include <filesystem>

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
