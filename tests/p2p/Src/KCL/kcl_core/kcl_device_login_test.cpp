// The device login driven in-process against kite-master, in a network
// namespace of the test's own (kite-master on 127.0.0.1, port 10240, as the
// fallback master of region 3): the key form of the registration and the
// masters it needs, the key update, a second login, and the registration
// schedule that KCL_INIT_LOGIN_INTERVAL_MS sets.
#include <future>
#include <sstream>

#include "kcl_api.h"
#include "kcl_internal.h"
#include "kcl_netns_fixture.h"
#include "kcl_raw_peer.h"

namespace {

const char kUid[] = "KCLKEYLOGINDEVICE001";
const char kKey[] = "Ab3dE5gH";

// Lines of text that begin with head.
size_t CountLines(const std::string &text, const std::string &head)
{
    size_t n = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
        n += at == 0 || text[at - 1] == '\n';
    return n;
}

class DeviceLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetns())
            GTEST_SKIP() << "needs a network namespace of its own";
    }
    void TearDown() override
    {
        if (kcl_Running())
            KCL_DeInitialize();
    }

    // kite-master with the script lines, commands from fifo; then the stack.
    void Start(const std::string &script)
    {
        scriptPath = fifo.path + ".script";
        WriteFile(scriptPath, script);
        master = std::make_unique<Peer>(BinDir() + "/kite-master --listen 127.0.0.1 --script " + scriptPath + " < " +
                                        fifo.path);
        ASSERT_TRUE(fifo.Open());
        ASSERT_TRUE(WaitOutput(*master, "ready\n", kWaitUnderLoadMs)) << master->Output();
        ASSERT_EQ(KCL_Set_Master_Region(3), 0);
        ASSERT_EQ(KCL_Add_Master_Fallback(3, "127.0.0.1"), 0);
        ASSERT_EQ(KCL_Initialize2(0), 0);
    }
    static int Login(const char *key)
    {
        if (key == nullptr)
            return KCL_Device_Login(kUid, nullptr, nullptr);
        KCLLoginKey k{16, 0, key};
        return KCL_Device_LoginEx(kUid, &k);
    }
    // The device's last registration as the master got it: its command and
    // payload bytes.
    bool LastRegistration(uint16_t *cmd, std::vector<uint8_t> *payload)
    {
        const std::string head = std::string("registration ") + kUid + " cmd=0x";
        fifo.Send(std::string("registration ") + kUid);
        std::string line;
        if (!WaitUntil([&] {
                const std::string out = master->Output();
                const size_t at = out.find(head);
                const size_t end = at == std::string::npos ? at : out.find('\n', at);
                if (end != std::string::npos)
                    line = out.substr(at + head.size(), end - at - head.size());
                return end != std::string::npos;
            }))
            return false;
        *cmd = static_cast<uint16_t>(std::stoul(line.substr(0, 4), nullptr, 16));
        const std::string hex = line.substr(5);
        payload->clear();
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            payload->push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return true;
    }
    CommandFifo fifo;
    std::string scriptPath;
    std::unique_ptr<Peer> master;
};

