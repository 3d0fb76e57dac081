// lan-client against a camera played by the test on loopback, inside a
// network namespace of the test's own (the LAN protocol's ports are fixed):
// the search line prints each field of the reply once, in the reply's order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

void PutLe32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

void PutText(std::vector<uint8_t> &b, size_t at, const char *text) { memcpy(&b[at], text, strlen(text)); }

// A search reply of 412 bytes: head, device block, network block, card block.
std::vector<uint8_t> SearchReply()
{
    std::vector<uint8_t> b(412, 0);
    PutLe32(b, 0, 1);   // head
    PutLe32(b, 4, 1);   // command: search
    PutLe32(b, 8, 380); // payload length
    PutLe32(b, 24, 7);  // stamp (low word)
    // Device block at 32: type, model, name, net type, (4), sw, hw, uid, (4), login, password.
    PutLe32(b, 32, 17);
    PutLe32(b, 36, 33);
    PutText(b, 40, "IPC-TB80LAN");
    PutLe32(b, 72, 1);
    PutText(b, 80, "V1.2");
    PutText(b, 112, "H3");
    PutText(b, 144, "ABCDEFGHIJKLMNOPQRSTUVW");
    PutText(b, 172, "admin");
    // Network block at 212: wired, port, mac, ip, mask, gateway, dns, (16), dhcp, (2), ssid, pass, mode, (4).
    PutLe32(b, 212, 1);
    PutLe32(b, 216, 32540);
    PutText(b, 220, "02:CA:00:00:00:01");
    PutText(b, 240, "192.168.1.100");
    PutText(b, 256, "255.255.255.0");
    PutText(b, 272, "192.168.1.1");
    PutText(b, 288, "8.8.8.8");
    b[320] = 1;
    PutText(b, 323, "HomeNet");
    b[387] = 2;
    // Card block at 392: present, total MB, free MB, state.
    PutLe32(b, 392, 1);
    PutLe32(b, 396, 30436);
    PutLe32(b, 400, 29012);
    PutLe32(b, 404, 2);
    return b;
}

TEST(LanClient, SearchPrintsEachFieldOnceInTheReplysOrder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    char tmpl[] = "/tmp/lan-client-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    const std::string childOut = tmpl;
    const int rc = RunInOwnNetns(
        [&] {
            // The camera: answers the search request at its sender.
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(32520);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                return 3;
            std::thread camera([s] {
                uint8_t req[64];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                if (recvfrom(s, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &len) == 32) {
                    const std::vector<uint8_t> reply = SearchReply();
                    sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            });
            int status = -1;
            const std::string out = RunCapture(BinDir() + "/lan-client search --to 127.0.0.1 --wait 2", &status);
            camera.join();
            close(s);
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(out, "device len=412 stamp=7 type=17 model=33 name=IPC-TB80LAN nettype=1 sw=V1.2 hw=H3 "
                           "uid=ABCDEFGHIJKLMNOPQRSTUVW login=admin pwd= wired=1 port=32540 mac=02:CA:00:00:00:01 "
                           "ip=192.168.1.100 mask=255.255.255.0 gateway=192.168.1.1 dns=8.8.8.8 dhcp=1 ssid=HomeNet "
                           "pass= wifimode=2 sd=1 total=30436 free=29012 state=2\n");
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        childOut);
    EXPECT_EQ(rc, 0) << ReadFile(childOut);
    unlink(tmpl);
}

} // namespace
