// KCL message header, scrambler, framing and builders.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <mutex>
#include <random>
#include <vector>

#include "kcl_message.h"
#include "p2p_test_util.h"
#include "tconn_manager.h"

namespace {

// The seed fixes the sequence, so a failing test sees the same bytes on every run. Each byte is
// the low eight bits of one generator output.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Scrambler, RoundTripsEveryLengthAndSpanUpToTheLargestMessage)
{
    auto src = randomBytes(KCL_MAX_MESSAGE, 1);
    std::vector<uint8_t> scr(KCL_MAX_MESSAGE), back(KCL_MAX_MESSAGE);
    for (int len = 0; len <= KCL_MAX_MESSAGE; len++) {
        // The spans cover a whole message, the partial span, a fixed 48 that falls short of or
        // past the length as it grows, and a span 7 bytes beyond the end, which must act like the
        // length itself.
        for (int span : {len, int(KCL_PARTIAL_SPAN), 48, len + 7}) {
            kcl_Scramble(src.data(), scr.data(), len, span);
            kcl_Unscramble(scr.data(), back.data(), len, span);
            ASSERT_TRUE(std::equal(src.begin(), src.begin() + len, back.begin()))
                << "len " << len << " span " << span;
            // Clamping gives the number of bytes really scrambled: length 20 with span 48 gives
            // 20, length 100 with span 48 gives 48. When it equals the length, the clear-text
            // comparison below covers an empty range and passes.
            int s = std::min(span, len);
            ASSERT_TRUE(std::equal(src.begin() + s, src.begin() + len, scr.begin() + s))
                << "bytes after the span travel in clear, len " << len;
            // The comparison looks at the first 16 bytes, so it needs all of them inside the span;
            // with a shorter one, some of them would be clear text or lie past the message.
            if (s >= 16) {
                ASSERT_FALSE(std::equal(src.begin(), src.begin() + 16, scr.begin())) << len;
            }
        }
    }
}

TEST(Scrambler, ReceiverUnscramblesHeaderAndRestSeparately)
{
    // The receiver reads the header alone, then the rest: same result as the
    // sender's one pass, whole or partial.
    for (int len : {16, 17, 21, 20, 24, 64, 100, 1000, int(KCL_MAX_MESSAGE)}) {
        // Lengths below 64 also run with the partial span, which then reaches past the end and has
        // to be clamped on both sides in the same way.
        for (bool partial : {false, true}) {
            auto src = randomBytes(static_cast<size_t>(len), static_cast<uint32_t>(len));
            std::vector<uint8_t> scr(len), back(len);
            kcl_Scramble(src.data(), scr.data(), len, partial ? 64 : len);
            kcl_Unscramble(scr.data(), back.data(), 16, 16);
            // The header used up 16 bytes of the span, so a partial message has 64 - 16 = 48
            // scrambled bytes left. The split works because the first 16-byte block does not
            // depend on what follows it. For length 16 this call gets length 0 and must do
            // nothing.
            kcl_Unscramble(scr.data() + 16, back.data() + 16, len - 16, partial ? 48 : len - 16);
            EXPECT_EQ(back, src) << len << (partial ? " partial" : "");
        }
    }
}

TEST(Scrambler, TailsOfTwoFourAndEightBytesAreReordered)
{
    // Tail bytes are XORed with the key phrase's first bytes; only tails of
    // 2, 4 and 8 bytes change order. Find the XOR from a 1-byte tail run.
    std::vector<uint8_t> zero(32, 0), scr(32);
    // XOR with zero yields the key byte itself, so an all-zero input exposes the key. The length
    // 16 + 15 makes one full block, which is skipped here, and the longest tail that is not a
    // block of its own.
    kcl_Scramble(zero.data(), scr.data(), 16 + 15, 16 + 15);
    std::vector<uint8_t> key(scr.begin() + 16, scr.begin() + 31);  // 15-byte tail keeps order
    for (int tail : {1, 2, 3, 4, 5, 8, 15}) {
        std::vector<uint8_t> src(16 + tail);
        // The tail bytes differ from one another, so a changed order can show up in the comparison
        // instead of being hidden by equal values.
        for (int i = 0; i < tail; i++)
            src[16 + i] = static_cast<uint8_t>(0x10 + i);
        std::vector<uint8_t> out(src.size());
        kcl_Scramble(src.data(), out.data(), static_cast<int>(src.size()), static_cast<int>(src.size()));
        std::vector<uint8_t> plain(tail), xored(tail);
        for (int i = 0; i < tail; i++) {
            xored[i] = static_cast<uint8_t>(src[16 + i] ^ key[i]);
            plain[i] = out[16 + i];
        }
        // Compared before sorting, because the sorts below destroy the order this result depends
        // on.
        bool sameOrder = plain == xored;
        bool reordered = tail == 2 || tail == 4 || tail == 8;
        EXPECT_EQ(sameOrder, !reordered) << "tail " << tail;
        // Sorting both sides turns the comparison into one of contents alone: a reordered tail
        // must still hold the same XORed bytes, with none lost or changed.
        std::sort(plain.begin(), plain.end());
        std::sort(xored.begin(), xored.end());
        EXPECT_EQ(plain, xored) << "tail " << tail << " is a permutation of the XORed bytes";
    }
}

// The return value tells the outcome: the destination pointer when the guard matches, the source
// pointer when it does not. The 0xEE fill of the third buffer shows that a refused call wrote
// nothing, whether the guard was off by one bit or zero.
TEST(Scrambler, ExportedEntriesNeedTheGuard)
{
    auto src = randomBytes(100, 5);
    std::vector<uint8_t> a(100), b(100), c(100, 0xEE);
    EXPECT_EQ(Luffy(src.data(), a.data(), 100, 100, KCL_GUARD), a.data());
    EXPECT_EQ(Zoro(a.data(), b.data(), 100, 100, KCL_GUARD), b.data());
    EXPECT_EQ(b, src);
    EXPECT_EQ(Luffy(src.data(), c.data(), 100, 100, KCL_GUARD ^ 1), src.data());
    EXPECT_EQ(Zoro(src.data(), c.data(), 100, 100, 0), src.data());
    EXPECT_EQ(c, std::vector<uint8_t>(100, 0xEE));
}

// Two digits make one byte, so "a8df" becomes 0xA8, 0xDF. A leftover single digit is ignored and
// an empty string gives an empty vector; a pair that does not start with a hex digit makes
// std::stoi throw, which fails the test.
std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// Input byte i of the fixed vectors.
std::vector<uint8_t> pattern(int len)
{
    std::vector<uint8_t> v(static_cast<size_t>(len));
    // Values wrap modulo 256: byte 0 is 5, byte 1 is 42, byte 7 is 264 - 256 = 8. As 37 is odd,
    // 256 positions pass before a value repeats, so misplaced bytes are visible. Changing the
    // formula invalidates every stored hex string.
    for (int i = 0; i < len; i++)
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 5);
    return v;
}

