// Reed-Solomon code and FEC glue: field tables, random erasure repair, parity
// equal to ISA-L's for the same matrix, and groups that are short, corrupt or
// inconsistent being refused without harm.
#include "FEC_rs.h"
#include "fec_test_util.h"
#include "KiteAV_fec.h"
#include "le_bytes.h"
#include "kiteav_errors.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Block = std::vector<uint8_t>;

// The returned handle owns the code and frees it with reed_solomon_release. A refused shape gives
// null from reed_solomon_new, which becomes an empty handle, so tests check it with ASSERT_TRUE
// before using it.
Code NewCode(int d, int p) { return Code(reed_solomon_new(d, p), reed_solomon_release); }

// Bytes are drawn block by block from the caller's generator, so with a fixed seed the contents
// depend on the order of earlier draws. Adding or moving a draw in a test changes all data that
// follows it.
std::vector<Block> RandomBlocks(std::mt19937 &rng, int n, size_t size)
{
    auto v = std::vector<Block>(size_t(n), Block(size));
    for (auto &b : v)
        for (auto &x : b)
            x = uint8_t(rng());
    return v;
}

// Builds the pointer table the C interfaces take, with T either uint8_t or const uint8_t. The
// pointers lead into the blocks' own storage and hold while no block is resized or destroyed. A
// copied set of blocks has other storage and needs its own table, as `work` does in the erasure
// tests.
template <class T>
std::vector<T *> Ptrs(std::vector<Block> &v)
{
    std::vector<T *> p;
    for (auto &b : v)
        p.push_back(b.data());
    return p;
}

TEST(FecCode, MatrixIsSystematicAndFieldMatchesPolynomial)
{
    ReedSolomon *rs = reed_solomon_new(4, 2);
    ASSERT_NE(rs, nullptr);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_EQ(rs->m[r * 4 + c], r == c ? 1 : 0);
    // The matrix is stored row by row with the d identity rows first, so the parity rows start at
    // d * d, here 4 * 4 = 16. They are a view into m, not a separate allocation.
    EXPECT_EQ(rs->parity, rs->m + 16);
    reed_solomon_release(rs);

    // Encoding one byte per block exposes single products: parity of data
    // (0..0, x, 0..0) is coefficient x x.
    rs = reed_solomon_new(1, 1);
    const uint8_t coef = rs->parity[0];
    for (int x = 0; x < 256; x++) {
        uint8_t in = uint8_t(x), out = 0;
        const uint8_t *d[] = {&in};
        uint8_t *p[] = {&out};
        ASSERT_EQ(reed_solomon_encode(rs, d, p, 1), 0);
        EXPECT_EQ(out, SlowMul(coef, uint8_t(x)));
    }
    reed_solomon_release(rs);
}

// The code's bytes as peers see them, on every kernel this CPU runs: the
// parity rows of two shapes and the parity of a 4+2 group. The data repeats
// every 16 bytes over 272-byte blocks (whole columns of every kernel and a
// tail), so each parity block repeats the 16 pinned bytes.
TEST(FecCode, ParityRowsAndBytesArePinned)
{
    // Coefficients are laid out row by row: the first four belong to parity row 0 and the last
    // four to row 1. A change here means that peers built with the former values can no longer
    // repair from this side's parity.
    const uint8_t rows_4_2[] = {0x1B, 0x1C, 0x12, 0x14, 0x1C, 0x1B, 0x14, 0x12};
    const uint8_t rows_20_1[] = {0x8F, 0xAE, 0x5B, 0x70, 0xD0, 0xCD, 0x54, 0x43, 0x39, 0xA3,
                                 0xC9, 0x58, 0x1B, 0xBB, 0xB3, 0x18, 0x1B, 0x1C, 0x12, 0x14};
    const uint8_t parity[2][16] = {
        {0xCC, 0x84, 0x85, 0xF2, 0x4A, 0xDB, 0x3C, 0xD7, 0xA8, 0x27, 0x83, 0xB7, 0x9D, 0x1C, 0x91, 0x0E},
        {0x9B, 0xA1, 0x41, 0x88, 0x82, 0xBB, 0x3F, 0xFF, 0xE8, 0xE5, 0xF7, 0x40, 0x92, 0x2B, 0x65, 0x7C}};
    constexpr size_t kLen = 272;
    std::vector<Block> data(4, Block(kLen));
    // The blocks have to differ from one another. As the coefficients of a row sum to 1, equal
    // blocks would give parity equal to the data even with the coefficients in the wrong order.
    // The i * 37 term separates them, and the cast wraps large values: block 3, byte 15 is 111 +
    // 165 + 5 = 281, stored as 25.
    for (size_t i = 0; i < data.size(); i++)
        for (size_t j = 0; j < kLen; j++)
            data[i][j] = uint8_t(i * 37 + (j % 16) * 11 + 5);
    // One set of expected bytes serves all kernels, because sender and receiver may run different
    // ones and still have to agree. Kernels this CPU cannot run are passed over, not counted as
    // failures.
    for (int k = 0; k < fec_kernel_count(); k++) {
        if (!fec_kernel_usable(k))
            continue;
        SCOPED_TRACE(fec_kernel_name(k));
        Code wide(reed_solomon_new_on_kernel(20, 1, k), reed_solomon_release);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(Block(wide->parity, wide->parity + 20), Block(std::begin(rows_20_1), std::end(rows_20_1)));
        Code rs(reed_solomon_new_on_kernel(4, 2, k), reed_solomon_release);
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ(Block(rs->parity, rs->parity + 8), Block(std::begin(rows_4_2), std::end(rows_4_2)));
        std::vector<Block> out(2, Block(kLen));
        auto dp = Ptrs<const uint8_t>(data);
        auto op = Ptrs<uint8_t>(out);
        ASSERT_EQ(reed_solomon_encode(rs.get(), dp.data(), op.data(), int(kLen)), 0);
        for (size_t r = 0; r < 2; r++)
            for (size_t j = 0; j < kLen; j++)
                ASSERT_EQ(out[r][j], parity[r][j % 16]) << "parity " << r << " byte " << j;
    }
}

