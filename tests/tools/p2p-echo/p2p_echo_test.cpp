// The p2p-echo program against socat clients.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "kcl_message.h"
#include "p2p_test_util.h"
#include "test_support.h"

namespace {

// Each test talks to a server process of its own, held in the fixture so that it runs on until the
// test body has ended.
class Echo : public ::testing::Test {
protected:
    void start(const std::string &args)
    {
        echo = std::make_unique<Peer>(BinDir() + "/p2p-echo " + args);
        // The server's first line has three words: "listening", a kind and the port. ASSERT macros
        // need a function returning void, so the port is handed on in the field.
        const std::string line = echo->FirstLine();
        ASSERT_FALSE(line.empty()) << echo->Output();
        std::istringstream first(line);
        std::string word, kind;
        first >> word >> kind >> port;
        ASSERT_EQ(word, "listening");
    }
    std::unique_ptr<Peer> echo;
    int port = 0;
};

TEST_F(Echo, UdpDatagramsComeBack)
{
    start("");
    // The -t 2 keeps socat waiting up to two seconds for the answer after printf has closed its
    // input.
    Peer client("printf 'udp-echo' | socat -t 2 - UDP:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(client.Output(), "udp-echo");
}

TEST_F(Echo, TcpStreamComesBackAndTheNextPeerIsServed)
{
    start("--tcp");
    // The repeating alphabet shows lost or reordered pieces, which a run of one letter would hide.
    std::string data(200000, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    char tmpl[] = "/tmp/p2p-echo-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/in") << data;
    // The second round connects to the same process, so it passes only if the server takes a new
    // peer after the first has gone.
    for (int round = 0; round < 2; round++) {
        Peer client("socat -t 3 - TCP:127.0.0.1:" + std::to_string(port) + " <" + dir + "/in");
        EXPECT_EQ(client.Wait(), 0);
        // Comparing inside EXPECT_TRUE keeps 200000 bytes out of a failure message; the size is
        // printed instead.
        EXPECT_TRUE(client.Output() == data) << "round " << round << ": " << client.Output().size() << " bytes";
    }
    std::filesystem::remove_all(dir);
}

TEST_F(Echo, KclMessagesAreUnscrambledLoggedAndSentBack)
{
    start("--kcl");
    uint8_t msg[KCL_MAX_MESSAGE];
    const char data[] = "hello kcl";
    const uint32_t id[2] = {1, 2};
    // sizeof data counts the terminating zero: the payload is 10 bytes, not 9.
    int len = kcl_BuildSessionData(msg, KCL_CMD_DATA_CLI, 0x21, 3, 0, 1, 0, id, reinterpret_cast<const uint8_t *>(data),
                                   sizeof data);
    std::vector<uint8_t> wire(static_cast<size_t>(len));
    kcl_Scramble(msg, wire.data(), len, len);
    char tmpl[] = "/tmp/p2p-echo-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/msg", std::ios::binary).write(reinterpret_cast<char *>(wire.data()), len);
    Peer client("socat -t 2 - UDP:127.0.0.1:" + std::to_string(port) + " <" + dir + "/msg");
    EXPECT_EQ(client.Wait(), 0);
    std::string back = client.Output();
    ASSERT_EQ(back.size(), static_cast<size_t>(len));
    std::vector<uint8_t> plain(back.size());
    kcl_Unscramble(reinterpret_cast<const uint8_t *>(back.data()), plain.data(), len, len);
    // The echo carries KCL_FLAG_SENT in byte 3, so the flag is set in the expected message before
    // the comparison.
    msg[3] |= KCL_FLAG_SENT;
    EXPECT_EQ(memcmp(plain.data(), msg, static_cast<size_t>(len)), 0);
    EXPECT_NE(echo->Output().find("kcl cmd 0x0407 len 38 from 127.0.0.1:"), std::string::npos) << echo->Output();
    std::filesystem::remove_all(dir);
}

}  // namespace
