// Legacy media transfer over the simulated session: video pieces, loss
// reports and resend, incomplete and dropped frames without resend, audio
// frames, buffer reset and clean.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "av_test_util.h"
#include "le_bytes.h"

namespace {

// Byte i is seed + 13i + (i >> 8), cut to 8 bits. The last term matters because 13 x 256 is a
// multiple of 256: without it the bytes would repeat every 256, so every 1024-byte piece of a
// frame would look alike. With it, byte 1024 is seed + 4, and a piece put in the wrong place shows
// up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

struct Frame {
    // The reader's return value: the frame's byte count on success, otherwise an AV_ER code. After
    // a timeout it is AV_ER_NO_DATA and data stays empty.
    int result;
    std::vector<uint8_t> data;
    std::vector<uint8_t> info;
    uint32_t number;
};

// Reads the next video frame, waiting up to waitMs while the reader says NO_DATA.
Frame ReadVideo(int av, int waitMs = 3000)
{
    Frame f{};
    std::vector<uint8_t> buf(64 * 1024);
    uint8_t info[64];
    // waited adds up the sleeps, not the time spent in the calls, so waitMs is a lower bound. The
    // default of 3000 allows 601 calls with 600 sleeps between them.
    for (int waited = 0;; waited += 5) {
        int actual = 0, expected = 0, infoSize = 0;
        uint32_t no = 0;
        int r =
            avRecvFrameData2(av, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info, &infoSize, &no);
        if (r != AV_ER_NO_DATA || waited >= waitMs) {
            f.result = r;
            f.number = no;
            // An incomplete frame gives a negative result, so its length comes from expected.
            // Copying the full length keeps each received piece at its own offset, with the gap
            // still in place.
            if (r >= 0 || r == AV_ER_FRAME_INCOMPLETE)
                f.data.assign(buf.begin(), buf.begin() + (r >= 0 ? r : expected));
            f.info.assign(info, info + infoSize);
            return f;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The length test has to come first, since the fields read after it lie inside the 24-byte header.
// Frame number and position are little-endian, at offsets 4 and 12.
bool IsVideoPiece(const uint8_t *p, int len, uint32_t frame, uint16_t pos)
{
    return len >= 24 && p[0] == 1 && p[1] == AVT_VIDEO && LeGet32(p + 4) == frame && LeGet16(p + 12) == pos;
}

TEST_F(AvPair, FrameWithInfoTravelsInThreePieces)
{
    ASSERT_GE(Start(AvSimConfig{}, "secret", 5, false), 0);
    // Capture must be on before the send, or the pieces taken below would be missed. It does not
    // divert them: the client still reads the whole frame at the end.
    AvSimCapture(0, true);
    auto data = Pattern(3000, 1);
    auto info = Pattern(16, 200);
    ASSERT_EQ(avSendFrameData(server, data.data(), 3000, info.data(), 16), 0);
    std::vector<uint8_t> pkt(1388);
    int sizes[3];
    for (int i = 0; i < 3; i++) {
        sizes[i] = AvSimTake(0, pkt.data(), int(pkt.size()), 1000) - 24;
        if (i == 0) {
            // flag 1, type 3, version 11, frame 0, total 3000, piece 0, info 16, 1024 bytes, no stamp, epoch 0
            const uint8_t head[24] = {1, 3, 11, 0, 0, 0, 0, 0, 0xB8, 0x0B, 0, 0, 0, 0, 16, 0, 0, 4, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(0, memcmp(pkt.data(), head, 24));
        }
        if (i == 2) {
            EXPECT_EQ(0, memcmp(pkt.data() + 24 + 968 - 16, info.data(), 16)); // frame-info ends the last piece
        }
    }
    // The 16 info bytes follow the 3000 data bytes, and the 3016 together are cut at 1024: 1024 +
    // 1024 + 968. The last piece thus holds 952 data bytes and then the info.
    EXPECT_EQ(sizes[0], 1024);
    EXPECT_EQ(sizes[1], 1024);
    EXPECT_EQ(sizes[2], 968);
    Frame f = ReadVideo(client);
    ASSERT_EQ(f.result, 3000);
    EXPECT_EQ(f.data, data);
    EXPECT_EQ(f.info, info);
}

TEST_F(AvPair, LostMiddlePieceIsReportedAndResent)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    std::atomic<int> dropped{0};
    // dropped++ is reached only by a packet that matches, so the first match is lost and later
    // ones would pass but still be counted. The final count of 1 therefore also says that the
    // resent copy did not go out as an AVT_VIDEO piece.
    AvSimDropIf(
        [&](int from, const uint8_t *p, int len) { return from == 0 && IsVideoPiece(p, len, 0, 1) && dropped++ == 0; });
    AvSimCapture(1, true);
    auto data = Pattern(3000, 5);
    ASSERT_EQ(avSendFrameData(server, data.data(), 3000, nullptr, 0), 0);
    std::vector<uint8_t> buf(4096);
    uint8_t info[16];
    int actual, expected, infoSize;
    uint32_t no;
    // With resend on, a frame with a gap is held back as AV_ER_NO_DATA, not handed out as
    // incomplete.
    EXPECT_EQ(avRecvFrameData2(client, buf.data(), 4096, &actual, &expected, info, 16, &infoSize, &no), AV_ER_NO_DATA);
    auto next = Pattern(500, 9);
    ASSERT_EQ(avSendFrameData(server, next.data(), 500, nullptr, 0), 0);
    // Frame 0 has to come out before the shorter one sent after it, so the reader keeps the
    // sending order across a resend.
    Frame f = ReadVideo(client);
    ASSERT_EQ(f.result, 3000);
    EXPECT_EQ(f.data, data);
    EXPECT_EQ(ReadVideo(client).data, next);
    // The client's loss report named the missing position of frame 0.
    bool reported = false;
    std::vector<uint8_t> pkt(1388);
    // The loop ends at the first matching report, or when nothing arrives for 100 ms. The size is
    // compared first because pkt is reused: offsets 24 to 35 belong to the current packet only if
    // it is 36 bytes long.
    for (int n; !reported && (n = AvSimTake(1, pkt.data(), int(pkt.size()), 100)) > 0;)
        reported = n == 24 + 12 && pkt[1] == AVT_LOSS && LeGet32(&pkt[24]) == 0 && LeGet16(&pkt[32]) == 1 &&
                   LeGet16(&pkt[34]) == 1;
    EXPECT_TRUE(reported);
    EXPECT_EQ(dropped.load(), 1);
}

TEST_F(AvPair, WithoutResendAFrameMissingAPieceComesBackIncomplete)
{
    ASSERT_GE(Start(AvSimConfig{}, "secret", 5, false), 0);
    // There is no counter here, so every copy of the middle piece is lost, not just the first.
    AvSimDropIf([](int from, const uint8_t *p, int len) { return from == 0 && IsVideoPiece(p, len, 0, 1); });
    auto a = Pattern(3000, 1), b = Pattern(700, 2), c = Pattern(800, 3);
    ASSERT_EQ(avSendFrameData(server, a.data(), 3000, nullptr, 0), 0);
    ASSERT_EQ(avSendFrameData(server, b.data(), 700, nullptr, 0), 0);
    ASSERT_EQ(avSendFrameData(server, c.data(), 800, nullptr, 0), 0);
    Frame f = ReadVideo(client);
    EXPECT_EQ(f.result, AV_ER_FRAME_INCOMPLETE);
    ASSERT_EQ(f.data.size(), 3000u);
    // Only bytes 0 to 1023 and 2048 to 2999 are compared. The content of the gap between them is
    // left open.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 1024, f.data.begin()));
    EXPECT_TRUE(std::equal(a.begin() + 2048, a.end(), f.data.begin() + 2048));
    EXPECT_EQ(ReadVideo(client).data, b);
    EXPECT_EQ(ReadVideo(client).data, c);
}

TEST_F(AvPair, PiecesThatDisagreeWithTheirFrameAreDropped)
{
    ASSERT_GE(Start(AvSimConfig{}, "secret", 5, false), 0);
    // Builds a piece by hand and gives it straight to the client. The frame number keeps its
    // default, so all pieces claim the same frame and differ only in total, position and bytes.
    auto piece = [](uint32_t total, uint16_t pos, const std::vector<uint8_t> &bytes) {
        AvLegacyHeader h;
        h.flag = 1;
        h.type = AVT_VIDEO;
        h.total = total;
        h.position = pos;
        h.payloadLen = uint16_t(bytes.size());
        std::vector<uint8_t> p(24);
        avHeaderPut(p.data(), h);
        p.insert(p.end(), bytes.begin(), bytes.end());
        AvSimInject(1, p.data(), int(p.size()));
    };
    auto first = Pattern(1024, 1), second = Pattern(1024, 2), foreign = Pattern(1024, 3);
    piece(2048, 0, first);
    piece(3000, 1, foreign);          // another size: another frame's piece
    // Position 1 of a 2048-byte frame must bring 2048 - 1024 = 1024 bytes.
    piece(2048, 1, Pattern(1000, 4)); // too short for its position
    // Position 5 would start at byte 5 x 1024 = 5120, past the end of the frame.
    piece(2048, 5, second);           // beyond the frame
    // Gives the client time to handle the injected pieces. Without the pause, AV_ER_NO_DATA could
    // merely mean that they had not been looked at yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint8_t> buf(4096);
    uint8_t info[16];
    int actual, expected, infoSize;
    uint32_t no;
    EXPECT_EQ(avRecvFrameData2(client, buf.data(), 4096, &actual, &expected, info, 16, &infoSize, &no), AV_ER_NO_DATA);
    // The right piece still fits, which shows that the rejected ones neither filled position 1 nor
    // changed the frame's size.
    piece(2048, 1, second);
    Frame f = ReadVideo(client);
    ASSERT_EQ(f.result, 2048);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), f.data.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), f.data.begin() + 1024));
}

