// Settings changes made from several threads at once (the phone app's
// channels, the LAN protocol, ONVIF): a change that cannot be saved gives
// back what it found, never over what another thread changed and saved.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Cfg_Change.h"
#include "Cfg_Param.h"
#include "test_support.h"

namespace {

// Whether the thread tid of this process waits on a lock.
bool WaitsOnALock(pid_t tid)
{
    const std::string call = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return !call.empty() && strtol(call.c_str(), nullptr, 10) == SYS_futex;
}

using CfgChangeThreads = TempRoot;

// One thread changes the language while its settings folder is read-only
// (a full or failing disk, as that thread sees it); another changes it
// meanwhile and saves. The first one's failure must not take back the
// second one's saved value, in the records or on the disk.
TEST_F(CfgChangeThreads, AFailedChangeDoesNotTakeBackWhatAnotherSaved)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    uint8_t &language = runSystemCfg.DeviceInfo.Language;
    language = 1;
    ASSERT_EQ(SysCfgSave(), 0);

    std::atomic<bool> taken{false}, takingToo{false}, doneToo{false};
    std::atomic<pid_t> tooTid{0};
    bool failedSaved = true, tooSaved = false;
    // The second thread first: made before the first one's folder turns
    // read-only, it writes as the camera does.
    std::thread too([&] {
        tooTid = pid_t(syscall(SYS_gettid));
        while (!taken)
            std::this_thread::yield();
        takingToo = true;
        CfgChange change;
        change.Take(language) = 3;
        tooSaved = change.Save(CFG_SYSTEM_FILE);
        doneToo = true;
    });
    bool readOnly = false;
    std::thread first([&] {
        ReadOnlyFolder folder(Path("/data/config"));
        readOnly = folder.ok();
        CfgChange change;
        change.Take(language) = 2;
        taken = true;
        // The second change either waits for this one to end, or is made
        // and saved before this one fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!doneToo && !(takingToo && WaitsOnALock(tooTid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        failedSaved = change.Save(CFG_SYSTEM_FILE);
    });
    first.join();
    too.join();
    ASSERT_TRUE(readOnly) << "needs root for a mount namespace";
    EXPECT_FALSE(failedSaved);
    EXPECT_TRUE(tooSaved);
    EXPECT_EQ(language, 3) << "the running setting";
    SysCfgLoadDef();
    SystemCfgLoad();
    EXPECT_EQ(language, 3) << "the saved setting";
}

} // namespace
