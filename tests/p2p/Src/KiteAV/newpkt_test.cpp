// New-dialect wire formats checked against byte vectors written from the
// format tables, and the serial-number comparisons at the wrap.
#include "KiteAV_newpkt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AvNewFormat, SerialComparisons)
{
    // Each row is run through a 16-bit and a 32-bit comparison. The result is 1 when a counts as
    // later than b, -1 when earlier and 0 when equal.
    struct Case {
        uint32_t a, b;
        int want16, want32;
    };
    // Later means ahead by less than half the number range. 0x0001 against 0xFFFF is 2 steps ahead
    // in 16 bits, hence 1, but 65534 behind in 32 bits, hence -1. At exactly half the range
    // neither side is nearer, so the numerically larger value wins: 0x8000 against 0 gives 1, and
    // swapped gives -1.
    const Case cases[] = {
        {5, 5, 0, 0},
        {0x0001, 0xFFFF, 1, -1},
        {0xFFFF, 0x0001, -1, 1},
        {0x8000, 0x0000, 1, 1},
        {0x8001, 0x0000, -1, 1},
        {0x0000, 0x8000, -1, -1},
        {0x0001, 0xFFFFFFFF, 1, 1},
        {0x80000000, 0, 0, 1},  // low 16 bits equal
        {0x80000001, 0, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b);
        // The casts drop the high half before the comparison, so 0x80000000 against 0 becomes 0
        // against 0 here, while the 32-bit comparison sees a distance of exactly half its range.
        EXPECT_EQ(comparePacketNo(uint16_t(c.a), uint16_t(c.b)), c.want16);
        EXPECT_EQ(compareUint32(c.a, c.b), c.want32);
        // Frame numbers wrap at 32 bits, so they must order exactly as compareUint32 does.
        EXPECT_EQ(compareFrmNo(c.a, c.b), c.want32);
    }
}

TEST(AvNewFormat, DataPieceWithReportBlock)
{
    // Multi-byte fields are little-endian. The offsets add up as 8 (outer) + 8 (report block) + 20
    // (piece header) = 36, and 4 payload bytes bring the packet to 40.
    const Bytes want = {
        0x05, 0x09, 0x0B, 0x00, 0x34, 0x12, 0x00, 0x00,  // outer: type 5, last piece + report, v11, #0x1234
        0xCD, 0xAB, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00,  // report block: ms, srtt
        0x05, 0x01, 0x02, 0x01, 0x03, 0x00, 0x10, 0x00,  // kind, last, data #0x0102, 3 pieces, info len 16
        0x04, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A,  // length 4, checksum, frame number
        0x07, 0x00, 0x00, 0x00, 'W', 'X', 'Y', 'Z',      // per-kind counter, payload
    };
    Bytes pkt(want.size());
    AVNewOuterHeader h;
    h.type = AVNEW_TYPE_VIDEO_KEY;
    h.flags = AVNEW_FLAG_LAST_PIECE | AVNEW_FLAG_REPORT_REQUEST;
    h.packet_no = 0x1234;
    AVNew_WriteOuter(pkt.data(), h);
    // The block may sit here only because AVNEW_FLAG_REPORT_REQUEST is set in the outer flags;
    // that bit is what tells the parser to expect it.
    AVNew_WriteReportBlock(pkt.data() + 8, {0xABCD, 0x50});
    AVNewPieceHeader p;
    p.kind = 5;
    p.last = 1;
    p.number = 0x0102;
    p.count = 3;
    p.index = 16;
    p.length = 4;
    p.frame_no = 0x0A0B0C0D;
    p.counter = 7;
    AVNew_WritePiece(pkt.data() + 16, p);
    memcpy(pkt.data() + 36, "WXYZ", 4);
    EXPECT_EQ(pkt, want);

    // Parsing starts from the hand-written bytes and not from pkt, so a mistake shared by writer
    // and reader can't cancel itself out.
    AVNewLayout l;
    ASSERT_TRUE(AVNew_Locate(want.data(), want.size(), &l));
    EXPECT_EQ(l.report_off, 8u);
    // Offset 0 stands for an absent block. It can't be a real position, since the outer header
    // occupies it.
    EXPECT_EQ(l.fec_off, 0u);
    EXPECT_EQ(l.piece_off, 16u);
    EXPECT_EQ(l.payload_off, 36u);
    EXPECT_EQ(l.piece.frame_no, 0x0A0B0C0Du);
    EXPECT_EQ(l.piece.index, 16);
    AVNewReportBlock rb;
    AVNew_ReadReportBlock(want.data() + l.report_off, &rb);
    EXPECT_EQ(rb.ms, 0xABCD);
    EXPECT_EQ(rb.srtt, 0x50);
    // The swap works in place and returns its argument. The packet number still reads 0x1234
    // afterwards, so the fields are already in host order here.
    EXPECT_EQ(AVNewPacket_Header_Swap(&l.outer), &l.outer);
    EXPECT_EQ(l.outer.packet_no, 0x1234);
}