// Scrambled forms every peer must produce and read: a changed key phrase,
// rotation, permutation or tail order breaks one of them.
struct ScrambleVector {
    const char *what;
    int len;
    // Counted from the start of the message; bytes from here up to the length appear in the hex
    // string unchanged.
    int span;
    const char *wire; // hex
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failure would print the raw bytes of the struct, pointers included.
void PrintTo(const ScrambleVector &c, std::ostream *os) { *os << c.what; }

class ScramblerVectors : public ::testing::TestWithParam<ScrambleVector> {};

TEST_P(ScramblerVectors, BothDirectionsMatchTheFixedBytes)
{
    const ScrambleVector &v = GetParam();
    auto plain = pattern(v.len);
    auto wire = fromHex(v.wire);
    // A hex string of the wrong length stops the test here, before kcl_Unscramble would read the
    // length given in the vector from a buffer of another size.
    ASSERT_EQ(wire.size(), plain.size());
    std::vector<uint8_t> out(plain.size());
    kcl_Scramble(plain.data(), out.data(), v.len, v.span);
    EXPECT_EQ(out, wire);
    kcl_Unscramble(wire.data(), out.data(), v.len, v.span);
    EXPECT_EQ(out, plain);
}

// The first 16 bytes agree in all vectors, since the tail does not affect the block before it. In
// order, the tail starts 3e 19 f3 94; as a 2-byte tail it becomes 19 3e, as a 4-byte tail f3 3e 94
// 19. The partial vector turns clear at byte 64 with 45, which is 64 * 37 + 5 = 2373 modulo 256.
// Tests are named by index because the labels contain spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Wire, ScramblerVectors,
    ::testing::Values(
        ScrambleVector{"one block", 16, 16, "a8df83e4fc27d204d56a1bad3e7d424c"},
        ScrambleVector{"block and a 5-byte tail in order", 21, 21, "a8df83e4fc27d204d56a1bad3e7d424c3e19f39488"},
        ScrambleVector{"2-byte tail reordered", 18, 18, "a8df83e4fc27d204d56a1bad3e7d424c193e"},
        ScrambleVector{"4-byte tail reordered", 20, 20, "a8df83e4fc27d204d56a1bad3e7d424cf33e9419"},
        ScrambleVector{"8-byte tail reordered", 24, 24, "a8df83e4fc27d204d56a1bad3e7d424c58943e6d3d1988f3"},
        ScrambleVector{
            "partial: bytes 64 on in clear", 80, 64,
            "a8df83e4fc27d204d56a1bad3e7d424caa8b4034fd5382c5dd3f0b797cf672c38b57e264de9f5287d5c8330d3dfb22c6"
            "a803a3b4dc2b0244d59d23d97e7c524d456a8fb4d9fe23486d92b7dc01264b70"}),
    [](const ::testing::TestParamInfo<ScrambleVector> &i) { return "case" + std::to_string(i.index); });

TEST(Scrambler, NegativeLengthOrSpanTouchesNothing)
{
    auto src = randomBytes(64, 9);
    std::vector<uint8_t> guarded(96, 0xEE);
    // Starting 16 bytes into the 96-byte buffer leaves room on both sides, so a write before the
    // destination, as a negative offset could cause, is caught as well as one after it.
    uint8_t *dst = guarded.data() + 16;
    for (auto [len, span] : {std::pair{48, -1}, {48, -48}, {-1, 16}, {-16, -16}}) {
        // The guard is correct here, so getting the source pointer back can come from the negative
        // length or span alone.
        EXPECT_EQ(Luffy(src.data(), dst, len, span, KCL_GUARD), src.data()) << len << " " << span;
        EXPECT_EQ(Zoro(src.data(), dst, len, span, KCL_GUARD), src.data()) << len << " " << span;
        kcl_Scramble(src.data(), dst, len, span);
        kcl_Unscramble(src.data(), dst, len, span);
        EXPECT_EQ(guarded, std::vector<uint8_t>(96, 0xEE)) << len << " " << span;
    }
}

// Messages the dispatcher received, in order.
struct Dispatched {
    uint16_t cmd;
    // Header and payload together, copied out so the record stays valid after the callback
    // returns.
    std::vector<uint8_t> bytes;
    std::string src;
    int transport;
};
// Guards the list below, which the manager thread fills through the callback while the test thread
// polls it. The mutex is not recursive: code that holds it must not call collect or seenCount.
std::mutex gMutex;
std::vector<Dispatched> gSeen;