// Data and parity together may reach 255 blocks but not 256: 254+1 is accepted, 200+56 and 128+128
// are refused. Zero or negative counts are refused too. Refusal is a null result, which the loop
// also hands to reed_solomon_release, so release has to accept null.
TEST(FecCode, RefusesShapesOutsideTheField)
{
    struct Case {
        int d, p;
        bool ok;
    };
    const Case cases[] = {{200, 56, false}, {0, 1, false}, {1, 0, false}, {-1, 3, false},
                          {254, 1, true},   {1, 1, true},  {25, 1, true}, {128, 128, false}};
    for (const auto &c : cases) {
        ReedSolomon *rs = reed_solomon_new(c.d, c.p);
        EXPECT_EQ(rs != nullptr, c.ok) << c.d << "+" << c.p;
        reed_solomon_release(rs);
    }
    EXPECT_EQ(reed_solomon_encode(nullptr, nullptr, nullptr, 10), -1);
}

TEST(FecCode, RandomErasuresAreRepaired)
{
    std::mt19937 rng(42);
    struct Shape {
        int d, p;
        size_t size;
    };
    const Shape shapes[] = {{1, 1, 7}, {10, 1, 1044}, {20, 1, 1044}, {25, 1, 1044}, {20, 3, 1044}, {100, 4, 33}, {200, 55, 17}};
    for (const auto &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.d << "+" << s.p);
        auto rs = NewCode(s.d, s.p);
        ASSERT_TRUE(rs);
        auto data = RandomBlocks(rng, s.d, s.size);
        // The parity blocks start with random bytes, not zeros, so the test also shows that
        // encoding overwrites its outputs. An encoder that XORed into what was already there would
        // fail.
        auto parity = RandomBlocks(rng, s.p, s.size);
        auto dp = Ptrs<const uint8_t>(data);
        auto pp = Ptrs<uint8_t>(parity);
        ASSERT_EQ(reed_solomon_encode(rs.get(), dp.data(), pp.data(), int(s.size)), 0);
        for (int round = 0; round < 20; round++) {
            // Lose up to p data blocks; repair from a random choice of parity rows.
            const int lost_n = 1 + int(rng() % unsigned(s.p));
            std::vector<int> idx(size_t(s.d)), rows(size_t(s.p));
            // Shuffling the full index list and keeping its first lost_n entries gives distinct
            // indexes in random order. Decode refuses repeats, so drawing each index independently
            // would make some rounds fail. The parity rows are chosen the same way, in an order
            // unrelated to that of the erasures.
            std::iota(idx.begin(), idx.end(), 0);
            std::iota(rows.begin(), rows.end(), 0);
            std::shuffle(idx.begin(), idx.end(), rng);
            std::shuffle(rows.begin(), rows.end(), rng);
            idx.resize(size_t(lost_n));
            rows.resize(size_t(lost_n));
            auto work = data;
            // Lost blocks are overwritten with a filler, so a decoder that read an erased block as
            // if it were present would produce wrong bytes.
            for (int e : idx)
                std::fill(work[size_t(e)].begin(), work[size_t(e)].end(), 0xEE);
            // given and rows run in parallel: given[k] holds the bytes of parity row rows[k].
            // Decode needs the row numbers to pick the right coefficients, as the blocks
            // themselves do not say which row they are.
            std::vector<const uint8_t *> given;
            for (int r : rows)
                given.push_back(parity[size_t(r)].data());
            auto wp = Ptrs<uint8_t>(work);
            ASSERT_EQ(reed_solomon_decode(rs.get(), wp.data(), int(s.size), given.data(), rows.data(), idx.data(),
                                          lost_n),
                      0);
            // Comparing the whole set, not just the repaired blocks, also proves that decode left
            // the surviving blocks as they were.
            EXPECT_EQ(work, data);
        }
    }
}