TEST(AvNewFormat, FecWrappedPieceWithReportBlock)
{
    // With both optional blocks present the order is outer, report, FEC, piece: 8 + 8 + 8 puts the
    // piece header at 24 and the payload at 44.
    Bytes pkt = {
        0x0C, 0x08, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00,  // outer: type 12 + report
        0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00,  // report block
        0x03, 0x02, 0x04, 0x14, 0x01, 0x00, 0x00, 0x00,  // FEC: group 0x0203, index 4, 20 data, 1 parity
        0x03, 0x00, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00,  // audio piece #9, 1 piece, index 0
        0x02, 0x00, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00,  // length 2, checksum 0x1234, frame 1
        0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB,
    };
    AVNewLayout l;
    ASSERT_TRUE(AVNew_Locate(pkt.data(), pkt.size(), &l));
    EXPECT_EQ(l.fec_off, 16u);
    EXPECT_EQ(l.piece_off, 24u);
    EXPECT_EQ(l.payload_off, 44u);
    AVFecBlock fec;
    AVNew_ReadFecBlock(pkt.data() + l.fec_off, &fec);
    EXPECT_EQ(fec.group, 0x0203);
    EXPECT_EQ(fec.index, 4);
    EXPECT_EQ(fec.data_count, 20);
    EXPECT_EQ(fec.parity_count, 1);
    // Reading the block and writing it back must reproduce all 8 bytes, including the trailing
    // zeros that no checked field covers.
    Bytes again(8);
    AVNew_WriteFecBlock(again.data(), fec);
    EXPECT_EQ(again, Bytes(pkt.begin() + 16, pkt.begin() + 24));
    EXPECT_EQ(l.piece.checksum, 0x1234);

    // Without the report block the FEC block sits right after the outer header.
    Bytes plain(pkt);
    // The flag and the 8 bytes it announces have to go together; dropping only one would shift
    // every later offset by 8.
    plain[1] = 0;
    plain.erase(plain.begin() + 8, plain.begin() + 16);
    ASSERT_TRUE(AVNew_Locate(plain.data(), plain.size(), &l));
    EXPECT_EQ(l.fec_off, 8u);
    EXPECT_EQ(l.piece_off, 16u);
}