TEST_F(AvPair, AudioSizeLimitAndDelivery)
{
    ASSERT_GE(Start(AvSimConfig{}, "secret", 5, false), 0);
    auto info = Pattern(16, 7);
    auto big = Pattern(1265, 1);
    EXPECT_EQ(avSendAudioData(server, big.data(), 1265, info.data(), 16), AV_ER_EXCEED_MAX_SIZE);
    // With 16 info bytes, 1264 is the largest size accepted here, 1280 together; one byte more was
    // refused above.
    ASSERT_EQ(avSendAudioData(server, big.data(), 1264, info.data(), 16), 0);
    std::vector<uint8_t> buf(2048);
    uint8_t gotInfo[16];
    // Starts at 99 so that the 0 expected later must have been written by the call.
    uint32_t no = 99;
    int r = AV_ER_NO_DATA;
    for (int i = 0; i < 200 && r == AV_ER_NO_DATA; i++) {
        r = avRecvAudioData(client, buf.data(), 2048, gotInfo, 16, &no);
        if (r == AV_ER_NO_DATA)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(r, 1264);
    // The refused send used up no frame number.
    EXPECT_EQ(no, 0u);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 1264, buf.begin()));
    EXPECT_EQ(0, memcmp(gotInfo, info.data(), 16));
}