// Decode checks its index lists before it works on them and answers -1 for a count above the
// parity count, an index outside 0..d-1, a row outside 0..p-1, or a repeat in either list. With
// 5+2 the first bad data index is 5 and the first bad row is 2. A repeated row would add no new
// equation, so two erasures could not be solved from it.
TEST(FecCode, DecodeRefusesArgumentsThatDoNotAddUp)
{
    auto rs = NewCode(5, 2);
    std::mt19937 rng(1);
    auto data = RandomBlocks(rng, 5, 16);
    auto parity = RandomBlocks(rng, 2, 16);
    auto dp = Ptrs<uint8_t>(data);
    // The third entry repeats the first block so that the case with three erasures has a valid
    // pointer for each of its three rows.
    std::vector<const uint8_t *> pp = {parity[0].data(), parity[1].data(), parity[0].data()};
    struct Case {
        const char *what;
        // Both lists have the same length in each case, because decode takes a single count for
        // the two of them.
        std::vector<int> erased, rows;
    };
    const Case cases[] = {
        {"more erasures than parity", {0, 1, 2}, {0, 1, 0}},
        {"erased index out of range", {5}, {0}},
        {"negative index", {-1}, {0}},
        {"repeated index", {1, 1}, {0, 1}},
        {"parity row out of range", {1}, {2}},
        {"repeated parity row", {1, 2}, {1, 1}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reed_solomon_decode(rs.get(), dp.data(), 16, pp.data(), c.rows.data(), c.erased.data(),
                                      int(c.erased.size())),
                  -1)
            << c.what;
}

// Reconstruct works on a flat list of stripes, each d data blocks followed by p parity blocks.
// With 3+2 the second stripe has its data at 5..7 and its parity at 8 and 9.
TEST(FecCode, ReconstructStripes)
{
    auto rs = NewCode(3, 2);
    std::mt19937 rng(5);
    auto blocks = RandomBlocks(rng, 10, 64);  // two stripes of 3 + 2
    for (int s = 0; s < 10; s += 5) {
        std::vector<const uint8_t *> d = {blocks[s].data(), blocks[s + 1].data(), blocks[s + 2].data()};
        std::vector<uint8_t *> p = {blocks[s + 3].data(), blocks[s + 4].data()};
        reed_solomon_encode(rs.get(), d.data(), p.data(), 64);
    }
    auto work = blocks;
    // A nonzero mark means the block is lost. The first stripe loses data blocks 0 and 2 and needs
    // both its parity blocks. The second loses data block 6 and parity block 8, so the repair has
    // to skip the lost parity and use block 9, the second row.
    std::vector<uint8_t> marks = {1, 0, 1, 0, 0, 0, 1, 0, 1, 0};
    for (size_t i = 0; i < marks.size(); i++)
        if (marks[i])
            std::fill(work[i].begin(), work[i].end(), 0);
    auto wp = Ptrs<uint8_t>(work);
    ASSERT_EQ(reed_solomon_reconstruct(rs.get(), wp.data(), marks.data(), 10, 64), 0);
    // The data blocks that were lost are compared, along with 5 and 7, which were present. Block 8
    // is left out: this test makes no claim about a lost parity block being rebuilt.
    for (int i : {0, 2, 5, 6, 7})
        EXPECT_EQ(work[size_t(i)], blocks[size_t(i)]) << i;
    marks = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0};  // three lost, two parity
    EXPECT_EQ(reed_solomon_reconstruct(rs.get(), wp.data(), marks.data(), 10, 64), -1);
    EXPECT_EQ(reed_solomon_reconstruct(rs.get(), wp.data(), marks.data(), 9, 64), -1);
}

TEST(FecCode, ParityEqualsIsal)
{
    std::mt19937 rng(9);
    std::vector<std::pair<int, int>> shapes;
    for (int d = 10; d <= 25; d++)
        shapes.push_back({d, 1});
    shapes.insert(shapes.end(), {{20, 4}, {3, 3}, {64, 8}});
    for (auto [d, p] : shapes) {
        for (size_t size : {size_t(1044), size_t(1), size_t(77)}) {
            SCOPED_TRACE(testing::Message() << d << "+" << p << " size " << size);
            auto rs = NewCode(d, p);
            auto data = RandomBlocks(rng, d, size);
            auto ours = std::vector<Block>(size_t(p), Block(size));
            auto isal = ours;
            auto dp = Ptrs<const uint8_t>(data);
            auto op = Ptrs<uint8_t>(ours);
            ASSERT_EQ(reed_solomon_encode(rs.get(), dp.data(), op.data(), int(size)), 0);
            // ISA-L expands each coefficient into a 32-byte lookup table, so the buffer takes 32 *
            // d * p bytes: 16384 for 64+8. The tables are made from rs->parity, so both libraries
            // multiply by the same matrix and any difference lies in the arithmetic.
            std::vector<uint8_t> tables(size_t(32) * d * p);
            ec_init_tables(d, p, rs->parity, tables.data());
            // ISA-L's encode takes pointers to non-const data, hence a second pointer table over
            // the same blocks.
            auto dm = Ptrs<uint8_t>(data);
            auto ip = Ptrs<uint8_t>(isal);
            ec_encode_data(int(size), d, p, tables.data(), dm.data(), ip.data());
            EXPECT_EQ(ours, isal);
        }
    }
}

// ---- glue ----

// A queued data piece's stored header (40 bytes) and payload, as the sender
// keeps it.
struct Piece {
    // The FEC block sits at AVFEC_STORED_FEC_OFF, and the piece header runs from
    // AVFEC_STORED_PIECE_OFF to the end of the array. Shard relies on that header being last.
    uint8_t stored[AVFEC_STORED_HEADER_LEN] = {};
    Block payload;
};

// Builds a piece as the sender would queue it, with a payload of 1 to 1024 random bytes. The order
// matters: the checksum covers the piece header and the payload and is written into the header, so
// it has to come after both are final. The caller supplies group, index and shape, which go into
// the FEC block.
Piece MakePiece(std::mt19937 &rng, uint16_t group, uint8_t index, uint8_t d, uint8_t p, uint8_t kind = 5)
{
    Piece pc;
    pc.payload.resize(1 + rng() % 1024);
    for (auto &x : pc.payload)
        x = uint8_t(rng());
    AVFecBlock fec{group, index, d, p};
    AVNew_WriteFecBlock(pc.stored + AVFEC_STORED_FEC_OFF, fec);
    AVNewPieceHeader h;
    h.kind = kind;
    // Gives pieces of one group distinct numbers for indexes below 32: group 3, index 4 is 100.
    // The cast keeps the low 16 bits, so high groups wrap: group 0xFFF0, index 0 is 0xFE00.
    h.number = uint16_t(group * 32 + index);
    h.count = 1;
    h.length = uint16_t(pc.payload.size());
    h.frame_no = 1000u + index;
    AVNew_WritePiece(pc.stored + AVFEC_STORED_PIECE_OFF, h);
    avCalculate_checksum(pc.stored + AVFEC_STORED_PIECE_OFF, pc.payload.data(), uint32_t(pc.payload.size()));
    return pc;
}