// Stands in for the dispatcher. The size of the copy comes from the header's own payload length,
// so the message has to arrive here already unscrambled and with its length checked against what
// was received.
void collect(uint8_t *msg, const char *src, uint16_t, TConnection *, int transport)
{
    auto *h = reinterpret_cast<KCLHeader *>(msg);
    std::lock_guard<std::mutex> l(gMutex);
    gSeen.push_back({h->cmd, std::vector<uint8_t>(msg, msg + KCL_HEADER_SIZE + h->payloadLen), src, transport});
}

size_t seenCount()
{
    std::lock_guard<std::mutex> l(gMutex);
    return gSeen.size();
}

// Builds a message the way a receiver should hand it on, sent flag included, so tests can compare
// it directly with the dispatched bytes. The payload depends on the seed alone.
std::vector<uint8_t> makeMessage(uint16_t cmd, int payload, bool partial, uint32_t seed)
{
    std::vector<uint8_t> m(KCL_HEADER_SIZE + payload);
    kcl_FillHeader(reinterpret_cast<KCLHeader *>(m.data()), cmd, 0x12, static_cast<uint16_t>(payload));
    auto body = randomBytes(static_cast<size_t>(payload), seed);
    std::copy(body.begin(), body.end(), m.begin() + KCL_HEADER_SIZE);
    auto *h = reinterpret_cast<KCLHeader *>(m.data());
    // Assigned, not ORed, so whatever kcl_FillHeader left in the flags is replaced.
    h->flags = static_cast<uint8_t>(KCL_FLAG_SENT | (partial ? KCL_FLAG_PARTIAL : 0));
    return m;
}

std::vector<uint8_t> scrambled(const std::vector<uint8_t> &m)
{
    std::vector<uint8_t> out(m.size());
    // Byte 3 is the flags byte of the header. It has to be read from the plain message, since the
    // output holds it scrambled. Either span covers the 16 header bytes, so a receiver can
    // unscramble the header before it knows which form was sent.
    bool partial = m[3] & KCL_FLAG_PARTIAL;
    kcl_Scramble(m.data(), out.data(), static_cast<int>(m.size()), partial ? 64 : static_cast<int>(m.size()));
    return out;
}

