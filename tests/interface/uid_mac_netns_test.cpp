#include <string>
#include <unistd.h>

#include "Random_Uid_Mac.h"
#include "test_support.h"

// The kernel takes every generated address for an interface (in a network
// namespace of the test's own, so nothing of the host changes).
TEST(UidMacNetns, GeneratedMacsAreAcceptedByIpLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for unshare -n";
    std::string script = "ip link add d0 type veth peer name d1";
    for (int i = 0; i < 32; i++) {
        char uid[21], mac[18];
        ASSERT_EQ(Get_Uid_Mac_Random(uid, mac), 1);
        script += std::string(" && ip link set d0 address ") + mac;
    }
    int status = -1;
    std::string out = RunCapture("unshare -n sh -c '" + script + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // The kernel refuses a multicast address, which is why the draw clears that bit.
    RunCapture("unshare -n sh -c 'ip link add d0 type veth peer name d1 && ip link set d0 address 03:11:22:33:44:55' 2>&1",
               &status);
    EXPECT_NE(status, 0);
}
