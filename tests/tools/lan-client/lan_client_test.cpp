// lan-client against a camera played by the test on loopback, inside a
// network namespace of the test's own (the LAN protocol's ports are fixed):
// the search line prints each field of the reply once, in the reply's order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The requests lan-client sends to a camera played on 127.0.0.1:32540, which
// acknowledges each as the camera does (Flag 1, the request's command and
// stamp, to port 32541), with their stamps (bytes 24..31) zeroed; lan-client's
// output in *out. Runs in a namespace of the test's own.
std::vector<std::vector<uint8_t>> Requests(const std::string &args, std::string *out)
{
    char tmpl[] = "/tmp/lan-client-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    std::vector<std::vector<uint8_t>> got;
    const int rc = RunInOwnNetns([&] {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(32540);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return 3;
        timeval tv{0, 200 * 1000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::atomic<bool> done{false};
        std::thread camera([&] {
            uint8_t req[2048];
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(s, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0) {
                    if (done)
                        return; // lan-client ended and nothing is left
                    continue;
                }
                std::vector<uint8_t> ack(40, 0);
                memcpy(ack.data(), req, 8);
                PutLe32(ack, 12, 1);
                memcpy(ack.data() + 24, req + 24, 8);
                from.sin_port = htons(32541);
                sendto(s, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
                std::vector<uint8_t> r(req, req + n);
                std::fill(r.begin() + 24, r.begin() + 32, 0);
                got.push_back(r);
            }
        });
        const std::string text = RunCapture(BinDir() + "/lan-client " + args + " --to 127.0.0.1 2>&1");
        done = true;
        camera.join();
        close(s);
        // The child's findings go back through its output file.
        FILE *f = fopen(tmpl, "wb");
        const uint32_t count = uint32_t(got.size());
        fwrite(&count, 4, 1, f);
        for (const auto &r : got) {
            const uint32_t n = uint32_t(r.size());
            fwrite(&n, 4, 1, f);
            fwrite(r.data(), 1, n, f);
        }
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    const std::string file = ReadFile(tmpl);
    unlink(tmpl);
    size_t at = 0;
    auto word = [&] {
        uint32_t v = 0;
        if (at + 4 <= file.size())
            memcpy(&v, file.data() + at, 4);
        at += 4;
        return v;
    };
    const uint32_t count = word();
    for (uint32_t i = 0; i < count && at < file.size(); i++) {
        const uint32_t n = word();
        got.emplace_back(file.begin() + long(at), file.begin() + long(std::min(file.size(), at + n)));
        at += n;
    }
    *out = at < file.size() ? file.substr(at) : "";
    return got;
}

// A request as lan-client must send it: the header (head 1, cmd, payload
// length, stamp zeroed) and size - 32 bytes of payload, zero unless put.
std::vector<uint8_t> Expected(uint32_t cmd, size_t size)
{
    std::vector<uint8_t> b(size, 0);
    PutLe32(b, 0, 1);
    PutLe32(b, 4, cmd);
    PutLe32(b, 8, uint32_t(size - 32));
    return b;
}

// Talk-back goes out in frames of --frame bytes: the length at 48, the A-law
// bytes from 52, the last frame shorter.
TEST(LanClient, TalkSendsTheFileInFramesWithTheirLengths)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    char tmpl[] = "/tmp/lan-talk-XXXXXX";
    const int fd = mkstemp(tmpl);
    std::string audio(700, '\0');
    for (size_t i = 0; i < audio.size(); i++)
        audio[i] = char(i * 7);
    ASSERT_EQ(write(fd, audio.data(), audio.size()), ssize_t(audio.size()));
    close(fd);
    std::string out;
    const auto got = Requests(std::string("talk --frame 320 --file ") + tmpl, &out);
    unlink(tmpl);
    EXPECT_EQ(out, "talk frames=3 bytes=700\n");
    ASSERT_EQ(got.size(), 3u);
    size_t from = 0;
    for (size_t k = 0; k < 3; k++) {
        const size_t n = k < 2 ? 320 : 60;
        std::vector<uint8_t> want = Expected(29, 52 + n);
        PutLe32(want, 48, uint32_t(n));
        memcpy(&want[52], audio.data() + from, n);
        EXPECT_EQ(got[k], want) << "frame " << k;
        from += n;
    }
}

// The device-info set carries the search reply's device block: type at 32,
// name at 40, login at 172, password at 192, 212 bytes in all.
TEST(LanClient, SetDeviceSendsTheDeviceBlock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    std::string out;
    const auto got = Requests("set-device --type 17 --name Cam --login root --pwd open", &out);
    EXPECT_EQ(out, "ack cmd=7 flag=1\n");
    std::vector<uint8_t> want = Expected(7, 212);
    PutLe32(want, 32, 17);
    PutText(want, 40, "Cam");
    PutText(want, 172, "root");
    PutText(want, 192, "open");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
}

} // namespace