TEST(AvNewFormat, MalformedPacketsAreNotLocated)
{
    // 8 bytes of outer header, 20 of piece header and 4 of payload: the smallest buffer that holds
    // this packet.
    Bytes good(28 + 4, 0);
    AVNewOuterHeader h;
    h.type = AVNEW_TYPE_AUDIO;
    AVNew_WriteOuter(good.data(), h);
    AVNewPieceHeader p;
    p.kind = 3;
    p.length = 4;
    AVNew_WritePiece(good.data() + 8, p);
    AVNewLayout l;
    // The unmodified packet has to be accepted first. Each case below then differs from an
    // accepted form in one respect, which must be the cause of its rejection.
    ASSERT_TRUE(AVNew_Locate(good.data(), good.size(), &l));

    struct Case {
        const char *what;
        Bytes pkt;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than the outer header", Bytes(good.begin(), good.begin() + 7)});
    cases.push_back({"payload runs past the end", Bytes(good.begin(), good.end() - 1)});
    Bytes report = good;
    // The piece header would now start at 16 and end at 36, past the 32 bytes there are.
    report[1] = AVNEW_FLAG_REPORT_REQUEST;  // piece header now 8 bytes later
    cases.push_back({"report block leaves no room", report});
    // The buffer holds all 1025 payload bytes, so the size limit is what rejects it and not a
    // short buffer.
    Bytes big(8 + 20 + 1025, 0);
    AVNew_WriteOuter(big.data(), h);
    p.length = 1025;
    AVNew_WritePiece(big.data() + 8, p);
    cases.push_back({"payload above 1024", big});
    Bytes ack = good;
    ack[0] = AVNEW_TYPE_ACK;
    cases.push_back({"no piece in an acknowledgement", ack});
    Bytes start = good;
    start[0] = 0;
    start[1] = AVNEW_SUB_START;
    cases.push_back({"start request", start});
    // Outer header, zeroed FEC block, piece header and 1044 bytes of parity. 1044 equals a 20-byte
    // piece header plus the largest payload of 1024.
    Bytes parity(8 + 8 + 20 + 1044, 0);
    h.type = AVNEW_TYPE_FEC;
    AVNew_WriteOuter(parity.data(), h);
    p.kind = AVNEW_TYPE_FEC;
    // 1000 bytes would fit both the buffer and the 1024 limit; a parity block is refused because
    // its length is not the fixed one.
    p.length = 1000;
    AVNew_WritePiece(parity.data() + 16, p);
    cases.push_back({"parity block of the wrong length", parity});
    for (const auto &c : cases)
        EXPECT_FALSE(AVNew_Locate(c.pkt.data(), c.pkt.size(), &l)) << c.what;

    // The same buffer passes once the length is 1044, which also shows that the 1024 limit doesn't
    // apply to parity.
    p.length = 1044;
    AVNew_WritePiece(parity.data() + 16, p);
    EXPECT_TRUE(AVNew_Locate(parity.data(), parity.size(), &l));
}

TEST(AvNewFormat, Acknowledgement)
{
    // The fixed part ends at 8 + 14 = 22, and each missing entry adds 2 bytes, so two entries give
    // 26.
    const Bytes want = {
        0x09, 0x00, 0x0B, 0x00, 0x07, 0x00, 0x00, 0x00,  // outer
        0x00, 0x01, 0x10, 0x01, 0x05, 0x00, 0x02, 0x00,  // base 0x100, highest 0x110, IO ack 5, 2 entries
        0x01, 0x00, 0x09, 0x00, 0x34, 0x12,              // clean pending, serial 9, ms 0x1234
        0x03, 0x00, 0x07, 0x00,                          // offsets 3 and 7
    };
    AVNewOuterHeader h;
    h.type = AVNEW_TYPE_ACK;
    h.packet_no = 7;
    AVNewAck ack;
    ack.base = 0x100;
    ack.highest = 0x110;
    ack.io_ack = 5;
    ack.count = 2;
    ack.clean_pending = 1;
    ack.serial = 9;
    ack.ms = 0x1234;
    ack.missing[0] = 3;
    ack.missing[1] = 7;
    Bytes out(64);
    ASSERT_EQ(AVNew_WriteAck(out.data(), out.size(), h, ack), want.size());
    out.resize(want.size());
    EXPECT_EQ(out, want);

    AVNewAck back;
    ASSERT_TRUE(AVNew_ReadAck(want.data(), want.size(), &back));
    EXPECT_EQ(back.base, 0x100);
    EXPECT_EQ(back.count, 2);
    EXPECT_EQ(back.missing[1], 7);
    EXPECT_FALSE(AVNew_ReadAck(want.data(), want.size() - 1, &back));  // list cut short

    AVNewAck empty;
    Bytes e(64);
    // An empty list still takes 24 bytes and not 22: room for one entry is kept. One byte less
    // makes the writer return 0.
    EXPECT_EQ(AVNew_WriteAck(e.data(), e.size(), h, empty), 24u);
    EXPECT_EQ(AVNew_WriteAck(e.data(), 23, h, empty), 0u);

    AVNewAck full;
    full.count = AVNEW_ACK_MAX_ENTRIES;
    Bytes f(2000);
    // 22 + 2 * 632 = 1286 bytes at the maximum count. One entry more is refused although the
    // 2000-byte buffer has room for it.
    EXPECT_EQ(AVNew_WriteAck(f.data(), f.size(), h, full), 1286u);
    full.count = AVNEW_ACK_MAX_ENTRIES + 1;
    EXPECT_EQ(AVNew_WriteAck(f.data(), f.size(), h, full), 0u);
    // The count is at offset 14, after the outer header and three 16-bit fields. 633 entries would
    // need 1288 bytes, which f has, so the reader must check the count itself and not only the
    // packet length.
    f[14] = uint8_t(633 & 0xFF);  // a peer claiming 633 entries
    f[15] = uint8_t(633 >> 8);
    EXPECT_FALSE(AVNew_ReadAck(f.data(), f.size(), &back));
}

TEST(AvNewFormat, ReportAndReportRequest)
{
    const Bytes want = {
        0x0B, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00,  // outer, transport number 0
        0x02, 0x01, 0x64, 0x00, 0x5A, 0x00, 0x0A, 0x00,  // echo, expected 100, received 90, loss 10 %
        0x02, 0x00, 0x05, 0x00,                          // duplicates 2 %, discarded 5 %
    };
    Bytes out(20);
    // The loss percentage is derived from the counts: (100 - 90) / 100 gives 10.
    ASSERT_EQ(AVNew_WriteReport(out.data(), avNewMakeReport(0x0102, 100, 90, 2, 5)), 20u);
    EXPECT_EQ(out, want);
    AVNewReport r;
    ASSERT_TRUE(AVNew_ReadReport(want.data(), want.size(), &r));
    EXPECT_EQ(r.loss_percent, 10);
    EXPECT_FALSE(AVNew_ReadReport(want.data(), 19, &r));

    // An expected count of 0 can't serve as a divisor, so the percentages must come out as 0 even
    // though packets were received.
    r = avNewMakeReport(1, 0, 5, 3, 3);  // nothing expected
    EXPECT_EQ(r.loss_percent + r.dup_percent + r.discard_percent, 0);
    // 10 - 12 would be negative; the loss is held at 0.
    r = avNewMakeReport(1, 10, 12, 0, 0);  // more than expected
    EXPECT_EQ(r.loss_percent, 0);

    // The request carries the same 8-byte block as a data packet: 10000 is 0x2710, stored as 10
    // 27, and 40 is 0x28.
    const Bytes req_want = {0x0A, 0x08, 0x0B, 0x00, 0x22, 0x00, 0x00, 0x00,
                            0x10, 0x27, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes req(16);
    ASSERT_EQ(AVNew_WriteReportRequest(req.data(), 0x22, {10000, 40}), 16u);
    EXPECT_EQ(req, req_want);
}

TEST(AvNewFormat, BufferMessagesAndReceiveLimit)
{
    Bytes out(8);
    ASSERT_EQ(AVNew_WriteBufferMsg(out.data(), AVNEW_IO_SERVER_RESET, {1, 0x0203, 0x04050607}), 8u);
    EXPECT_EQ(out, (Bytes{0x01, 0x00, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04}));
    // The message kind decides the length: a reset carries the third field and takes 8 bytes, a
    // clean stops after the number at 4.
    EXPECT_EQ(AVNew_WriteBufferMsg(out.data(), AVNEW_IO_CLIENT_CLEAN, {2, 9, 0}), 4u);
    AVNewBufferMsg m;
    // The bytes don't name their own kind, so the reader has to be told it to know which length to
    // require.
    EXPECT_TRUE(AVNew_ReadBufferMsg(out.data(), 4, AVNEW_IO_CLIENT_CLEAN, &m));
    EXPECT_EQ(m.number, 9);
    EXPECT_FALSE(AVNew_ReadBufferMsg(out.data(), 7, AVNEW_IO_CLIENT_CLEAN_REPLY, &m));

    EXPECT_EQ(avNewRecvLimitFromKb(512), 512u * 2560);
    EXPECT_EQ(avNewRecvLimitFromKb(1677721), 1677721u * 2560);
    // 1677721 * 2560 = 4294965760 still fits 32 bits. One more gives 4294968320, which would wrap
    // to 1024, so the result saturates.
    EXPECT_EQ(avNewRecvLimitFromKb(1677722), UINT32_MAX);  // would wrap to a tiny limit
    EXPECT_EQ(avNewRecvLimitFromKb(UINT32_MAX), UINT32_MAX);
}

}  // namespace