// Returns the bytes the parity protects: piece header and payload, without the FEC block before
// them. A full payload gives 20 + 1024 = 1044 bytes, the shard length. Shorter pieces stay
// unpadded here, so this is also the exact form a rebuilt piece is expected to have.
Block Shard(const Piece &pc)
{
    Block s(AVNEW_PIECE_LEN + pc.payload.size());
    std::copy(pc.stored + AVFEC_STORED_PIECE_OFF, pc.stored + AVFEC_STORED_HEADER_LEN, s.begin());
    std::copy(pc.payload.begin(), pc.payload.end(), s.begin() + AVNEW_PIECE_LEN);
    return s;
}

// Collects what the decoder hands on. The bytes are copied during the callback, so tests can
// compare them after the decoder has dropped the group.
struct Delivered {
    std::vector<Block> pieces;
    // Static because the decoder takes a plain function and an untyped argument; SetUp passes &got
    // as that argument, and it comes back here as arg.
    static void Take(void *arg, const uint8_t *p, uint32_t len)
    {
        static_cast<Delivered *>(arg)->pieces.emplace_back(p, p + len);
    }
};

// Holds an encoder and a decoder with no link between them. SendGroup runs pieces through the
// encoder, and the test then files chosen pieces and parity with FileData and FileParity, so a
// loss is simply a shard that is not filed. avCheckDecode attempts the repair and delivers into
// got.
class FecGlue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(avFecEncoderInit(&enc), 0);
        ASSERT_EQ(avFecDecoderInit(&dec, &Delivered::Take, &got), 0);
    }
    // This also runs when SetUp stops at a failed assertion, so a release may meet a state that is
    // still zeroed from its `{}` initializer.
    void TearDown() override
    {
        avFecEncoderRelease(&enc);
        avFecDecoderRelease(&dec);
    }
    // Sends a whole group through the encoder; returns its pieces and the
    // parity shards (the 1044 bytes after each 28-byte parity header).
    std::vector<Piece> SendGroup(uint16_t group, uint8_t d, uint8_t p, std::vector<Block> *parity)
    {
        std::vector<Piece> pieces;
        for (uint8_t i = 0; i < d; i++) {
            pieces.push_back(MakePiece(rng, group, i, d, p));
            // The encoder answers 1 while the group still lacks data pieces and 0 on the piece
            // that completes it. For d = 10, indexes 0 to 8 give 1 and index 9 gives 0.
            const int r = avPutEncodeDataToFifo(&enc, pieces.back().payload.data(),
                                                uint32_t(pieces.back().payload.size()), pieces.back().stored);
            EXPECT_EQ(r, i + 1 == d ? 0 : 1);
        }
        // Empties the parity queue, so the next group starts with none of this group's parity. A
        // packet taken from the queue belongs to the caller and is released once copied. Both
        // parity and headers are appended to, never cleared, so a vector reused for a second group
        // holds the parity of both.
        while (KitePacket *n = kite_packet_FifoGet(enc.parity)) {
            EXPECT_EQ(n->header_len, AVFEC_PARITY_HEADER_LEN);
            EXPECT_EQ(n->payload_len, AVFEC_SHARD_LEN);
            parity->emplace_back(n->payload, n->payload + n->payload_len);
            headers.emplace_back(n->header, n->header + n->header_len);
            kite_packet_Release(n);
        }
        return pieces;
    }
    // Files a piece under the FEC block in its stored header. A nonzero kind replaces byte 0 of
    // the copy and nothing else: the checksum is not recomputed, and the piece itself keeps its
    // original kind.
    int FileData(const Piece &pc, uint8_t kind = 0)
    {
        AVFecBlock fec;
        AVNew_ReadFecBlock(pc.stored + AVFEC_STORED_FEC_OFF, &fec);
        Block s = Shard(pc);
        if (kind)
            s[0] = kind;
        return avPutdecodeDataToFifo(dec.data, s.data(), uint32_t(s.size()), &fec, s[0]);
    }
    // index counts within the whole group, not among the parity rows: parity row r is filed as d +
    // r, so the first parity shard of a 20+1 group has index 20.
    int FileParity(const Block &shard, uint16_t group, uint8_t index, uint8_t d, uint8_t p)
    {
        AVFecBlock fec{group, index, d, p};
        return avPutdecodeDataToFifo(dec.parity, shard.data(), uint32_t(shard.size()), &fec, AVNEW_TYPE_FEC);
    }

    std::mt19937 rng{77};
    AvFecEncoder enc{};
    AvFecDecoder dec{};
    Delivered got;
    std::vector<Block> headers;
};

TEST_F(FecGlue, ParityHeaderLayout)
{
    std::vector<Block> parity;
    SendGroup(0x1234, 20, 1, &parity);
    ASSERT_EQ(headers.size(), 1u);
    // Fields wider than a byte are little-endian: group 0x1234 is stored as 0x34, 0x12, and length
    // 1044 = 0x0414 as 0x14, 0x04. The 28 bytes are an 8-byte FEC block and a 20-byte piece header
    // whose checksum stays zero.
    const Block want = {0x34, 0x12, 20, 20, 1, 0, 0, 0,  // FEC block: group, index d + 0, d, p
                        12,   0,    0,  0,  0, 0, 0, 0,  // kind 12, data number, pieces, index
                        0x14, 0x04, 0,  0,  0, 0, 0, 0,  // length 1044, checksum, frame number
                        0,    0,    0,  0};
    EXPECT_EQ(headers[0], want);
    EXPECT_EQ(AVFEC_PARITY_PACKET_LEN, 1080u);
    EXPECT_EQ(kite_packet_FifoCount(enc.shards), 0u);  // the group's shards are dropped
}

