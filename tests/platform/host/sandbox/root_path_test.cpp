#include <sys/ipc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "root_path.h"
#include "sandbox.h"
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

// The first start plays prompts from the language folders: each gets its
// stand-ins, in A-law (bytes from Python's audioop.lin2alaw of the 1 kHz
// samples 0, 5656, 8000, ... at 8 kHz), and a file already there is kept.
TEST_F(RootPrepareTest, LanguageFoldersHoldPromptStandins)
{
    for (const char *lang : {"Chinese", "English", "Japan"}) {
        std::ifstream f(Path(std::string("/app/home/") + lang + "/ready_to_con.g711a"), std::ios::binary);
        std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(f), {}};
        ASSERT_EQ(bytes.size(), 4800u) << lang;
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 8),
                  (std::vector<unsigned char>{0xD5, 0x83, 0x8A, 0x83, 0xD5, 0x03, 0x0A, 0x03}));
    }
    EXPECT_TRUE(std::filesystem::exists(Path("/app/home/Japan/switch_succeeded.g711a")));
    std::ofstream(Path("/app/home/English/alarm_1.g711a")) << "own";
    ASSERT_EQ(RootPrepare(), 0);
    EXPECT_EQ(std::filesystem::file_size(Path("/app/home/English/alarm_1.g711a")), 3u);
}

// The OSD shows the image's logos from the first start: PNG files whose
// header gives RGBA at 64x32 (main stream) and 32x16 (second stream).
TEST_F(RootPrepareTest, LogoStandinsArePngsOfTheStreamSizes)
{
    const std::pair<const char *, std::vector<unsigned char>> logos[] = {
        {"/app/tulm.png", {0, 0, 0, 64, 0, 0, 0, 32, 8, 6}},
        {"/app/tulm_sub.png", {0, 0, 0, 32, 0, 0, 0, 16, 8, 6}},
    };
    const std::vector<unsigned char> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                             0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (const auto &[file, ihdr] : logos) {
        std::ifstream f(Path(file), std::ios::binary);
        std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(f), {}};
        ASSERT_GT(bytes.size(), 26u) << file;
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 16), head) << file;
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 16, bytes.begin() + 26), ihdr) << file;
    }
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

// Roots run side by side (the tests' own) each hold their command-queue key
// while they are there, queue or not: another root's executor never makes a
// queue that this root's runner would reach.
TEST_F(RootPrepareTest, ARootHoldsItsQueueKeyWhileItIsThere)
{
    const key_t mine = ftok(Path("/etc/profile").c_str(), 103);
    ASSERT_NE(mine, -1);
    const std::string other = MakeSandbox(), gone = MakeSandbox();
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(gone.empty());
    setenv("CAMAPP_ROOT", other.c_str(), 1);
    EXPECT_FALSE(RootClaimKey(mine)) << "a key this root's profile gives";

    // A key (of another project than the queue's, so no profile gives it)
    // held by a root that is then removed passes to the next root that asks.
    const key_t spare = key_t(0x01000000 | (mine & 0xffffff));
    setenv("CAMAPP_ROOT", gone.c_str(), 1);
    EXPECT_TRUE(RootClaimKey(spare));
    EXPECT_TRUE(RootClaimKey(spare)) << "held already";
    setenv("CAMAPP_ROOT", other.c_str(), 1);
    EXPECT_FALSE(RootClaimKey(spare));
    RemoveSandbox(gone);
    EXPECT_TRUE(RootClaimKey(spare));

    setenv("CAMAPP_ROOT", root.c_str(), 1);
    EXPECT_TRUE(RootClaimKey(mine));
    RemoveSandbox(other);
}