// The login by the key or without one against masters of a protocol
// version: only masters above 22 take the key form, so a device with a key
// that meets none of them gives up with -54; without a key any master does.
struct KeyCase {
    const char *name;
    const char *key;
    int version;
    int result;
    uint16_t cmd; // of the registration the master got; 0: none
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class LoginByKey : public DeviceLogin, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(LoginByKey, RegistrationFormFollowsTheKeyAndTheMastersVersion)
{
    const KeyCase &c = GetParam();
    Start("version " + std::to_string(c.version) + "\n");
    ASSERT_EQ(Login(c.key), c.result) << master->Output();
    if (c.cmd == 0) {
        EXPECT_EQ(CountLines(master->Output(), std::string("register ")), 0u) << master->Output();
        return;
    }
    unsigned flags = 0;
    KCL_Get_Login_Info(&flags);
    EXPECT_EQ(flags, 7u);
    uint16_t cmd = 0;
    std::vector<uint8_t> p;
    ASSERT_TRUE(LastRegistration(&cmd, &p)) << master->Output();
    EXPECT_EQ(cmd, c.cmd);
    const bool keyed = c.cmd == 0x0115;
    ASSERT_EQ(p.size(), keyed ? 228u : 272u);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 20), kUid);
    const std::vector<uint8_t> version = {0x00, 0x04, 0x03, 0x03};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 40, p.begin() + 44), version);
    // Flags of a sleeping device's record (none), the key mode, the key.
    std::vector<uint8_t> modeAndKey = {0, 0, 0, 0, 1, 0, 0, 0, 'A', 'b', '3', 'd', 'E', '5', 'g', 'H'};
    if (!keyed)
        modeAndKey.assign(16, 0);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 204, p.begin() + 220), modeAndKey);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 226, p.begin() + 228), std::vector<uint8_t>({40, 0}));
}

INSTANTIATE_TEST_SUITE_P(Masters, LoginByKey,
                         ::testing::Values(KeyCase{"NoKeyCurrentMaster", nullptr, 25, 0, 0x0105},
                                           KeyCase{"KeyCurrentMaster", kKey, 25, 0, 0x0115},
                                           KeyCase{"KeyMasterVersion23", kKey, 23, 0, 0x0115},
                                           KeyCase{"KeyMasterVersion22", kKey, 22, KCL_ER_MASTER_TOO_OLD, 0},
                                           KeyCase{"NoKeyMasterVersion22", nullptr, 22, 0, 0x0105}),
                         [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

// A new key goes to the masters at once: three registrations of the key
// form carry it, long before the next re-login round (40 s).
TEST_F(DeviceLogin, NewKeyIsRegisteredAtOnce)
{
    EXPECT_EQ(KCL_Device_Update_Authkey("Key0002b"), KCL_ER_NOT_INITIALIZED);
    Start("");
    ASSERT_EQ(Login("Key0001a"), 0) << master->Output();
    EXPECT_EQ(KCL_Device_Update_Authkey("Key02b"), KCL_ER_INVALID_ARG);
    EXPECT_EQ(KCL_Device_Update_Authkey("Key0002-"), KCL_ER_INVALID_ARG);
    EXPECT_NE(master->Output().find(" key=Key0001a\n"), std::string::npos) << master->Output();
    ASSERT_EQ(KCL_Device_Update_Authkey("Key0002b"), 0);
    const std::string head = std::string("register ") + kUid + " from 127.0.0.1:";
    auto withNewKey = [&] {
        std::istringstream lines(master->Output());
        size_t n = 0;
        for (std::string l; std::getline(lines, l);)
            n += l.rfind(head, 0) == 0 && l.size() > 13 && l.compare(l.size() - 13, 13, " key=Key0002b") == 0;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return withNewKey() >= 3; })) << master->Output();
    EXPECT_EQ(withNewKey(), 3u) << master->Output();
}

// Keys changed while the re-login task sends its registrations: each
// registration carries one whole key. The task builds them under the
// session lock; the change wrote the key without it, which a
// ThreadSanitizer build of this test reports as a race.
TEST_F(DeviceLogin, KeysChangedWhileTheReloginTaskRegistersStayWhole)
{
    struct Scale {
        Scale() { kcl_SetTimerScale(1000); } // a re-login round every 40 ms
        ~Scale() { kcl_SetTimerScale(1); }
    } scale;
    Start("");
    ASSERT_EQ(Login("Key0001a"), 0) << master->Output();
    const std::string head = std::string("register ") + kUid + " from 127.0.0.1:";
    auto registrations = [&] {
        std::istringstream lines(master->Output());
        std::vector<std::string> keys;
        for (std::string l; std::getline(lines, l);)
            if (l.rfind(head, 0) == 0 && l.find(" key=") != std::string::npos)
                keys.push_back(l.substr(l.find(" key=") + 5));
        return keys;
    };
    const size_t before = registrations().size();
    const char *keys[] = {"Key0002b", "Key0003c"};
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(KCL_Device_Update_Authkey(keys[i % 2]), 0);
    // Three of each change, and the task's rounds between them.
    ASSERT_TRUE(WaitUntil([&] { return registrations().size() >= before + 3 * 60 + 20; })) << master->Output();
    for (const std::string &k : registrations())
        EXPECT_TRUE(k == "Key0001a" || k == keys[0] || k == keys[1]) << k;
}