TEST_F(FecGlue, AnySingleLossIsRepairedFromParity)
{
    for (uint8_t d : {10, 20, 25}) {
        for (int lost = 0; lost < d; lost += 3) {
            SCOPED_TRACE(testing::Message() << "d " << int(d) << " lost " << lost);
            // Starting at 0xFFF0, a loss at index 18 gives group 0x0002. The same group numbers
            // come back for the next d, which works because a successful decode empties both
            // stores; leftovers would disagree with the new data count.
            const uint16_t group = uint16_t(0xFFF0 + lost);  // across the 16-bit wrap
            std::vector<Block> parity;
            auto pieces = SendGroup(group, d, 1, &parity);
            got.pieces.clear();
            for (int i = 0; i < d; i++)
                if (i != lost) {
                    ASSERT_EQ(FileData(pieces[size_t(i)]), 0);
                    EXPECT_EQ(avCheckDecode(&dec, group), AVFEC_NOT_DECODED);  // no parity yet
                }
            ASSERT_EQ(FileParity(parity[0], group, d, d, 1), 0);
            EXPECT_EQ(avCheckDecode(&dec, group), 0);
            ASSERT_EQ(got.pieces.size(), 1u);
            // The delivered piece has its own length, header plus payload, and not the 1044 bytes
            // over which the parity was computed.
            EXPECT_EQ(got.pieces[0], Shard(pieces[size_t(lost)]));
            EXPECT_EQ(kite_packet_FifoCount(dec.data), 0u);
            EXPECT_EQ(kite_packet_FifoCount(dec.parity), 0u);
        }
    }
}

TEST_F(FecGlue, RandomLossesUpToTheParityCount)
{
    for (int round = 0; round < 30; round++) {
        const uint8_t d = uint8_t(10 + rng() % 16), p = uint8_t(1 + rng() % 3);
        const uint16_t group = uint16_t(round * 7);
        std::vector<Block> parity;
        auto pieces = SendGroup(group, d, p, &parity);
        // The first `lost` entries of the shuffled order are withheld and the others filed, so
        // arrival order is random as well as the losses.
        std::vector<int> order(d);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        const int lost = 1 + int(rng() % (p + 1u));  // sometimes one more than the parity can mend
        for (int k = lost; k < d; k++)
            ASSERT_EQ(FileData(pieces[size_t(order[size_t(k)])]), 0);
        for (uint8_t i = 0; i < p; i++)
            ASSERT_EQ(FileParity(parity[i], group, uint8_t(d + i), d, p), 0);
        got.pieces.clear();
        if (lost > p) {
            EXPECT_EQ(avCheckDecode(&dec, group), AVFEC_NOT_DECODED);
            EXPECT_TRUE(got.pieces.empty());
            // An undecoded group stays in both stores. Moving the window to a group 100 ahead lets
            // it age out, so it does not linger through the next rounds.
            avFecParityWindow(&dec, uint16_t(group + 100), 0);
            continue;
        }
        ASSERT_EQ(avCheckDecode(&dec, group), 0);
        std::vector<Block> want;
        std::vector<int> lost_idx(order.begin(), order.begin() + lost);
        // Rebuilt pieces are expected in ascending index order, whatever order the survivors
        // arrived in, so the shuffled losses are sorted before the comparison.
        std::sort(lost_idx.begin(), lost_idx.end());
        for (int i : lost_idx)
            want.push_back(Shard(pieces[size_t(i)]));
        EXPECT_EQ(got.pieces, want);
    }
}

// Encoder and decoder build their code once per shape: kept across groups of
// one shape, replaced when a group of another shape comes.
TEST_F(FecGlue, CodeIsKeptWhileTheShapeHolds)
{
    std::vector<ReedSolomon *> enc_codes, dec_codes;
    const std::pair<uint8_t, uint8_t> shapes[] = {{20, 1}, {20, 1}, {20, 1}, {12, 2}, {12, 2}};
    uint16_t group = 40;
    for (auto [d, p] : shapes) {
        std::vector<Block> parity;
        auto pieces = SendGroup(group, d, p, &parity);
        // Only piece 0 is withheld, so one parity shard is enough even for the 12+2 shape, whose
        // second parity shard is not filed.
        for (int i = 1; i < d; i++)
            ASSERT_EQ(FileData(pieces[size_t(i)]), 0);
        ASSERT_EQ(FileParity(parity[0], group, d, d, p), 0);
        got.pieces.clear();
        ASSERT_EQ(avCheckDecode(&dec, group), 0);
        ASSERT_EQ(got.pieces.size(), 1u);
        EXPECT_EQ(got.pieces[0], Shard(pieces[0]));
        ASSERT_NE(enc.code, nullptr);
        ASSERT_NE(dec.code, nullptr);
        EXPECT_EQ(enc.code->data_shards, d);
        EXPECT_EQ(dec.code->parity_shards, p);
        enc_codes.push_back(enc.code);
        dec_codes.push_back(dec.code);
        group++;
    }
    // Equal pointers within a shape show the code was reused. Pointers of different shapes are not
    // compared: a replacement may be allocated at the address just freed, so neither answer would
    // prove anything. The shard counts checked in the loop cover the change of shape. The older
    // pointers may be stale by now and must not be dereferenced.
    EXPECT_EQ(enc_codes[0], enc_codes[2]);
    EXPECT_EQ(dec_codes[0], dec_codes[2]);
    EXPECT_EQ(enc_codes[3], enc_codes[4]);
    EXPECT_EQ(dec_codes[3], dec_codes[4]);
}

