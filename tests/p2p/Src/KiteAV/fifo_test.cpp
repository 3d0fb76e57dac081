// Packet and block FIFOs: random operation sequences checked against a model
// (std::multimap for the ordered mode, a vector for the list mode), with frame
// numbers that run across the 16-bit and the 32-bit wrap; plus the fixed cases.
#include "kite_fifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// Both families behind one face, so the same sequences drive both.
#define FIFO_API(NAME, P, NodeT, FifoT)                                                                   \
    struct NAME {                                                                                        \
        using Node = NodeT;                                                                              \
        using Fifo = FifoT;                                                                              \
        static Fifo *New(uint16_t m) { return P##FifoNew(m); }                                           \
        static void Release(Fifo *f) { P##FifoRelease(f); }                                              \
        static void Free(Node *n) { P##Release(n); }                                                     \
        static int Put(Fifo *f, Node *n) { return P##FifoPut(f, n); }                                    \
        static int PutBypass(Fifo *f, Node *n) { return P##FifoPutByPassSameBlock(f, n); }               \
        static int Prepend(Fifo *f, Node *n) { return P##FifoPrepend(f, n); }                            \
        static uint32_t PutFrame(Fifo *f, Node *n) { return P##FifoPutFrmNo(f, n); }                     \
        static Node *Get(Fifo *f) { return P##FifoGet(f); }                                              \
        static Node *GetFrame(Fifo *f, uint32_t k) { return P##FifoGetByFrmNo(f, k); }                   \
        static Node *GetNode(Fifo *f, uint32_t k, uint16_t p) { return P##FifoGetByFrmNoPos(f, k, p); }  \
        static Node *Seek(Fifo *f, uint32_t k, uint16_t p) { return P##FifoSeekByFrmNoPos(f, k, p); }    \
        static int RemoveFrame(Fifo *f, uint32_t k) { return P##FifoRemoveFrameByFrmNo(f, k); }          \
        static uint32_t Size(Fifo *f) { return P##FifoSize(f); }                                         \
        static uint32_t Count(Fifo *f) { return P##FifoCount(f); }                                       \
        static uint32_t First(Fifo *f) { return P##FifoGetFirstFrmNo(f); }                               \
        static uint32_t CountFrame(Fifo *f, uint32_t k) { return P##FifoCountByFrmNo(f, k); }            \
        static uint32_t Max(Fifo *f) { return P##FifoGetMaxFrmNo(f); }                                   \
        static uint32_t Min(Fifo *f) { return P##FifoGetMinFrmNo(f); }                                   \
        static uint32_t Frames(Fifo *f) { return P##FifoGetFrmCount(f); }                                \
        static int Exist(Fifo *f, uint32_t k, uint32_t *c) { return P##FifoExist(f, k, c); }            \
        static int Less(Fifo *f, uint32_t k) { return P##FifoRemoveAllFramesLessThanFrmNo(f, k); }       \
        static int Bigger(Fifo *f, uint32_t k) { return P##FifoRemoveAllFramesBiggerThanFrmNo(f, k); }   \
        static int Less16(Fifo *f, uint32_t k) { return P##FifoRemoveAllFramesLessThanUint16FrmNo(f, k); } \
    };

// The second argument is pasted in front of each function name, so Put becomes kite_packet_FifoPut
// here and kite_block_FifoPut in the next struct. Both families must offer the same set of
// functions with matching signatures, or these lines fail to compile.
FIFO_API(PacketApi, kite_packet_, KitePacket, KitePacketFifo)
FIFO_API(BlockApi, kite_block_, KiteBlock, KiteBlockFifo)
#undef FIFO_API

// Nodes carry an id in their first four bytes and `len` counted bytes.
KitePacket *MakeNode(PacketApi, uint32_t id, uint32_t len, uint32_t frm, uint16_t pos)
{
    // The id takes the first four bytes, so len must be at least 4; the rest of the buffer stays
    // zero.
    std::vector<uint8_t> buf(len);
    memcpy(buf.data(), &id, 4);
    // buf is gone when this returns, so the node has to hold its own copy of the payload. The two
    // header bytes and three spare bytes are not part of len, and the size checks expect them not
    // to count.
    KitePacket *n = kite_packet_Alloc(buf.data(), len, "hd", 2, 3);
    n->frm_no = frm;
    n->pos = pos;
    return n;
}
// The unnamed first parameter is a tag that picks the overload, so template code can write
// MakeNode(Api{}, ...) for either family. The id goes in as the four leading bytes and len - 4
// bytes follow, which makes the counted length len again; a len under 4 would wrap the unsigned
// subtraction.
KiteBlock *MakeNode(BlockApi, uint32_t id, uint32_t len, uint32_t frm, uint16_t pos)
{
    KiteBlock *n = kite_block_Alloc(nullptr, len - 4, &id, 4);
    n->frm_no = frm;
    n->pos = pos;
    return n;
}
// Puts the four bytes together lowest first, which gives back the id that was copied in with
// memcpy on a little-endian host.
uint32_t IdOf(const KitePacket *n) { return n->payload[0] | n->payload[1] << 8 | n->payload[2] << 16 | n->payload[3] << 24; }
uint32_t IdOf(const KiteBlock *n) { return n->data[0] | n->data[1] << 8 | n->data[2] << 16 | n->data[3] << 24; }

// One node as the model sees it. The frame is signed and 64 bits wide, so plain < and > give the
// true order where the FIFO has only wrapped keys to go by.
struct Item {
    int64_t frame;  // the true, unwrapped frame number
    uint16_t pos;
    uint32_t id;
    uint32_t len;
};

// The model: ordered mode keeps (frame, pos) in a multimap (equal keys stay
// in insertion order, as the FIFO keeps them); list mode keeps a vector.
class Model {
public:
    explicit Model(bool ordered) : ordered_(ordered) {}
    // front matters only in list mode. An ordered FIFO places a prepended node by its key like any
    // other, behind the nodes with an equal key.
    void Add(const Item &it, bool front = false)
    {
        if (ordered_)
            map_.emplace(std::make_pair(it.frame, it.pos), it);
        else if (front)
            list_.insert(list_.begin(), it);
        else
            list_.push_back(it);
    }
    // Returns copies in FIFO order, so callers may keep the result while the model changes.
    std::vector<Item> All() const
    {
        if (!ordered_)
            return list_;
        std::vector<Item> v;
        for (auto &kv : map_)
            v.push_back(kv.second);
        return v;
    }
    // Removes and returns the items the predicate picks, in FIFO order.
    template <class Pred>
    std::vector<Item> Take(Pred pick, size_t limit = SIZE_MAX)
    {
        // The limit is tested before each pick, so a limit of 1 takes just the first match, which
        // is what the single-node getters are compared with. erase returns the following iterator,
        // so nothing is skipped after a removal.
        std::vector<Item> out;
        if (ordered_) {
            for (auto it = map_.begin(); it != map_.end() && out.size() < limit;)
                if (pick(it->second)) {
                    out.push_back(it->second);
                    it = map_.erase(it);
                } else {
                    ++it;
                }
        } else {
            for (auto it = list_.begin(); it != list_.end() && out.size() < limit;)
                if (pick(*it)) {
                    out.push_back(*it);
                    it = list_.erase(it);
                } else {
                    ++it;
                }
        }
        return out;
    }
    bool Has(int64_t frame, uint16_t pos) const
    {
        for (auto &it : All())
            if (it.frame == frame && it.pos == pos)
                return true;
        return false;
    }
    bool HasFrame(int64_t frame) const
    {
        for (auto &it : All())
            if (it.frame == frame)
                return true;
        return false;
    }
    // Sums the lengths afresh on each call instead of keeping a running total, so it can expose a
    // drift in the size the FIFO reports.
    uint32_t Bytes() const
    {
        uint32_t b = 0;
        for (auto &it : All())
            b += it.len;
        return b;
    }
    size_t Count() const { return ordered_ ? map_.size() : list_.size(); }

private:
    bool ordered_;
    std::multimap<std::pair<int64_t, uint16_t>, Item> map_;
    std::vector<Item> list_;
};

// The removal calls report the bytes they dropped, not the number of nodes, so the items taken
// from the model are added up by length.
uint32_t Sum(const std::vector<Item> &v)
{
    uint32_t b = 0;
    for (auto &it : v)
        b += it.len;
    return b;
}

// Runs the same random operations on a real FIFO and on the model, comparing each result and,
// after each step, the totals. The seed fixes the whole sequence, so a failure can be replayed
// from the mode and seed in the trace.
template <class Api>
void RunModel(uint16_t mode, uint64_t seed)
{
    SCOPED_TRACE("mode " + std::to_string(mode) + " seed " + std::to_string(seed));
    const bool ordered = mode & KITE_FIFO_ORDERED;
    const bool key16 = mode & KITE_FIFO_KEY16;
    const uint64_t mask = key16 ? 0xFFFF : 0xFFFFFFFF;
    // Frames are drawn from lo to lo + 299, and whatever falls below lo is removed when lo moves.
    // The live keys therefore stay far closer together than half of even the 16-bit space, so the
    // FIFO never has cause to refuse one for its distance.
    const int64_t window = 300;
    // Turns a true frame number into the key the FIFO sees: with 16-bit keys frame 65541 becomes
    // 5, while the model goes on using 65541.
    auto wrap = [&](int64_t f) { return uint32_t(uint64_t(f) & mask); };

    std::mt19937_64 rng(seed);
    auto rnd = [&](uint64_t n) { return uint64_t(rng() % n); };
    // With 16-bit keys this is 65335, so the first window reaches 65634 and already holds frames
    // on both sides of the wrap at 65536.
    int64_t lo = int64_t(mask) - 200;  // crosses the wrap early in the run
    // Ids start at 1 because the seek check below uses 0 to mean that no node was found.
    uint32_t next_id = 1;
    typename Api::Fifo *f = Api::New(mode);
    ASSERT_NE(f, nullptr);
    Model model(ordered);

    // Builds the model item and the node from the same values, so the two can be compared by id
    // later. Lengths run from 4 to 63, as the id needs four bytes.
    auto make = [&](int64_t frame, uint16_t pos) {
        Item it{frame, pos, next_id++, uint32_t(4 + rnd(60))};
        return std::make_pair(it, MakeNode(Api{}, it.id, it.len, wrap(frame), pos));
    };
    // Takes ownership of the chain: it notes each id, reads next before freeing the node, and then
    // compares the order. A null chain gives an empty list, so it also covers calls that should
    // find nothing.
    auto expect_chain = [&](typename Api::Node *chain, const std::vector<Item> &want) {
        std::vector<uint32_t> got, exp;
        for (auto *n = chain; n;) {
            got.push_back(IdOf(n));
            auto *nx = n->next;
            Api::Free(n);
            n = nx;
        }
        for (auto &it : want)
            exp.push_back(it.id);
        EXPECT_EQ(got, exp);
    };

    // After a mismatch the model and the FIFO no longer agree, and later steps would only report
    // the same fault again, so the loop ends at the first failure.
    for (int step = 0; step < 12000 && !::testing::Test::HasFailure(); step++) {
        // Drawn for each step whether or not the operation uses them. Only six positions exist, so
        // equal (frame, pos) keys turn up and the handling of duplicates gets exercised.
        const int64_t frame = lo + int64_t(rnd(window));
        const uint16_t pos = uint16_t(rnd(6));
        const auto on_frame = [&](const Item &it) { return it.frame == frame; };
        switch (rnd(16)) {
        case 0:
        case 1:
        case 2: {
            auto [it, n] = make(frame, pos);
            ASSERT_NE(Api::Put(f, n), 0);
            model.Add(it);
            break;
        }
        case 3: {
            auto [it, n] = make(frame, pos);
            // The bypass put refuses a frame and position already present, in list mode as well as
            // in ordered mode. A refused node still belongs to the test and has to be freed here.
            if (model.Has(frame, pos)) {
                EXPECT_EQ(Api::PutBypass(f, n), 0);
                Api::Free(n);
            } else {
                EXPECT_NE(Api::PutBypass(f, n), 0);
                model.Add(it);
            }
            break;
        }
        case 4: {
            auto [it, n] = make(frame, pos);
            ASSERT_NE(Api::Prepend(f, n), 0);
            model.Add(it, true);
            break;
        }
        case 5: {  // a whole frame of pieces 0..k-1
            std::vector<std::pair<Item, typename Api::Node *>> parts;
            // The bound is drawn anew on each pass. Piece 0 always passes, since the bound is at
            // least 1, and piece 4 never does, since it is at most 4, so a frame has one to four
            // pieces.
            for (uint16_t p = 0; p < 1 + rnd(4); p++)
                parts.push_back(make(frame, p));
            for (size_t i = 0; i + 1 < parts.size(); i++)
                parts[i].second->next = parts[i + 1].second;
            // Only the ordered mode turns away a frame number it already holds; a list appends the
            // pieces regardless.
            const bool refused = ordered && model.HasFrame(frame);
            const uint32_t r = Api::PutFrame(f, parts[0].second);
            if (refused) {
                EXPECT_EQ(r, 0u);
                // A refused chain must come back with its links intact, so it is walked and freed
                // here and compared with the pieces as they were made.
                expect_chain(parts[0].second, [&] {
                    std::vector<Item> v;
                    for (auto &p : parts)
                        v.push_back(p.first);
                    return v;
                }());
            } else {
                for (auto &p : parts)
                    model.Add(p.first);
                // On success the call returns the bytes now held by the whole FIFO, not those of
                // the added frame, so the model is updated first.
                EXPECT_EQ(r, model.Bytes());
            }
            break;
        }
        case 6: {
            auto want = model.Take([](const Item &) { return true; }, 1);
            auto *n = Api::Get(f);
            if (want.empty()) {
                EXPECT_EQ(n, nullptr);
            } else {
                ASSERT_NE(n, nullptr);
                // A node handed out must be cut off from the queue; otherwise expect_chain would
                // walk on and free nodes the FIFO still owns.
                EXPECT_EQ(n->next, nullptr);
                expect_chain(n, want);
            }
            break;
        }
        case 7:
            expect_chain(Api::GetFrame(f, wrap(frame)), model.Take(on_frame));
            break;
        case 8: {
            // Equal keys may be present several times; the limit of 1 expects only the first in
            // FIFO order to be taken.
            auto want = model.Take([&](const Item &it) { return it.frame == frame && it.pos == pos; }, 1);
            expect_chain(Api::GetNode(f, wrap(frame), pos), want);
            break;
        }
        case 9: {
            // An empty FIFO answers -1, while a FIFO that holds other frames but not this one
            // answers 0 bytes, so the two cases have to be told apart before anything is taken.
            const bool empty = model.Count() == 0;
            const int r = Api::RemoveFrame(f, wrap(frame));
            EXPECT_EQ(r, empty ? -1 : int(Sum(model.Take(on_frame))));
            break;
        }
        case 10: {
            // Seek leaves the node in the FIFO, so unlike the getters its result must not be
            // freed.
            auto *n = Api::Seek(f, wrap(frame), pos);
            std::vector<Item> all = model.All();
            const Item *want = nullptr;
            for (auto &it : all)
                if (it.frame == frame && it.pos == pos) {
                    want = &it;
                    break;
                }
            if (!want)
                EXPECT_EQ(n, nullptr);
            else
                EXPECT_EQ(n ? IdOf(n) : 0u, want->id);
            uint32_t c = 0;
            for (auto &it : all)
                c += it.frame == frame;
            EXPECT_EQ(Api::CountFrame(f, wrap(frame)), c);
            // With a null counter the answer depends on presence alone; the effect of a counter
            // has its own test below.
            EXPECT_EQ(Api::Exist(f, wrap(frame), nullptr), c ? 1 : 0);
            break;
        }
        case 11: {
            std::vector<Item> all = model.All();
            std::set<int64_t> frames;
            for (auto &it : all)
                frames.insert(it.frame);
            EXPECT_EQ(Api::Frames(f), frames.size());
            // Min and max follow the true order, not the size of the wrapped key: with frames
            // 65530 and 65540 under 16-bit keys the minimum is 0xFFFA and the maximum is 4.
            EXPECT_EQ(Api::Min(f), frames.empty() ? 0 : wrap(*frames.begin()));
            EXPECT_EQ(Api::Max(f), frames.empty() ? 0 : wrap(*frames.rbegin()));
            // In list mode the first frame number is that of the head node, which need not be the
            // smallest.
            EXPECT_EQ(Api::First(f), all.empty() ? 0 : wrap(ordered ? *frames.begin() : all.front().frame));
            break;
        }
        case 12: {
            // The bound may lie up to 20 below lo, where nothing should go. The comparison is
            // strict, so frame n itself stays.
            const int64_t n = frame - 20;
            EXPECT_EQ(Api::Less(f, wrap(n)), int(Sum(model.Take([&](const Item &it) { return it.frame < n; }))));
            break;
        }
        case 13: {
            // The mirror case: the bound may lie beyond the newest possible frame, and again frame
            // n itself is kept.
            const int64_t n = frame + 20;
            EXPECT_EQ(Api::Bigger(f, wrap(n)), int(Sum(model.Take([&](const Item &it) { return it.frame > n; }))));
            break;
        }
        case 14:
            // This call compares 16-bit numbers, while the 32-bit runs use keys around 0xFFFFFFFF,
            // so the step does nothing in those modes. The fixed case below covers them with keys
            // that fit 16 bits.
            if (key16) {
                const int64_t n = frame - 20;
                EXPECT_EQ(Api::Less16(f, wrap(n)),
                          int(Sum(model.Take([&](const Item &it) { return it.frame < n; }))));
            }
            break;
        default: {  // the stream moves on; old frames go
            // lo moves by 0 to 7 and the removal that follows drops what fell behind it. This
            // pairing is what keeps the live keys within one window.
            lo += int64_t(rnd(8));
            EXPECT_EQ(Api::Less(f, wrap(lo)), int(Sum(model.Take([&](const Item &it) { return it.frame < lo; }))));
            break;
        }
        }
        // Checked after each step, so that the step in the message is the one where the totals
        // first went apart.
        ASSERT_EQ(Api::Count(f), model.Count()) << "step " << step;
        ASSERT_EQ(Api::Size(f), model.Bytes()) << "step " << step;
    }
    // Guards the test itself: with fewer steps or a smaller advance the run could end before lo
    // passes the wrap and still look fine.
    EXPECT_GT(lo, int64_t(mask)) << "the run should cross the wrap";
    Api::Release(f);
}

struct ModelCase {
    const char *name;
    uint16_t mode;
};

// RunModel reads the ordered and 16-bit flags back out of these values, so a new combination needs
// only a new row here.
const ModelCase kModes[] = {
    {"list32", KITE_FIFO_LIST},
    {"list16", KITE_FIFO_LIST | KITE_FIFO_KEY16},
    {"ordered32", KITE_FIFO_ORDERED},
    {"ordered16", KITE_FIFO_ORDERED | KITE_FIFO_KEY16},
};

TEST(KiteFifoModel, PacketFifoMatchesModelAcrossWrap)
{
    for (const auto &c : kModes)
        for (uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(c.name);
            RunModel<PacketApi>(c.mode, seed);
        }
}

TEST(KiteFifoModel, BlockFifoMatchesModelAcrossWrap)
{
    for (const auto &c : kModes) {
        SCOPED_TRACE(c.name);
        RunModel<BlockApi>(c.mode, 7);
    }
}

// ---- fixed cases ----

KitePacket *Pkt(uint32_t frm, uint16_t pos, uint32_t id = 0, uint32_t len = 4)
{
    // Shorthand for the fixed cases. len must stay at 4 or more because the id is written into the
    // payload.
    return MakeNode(PacketApi{}, id, len, frm, pos);
}

TEST(KiteFifo, EmptyFifoAnswersZeroAndNull)
{
    for (const auto &c : kModes) {
        KitePacketFifo *f = kite_packet_FifoNew(c.mode);
        EXPECT_EQ(kite_packet_FifoSize(f), 0u);
        EXPECT_EQ(kite_packet_FifoCount(f), 0u);
        EXPECT_EQ(kite_packet_FifoGetFrmCount(f), 0u);
        // Zero is also a valid frame number, so this answer alone does not tell an empty FIFO from
        // one holding frame 0; the count does.
        EXPECT_EQ(kite_packet_FifoGetMinFrmNo(f), 0u);
        EXPECT_EQ(kite_packet_FifoGetMaxFrmNo(f), 0u);
        EXPECT_EQ(kite_packet_FifoGetFirstFrmNo(f), 0u);
        EXPECT_EQ(kite_packet_FifoGet(f), nullptr);
        EXPECT_EQ(kite_packet_FifoGetByFrmNo(f, 1), nullptr);
        EXPECT_EQ(kite_packet_FifoGetByFrmNoPos(f, 1, 0), nullptr);
        EXPECT_EQ(kite_packet_FifoRemoveFrameByFrmNo(f, 1), -1);
        kite_packet_FifoRelease(f);
    }
    // The calls also take a null FIFO, and the put reports failure with 0 while the lock and the
    // removal report it with -1.
    EXPECT_EQ(kite_packet_FifoPut(nullptr, nullptr), 0);
    EXPECT_EQ(kite_packet_FifoCount(nullptr), 0u);
    EXPECT_EQ(kite_packet_FifoLock(nullptr), -1);
    EXPECT_EQ(kite_packet_FifoRemoveFrameByFrmNo(nullptr, 1), -1);
}

TEST(KiteFifo, SamePositionKeptInOrderOrRefusedByBypass)
{
    KitePacketFifo *f = kite_packet_FifoNew(KITE_FIFO_ORDERED);
    ASSERT_NE(kite_packet_FifoPut(f, Pkt(9, 2, 1)), 0);
    ASSERT_NE(kite_packet_FifoPut(f, Pkt(9, 2, 2)), 0);
    KitePacket *third = Pkt(9, 2, 3);
    EXPECT_EQ(kite_packet_FifoPutByPassSameBlock(f, third), 0);
    kite_packet_Release(third);  // refused: still the caller's
    KitePacket *a = kite_packet_FifoGet(f);
    KitePacket *b = kite_packet_FifoGet(f);
    EXPECT_EQ(IdOf(a), 1u);
    EXPECT_EQ(IdOf(b), 2u);
    kite_packet_Release(a);
    kite_packet_Release(b);
    kite_packet_FifoRelease(f);
}

TEST(KiteFifo, PutFrameOfPresentFrameLeavesFifoUnchanged)
{
    KiteBlockFifo *f = kite_block_FifoNew(KITE_FIFO_ORDERED);
    KiteBlock *a = kite_block_Alloc("abcd", 4, nullptr, 0);
    a->frm_no = 5;
    ASSERT_NE(kite_block_FifoPutFrmNo(f, a), 0u);
    KiteBlock *b = kite_block_Alloc("efghij", 6, nullptr, 0);
    b->frm_no = 5;
    // The position differs from the first block's, so the refusal rests on the frame number alone.
    b->pos = 1;
    // The refusal writes a line to standard output, and the text is compared exactly, so changing
    // that message breaks this test.
    testing::internal::CaptureStdout();
    EXPECT_EQ(kite_block_FifoPutFrmNo(f, b), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n_BinaryTreeInsertFrame == 0");
    EXPECT_EQ(kite_block_FifoCount(f), 1u);
    // Four bytes are those of the first block; the six of the refused one must not be counted.
    EXPECT_EQ(kite_block_FifoSize(f), 4u);
    kite_block_Release(b);
    kite_block_FifoRelease(f);
}

TEST(KiteFifo, Uint16RemovalAcrossTheWrapInEveryMode)
{
    for (const auto &c : kModes) {
        SCOPED_TRACE(c.name);
        KitePacketFifo *f = kite_packet_FifoNew(c.mode);
        for (uint32_t frm : {0xFFF0u, 0x0003u, 0x0010u})
            kite_packet_FifoPut(f, Pkt(frm, 0, frm, 10));
        // Counted in 16 bits, 0xFFF0 lies 21 before 5 and 3 lies 2 before it, so both go with 10
        // bytes each, while 0x10 stays. The 32-bit modes must give the same result, although
        // 0xFFF0 is the larger number there.
        EXPECT_EQ(kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(f, 5), 20);
        EXPECT_EQ(kite_packet_FifoCount(f), 1u);
        EXPECT_EQ(kite_packet_FifoGetMinFrmNo(f), 0x10u);
        kite_packet_FifoRelease(f);
    }
}

TEST(KiteFifo, SerialOrderAtTheWrap)
{
    // Ordered FIFOs hand out frames oldest first across the wrap.
    struct Case {
        uint16_t mode;
        std::vector<uint32_t> put, want;
    };
    const Case cases[] = {
        {KITE_FIFO_ORDERED | KITE_FIFO_KEY16, {0x0002, 0xFFFE, 0x0000, 0xFFFF, 0x0001}, {0xFFFE, 0xFFFF, 0, 1, 2}},
        {KITE_FIFO_ORDERED, {2, 0xFFFFFFFE, 0, 0xFFFFFFFF, 1}, {0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2}},
    };
    for (const auto &c : cases) {
        KitePacketFifo *f = kite_packet_FifoNew(c.mode);
        for (uint32_t k : c.put)
            kite_packet_FifoPut(f, Pkt(k, 0));
        EXPECT_EQ(kite_packet_FifoGetMinFrmNo(f), c.want.front());
        EXPECT_EQ(kite_packet_FifoGetMaxFrmNo(f), c.want.back());
        std::vector<uint32_t> got;
        // The FIFO returns null once it is empty, which ends the loop and leaves nothing to
        // release but the FIFO.
        while (KitePacket *n = kite_packet_FifoGet(f)) {
            got.push_back(n->frm_no);
            kite_packet_Release(n);
        }
        EXPECT_EQ(got, c.want);
        kite_packet_FifoRelease(f);
    }
}

// Keys are serial numbers read against the keys present: an ordered FIFO
// whose keys spread over half the number space or more could no longer tell
// old from new (seek, duplicate checks and window drops would go wrong), so
// it refuses a key that would spread them so far; the node stays the caller's.
struct WindowCase {
    // The first entry of present must be the oldest key, since the test expects it as the minimum
    // and as the first node out. The last field must be newer than what is then left, as it is
    // expected to become the maximum.
    const char *name;
    uint16_t mode;
    std::vector<uint32_t> present; // accepted in this order
    uint32_t refused;
    uint32_t accepted_after_oldest_goes;
};

// Lets GoogleTest print a failing case by its name. It has to stay in the same namespace as
// WindowCase to be found.
void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

class KiteFifoWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(KiteFifoWindow, KeysSpreadOverHalfTheSpaceAreRefused)
{
    const WindowCase &c = GetParam();
    KitePacketFifo *f = kite_packet_FifoNew(c.mode);
    for (uint32_t k : c.present)
        ASSERT_NE(kite_packet_FifoPut(f, Pkt(k, 0, k)), 0) << std::hex << k;

    // One node goes through all four ways of adding. That works only because each refusal leaves
    // it with the caller, so it is released once, after the last attempt.
    KitePacket *far = Pkt(c.refused, 0);
    EXPECT_EQ(kite_packet_FifoPut(f, far), 0);
    EXPECT_EQ(kite_packet_FifoPutByPassSameBlock(f, far), 0);
    EXPECT_EQ(kite_packet_FifoPrepend(f, far), 0);
    EXPECT_EQ(kite_packet_FifoPutFrmNo(f, far), 0u);
    kite_packet_Release(far);
    EXPECT_EQ(kite_packet_FifoCount(f), c.present.size());

    // Every present key is still found, and a second copy of a frame is
    // still seen as a duplicate.
    for (uint32_t k : c.present) {
        // The id was set to the key, so this shows that the lookup reached the right node and not
        // merely some node.
        KitePacket *n = kite_packet_FifoSeekByFrmNoPos(f, k, 0);
        ASSERT_NE(n, nullptr) << std::hex << k;
        EXPECT_EQ(IdOf(n), k);
        KitePacket *dup = Pkt(k, 0);
        EXPECT_EQ(kite_packet_FifoPutFrmNo(f, dup), 0u);
        kite_packet_Release(dup);
    }
    EXPECT_EQ(kite_packet_FifoGetMinFrmNo(f), c.present.front());

    // Once the oldest frame has gone, the window moves on.
    KitePacket *oldest = kite_packet_FifoGet(f);
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->frm_no, c.present.front());
    kite_packet_Release(oldest);
    // In steps32, 0xC0000000 is too far from 0, but once 0 has gone it is only 0x60000000 from the
    // remaining key and so is accepted.
    ASSERT_NE(kite_packet_FifoPut(f, Pkt(c.accepted_after_oldest_goes, 0)), 0);
    EXPECT_EQ(kite_packet_FifoGetMaxFrmNo(f), c.accepted_after_oldest_goes);
    kite_packet_FifoRelease(f);
}

// In edge32 the span from 0x10 to 0x8000000F is 0x7FFFFFFF and is accepted, while 0x80000010 would
// make it 0x80000000. In edge16 the span from 0xFFF0 to 0x7FEF is 0x7FFF across the wrap, and
// 0x7FF0 makes it 0x8000. The case names become part of the test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Modes, KiteFifoWindow,
    testing::Values(
        // Each step is under half the space, the whole spread is not.
        WindowCase{"steps32", KITE_FIFO_ORDERED, {0, 0x60000000}, 0xC0000000, 0xC0000000},
        WindowCase{"steps16", KITE_FIFO_ORDERED | KITE_FIFO_KEY16, {0, 0x6000}, 0xC000, 0xC000},
        // The widest spread kept is half the space less one.
        WindowCase{"edge32", KITE_FIFO_ORDERED, {0x10, 0x8000000F}, 0x80000010, 0x80000010},
        WindowCase{"edge16", KITE_FIFO_ORDERED | KITE_FIFO_KEY16, {0xFFF0, 0x7FEF}, 0x7FF0, 0x7FF0},
        // Below the oldest, across the wrap.
        WindowCase{"below16", KITE_FIFO_ORDERED | KITE_FIFO_KEY16, {0x100, 0x80FF}, 0x00FF, 0x8100}),
    [](const testing::TestParamInfo<WindowCase> &i) { return std::string(i.param.name); });

TEST(KiteFifo, ExistStepsTheCounter)
{
    KitePacketFifo *f = kite_packet_FifoNew(KITE_FIFO_ORDERED);
    kite_packet_FifoPut(f, Pkt(10, 0));
    uint32_t counter = 3;
    EXPECT_EQ(kite_packet_FifoExist(f, 10, &counter), 1);
    EXPECT_EQ(counter, 3u);
    // Frame 5 is absent and the counter, at 3, has not passed it, so the call answers 0 and steps
    // the counter to 4. The next query, for frame 2, answers 1 though that frame is absent too,
    // because 4 is beyond 2.
    EXPECT_EQ(kite_packet_FifoExist(f, 5, &counter), 0);
    EXPECT_EQ(counter, 4u);
    EXPECT_EQ(kite_packet_FifoExist(f, 2, &counter), 1);  // counter already past it
    counter = 0xFFFFFFFF;
    EXPECT_EQ(kite_packet_FifoExist(f, 1, &counter), 0);  // 1 comes after 0xFFFFFFFF
    EXPECT_EQ(counter, 0u);
    kite_packet_FifoRelease(f);

    KitePacketFifo *list = kite_packet_FifoNew(KITE_FIFO_LIST);
    counter = 3;
    EXPECT_EQ(kite_packet_FifoExist(list, 5, &counter), 0);
    EXPECT_EQ(counter, 3u);  // no counter test on an empty list
    kite_packet_FifoRelease(list);
}

TEST(KiteFifo, LostPositionsOfAFrame)
{
    for (uint16_t mode : {KITE_FIFO_ORDERED, KITE_FIFO_LIST}) {
        SCOPED_TRACE(mode);
        KiteBlockFifo *f = kite_block_FifoNew(mode);
        // The pieces go in out of order, so the result cannot depend on the order of arrival, in
        // list mode either.
        for (uint16_t pos : {3, 0, 1}) {
            KiteBlock *b = kite_block_Alloc(nullptr, 1024, nullptr, 0);
            b->frm_no = 77;
            b->pos = pos;
            b->frame_size = 4 * 1024 + 100;  // 5 pieces with the info block
            b->info_len = 16;
            kite_block_FifoPut(f, b);
        }
        uint16_t lost[8];
        uint32_t count = 99;
        // The last argument is the size of the array in bytes, not entries. Of pieces 0 to 4 the
        // FIFO holds 0, 1 and 3, so 2 and 4 are reported.
        EXPECT_EQ(kite_block_FifoGetLostPos(f, 77, &count, lost, sizeof lost), 1);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(lost[0], 2);
        EXPECT_EQ(lost[1], 4);
        EXPECT_EQ(kite_block_FifoGetLostPos(f, 77, &count, lost, 2), 1);  // room for one entry
        EXPECT_EQ(count, 1u);
        // An absent frame also returns 1 but with a count of 0, whereas a complete frame returns 0
        // with a count of 0. A caller needs both values to tell them apart.
        EXPECT_EQ(kite_block_FifoGetLostPos(f, 78, &count, lost, sizeof lost), 1);  // absent frame
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(kite_block_FifoGetLostPos(f, 77, &count, nullptr, 0), 0);
        uint32_t size = 0;
        uint16_t info = 0;
        kite_block_FifoGetInfoByFrmNo(f, 77, &size, &info);
        EXPECT_EQ(size, 4u * 1024 + 100);
        EXPECT_EQ(info, 16);
        for (uint16_t pos : {2, 4}) {
            KiteBlock *b = kite_block_Alloc(nullptr, 10, nullptr, 0);
            b->frm_no = 77;
            b->pos = pos;
            kite_block_FifoPut(f, b);
        }
        EXPECT_EQ(kite_block_FifoGetLostPos(f, 77, &count, lost, sizeof lost), 0);
        EXPECT_EQ(count, 0u);
        kite_block_FifoRelease(f);
    }
}

TEST(KiteFifo, AllocLaysOutHeaderPayloadAndZeroSpare)
{
    KitePacket *n = kite_packet_Alloc("PAY", 3, "HEAD", 4, 5);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->header_len, 4);
    EXPECT_EQ(memcmp(n->header, "HEAD", 4), 0);
    EXPECT_EQ(n->payload, n->header + 4);
    EXPECT_EQ(n->payload_len, 3u);
    // Eight bytes are compared: the three of the payload and the five spare ones, which must be
    // zero and are not part of payload_len.
    EXPECT_EQ(memcmp(n->payload, "PAY\0\0\0\0\0", 8), 0);
    kite_packet_Release(n);
    KitePacket *bare = kite_packet_Alloc(nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(bare->payload, nullptr);
    EXPECT_EQ(bare->header, nullptr);
    kite_packet_Release(bare);
    KiteBlock *b = kite_block_Alloc("DATA", 4, "LD", 2);
    EXPECT_EQ(b->length, 6u);
    // The leading bytes come before the data in one run, and length covers both.
    EXPECT_EQ(memcmp(b->data, "LDDATA", 6), 0);
    kite_block_Release(b);
}

TEST(KiteFifo, LongSequentialRunAcrossTheWrap)
{
    // A stream's numbers arrive in order; the ordered store keeps a sliding
    // window of them for 100000 frames, past the 16-bit wrap, oldest first.
    KitePacketFifo *f = kite_packet_FifoNew(KITE_FIFO_ORDERED | KITE_FIFO_KEY16);
    uint32_t expect_next = 0x8000;
    // n itself does not wrap; only the key is masked. It runs from 32768 to 132767, so the 16-bit
    // key wraps twice, at 65536 and at 131072.
    for (uint32_t n = 0x8000; n < 0x8000 + 100000; n++) {
        ASSERT_NE(kite_packet_FifoPut(f, Pkt(n & 0xFFFF, 0)), 0);
        // Taking one node as soon as there are 501 keeps the span of keys near 500, far below the
        // half-space limit at which a put would be refused.
        if (kite_packet_FifoCount(f) > 500) {
            KitePacket *old = kite_packet_FifoGet(f);
            ASSERT_EQ(old->frm_no, expect_next & 0xFFFF);
            expect_next++;
            kite_packet_Release(old);
        }
    }
    EXPECT_EQ(kite_packet_FifoGetFrmCount(f), 500u);
    EXPECT_EQ(kite_packet_FifoGetMaxFrmNo(f), (0x8000u + 100000 - 1) & 0xFFFF);
    kite_packet_FifoRelease(f);
}

TEST(KiteFifo, ConcurrentProducersAndConsumerLoseNothing)
{
    KitePacketFifo *f = kite_packet_FifoNew(KITE_FIFO_ORDERED);
    constexpr int kPerThread = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; t++)
        producers.emplace_back([f, t] {
            // The threads share the frame numbers but each has its own position, so no two nodes
            // have the same key, and the ids differ as well.
            for (int i = 0; i < kPerThread; i++)
                kite_packet_FifoPut(f, Pkt(uint32_t(i), uint16_t(t), uint32_t(t * kPerThread + i), 10));
        });
    uint64_t taken = 0, bytes = 0;
    std::thread consumer([&] {
        // The consumer stops at half of the 15000 nodes, a number the producers are sure to reach,
        // so it cannot wait for ever; the rest stays in the FIFO for the final check.
        while (taken < 3 * kPerThread / 2) {
            kite_packet_FifoLock(f);  // several calls as one step
            // The count and the get run while this thread holds the lock, so both must work with
            // the lock already taken by their caller. Under it no other thread can change the FIFO
            // between the two calls.
            if (kite_packet_FifoCount(f)) {
                KitePacket *n = kite_packet_FifoGet(f);
                bytes += n->payload_len;
                taken++;
                kite_packet_Release(n);
            }
            kite_packet_FifoUnlock(f);
        }
    });
    for (auto &t : producers)
        t.join();
    // taken and bytes are plain variables written by the consumer, so they may be read only after
    // this join.
    consumer.join();
    // The results of the puts are not checked in the threads; a lost or refused node shows up
    // here, as what was taken and what is left must add up to 15000 nodes and 150000 bytes.
    EXPECT_EQ(kite_packet_FifoCount(f) + taken, uint64_t(3 * kPerThread));
    EXPECT_EQ(kite_packet_FifoSize(f) + bytes, uint64_t(3 * kPerThread * 10));
    kite_packet_FifoRelease(f);
}

}  // namespace