TEST_F(DeviceLogin, KeyUpdateNeedsALoginByKey)
{
    Start("");
    ASSERT_EQ(Login(nullptr), 0) << master->Output();
    EXPECT_EQ(KCL_Device_Update_Authkey("Key0002b"), KCL_ER_NOT_KEY_LOGIN);
    EXPECT_EQ(master->Output().find(" key="), std::string::npos) << master->Output();
}

// A login while one runs is refused at once; so is one after a login that
// succeeded (the device stays logged in until the stack is restarted). A
// failed one lets the next try run.
TEST_F(DeviceLogin, SecondLoginIsRefusedWhileOneRunsOrSucceeded)
{
    Start("silent\n");
    auto first = std::async(std::launch::async, [] { return Login(nullptr); });
    ASSERT_TRUE(WaitOutput(*master, std::string("query ") + kUid)) << master->Output();
    EXPECT_EQ(Login(nullptr), KCL_ER_LOGIN_ALREADY_CALLED);
    EXPECT_EQ(first.get(), KCL_ER_NO_QUERY_ANSWER);
    fifo.Send("silent off");
    ASSERT_TRUE(WaitOutput(*master, "done silent off\n")) << master->Output();
    ASSERT_EQ(Login(nullptr), 0) << master->Output();
    EXPECT_EQ(Login(nullptr), KCL_ER_LOGIN_ALREADY_CALLED);
}

// The registrations of a login whose masters answer the hello but never the
// registration, from the first at once to the give-up after 60 s. Sends and
// polls follow the poll count, not the clock, so the number sent is the
// schedule's: unset, sends at 0, 0.5, 1.5, 3.5 ... 55.5 s (10); at 2000 ms,
// 0, 2, 6, 14, 24 ... 54 s (8); below 100 ms, from 100 ms on (12); above
// 10 s, every 10 s from 0 to 50 s (6).
struct ScheduleCase {
    const char *name;
    const char *interval; // KCL_INIT_LOGIN_INTERVAL_MS, or null
    size_t registrations;
};

void PrintTo(const ScheduleCase &c, std::ostream *os) { *os << c.name; }

class RegistrationSchedule : public DeviceLogin, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(RegistrationSchedule, SendsAsTheIntervalSaysUntilTheLoginGivesUp)
{
    const ScheduleCase &c = GetParam();
    if (c.interval != nullptr)
        setenv("KCL_INIT_LOGIN_INTERVAL_MS", c.interval, 1);
    else
        unsetenv("KCL_INIT_LOGIN_INTERVAL_MS");
    Start("register-silent\n");
    EXPECT_EQ(Login(nullptr), KCL_ER_LOGIN_FAILED) << master->Output();
    unsetenv("KCL_INIT_LOGIN_INTERVAL_MS");
    EXPECT_EQ(CountLines(master->Output(), std::string("register ") + kUid), c.registrations) << master->Output();
}

INSTANTIATE_TEST_SUITE_P(Intervals, RegistrationSchedule,
                         ::testing::Values(ScheduleCase{"Unset", nullptr, 10}, ScheduleCase{"Every2s", "2000", 8},
                                           ScheduleCase{"Below100ms", "50", 12}, ScheduleCase{"Above10s", "20000", 6}),
                         [](const ::testing::TestParamInfo<ScheduleCase> &i) { return std::string(i.param.name); });

} // namespace