// With all ten data pieces present there is nothing to repair, and the answer is the same as for
// group 99, which was never filed. AVFEC_NOT_DECODED therefore covers complete, incomplete and
// unknown groups alike, and callers cannot tell them apart by it.
TEST_F(FecGlue, CompleteGroupNeedsNoDecode)
{
    std::vector<Block> parity;
    auto pieces = SendGroup(3, 10, 1, &parity);
    for (auto &pc : pieces)
        FileData(pc);
    FileParity(parity[0], 3, 10, 10, 1);
    EXPECT_EQ(avCheckDecode(&dec, 3), AVFEC_NOT_DECODED);
    EXPECT_EQ(avCheckDecode(&dec, 99), AVFEC_NOT_DECODED);
    EXPECT_EQ(kite_packet_FifoCount(dec.data), 10u);  // nothing changed
}

TEST_F(FecGlue, RebuiltPieceWithBadChecksumDropsTheGroup)
{
    std::vector<Block> parity;
    auto pieces = SendGroup(8, 20, 1, &parity);
    // The index is valid because a payload has at least one byte. Repairing piece 11 from this
    // altered shard puts one wrong byte at the same offset, the first of its payload, so the byte
    // sum no longer matches the rebuilt checksum. The group is then dropped from both stores with
    // nothing delivered.
    pieces[4].payload[0] ^= 0x40;  // a present shard differs from what the parity covers
    for (int i = 0; i < 20; i++)
        if (i != 11)
            FileData(pieces[size_t(i)]);
    FileParity(parity[0], 8, 20, 20, 1);
    EXPECT_EQ(avCheckDecode(&dec, 8), -1);
    EXPECT_TRUE(got.pieces.empty());
    EXPECT_EQ(kite_packet_FifoCount(dec.data), 0u);
    EXPECT_EQ(kite_packet_FifoCount(dec.parity), 0u);
}

TEST_F(FecGlue, RetransmittedCopyCompletesItsGroup)
{
    std::vector<Block> parity;
    auto pieces = SendGroup(40, 10, 1, &parity);
    for (int i = 0; i < 10; i++)
        if (i != 2 && i != 6)
            FileData(pieces[size_t(i)]);
    FileParity(parity[0], 40, 10, 10, 1);
    EXPECT_EQ(avCheckDecode(&dec, 40), AVFEC_NOT_DECODED);  // two lost, one parity
    // The copy's kind byte differs from the one the parity was computed over, yet piece 6 is
    // expected back byte for byte. The test passes only if that difference is kept out of the
    // repair.
    ASSERT_EQ(FileData(pieces[2], 6), 0);                  // its kind-6 copy arrives
    ASSERT_EQ(avCheckDecode(&dec, 40), 0);
    ASSERT_EQ(got.pieces.size(), 1u);
    EXPECT_EQ(got.pieces[0], Shard(pieces[6]));

    // A copy whose group is behind an older stored group is not filed.
    std::vector<Block> p2;
    auto older = SendGroup(50, 10, 1, &p2);
    auto newer = SendGroup(51, 10, 1, &p2);
    FileData(older[0]);
    // A return of 0 does not mean the shard was stored. Shards that are passed over also give 0,
    // so the count has to show it.
    EXPECT_EQ(FileData(newer[3], 8), 0);
    EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.data, 51), 0u);
}

