#include <cstdlib>
#include <unistd.h>

#include "executor_fixture.h"
#include "mid_utils.h"
#include "test_support.h"

using HostExecTest = ExecutorTest;

TEST_F(HostExecTest, ShellCallsOfTheProgramReachStandins)
{
    int status = -1;
    std::string out = RunCapture(BuildDir() + "/tests/exec_path_probe 'ifconfig wlan0 down; iwconfig wlan0'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("IEEE 802.11"), std::string::npos);
    EXPECT_EQ(StandinsLog(), "ifconfig wlan0 down\niwconfig wlan0\n");
}

TEST_F(HostExecTest, MissingStandinsFolderLeavesNoToolReachable)
{
    int status = -1;
    RunCapture("CAMAPP_STANDINS=" + Path("/no-standins") + " " + BuildDir() +
                   "/tests/exec_path_probe 'ifconfig eth0 down' 2>/dev/null",
               &status);
    // 127 is the shell's status for a command not found. That even ls gives it shows there is no
    // fallback to the PC's own tools.
    EXPECT_EQ(status, 127);
    RunCapture("CAMAPP_STANDINS=" + Path("/no-standins") + " " + BuildDir() +
                   "/tests/exec_path_probe 'ls /' 2>/dev/null",
               &status);
    EXPECT_EQ(status, 127);
    EXPECT_EQ(StandinsLog(), "");
}

TEST_F(HostExecTest, RealNetModeRefusedOutsideOwnNamespace)
{
    EXPECT_FALSE(StartExecutor({"--real-net"}));
}
