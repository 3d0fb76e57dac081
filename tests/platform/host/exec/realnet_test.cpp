#include <cstdlib>
#include <unistd.h>

#include "executor_fixture.h"
#include "mid_utils.h"

using RealNetTest = ExecutorTest;

TEST_F(RealNetTest, NetworkToolsAreRealInsideANamespace)
{
    if (geteuid() != 0 || system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(StartExecutor({"--real-net"}, {"unshare", "-n", "--"}));
    int found = 0;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("ip link set lo up && ip -o addr show lo", "127.0.0.1", &found), 0);
    EXPECT_EQ(found, 1);
    // A new namespace has only the loopback link, so a count of one proves the command ran inside
    // it.
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("test $(ip -o link | wc -l) -eq 1 && echo only-lo", "only-lo", &found), 0);
    EXPECT_EQ(found, 1);
    // The rest stay stand-ins.
    EXPECT_EQ(MID_UTILS_EXEC_CMD("hwclock --systohc"), 0);
    EXPECT_NE(StandinsLog().find("ip link set lo up\n"), std::string::npos);
    EXPECT_NE(StandinsLog().find("hwclock --systohc\n"), std::string::npos);
}