TEST_F(FecGlue, InvalidOrInconsistentShardsAreRefused)
{
    Block shard(100, 0), parity(AVFEC_SHARD_LEN, 0);
    struct Case {
        const char *what;
        AVFecBlock fec;
        uint8_t kind;
        size_t len;
    };
    const Case cases[] = {
        {"no data count", {1, 0, 0, 1}, 5, 100},
        {"sum reaches 256", {1, 0, 200, 56}, 5, 100},
        {"index past the group", {1, 21, 20, 1}, 12, AVFEC_SHARD_LEN},
        {"data index in the parity range", {1, 20, 20, 1}, 5, 100},
        {"parity index in the data range", {1, 3, 20, 1}, 12, AVFEC_SHARD_LEN},
        {"short parity", {1, 20, 20, 1}, 12, 1000},
        {"shard longer than 1044", {1, 0, 20, 1}, 5, 1045},
        {"shard without a piece header", {1, 0, 20, 1}, 5, 19},
        {"not a data kind", {1, 0, 20, 1}, 9, 100},
    };
    // Larger than the longest length in the table, 1045, so a length check that is reached late
    // still reads inside the buffer.
    Block big(2000, 0);
    for (const auto &c : cases) {
        KitePacketFifo *store = c.kind == 12 ? dec.parity : dec.data;
        EXPECT_EQ(avPutdecodeDataToFifo(store, big.data(), uint32_t(c.len), &c.fec, c.kind), AV_ER_BAD_ARGUMENT)
            << c.what;
    }
    AVFecBlock io{0, 0, 0, 0};  // IO pieces travel outside any group
    EXPECT_EQ(avPutdecodeDataToFifo(dec.data, shard.data(), 100, &io, 0), 0);
    EXPECT_EQ(kite_packet_FifoCount(dec.data), 0u);

    // Members of one group must agree on its counts.
    AVFecBlock a{7, 0, 20, 1}, b{7, 1, 10, 1};
    EXPECT_EQ(avPutdecodeDataToFifo(dec.data, shard.data(), 100, &a, 5), 0);
    EXPECT_EQ(avPutdecodeDataToFifo(dec.data, shard.data(), 100, &b, 5), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(avPutdecodeDataToFifo(dec.data, shard.data(), 100, &a, 5), 0);  // duplicate ignored
    EXPECT_EQ(kite_packet_FifoCount(dec.data), 1u);
    // Parity claiming another shape than the data of its group: dropped at decode.
    AVFecBlock pb{7, 10, 10, 1};
    EXPECT_EQ(avPutdecodeDataToFifo(dec.parity, parity.data(), AVFEC_SHARD_LEN, &pb, 12), 0);
    EXPECT_EQ(avCheckDecode(&dec, 7), -1);
    EXPECT_EQ(kite_packet_FifoCount(dec.data) + kite_packet_FifoCount(dec.parity), 0u);
}

// A piece handed on must carry a length of 1..1024 and its own checksum.
bool PieceChecks(const Block &pc)
{
    // The size check comes first because the length and checksum are read at offsets 8 to 11.
    if (pc.size() < AVNEW_PIECE_LEN)
        return false;
    const uint16_t len = LeGet16(pc.data() + 8);
    if (len < 1 || len > AVNEW_MAX_PAYLOAD || pc.size() != AVNEW_PIECE_LEN + len)
        return false;
    // The checksum is the sum of the header and payload bytes cut to 16 bits, with its own two
    // bytes at offsets 10 and 11 counted as zero.
    uint32_t sum = 0;
    for (size_t i = 0; i < pc.size(); i++)
        sum += i == 10 || i == 11 ? 0 : pc[i];
    return uint16_t(sum) == LeGet16(pc.data() + 10);
}

TEST_F(FecGlue, GarbageIsRefusedOrKeptApartAndNeverHandedOnUnchecked)
{
    // Random FEC blocks, kinds and shard bytes over a few groups. A block or
    // shard that cannot be a group member is refused and changes nothing; a
    // filing adds at most its own shard; a decode either leaves the group in
    // both stores or takes it out of both, and hands on only checked pieces.
    Block buf(2048);
    int refusals = 0, drops = 0;
    for (int i = 0; i < 4000; i++) {
        for (auto &x : buf)
            x = uint8_t(rng());
        // Mostly small groups, so that many come to a decode.
        const uint8_t dc = uint8_t(rng() % 4 ? 1 + rng() % 3 : rng() % 28), pn = uint8_t(rng() % 3);
        AVFecBlock fec{uint16_t(rng() % 4), uint8_t(rng() % (dc + pn + 2u)), dc, pn};
        const uint8_t kind = uint8_t(rng() % 14);
        // Parity is accepted at exactly 1044 bytes, which a random length would seldom hit, so
        // about half the parity shards are given that length.
        const uint32_t len = kind == 12 && rng() % 2 ? uint32_t(AVFEC_SHARD_LEN) : uint32_t(rng() % 1100);
        KitePacketFifo *store = kind == 12 ? dec.parity : dec.data;
        const int total = fec.data_count + fec.parity_count;
        // States the filing rule independently of the product: both counts at least 1, a sum below
        // 256, and an index in the half of the group that fits the kind. Parity has the fixed
        // length; data kinds 3 to 8 may have any length from a bare piece header to a full shard.
        const bool member = fec.data_count >= 1 && fec.parity_count >= 1 && total < 256 && fec.index < total &&
                            (kind == 12 ? fec.index >= fec.data_count && len == AVFEC_SHARD_LEN
                                        : kind >= 3 && kind <= 8 && fec.index < fec.data_count &&
                                              len >= AVNEW_PIECE_LEN && len <= AVFEC_SHARD_LEN);
        const uint32_t before = kite_packet_FifoCount(store);
        const int r = avPutdecodeDataToFifo(store, buf.data(), len, &fec, kind);
        // A parity count of zero marks a piece outside any group. It gives 0 whatever the other
        // fields hold, and the count check below confirms that it was not stored.
        if (fec.parity_count == 0) {
            EXPECT_EQ(r, 0);
        } else if (!member) {
            EXPECT_EQ(r, AV_ER_BAD_ARGUMENT);
            refusals++;
        } else {
            // Even a well-formed member can be refused here, when its counts disagree with those
            // of the shards already stored for its group.
            EXPECT_TRUE(r == 0 || r == AV_ER_BAD_ARGUMENT) << r;
        }
        const uint32_t after = kite_packet_FifoCount(store);
        if (r != 0 || !member)
            EXPECT_EQ(after, before);
        else
            EXPECT_LE(after - before, 1u);

        const uint32_t data_had = kite_packet_FifoCountByFrmNo(dec.data, fec.group);
        const uint32_t parity_had = kite_packet_FifoCountByFrmNo(dec.parity, fec.group);
        const size_t handed = got.pieces.size();
        const int d = avCheckDecode(&dec, fec.group);
        if (d == AVFEC_NOT_DECODED) {
            EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.data, fec.group), data_had);
            EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.parity, fec.group), parity_had);
            EXPECT_EQ(got.pieces.size(), handed);
            continue;
        }
        ASSERT_TRUE(d == 0 || d == -1) << d;
        EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.data, fec.group), 0u);
        EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.parity, fec.group), 0u);
        if (d == 0) {
            EXPECT_GT(got.pieces.size(), handed);
        } else {
            EXPECT_EQ(got.pieces.size(), handed);
            drops++;
        }
    }
    for (auto &pc : got.pieces)
        EXPECT_TRUE(PieceChecks(pc));
    EXPECT_GT(refusals, 1000); // the mix reaches every road
    EXPECT_GT(drops, 5);
}