class Framing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list is global and outlives the fixture, so entries of the previous test would
        // otherwise be counted in this one.
        gSeen.clear();
        ASSERT_EQ(TConnManager_create(&mgr), 0);
        mgr->setSelectTimeoutMs(100);
    }
    void TearDown() override
    {
        // The connection is null when a test fails before creating it. Otherwise it is detached
        // from the manager first, then the test's own reference is dropped, and the manager goes
        // after it.
        if (conn != nullptr) {
            mgr->removeConnection(conn);
            conn->decRef();
        }
        mgr->decRef();
        if (client >= 0)
            close(client);
    }

    // Port 0 lets the system choose, and open writes the chosen port back in network byte order,
    // which is how connectClient uses it. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    uint16_t openServer(int kind, TConnMessageCallback cb)
    {
        EXPECT_EQ(mgr->createConnection(kind, TCONN_SERVER, 0, &conn), 0);
        conn->setMessageCallback(cb, nullptr);
        uint16_t port = 0;
        EXPECT_EQ(conn->open("127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        return port;
    }

    // A plain TCP client socket connected to the server connection.
    void connectClient(uint16_t port)
    {
        client = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = port;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // The kernel completes connect before the server side has called accept, so the accepted
        // socket may not exist yet. Both drained and the tests built on it need that descriptor.
        ASSERT_TRUE(WaitUntil([&] { return conn->acceptedSocket >= 0; }));
    }

    // A stream socket may take fewer bytes than offered, so the loop goes on from where the last
    // send stopped. A failed ASSERT leaves this helper but not the calling test.
    void writeAll(const uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = ::send(client, p, n, 0);
            ASSERT_GT(w, 0);
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    // Waits until the manager thread has read every byte sent so far.
    bool drained()
    {
        return WaitUntil([&] {
            // Starting at -1 keeps an untouched value from passing for an empty queue. FIONREAD
            // reports the unread bytes in the socket; zero means they were read, not that a
            // message was dispatched, which is why tests wait on the count as well.
            int pending = -1;
            return ioctl(conn->acceptedSocket, FIONREAD, &pending) == 0 && pending == 0;
        });
    }

    TConnManager *mgr = nullptr;
    TConnection *conn = nullptr;
    int client = -1;
};

// Passes each piece of the stream on as it came in; a piece may end in the middle of a message,
// and kcl_ReceiveStream must keep the rest for the next call on the same connection.
void streamCallback(TConnection *c, const char *src, uint16_t port, uint8_t *buf, int len, void *)
{
    kcl_ReceiveStream(c, src, port, buf, len, collect);
}

void datagramCallback(TConnection *c, const char *src, uint16_t port, uint8_t *buf, int len, void *)
{
    kcl_ReceiveDatagram(c, src, port, buf, len, collect);
}

// The sizes pick the framing edge cases: a bare 16-byte header, a 21-byte message shorter than its
// partial span, a 20-byte one whose 4-byte tail is reordered, a plain 116-byte one, and the
// largest message allowed.
std::vector<std::vector<uint8_t>> streamMessages()
{
    return {makeMessage(0x0428, 0, false, 1), makeMessage(0x0408, 5, true, 2),
            makeMessage(0x0408, 4, false, 3), makeMessage(0x0502, 100, false, 4),
            makeMessage(0x0408, KCL_MAX_MESSAGE - KCL_HEADER_SIZE, true, 5)};
}

TEST_F(Framing, StreamSplitAtEveryBytePositionReassembles)
{
    connectClient(openServer(TCONN_TCP, streamCallback));
    auto msgs = streamMessages();
    std::vector<uint8_t> wire;
    for (const auto &m : msgs) {
        auto s = scrambled(m);
        wire.insert(wire.end(), s.begin(), s.end());
    }
    size_t expect = 0;
    // Each round sends the full set again on the same connection, so a byte left over or lost in
    // one round also spoils the rounds after it.
    for (size_t split = 1; split < wire.size(); split++) {
        writeAll(wire.data(), split);
        // Waiting for the first part to be read makes the split real; otherwise TCP could deliver
        // both parts in one read and the boundary would go untested.
        ASSERT_TRUE(drained());
        writeAll(wire.data() + split, wire.size() - split);
        expect += msgs.size();
        ASSERT_TRUE(WaitUntil([&] { return seenCount() >= expect; })) << "split " << split;
        // The wait above accepts a count that is too high, so the exact comparison is what catches
        // a message dispatched twice.
        ASSERT_EQ(seenCount(), expect) << "split " << split;
    }
    std::lock_guard<std::mutex> l(gMutex);
    for (size_t i = 0; i < gSeen.size(); i++) {
        // The same five messages repeat in every round, so the remainder picks the expected one
        // and the check covers order as well as content.
        ASSERT_EQ(gSeen[i].bytes, msgs[i % msgs.size()]) << "message " << i;
        ASSERT_EQ(gSeen[i].transport, KCL_TRANSPORT_TCP);
        ASSERT_EQ(gSeen[i].src, "127.0.0.1");
    }
}

TEST_F(Framing, IncompleteMessageAtTheEndOfABigReadIsKept)
{
    // The first read of a connection takes up to 1540 bytes: several whole
    // messages and the start of the next one.
    connectClient(openServer(TCONN_TCP, streamCallback));
    auto msgs = streamMessages();
    std::vector<uint8_t> wire;
    for (int round = 0; round < 3; round++)
        for (const auto &m : msgs) {
            auto s = scrambled(m);
            wire.insert(wire.end(), s.begin(), s.end());
        }
    writeAll(wire.data(), wire.size());
    // The wait comes before the lock because its condition takes the same mutex through seenCount.
    ASSERT_TRUE(WaitUntil([&] { return seenCount() >= 3 * msgs.size(); }));
    std::lock_guard<std::mutex> l(gMutex);
    ASSERT_EQ(gSeen.size(), 3 * msgs.size());
    for (size_t i = 0; i < gSeen.size(); i++)
        EXPECT_EQ(gSeen[i].bytes, msgs[i % msgs.size()]) << i;
}

TEST_F(Framing, BadHeaderIsDroppedAndTheStreamResumes)
{
    connectClient(openServer(TCONN_TCP, streamCallback));
    auto badMsg = makeMessage(0x0408, 0, false, 9);
    badMsg[0] = 0x05;  // magic 0x0205
    auto bad = scrambled(badMsg);
    writeAll(bad.data(), bad.size());
    // The bad header has to be consumed in a read of its own, so that the good message starts a
    // fresh one. The bad message has no payload, so no stray bytes are left in the stream to be
    // taken for a header.
    ASSERT_TRUE(drained());
    auto good = makeMessage(0x0428, 8, false, 10);
    auto wire = scrambled(good);
    writeAll(wire.data(), wire.size());
    ASSERT_TRUE(WaitUntil([&] { return seenCount() == 1; }));
    std::lock_guard<std::mutex> l(gMutex);
    EXPECT_EQ(gSeen[0].bytes, good);
}

TEST_F(Framing, DatagramsOfWrongSizeOrMagicAreDropped)
{
    // The port comes back in network byte order, while the socat command line takes it as a
    // decimal number in host order.
    uint16_t port = ntohs(openServer(TCONN_UDP, datagramCallback));
    char dir[] = "/tmp/kcl-dgram-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A separate socat process sends the file as one datagram, and waiting for it to finish before
    // the next one starts keeps the datagrams in the order of the calls.
    auto sendFile = [&](const std::vector<uint8_t> &bytes) {
        std::string path = std::string(dir) + "/d";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        Peer p("socat -u OPEN:" + path + " UDP-SENDTO:127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(p.Wait(), 0);
    };
    auto good = makeMessage(0x0408, 30, false, 20);
    auto longer = scrambled(makeMessage(0x0408, 30, false, 21));
    longer.push_back(0);  // one byte more than the header says
    auto shorter = scrambled(makeMessage(0x0408, 30, false, 22));
    shorter.pop_back();
    auto badMagic = makeMessage(0x0408, 30, false, 23);
    // Byte 1 is the high byte of the little-endian magic, so it reads 0x0304 instead of 0x0204.
    badMagic[1] = 0x03;
    auto tooBig = makeMessage(0x0408, KCL_MAX_MESSAGE - KCL_HEADER_SIZE + 1, false, 24);
    // A dropped datagram leaves no trace to wait for. This valid message with its own command goes
    // last, so once it is seen, the ones sent before it have been dealt with.
    auto last = makeMessage(0x0999, 0, true, 25);

    sendFile(scrambled(good));
    sendFile(longer);
    sendFile(shorter);
    sendFile(scrambled(badMagic));
    sendFile(scrambled(tooBig));
    // Ten bytes are fewer than the 16-byte header, so the size has to be checked before the header
    // is read.
    sendFile(std::vector<uint8_t>(10, 1));
    sendFile(scrambled(last));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> l(gMutex);
        return !gSeen.empty() && gSeen.back().cmd == 0x0999;
    }));
    std::lock_guard<std::mutex> l(gMutex);
    // Of the seven datagrams sent, the first and the last are valid; the five in between must
    // leave nothing in the list.
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_EQ(gSeen[0].bytes, good);
    EXPECT_EQ(gSeen[0].transport, KCL_TRANSPORT_UDP);
    EXPECT_EQ(gSeen[1].bytes, last);
    std::filesystem::remove_all(dir);
}

