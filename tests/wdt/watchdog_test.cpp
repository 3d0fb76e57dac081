/*
 * Exercises two watchdog interfaces, the watchdog_ calls with their global state and the Wdt_
 * calls, against a simulated device under a temporary root. The effects are read back through the
 * simulator's state, its state file, or the exit status and reboot record of a child process. The
 * fixture creates the devices before a test and closes both interfaces after it, so that no test
 * leaves an open watchdog to the next.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/watchdog.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host_devices.h"
#include "jb_wdt.h"
#include "test_support.h"
#include "watchdog.h"
#include "watchdog_sim.h"

class WatchdogTest : public TempRoot {
protected:
    void SetUp() override
    {
        // The root comes first, since the device files are created inside it.
        TempRoot::SetUp();
        HostDevicesCreate();
    }
    void TearDown() override
    {
        // watchdog_deinit fails without state, so it is called only when a test left some. Both
        // interfaces are closed before the root goes away.
        if (watchdog != nullptr)
            watchdog_deinit();
        Wdt_Close();
        TempRoot::TearDown();
    }
    // First line of the simulator's state file, such as "enabled=1 timeout=60 feeds=2"; empty when
    // the file cannot be read.
    std::string StateFile()
    {
        std::ifstream f(Path("/tmp/watchdog.state"));
        std::string line;
        std::getline(f, line);
        return line;
    }
};

TEST_F(WatchdogTest, InitEnablesWithTimeoutInSecondsAndFeedPings)
{
    ASSERT_EQ(watchdog_init(), 0);
    ASSERT_NE(watchdog, nullptr);
    EXPECT_GT(watchdog->fd, 0);
    HostWatchdogState st = HostWatchdogGetState();
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.timeout, 60);
    EXPECT_STREQ(reinterpret_cast<const char *>(watchdog->info.identity), "host watchdog");
    // Feeds are counted from here, so the test does not depend on how many came before.
    unsigned before = st.feeds;
    EXPECT_EQ(watchdog_feed(), 0);
    EXPECT_EQ(watchdog_feed(), 0);
    EXPECT_EQ(HostWatchdogGetState().feeds, before + 2);
    EXPECT_EQ(StateFile(), "enabled=1 timeout=60 feeds=" + std::to_string(before + 2));

    EXPECT_EQ(watchdog_set_timeout(30), 0);
    EXPECT_EQ(HostWatchdogGetState().timeout, 30);
    EXPECT_EQ(watchdog_disable(), 0);
    EXPECT_FALSE(HostWatchdogGetState().enabled);
    EXPECT_EQ(watchdog_deinit(), 0);
    EXPECT_EQ(watchdog, nullptr);
}

TEST_F(WatchdogTest, CallsWithoutStateFail)
{
    EXPECT_EQ(watchdog_feed(), -1);
    EXPECT_EQ(watchdog_enable(), -1);
    EXPECT_EQ(watchdog_disable(), -1);
    EXPECT_EQ(watchdog_deinit(), -1);
}

TEST_F(WatchdogTest, MissingDeviceFailsInitAndEveryFeed)
{
    unlink(Path("/dev/watchdog").c_str());
    EXPECT_EQ(watchdog_init(), -1);
    // A failed init still leaves the state object behind, with a negative descriptor; TearDown
    // frees it through watchdog_deinit.
    ASSERT_NE(watchdog, nullptr);
    EXPECT_LT(watchdog->fd, 0);
    EXPECT_EQ(watchdog_feed(), -1);
}

TEST_F(WatchdogTest, OlderFamilyUsesTheSameDevice)
{
    ASSERT_EQ(Wdt_Startup(), 0);
    EXPECT_TRUE(HostWatchdogGetState().enabled);
    unsigned before = HostWatchdogGetState().feeds;
    EXPECT_EQ(Wdt_KeepAlive(), 0);
    EXPECT_EQ(HostWatchdogGetState().feeds, before + 1);
    EXPECT_EQ(Wdt_SetTimeout(20), 20);
    EXPECT_EQ(Wdt_GetTimeout(), 20);
    EXPECT_EQ(Wdt_GetStatus(), 0);
    EXPECT_EQ(Wdt_SetTimeout(100000), -1); // beyond what the device counts
    EXPECT_EQ(Wdt_Close(), 0);
    EXPECT_FALSE(HostWatchdogGetState().enabled);
    EXPECT_EQ(Wdt_Close(), 0); // already closed: only a warning
}

// A supervision loop that hangs never acts on a stop signal: an unfed
// watchdog ends the process at once, with a recorded reboot.
TEST_F(WatchdogTest, HungLoopIsResetByTheWatchdog)
{
    // A child started afresh, so it has no monitor thread of an earlier test;
    // it runs this body again and works in this (the parent's) root.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last argument 0 keeps a value that is already set: the child runs this line too, with a
    // root of its own, and must keep the path inherited from the parent.
    setenv("WDT_TEST_ROOT", root.c_str(), 0);
    // The child drops its own root and moves to the parent's. Its SIGTERM handler does nothing, so
    // a stop request cannot end it. With a timeout of 1 second and a loop of 300 x 100 ms = 30
    // seconds, only the watchdog can give the expected status; 10 means the setup failed and 0
    // that no reset came.
    EXPECT_EXIT(
        {
            std::filesystem::remove_all(root);
            setenv("CAMAPP_ROOT", getenv("WDT_TEST_ROOT"), 1);
            signal(SIGTERM, [](int) {});
            if (Wdt_Startup() != 0 || Wdt_SetTimeout(1) != 1)
                _exit(10);
            for (int i = 0; i < 300; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            _exit(0);
        },
        ::testing::ExitedWithCode(kHostResetStatus), "resetting the board");
    unsetenv("WDT_TEST_ROOT");
    // The parent reads the record in its own root, which is why the child had to switch to it.
    std::ifstream f(Path("/tmp/reboot.request"));
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "watchdog");
}

// Descriptors that are not simulated devices keep the kernel's answers.
TEST_F(WatchdogTest, OtherFilesKeepTheKernelsIoctl)
{
    std::string path = Path("/tmp/plain");
    std::ofstream(path) << "x";
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int v = 0;
    errno = 0;
    EXPECT_EQ(ioctl(fd, WDIOC_KEEPALIVE, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    int avail = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &avail), 0);
    // The file holds the single byte written above and nothing has been read yet.
    EXPECT_EQ(avail, 1);
    close(fd);
}