TEST_F(FecGlue, ReceiveStoresAreBounded)
{
    Block shard(100, 0), parity(AVFEC_SHARD_LEN, 0);
    // The store decides the kind and length, so a call names just the group, index and shape, and
    // the shard always has a form that its store accepts.
    auto file = [&](KitePacketFifo *store, uint16_t group, uint8_t index, uint8_t d, uint8_t p) {
        AVFecBlock fec{group, index, d, p};
        return store == dec.parity ? avPutdecodeDataToFifo(store, parity.data(), AVFEC_SHARD_LEN, &fec, AVNEW_TYPE_FEC)
                                   : avPutdecodeDataToFifo(store, shard.data(), 100, &fec, AVNEW_TYPE_VIDEO);
    };

    // A group half the number space from the stored one is not filed.
    ASSERT_EQ(file(dec.data, 10, 0, 20, 1), 0);
    // At a distance of exactly 0x8000 a 16-bit group number is neither ahead nor behind, so it
    // cannot be put in order. It is skipped with a result of 0 and the stored group stays.
    EXPECT_EQ(file(dec.data, 10 + 0x8000, 0, 20, 1), 0);
    EXPECT_EQ(kite_packet_FifoCount(dec.data), 1u);
    EXPECT_EQ(kite_packet_FifoGetMaxFrmNo(dec.data), 10u);

    // Groups far ahead without parity: the oldest give way after 64 groups.
    for (uint16_t g = 11; g < 200; g++)
        ASSERT_EQ(file(dec.data, g, 0, 20, 1), 0);
    // Groups 10 to 199 were filed, and the newest 64 remain: 199 - 64 + 1 = 136 is the oldest.
    EXPECT_EQ(kite_packet_FifoGetFrmCount(dec.data), 64u);
    EXPECT_EQ(kite_packet_FifoGetMinFrmNo(dec.data), 136u);
    EXPECT_EQ(kite_packet_FifoGetMaxFrmNo(dec.data), 199u);
    EXPECT_EQ(file(dec.data, 100, 0, 20, 1), 0); // older than all of a full store
    EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.data, 100), 0u);
    EXPECT_EQ(file(dec.data, 150, 1, 20, 1), 0); // a stored group still takes its members
    EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.data, 150), 2u);

    // Wide groups reach the shard bound first: 55 parity shards a group.
    for (uint16_t g = 1000; g < 1040; g++)
        for (uint8_t i = 200; i < 255; i++)
            ASSERT_EQ(file(dec.parity, g, i, 200, 55), 0);
    // Forty groups of 55 make 2200 shards, above the bound of 2048. Dropping the three oldest
    // groups whole leaves 37 * 55 = 2035, which lies within both limits checked here, and the
    // newest group is complete.
    EXPECT_LE(kite_packet_FifoCount(dec.parity), 2048u);
    EXPECT_GT(kite_packet_FifoCount(dec.parity), 2048u - 55);
    EXPECT_EQ(kite_packet_FifoCountByFrmNo(dec.parity, 1039), 55u);
    EXPECT_GT(kite_packet_FifoGetMinFrmNo(dec.parity), 1000u);
}

TEST_F(FecGlue, ParityWindowDropsOldGroups)
{
    AVFecBlock fec{0, 0, 20, 1};
    Block shard(100, 0);
    // The groups straddle the 16-bit wrap, so their order has to be judged by distance: 0xFFFA is
    // the larger number but is older than 0x0002.
    for (uint16_t g : {0xFFF0, 0xFFFA, 0x0002, 0x0008}) {
        fec.group = g;
        avPutdecodeDataToFifo(dec.data, shard.data(), 100, &fec, 5);
    }
    // The window is sized from the time since the last parity: 1100 - 1000 = 100 ms means ten a
    // second, so ten groups are kept behind 0x0010. That puts the limit at 0x0006, and of the four
    // groups only 0x0008 survives.
    dec.last_parity_ms = 1000;
    avFecParityWindow(&dec, 0x0010, 1100);  // 10 parity packets a second: keep 0x0006 on
    EXPECT_EQ(kite_packet_FifoCount(dec.data), 1u);
    EXPECT_EQ(kite_packet_FifoGetMinFrmNo(dec.data), 0x0008u);
}

TEST(FecChecksum, SumsHeaderAndPayload)
{
    uint8_t hdr[20];
    for (int i = 0; i < 20; i++)
        hdr[i] = uint8_t(i + 1);
    // The bytes 1 to 20 sum to 210; without the 11 and 12 in the checksum field this is 187. The
    // result is both returned and stored in the header.
    EXPECT_EQ(avCalculate_checksum(hdr, nullptr, 0), 20 * 21 / 2 - 11 - 12);  // field zeroed first
    EXPECT_EQ(LeGet16(hdr + 10), 20 * 21 / 2 - 11 - 12);
    std::vector<uint8_t> payload(1024, 0xFF);
    // The header now holds 187 from the first call, so this also shows that the field is cleared
    // before summing again. The total is 187 + 261120 = 261307, which cut to 16 bits is 64699.
    const uint32_t want = (20 * 21 / 2 - 11 - 12 + 1024 * 255) & 0xFFFF;
    EXPECT_EQ(avCalculate_checksum(hdr, payload.data(), 1024), want);
}

}  // namespace
