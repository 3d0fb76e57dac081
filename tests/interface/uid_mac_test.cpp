/*
 * Checks how a random id and MAC address are drawn, stored and read back, and which MAC texts pass
 * as valid. The fixture starts the executor before each of its tests, and Pair then asks for both
 * values, which live in separate files under the temporary root. Tests delete or spoil those files
 * between calls and compare the answer with what is on disk. The generator and the validator are
 * also called directly, without the executor.
 */
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Random_Uid_Mac.h"
#include "executor_fixture.h"

static bool UnicastLocal(const std::string &mac)
{
    unsigned first = std::stoul(mac.substr(0, 2), nullptr, 16);
    // Bit 0 of the first octet marks multicast and bit 1 a locally administered address: 02
    // passes, 01 fails on both counts and 00 on the second.
    return (first & 0x01) == 0 && (first & 0x02) != 0;
}

static const std::regex kMacForm("^([0-9A-F]{2}:){5}[0-9A-F]{2}$");
static const std::regex kUidForm("^[0-9A-Z]{20}$");

class UidMacTest : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
    }
    std::pair<std::string, std::string> Pair()
    {
        char uid[32] = {0}, mac[32] = {0};
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a pair.
        EXPECT_EQ(Setting_Random_Uid_Mac(uid, mac), 0);
        EXPECT_EQ(strlen(uid), 20u);
        EXPECT_EQ(strlen(mac), 17u);
        return {uid, mac};
    }
};

TEST_F(UidMacTest, FirstUseStoresAPairThatLaterCallsReadBack)
{
    auto [uid, mac] = Pair();
    EXPECT_TRUE(std::regex_match(uid, kUidForm)) << uid;
    EXPECT_TRUE(std::regex_match(mac, kMacForm)) << mac;
    EXPECT_TRUE(UnicastLocal(mac)) << mac;
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_uid")), uid + "\n");
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_mac")), mac + "\n");
    EXPECT_EQ(Pair(), std::make_pair(uid, mac));
    // Outputs are optional.
    char only[32] = {0};
    EXPECT_EQ(Setting_Random_Uid_Mac(nullptr, only), 0);
    EXPECT_EQ(std::string(only), mac);
}

TEST_F(UidMacTest, LostOrSpoiledFileIsReplacedAndTheOtherKept)
{
    auto [uid, mac] = Pair();
    unlink(Path("/data/uid_mac/random_mac").c_str());
    auto [uid2, mac2] = Pair();
    EXPECT_EQ(uid2, uid);
    EXPECT_TRUE(std::regex_match(mac2, kMacForm));
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_mac")), mac2 + "\n");

    // Besides breaking the 20-character form, this text would run a command if pasted unquoted
    // into a shell line. The temporary stream closes at the end of the statement, so the bytes are
    // on disk before the file is held below.
    std::ofstream(Path("/data/uid_mac/random_uid")) << "AB$(reboot)CDEFGHIJKLMNOP\n";
    std::ofstream(Path("/data/uid_mac/random_mac")) << "01:00:5E:00:00:01\n"; // multicast
    // Replaced whole (a new file renamed in place): a power cut in the
    // middle never leaves a torn value that the next start would replace.
    HeldFile spoiledUid(Path("/data/uid_mac/random_uid")), spoiledMac(Path("/data/uid_mac/random_mac"));
    auto [uid3, mac3] = Pair();
    // A rename leaves the held file as it was; writing in place would show the new value here.
    EXPECT_EQ(spoiledUid.Bytes(), "AB$(reboot)CDEFGHIJKLMNOP\n");
    EXPECT_EQ(spoiledMac.Bytes(), "01:00:5E:00:00:01\n");
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_uid")), uid3 + "\n");
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_mac")), mac3 + "\n");
    EXPECT_TRUE(std::regex_match(uid3, kUidForm)) << uid3;
    EXPECT_NE(mac3, "01:00:5E:00:00:01");
    EXPECT_TRUE(UnicastLocal(mac3));
    EXPECT_EQ(StandinsLog().find("reboot"), std::string::npos);
}

TEST(UidMacRandom, DrawsAreDistinctAndWellFormed)
{
    std::set<std::string> uids, macs;
    for (int i = 0; i < 2000; i++) {
        char uid[21], mac[18];
        ASSERT_EQ(Get_Uid_Mac_Random(uid, mac), 1);
        ASSERT_TRUE(std::regex_match(uid, kUidForm)) << uid;
        ASSERT_TRUE(std::regex_match(mac, kMacForm)) << mac;
        ASSERT_TRUE(UnicastLocal(mac)) << mac;
        uids.insert(uid);
        macs.insert(mac);
    }
    // A set drops duplicates, so a full count means no draw repeated.
    EXPECT_EQ(uids.size(), 2000u);
    EXPECT_EQ(macs.size(), 2000u);
}

TEST(MacText, Validation)
{
    // Lower case passes although the generator's form is upper case. A trailing newline fails, so
    // a stored line has to lose its line end before this check.
    struct { const char *text; bool ok; } cases[] = {
        {"02:1A:2B:3C:4D:5E", true},
        {"0a:1b:2c:3d:4e:5f", true},
        {"01:1A:2B:3C:4D:5E", false},  // multicast
        {"00:00:00:00:00:00", false},
        {"02:1A:2B:3C:4D", false},
        {"02:1A:2B:3C:4D:5E:", false},
        {"02-1A-2B-3C-4D-5E", false},
        {"02:1A:2B:3C:4D:5G", false},
        {"02:1A:2B;reboot;", false},
        {"02:1A:2B:3C:4D:5E\n", false},
        {"", false},
        {nullptr, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(Mac_Text_Valid(c.text), c.ok) << (c.text ? c.text : "null");
}