TEST_F(AvPair, AudioCarriedAsFramesWithResend)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    // Sent after the audio and left unread: it must not turn up in the audio reader or disturb the
    // numbers 0 to 4.
    auto video = Pattern(5000, 3);
    for (uint32_t i = 0; i < 5; i++) {
        auto a = Pattern(320, uint8_t(i));
        ASSERT_EQ(avSendAudioData(server, a.data(), 320, "info", 4), 0);
    }
    ASSERT_EQ(avSendFrameData(server, video.data(), 5000, nullptr, 0), 0);
    std::vector<uint8_t> buf(2048);
    uint8_t info[16];
    for (uint32_t i = 0; i < 5; i++) {
        uint32_t no = 99;
        int r = AV_ER_NO_DATA;
        for (int k = 0; k < 300 && r == AV_ER_NO_DATA; k++) {
            r = avRecvAudioData(client, buf.data(), 2048, info, 16, &no);
            if (r == AV_ER_NO_DATA)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(r, 320);
        EXPECT_EQ(no, i);
        auto a = Pattern(320, uint8_t(i));
        EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin()));
        EXPECT_EQ(0, memcmp(info, "info", 4));
    }
}

TEST_F(AvPair, AudioGapIsGivenUpAfterTheLostCondition)
{
    ASSERT_GE(Start(AvSimConfig{}, "secret", 5, false), 0);
    // Both audio types are matched, so frame 0 cannot get through under either one.
    AvSimDropIf([](int from, const uint8_t *p, int len) {
        return from == 0 && len >= 24 && p[0] == 1 && (p[1] == AVT_AUDIO || p[1] == AVT_AUDIO_RESEND) &&
               LeGet32(p + 4) == 0;
    });
    for (int i = 0; i <= 27; i++) { // frame 0 lost, 27 is 26 past the first held
        auto a = Pattern(160, uint8_t(i));
        ASSERT_EQ(avSendAudioData(server, a.data(), 160, "i", 1), 0);
    }
    // The reads below are single calls without polling, so the frames must have arrived first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint8_t> buf(2048);
    uint8_t info[4];
    uint32_t no = 99;
    // The lost frame is reported once, under its own number, and the next call goes on with frame
    // 1.
    EXPECT_EQ(avRecvAudioData(client, buf.data(), 2048, info, 4, &no), AV_ER_FRAME_DROPPED);
    EXPECT_EQ(no, 0u);
    EXPECT_EQ(avRecvAudioData(client, buf.data(), 2048, info, 4, &no), 160);
    EXPECT_EQ(no, 1u);
}

