// A settings-port fixture: each test runs in a network namespace of its own
// where the reply port 32541 of loopback is the test's, and hands requests to
// the dispatcher as a tool on 127.0.0.1 would send them.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "Cfg_Deviceinfo.h"
#include "Net_Thread.h"
#include "Private_Protocol.h"
#include "executor_fixture.h"
#include "lan_test_util.h"

using Bytes = std::vector<uint8_t>;

inline std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline std::string F32(float f) { return Le32(std::bit_cast<uint32_t>(f)); }
inline void Put(Bytes &b, size_t off, const std::string &s) { memcpy(b.data() + off, s.data(), s.size()); }

// A request: the header with cmd, stamp 0x1122 and flag, then len - 32 zero bytes.
inline Bytes Request(uint32_t cmd, size_t len = 32, uint32_t flag = 0)
{
    Bytes b(len, 0);
    Put(b, 0, Le32(1) + Le32(cmd) + Le32(uint32_t(len - 32)) + Le32(flag) + Le32(0) + Le32(0) + Le32(0x1122));
    return b;
}

// A reply header as the camera writes it.
inline std::string ReplyHead(uint32_t cmd, uint32_t len, uint32_t flag, uint32_t resv1 = 1, uint32_t stamp = 0x1122)
{
    return Le32(1) + Le32(cmd) + Le32(len) + Le32(flag) + Le32(resv1) + Le32(0) + Le32(stamp) + Le32(0);
}

class LanSettings : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(EnterOwnNetns()) << "needs root for a network namespace";
        ASSERT_TRUE(StartExecutor());
        LoadLanCamera();
        DeviceCfgLoadDef();
        SetEth0(root, false);
        NetStatus_Clear(~0u);
        cam = Bound(0);
        tool = Bound(PRIV_PORT_REPLY);
        ASSERT_GE(cam, 0);
        ASSERT_GE(tool, 0);
    }
    void TearDown() override
    {
        close(cam);
        close(tool);
        ExecutorTest::TearDown();
    }
    static int Bound(uint16_t port)
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? s : -1;
    }
    // Hands req to the dispatcher as from 127.0.0.1; the answers it sent.
    std::vector<Bytes> Ask(const Bytes &req)
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from.sin_port = htons(40000);
        Priv_HandleSettings(cam, from, req.data(), req.size());
        return Replies();
    }
    // The answers waiting at the tool's port.
    std::vector<Bytes> Replies()
    {
        std::vector<Bytes> got;
        uint8_t buf[2048];
        ssize_t n;
        while ((n = recv(tool, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            got.emplace_back(buf, buf + n);
        return got;
    }
    Bytes AskOne(const Bytes &req)
    {
        std::vector<Bytes> got = Ask(req);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Bytes() : got[0];
    }
    Bytes Ack(uint32_t cmd, uint32_t flag = 1) { return ToBytes(ReplyHead(cmd, 0, flag) + Le32(0) + Le32(0)); }
    static Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
    std::string VideoFile() { return Path("/data/config/VideoCfg.CFG"); }
    int cam = -1, tool = -1;
};