TEST_F(Framing, SendMessageScramblesForTheFarSide)
{
    uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
    char dir[] = "/tmp/kcl-send-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/got";
    Peer peer("socat -u UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1 OPEN:" + out + ",creat");
    ASSERT_EQ(mgr->createConnection(TCONN_UDP, TCONN_CLIENT, 0, &conn), 0);
    uint16_t nport = htons(port);
    ASSERT_EQ(conn->open("127.0.0.1", &nport, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    auto msg = makeMessage(0x0408, 1000, true, 30);
    // Overwrites the flags to clear the sent flag that makeMessage put in, so the check below can
    // show that kcl_SendMessage sets it.
    msg[3] = KCL_FLAG_PARTIAL;
    auto original = msg;
    // Returns an empty vector while the file is missing or still empty, which the polling below
    // takes as nothing received yet.
    auto readBack = [&] {
        FILE *f = fopen(out.c_str(), "rb");
        std::vector<uint8_t> got(2000);
        size_t n = f ? fread(got.data(), 1, got.size(), f) : 0;
        if (f)
            fclose(f);
        got.resize(n);
        return got;
    };
    // A datagram sent before socat has bound its port is lost without an error, so each attempt
    // sends again and then gives the file 200 ms to fill.
    ASSERT_TRUE(WaitUntil([&] {
        EXPECT_EQ(kcl_SendMessage(conn, msg.data(), static_cast<int>(msg.size()), "127.0.0.1", htons(port)),
                  static_cast<int>(msg.size()));
        return WaitUntil([&] { return !readBack().empty(); }, 200);
    }));
    auto got = readBack();
    ASSERT_EQ(got.size(), msg.size());
    EXPECT_EQ(msg[3], KCL_FLAG_PARTIAL | KCL_FLAG_SENT) << "sent flag set in the caller's header";
    EXPECT_TRUE(std::equal(got.begin() + 64, got.end(), original.begin() + 64)) << "bytes 64 on go in clear";
    EXPECT_NE(std::vector<uint8_t>(got.begin(), got.begin() + 64),
              std::vector<uint8_t>(msg.begin(), msg.begin() + 64));
    std::vector<uint8_t> back(got.size());
    kcl_Unscramble(got.data(), back.data(), static_cast<int>(got.size()), 64);
    // The message now carries the sent flag, so equality also shows that the flag was set before
    // scrambling and travelled with the header.
    EXPECT_EQ(back, msg);

    EXPECT_EQ(kcl_SendMessage(nullptr, msg.data(), 100, "127.0.0.1", 1), 0);
    EXPECT_EQ(kcl_SendMessage(conn, nullptr, 100, "127.0.0.1", 1), 0);
    EXPECT_EQ(kcl_SendMessage(conn, msg.data(), 100, nullptr, 1), 0);
    std::filesystem::remove_all(dir);
}

// The bytes on the wire of two known messages, both ways: what
// kcl_SendMessage hands to the socket and what the receiver dispatches from it.
TEST_F(Framing, WireBytesOfKnownMessagesAreFixed)
{
    int far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(far, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The bind above used port 0, so the real port has to be read back; it stays in network byte
    // order, as open and kcl_SendMessage take it.
    socklen_t alen = sizeof a;
    getsockname(far, reinterpret_cast<sockaddr *>(&a), &alen);
    // Without a time limit a lost datagram would block recv for good. After 5 seconds recv fails,
    // the helper returns an empty vector and the comparison fails instead.
    struct timeval tv = {5, 0};
    setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto receive = [&] {
        std::vector<uint8_t> got(2048);
        ssize_t n = recv(far, got.data(), got.size(), 0);
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return got;
    };
    ASSERT_EQ(mgr->createConnection(TCONN_UDP, TCONN_CLIENT, 0, &conn), 0);
    uint16_t port = a.sin_port;
    ASSERT_EQ(conn->open("127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    const uint32_t id[2] = {0x11223344, 0x55667788};
    std::vector<uint8_t> closeMsg(KCL_MAX_MESSAGE);
    // The builder gets a buffer of the largest size and returns the length it used, to which the
    // vector is then cut: 24 bytes here, a 16-byte header and the 8-byte ID.
    closeMsg.resize(static_cast<size_t>(kcl_BuildSessionControl(closeMsg.data(), KCL_CMD_CLOSE_DEV, 0x12, id)));
    auto data = pattern(60);
    std::vector<uint8_t> partial(KCL_MAX_MESSAGE);
    partial.resize(static_cast<size_t>(
        kcl_BuildSessionData(partial.data(), KCL_CMD_DATA_DEV, 0x12, 7, 0x3344, 2, 0, id, data.data(), 60)));
    // With 16 + 12 + 60 = 88 bytes, the partial span leaves the last 24 in clear. They start at
    // data byte 36, which is 36 * 37 + 5 = 1337, or 0x39 modulo 256, the value found at byte 64 of
    // the hex string.
    partial[3] |= KCL_FLAG_PARTIAL;
    const std::pair<std::vector<uint8_t>, const char *> cases[] = {
        {closeMsg, "2c4a6c2ceaad0c7cc3625b69303b3c990d412f143050e94e"},
        {partial, "3c8a642ceaed4c7cc0625b292c3b3d9979ec50fd6bed5f32412a5f6a386c365e9bb41130ce827eb711fb3f38edba3e87"
                  "b860b360ccce2e74118c27ccae3f6e0a395e83a8cdf2173c6186abd0f51a3f6489aed3f81d42678c"},
    };
    for (const auto &[msg, hex] : cases) {
        // Sending sets a flag in the caller's header, so it works on a copy. That changed copy,
        // not the original, is what the receiver has to reproduce.
        auto m = msg;
        ASSERT_EQ(kcl_SendMessage(conn, m.data(), static_cast<int>(m.size()), "127.0.0.1", a.sin_port),
                  static_cast<int>(m.size()));
        auto wire = fromHex(hex);
        EXPECT_EQ(receive(), wire);
        size_t before = seenCount();
        // Runs on the test thread with collect called before it returns, so the count can be
        // checked without waiting. The lock is taken afterwards, since collect needs the same
        // mutex.
        kcl_ReceiveDatagram(conn, "127.0.0.1", a.sin_port, wire.data(), static_cast<int>(wire.size()), collect);
        ASSERT_EQ(seenCount(), before + 1);
        std::lock_guard<std::mutex> l(gMutex);
        EXPECT_EQ(gSeen.back().bytes, m) << "the receiver reads back the sent message";
    }

    // The largest message goes out; one byte more is refused before the
    // socket, since every receiver would drop it.
    for (int len : {int(KCL_MAX_MESSAGE) + 1, 1500, int(KCL_MAX_MESSAGE)}) {
        std::vector<uint8_t> m(static_cast<size_t>(len), 0x42);
        kcl_FillHeader(reinterpret_cast<KCLHeader *>(m.data()), KCL_CMD_DATA_DEV, 0x12,
                       static_cast<uint16_t>(len - KCL_HEADER_SIZE));
        EXPECT_EQ(kcl_SendMessage(conn, m.data(), len, "127.0.0.1", a.sin_port), len > KCL_MAX_MESSAGE ? 0 : len)
            << len;
    }
    EXPECT_EQ(receive().size(), static_cast<size_t>(KCL_MAX_MESSAGE)) << "nothing longer went out before it";
    close(far);
}

// Writes the 16 header bytes out by hand, low byte first, so the expected bytes do not depend on
// the struct under test. A length of 272, or 0x0110, becomes 0x10, 0x01 at bytes 4 and 5; the
// command sits at 8 and the route at 10.
std::vector<uint8_t> hdr(uint16_t cmd, uint16_t route, uint16_t len, uint8_t flags = 0)
{
    return {0x04, 0x02, 25, flags, uint8_t(len), uint8_t(len >> 8), 0, 0, uint8_t(cmd), uint8_t(cmd >> 8),
            uint8_t(route), uint8_t(route >> 8), 0, 0, 0, 0};
}

void append(std::vector<uint8_t> &v, std::initializer_list<uint8_t> b)
{
    v.insert(v.end(), b);
}

// Fills a fixed field of n bytes. Text that takes up the whole field gets no terminator, as with
// the 20-character UID in its 20 bytes; "probe" in the same field is followed by 15 zeros.
void appendText(std::vector<uint8_t> &v, const char *s, size_t n)
{
    size_t len = strnlen(s, n);
    v.insert(v.end(), s, s + len);
    v.insert(v.end(), n - len, 0);
}

TEST(Builders, LayoutsMatchTheWireTables)
{
    const char uid[] = "ABCD-123456-EFGHIJKL";  // 20 characters
    const uint32_t id[2] = {0x11223344, 0x55667788};
    uint8_t buf[KCL_MAX_MESSAGE];

    // Hello: counter, short random id, value; the counter runs per command.
    ASSERT_EQ(kcl_BuildHello(buf, 0, 0xBEEF, 7), 24);
    auto e = hdr(0x8003, 0x3F, 8);
    append(e, {0, 0, 0, 0, 0xEF, 0xBE, 7, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), e);
    kcl_BuildHello(buf, 0, 0xBEEF, 7);
    EXPECT_EQ(buf[16], 1);
    kcl_BuildHello(buf, 1, 0xBEEF, 7);
    EXPECT_EQ(buf[8], 0x01);
    EXPECT_EQ(buf[9], 0x0A);
    EXPECT_EQ(buf[16], 0) << "second kind keeps its own counter";

    // The payload is 20 bytes of UID, 8 of ID, 4 of port and 4 more, 36 in all. The port therefore
    // starts at 16 + 20 + 8 = 44, where the plain knock below must hold zeros although a port was
    // passed.
    ASSERT_EQ(kcl_BuildKnock(buf, KCL_CMD_KNOCK_PORT, uid, id, 0x1F90), 52);
    e = hdr(0x0403, 0x33, 36);
    appendText(e, uid, 20);
    append(e, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x90, 0x1F, 0, 0, 0x00, 0x04, 0x03, 0x03});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 52), e);
    kcl_BuildKnock(buf, KCL_CMD_KNOCK, uid, id, 0x1F90);
    EXPECT_EQ(buf[44], 0);
    EXPECT_EQ(buf[45], 0) << "a plain knock carries no port";

    // The 129-byte name field is followed by 3 bytes of padding, which brings the next word back
    // to a multiple of four. The status -9 goes out as a 32-bit two's complement number, F7 FF FF
    // FF.
    ASSERT_EQ(kcl_BuildLanSearchAnswer(buf, uid, "Front door", nullptr, -9), 200);
    e = hdr(0x0602, 0x12, 184);
    appendText(e, uid, 20);
    e.insert(e.end(), 16, 0);
    appendText(e, "Front door", 129);
    e.insert(e.end(), 3, 0);
    append(e, {0x00, 0x04, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 200), e);

    ASSERT_EQ(kcl_BuildDeviceQuery(buf, uid), 54);
    EXPECT_EQ(buf[52], 6);
    ASSERT_EQ(kcl_BuildOldDeviceQuery(buf, uid, 3), 40);
    EXPECT_EQ(buf[36], 3);
    ASSERT_EQ(kcl_BuildWakeUp(buf, uid), 48);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 36, 12), "WakeUpMsg!!!");
    // The sixth argument selects the form: 9 still gives the short one, a header and 20 bytes,
    // while 10 gives the long one with 24 bytes more.
    EXPECT_EQ(kcl_BuildSessionInfoRequest(buf, uid, 1, 2, 3, 9, 4), 36);
    ASSERT_EQ(kcl_BuildSessionInfoRequest(buf, uid, 1, 2, 3, 10, 4), 60);
    e = hdr(0x0209, 0x24, 44);
    appendText(e, uid, 20);
    append(e, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x00, 0x04, 0x03, 0x03, 25, 0, 0, 0, 4, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 60), e);

    ASSERT_EQ(kcl_BuildRelayAnswer(buf, 1, uid, id, 0x4321), 44);
    EXPECT_EQ(reinterpret_cast<KCLHeader *>(buf)->sessionId, 0x4321);
    EXPECT_EQ(reinterpret_cast<KCLHeader *>(buf)->route, 0x14);
    // The ID adds 8 bytes when it is given. The last of the three shows that the command can ask
    // for the long form by itself: it stays at 48 bytes even with a null ID.
    EXPECT_EQ(kcl_BuildConnectAnswer(buf, KCL_CMD_CONNECT_ANSWER, uid, 0, nullptr), 40);
    EXPECT_EQ(kcl_BuildConnectAnswer(buf, KCL_CMD_CONNECT_ANSWER, uid, 0, id), 48);
    EXPECT_EQ(kcl_BuildConnectAnswer(buf, KCL_CMD_CONNECT_ANSWER_ID, uid, -9, nullptr), 48);
    ASSERT_EQ(kcl_BuildProbeAnswer(buf, "probe", id, 0x01020304), 56);
    e = hdr(0x0A08, 0x14, 40);
    appendText(e, "probe", 20);
    append(e, {25, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 4, 3, 2, 1, 4, 3, 2, 1});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 56), e);

    // A null ID leaves the bare header with the flags at zero. With an ID, 8 bytes follow and
    // KCL_FLAG_CONNID is set, which tells the reader that they are there.
    EXPECT_EQ(kcl_BuildSessionControl(buf, KCL_CMD_ALIVE_DEV, 0x12, nullptr), 16);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), hdr(0x0428, 0x12, 0));
    ASSERT_EQ(kcl_BuildSessionControl(buf, KCL_CMD_CLOSE_DEV, 0x12, id), 24);
    e = hdr(0x0418, 0x12, 8, KCL_FLAG_CONNID);
    append(e, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), e);

    const uint8_t data[3] = {0xA, 0xB, 0xC};
    // The ID form puts 12 bytes before the data, a word holding 12 and the 8-byte ID, so the
    // payload length is 12 + 3 = 15 and the message 31 bytes. Without an ID this prefix is absent
    // and 16 + 3 = 19 remain.
    ASSERT_EQ(kcl_BuildSessionData(buf, KCL_CMD_DATA_DEV, 0x12, 0x0102, 0x3344, 5, 1, id, data, 3), 31);
    e = {0x04, 0x02, 25, KCL_FLAG_CONNID, 15, 0, 0x02, 0x01, 0x08, 0x04, 0x12, 0, 0x44, 0x33, 5, 1};
    append(e, {12, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xA, 0xB, 0xC});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 31), e);
    EXPECT_EQ(kcl_BuildSessionData(buf, KCL_CMD_DATA_DEV, 0x12, 0, 0, 0, 0, nullptr, data, 3), 19);
    // One byte more than the limit, so the refused call still points at valid memory. At the limit
    // the message fills the buffer exactly, and its last byte shows that the data was copied to
    // the end.
    std::vector<uint8_t> big(KCL_MAX_DATA + 1, 0x5A);
    EXPECT_EQ(kcl_BuildSessionData(buf, KCL_CMD_DATA_DEV, 0x12, 0, 0, 0, 0, id, big.data(), KCL_MAX_DATA),
              KCL_MAX_MESSAGE);
    EXPECT_EQ(buf[KCL_MAX_MESSAGE - 1], 0x5A);
    EXPECT_EQ(kcl_BuildSessionData(buf, KCL_CMD_DATA_DEV, 0x12, 0, 0, 0, 0, id, big.data(), KCL_MAX_DATA + 1), -1);
}