TEST_F(AvPair, ServerResetRaisesEpochsAndFramesFlowOn)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    auto a = Pattern(2000, 1);
    ASSERT_EQ(avSendFrameData(server, a.data(), 2000, nullptr, 0), 0);
    // Frame a is read before the reset, so no unread frame is at stake when the buffers are
    // cleared.
    EXPECT_EQ(ReadVideo(client).data, a);
    EXPECT_EQ(avServResetBuffer(server, 2, 2000), 0);
    auto b = Pattern(1500, 2);
    ASSERT_EQ(avSendFrameData(server, b.data(), 1500, nullptr, 0), 0);
    EXPECT_EQ(ReadVideo(client).data, b);
    EXPECT_EQ(avServResetBuffer(client, 0, 100), AV_ER_PEER_LACKS_OPCODE);
}

TEST_F(AvPair, ClientCleanRealignsTheStream)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    auto a = Pattern(2000, 1);
    ASSERT_EQ(avSendFrameData(server, a.data(), 2000, nullptr, 0), 0);
    // Lets frame a arrive and stay unread. The clean must discard it, so the next read gives b.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(avClientCleanBuf(client), 0);
    auto b = Pattern(1500, 2);
    ASSERT_EQ(avSendFrameData(server, b.data(), 1500, nullptr, 0), 0);
    EXPECT_EQ(ReadVideo(client).data, b);
    EXPECT_EQ(avClientCleanBuf(server), AV_ER_UNSUPPORTED);
}

TEST_F(AvPair, ResendStoreIsBoundedAndReported)
{
    AvSimConfig cfg;
    ASSERT_GE(Start(cfg), 0);
    avServSetResendSize(server, 8);
    uint32_t kb = 0;
    EXPECT_EQ(avServGetResendSize(server, &kb), 0);
    EXPECT_EQ(kb, 8u);
    // Must be in place before the first send: an acknowledgement would let the store shrink and
    // upset the rates below.
    AvSimDropIf([](int from, const uint8_t *, int) { return from == 1; }); // no acknowledgement comes back
    auto big = Pattern(6000, 1);
    ASSERT_EQ(avSendFrameData(server, big.data(), 6000, nullptr, 0), 0);
    EXPECT_NEAR(avResendBufUsageRate(server), 6000.0 / 8192.0, 0.001);
    // The second frame is still accepted although 6000 + 6000 = 12000 exceeds 8192. The rate then
    // reads 1.0, not 12000 / 8192 = 1.46, and the next send is refused.
    ASSERT_EQ(avSendFrameData(server, big.data(), 6000, nullptr, 0), 0);
    EXPECT_FLOAT_EQ(avResendBufUsageRate(server), 1.0f);
    EXPECT_EQ(avSendFrameData(server, big.data(), 6000, nullptr, 0), AV_ER_EXCEED_MAX_SIZE);
    uint32_t frames = 0;
    EXPECT_EQ(avServGetResendFrmCount(server, &frames), 0);
    // The refused third frame is not counted.
    EXPECT_EQ(frames, 2u);
}

} // namespace

namespace {

// An audio frame of frame-info only (no data) into a slot that never held a buffer.
TEST_F(AvPair, AudioFrameWithoutDataIsDeliveredEmpty)
{
    ASSERT_GE(Start(AvSimConfig{}, "secret", 5, false), 0);
    AvLegacyHeader h;
    h.flag = 1;
    h.type = AVT_AUDIO;
    // For audio the total includes the info, so 4 - 4 leaves no data. The video header in the
    // first test differs: its 3000 leaves out the 16 info bytes.
    h.total = 4;
    h.infoLen = 4;
    std::vector<uint8_t> p(24);
    avHeaderPut(p.data(), h);
    p.insert(p.end(), {'i', 'n', 'f', 'o'});
    AvSimInject(1, p.data(), int(p.size()));
    std::vector<uint8_t> buf(64);
    uint8_t info[8];
    uint32_t no = 99;
    int r = AV_ER_NO_DATA;
    for (int i = 0; i < 200 && r == AV_ER_NO_DATA; i++) {
        r = avRecvAudioData(client, buf.data(), 64, info, 8, &no);
        if (r == AV_ER_NO_DATA)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 0 is a delivered frame with no data, distinct from AV_ER_NO_DATA, so it also ends the
    // polling loop.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(no, 0u);
    EXPECT_EQ(0, memcmp(info, "info", 4));
}

} // namespace