// The messages of a direct connect through a master.
TEST(Builders, DirectConnectLayoutsMatchTheWireTables)
{
    const char uid[] = "ABCD-123456-EFGHIJKL";
    const uint32_t id[2] = {0x11223344, 0x55667788};
    uint8_t buf[KCL_MAX_MESSAGE];

    // Answer with the accepted port, long form; the route bit of a full device.
    ASSERT_EQ(kcl_BuildKnockReply(buf, KCL_CMD_KNOCK_ANSWER_PORT, uid, id, 0x1F90, true, 1), 52);
    auto e = hdr(0x0405, 0x0233, 36);
    appendText(e, uid, 20);
    append(e, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x90, 0x1F, 0, 0, 0x00, 0x04, 0x03, 0x03});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 52), e);
    // Short form for old peers: UID and ID word 1.
    ASSERT_EQ(kcl_BuildKnockReply(buf, KCL_CMD_CONFIRM, uid, id, 1, false, 0), 40);
    e = hdr(0x0404, 0x33, 24);
    appendText(e, uid, 20);
    append(e, {0x44, 0x33, 0x22, 0x11});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 40), e);

    // Relay requests: 0x205 of a sequential connect (UID alone), 0x207, and
    // 0x20A built on either when a port or a key is given.
    ASSERT_EQ(kcl_BuildRelayRequest(buf, KCL_CMD_RELAY_REQUEST, uid, nullptr, 0, nullptr), 36);
    e = hdr(0x0205, 0x24, 20);
    appendText(e, uid, 20);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 36), e);
    ASSERT_EQ(kcl_BuildRelayRequest(buf, KCL_CMD_RELAY_REQUEST2, uid, id, 0, nullptr), 52);
    e = hdr(0x0207, 0x24, 36);
    appendText(e, uid, 20);
    append(e, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 60, 0, 0, 0, 5, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 52), e);
    // Either a port or a key switches the command to 0x020A, but the two words after the ID still
    // follow the command passed in: 0xEA60 = 60000 and 0 for the first request, 60 and 5 for the
    // second. The port and key fields are present in both cases, zero when not given.
    ASSERT_EQ(kcl_BuildRelayRequest(buf, KCL_CMD_RELAY_REQUEST, uid, id, 0x1F90, nullptr), 64);
    e = hdr(0x020A, 0x24, 48);
    appendText(e, uid, 20);
    append(e, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x60, 0xEA, 0, 0, 0, 0, 0, 0, 0x90, 0x1F, 0, 0});
    append(e, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 64), e);
    ASSERT_EQ(kcl_BuildRelayRequest(buf, KCL_CMD_RELAY_REQUEST2, uid, id, 0, "Ab12Cd34"), 64);
    e = hdr(0x020A, 0x24, 48);
    appendText(e, uid, 20);
    append(e, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 60, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0});
    appendText(e, "Ab12Cd34", 8);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 64), e);

    // The key decides the command here: 0x0211 with the UID alone when it is null, 0x0214 with 4
    // zero bytes and the key when it is given.
    ASSERT_EQ(kcl_BuildPreCheck(buf, uid, nullptr), 36);
    e = hdr(0x0211, 0x24, 20);
    appendText(e, uid, 20);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 36), e);
    ASSERT_EQ(kcl_BuildPreCheck(buf, uid, "Ab12Cd34"), 48);
    e = hdr(0x0214, 0x24, 32);
    appendText(e, uid, 20);
    append(e, {0, 0, 0, 0});
    appendText(e, "Ab12Cd34", 8);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 48), e);
    ASSERT_EQ(kcl_BuildDeviceCheck(buf, uid, "Ab12Cd34"), 44);
    e = hdr(0x0231, 0x24, 28);
    appendText(e, uid, 20);
    appendText(e, "Ab12Cd34", 8);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 44), e);
    // Laid out like an IPv4 socket address: family 2 in the first two bytes, then port 0x1F90 =
    // 8080 with the high byte first, then the address. The remaining 8 bytes are zero and are
    // still sent.
    const uint8_t peer[16] = {2, 0, 0x1F, 0x90, 198, 51, 100, 11};
    ASSERT_EQ(kcl_BuildConnectSuccess(buf, uid, peer, 3, 2, 1), 56);
    e = hdr(0x0801, 0x24, 40);
    appendText(e, uid, 20);
    e.insert(e.end(), peer, peer + 16);
    append(e, {3, 2, 1, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 56), e);
    // Unlike the pre-check, a null key changes neither the command nor the length; its 8 bytes
    // stay in the message as zeros.
    ASSERT_EQ(kcl_BuildDeviceCheck(buf, uid, nullptr), 44);
    e = hdr(0x0231, 0x24, 28);
    appendText(e, uid, 20);
    appendText(e, "Ab12Cd34", 8);
    e.resize(e.size() - 8);
    e.insert(e.end(), 8, 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 44), e);

    uint8_t local[4][16] = {{2, 0, 0x1F, 0x90, 192, 168, 1, 10}};
    uint8_t wan[128] = {2, 0, 0x30, 0x39, 198, 51, 100, 7};
    uint32_t changes[8] = {1, 0, 0, 0, 0, 0, 0, 9};
    KCLP2PRequest r{uid, local, {id[0], id[1]}, 2, nullptr, changes, "Ab12Cd34", false};
    // Without a WAN list the message ends after 20 + 64 + 8 + 4 = 96 payload bytes, and the
    // changes and the key already set in the request are left out. All four local address slots
    // are sent, though just the first is filled.
    ASSERT_EQ(kcl_BuildP2PRequest(buf, &r), 112);
    e = hdr(0x0203, 0x34, 96);
    appendText(e, uid, 20);
    const auto *localBytes = reinterpret_cast<const uint8_t *>(local); // all four addresses
    e.insert(e.end(), localBytes, localBytes + sizeof local);
    append(e, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 2, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 112), e);
    r.wanList = wan;
    ASSERT_EQ(kcl_BuildP2PRequest(buf, &r), 288);
    e.insert(e.end(), wan, wan + 128);
    append(e, {1, 0, 0, 0});
    e.insert(e.end(), 24, 0);
    append(e, {9, 0, 0, 0});
    appendText(e, "Ab12Cd34", 8);
    e.insert(e.end(), 8, 0);
    // The expected bytes grew from the short form, so the length in their header has to follow:
    // 288 - 16 = 272 = 0x0110, low byte first.
    e[4] = 0x10;
    e[5] = 0x01;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 288), e);
    // A peer of the older protocol gets the UID alone, whatever else is set.
    r.uidOnly = true;
    ASSERT_EQ(kcl_BuildP2PRequest(buf, &r), 52);
    e = hdr(0x0203, 0x34, 36);
    appendText(e, uid, 20);
    e.insert(e.end(), 16, 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 52), e);
}

}  // namespace
