// The AV layer's packet and block FIFOs driven by peer-chosen keys: frame
// numbers and positions come from the input as they come from packets. The
// input is a mode byte, then operations of 4 bytes (op, key low, key high,
// position). The FIFOs' byte totals are checked against what went in and
// came out, and every node handed back must carry the key asked for.
#include <cstdint>
#include <vector>

#include "../fuzz_require.h"
#include "kite_fifo.h"

namespace {

// A running tally of what both FIFOs should hold: each accepted put adds a node's length, each
// take or removal subtracts it. The pointers are borrowed; LLVMFuzzerTestOneInput creates the
// FIFOs and releases them.
struct Model {
    KitePacketFifo *pf;
    KiteBlockFifo *bf;
    int64_t packetBytes = 0;
    int64_t blockBytes = 0;
    // Lives as long as the FIFOs, so each kite_packet_FifoExist call in a run sees what the
    // previous one left here.
    uint32_t counter = 0;

    void check() const
    {
        require(kite_packet_FifoSize(pf) == packetBytes);
        require(kite_block_FifoSize(bf) == blockBytes);
        // Holds only because packet() and block() never make a zero-length node: an empty payload
        // would raise the count and leave the bytes at 0.
        require((kite_packet_FifoCount(pf) == 0) == (packetBytes == 0));
        require((kite_block_FifoCount(bf) == 0) == (blockBytes == 0));
    }
    // Takes over a whole chain, which may be null. The next pointer is read before the node is
    // released. With keyed false, frm is ignored, as a plain get may return any frame.
    void takePacket(KitePacket *n, uint32_t frm, bool keyed)
    {
        for (KitePacket *next; n != nullptr; n = next) {
            next = n->next;
            require(!keyed || n->frm_no == frm);
            packetBytes -= n->payload_len;
            kite_packet_Release(n);
        }
    }
    void takeBlock(KiteBlock *n, uint32_t frm, bool keyed)
    {
        for (KiteBlock *next; n != nullptr; n = next) {
            next = n->next;
            require(!keyed || n->frm_no == frm);
            blockBytes -= n->length;
            kite_block_Release(n);
        }
    }
};

// The length is 1 to 8 and follows from pos (13 gives 1 + 5 = 6), so nodes of different positions
// can weigh differently in the byte totals.
KitePacket *packet(uint32_t frm, uint16_t pos)
{
    uint8_t body[8] = {uint8_t(frm), uint8_t(pos)};
    KitePacket *n = kite_packet_Alloc(body, 1 + pos % 8, body, 4, 0);
    n->frm_no = frm;
    n->pos = pos;
    return n;
}

KiteBlock *block(uint32_t frm, uint16_t pos, uint32_t frameSize)
{
    uint8_t body[16] = {};
    KiteBlock *n = kite_block_Alloc(body, 1 + pos % 16, nullptr, 0);
    n->frm_no = frm;
    n->pos = pos;
    n->frame_size = frameSize;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint16_t kModes[] = {KITE_FIFO_LIST, KITE_FIFO_ORDERED, KITE_FIFO_ORDERED | KITE_FIFO_KEY16};
    const uint16_t mode = kModes[data[0] % 3];
    // Keys: 16 bits from the input, spread over the 32-bit space by the mode
    // byte's high bits (16-bit FIFOs keep the low half).
    const uint32_t spread = (data[0] >> 2) & 0x3F;
    Model m{kite_packet_FifoNew(mode), kite_block_FifoNew(mode)};
    // Runs at most 2048 operations (i = 1, 5, ... 8189); a tail shorter than 4 bytes is ignored.
    for (size_t i = 1; i + 4 <= size && i < 4 * 2048; i += 4) {
        const uint8_t op = data[i];
        // The shift is 0 to 16, so the 16 input bits never leave the 32-bit key. Mode byte 65
        // picks the KEY16 mode with spread 16: every key is then masked down to 0, and all nodes
        // share one frame number.
        uint32_t frm = (uint32_t(data[i + 1]) | uint32_t(data[i + 2]) << 8) << (spread % 17);
        if (mode & KITE_FIFO_KEY16)
            frm &= 0xFFFF; // packet and group numbers
        const uint16_t pos = data[i + 3];
        switch (op % 16) {
        case 0: {
            // Ordered FIFOs refuse keys out of their window; lists take all.
            KitePacket *n = packet(frm, pos);
            const int put = kite_packet_FifoPut(m.pf, n);
            require(put != 0 || (mode & KITE_FIFO_ORDERED));
            // A refused node still belongs to the caller, so it is released here and left out of
            // the total.
            if (put != 0)
                m.packetBytes += n->payload_len;
            else
                kite_packet_Release(n);
            break;
        }
        case 1: {
            KitePacket *n = packet(frm, pos);
            if (kite_packet_FifoPutByPassSameBlock(m.pf, n) != 0)
                m.packetBytes += n->payload_len;
            else
                kite_packet_Release(n);
            break;
        }
        case 2: {
            KitePacket *n = packet(frm, pos);
            if (kite_packet_FifoPrepend(m.pf, n) != 0)
                m.packetBytes += n->payload_len;
            else
                kite_packet_Release(n);
            break;
        }
        case 3: {
            // A frame of up to four pieces at once.
            KitePacket *chain = nullptr;
            uint32_t bytes = 0;
            // Built back to front so the chain starts at position 0: pos 2 makes pieces 2, 1, 0,
            // whose lengths 3 + 2 + 1 add up to 6 bytes.
            for (int k = 1 + pos % 4; k > 0; k--) {
                KitePacket *n = packet(frm, uint16_t(k - 1));
                bytes += n->payload_len;
                n->next = chain;
                chain = n;
            }
            if (kite_packet_FifoPutFrmNo(m.pf, chain) != 0) {
                m.packetBytes += bytes;
            } else {
                // A refusal covers the whole frame: no piece was kept, so all of them are
                // released.
                for (KitePacket *next; chain != nullptr; chain = next) {
                    next = chain->next;
                    kite_packet_Release(chain);
                }
            }
            break;
        }
        case 4: m.takePacket(kite_packet_FifoGet(m.pf), 0, false); break;
        case 5: m.takePacket(kite_packet_FifoGetByFrmNo(m.pf, frm), frm, true); break;
        case 6: {
            KitePacket *n = kite_packet_FifoGetByFrmNoPos(m.pf, frm, pos);
            // Checks the head's position only; takePacket then checks the frame number of each
            // node in the chain.
            require(n == nullptr || n->pos == pos);
            m.takePacket(n, frm, true);
            break;
        }
        case 7: {
            int freed = kite_packet_FifoRemoveFrameByFrmNo(m.pf, frm);
            // Only a positive result is a byte count; anything else must have left the FIFO as it
            // was, which check() confirms below.
            if (freed > 0)
                m.packetBytes -= freed;
            break;
        }
        case 8: {
            // A seek lends the node: it stays queued, so it is neither released nor subtracted.
            KitePacket *n = kite_packet_FifoSeekByFrmNoPos(m.pf, frm, pos);
            require(n == nullptr || (n->frm_no == frm && n->pos == pos));
            break;
        }
        case 9: m.packetBytes -= kite_packet_FifoRemoveAllFramesLessThanFrmNo(m.pf, frm); break;
        case 10: m.packetBytes -= kite_packet_FifoRemoveAllFramesBiggerThanFrmNo(m.pf, frm); break;
        case 11: m.packetBytes -= kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(m.pf, frm); break;
        case 12:
            // The answers are ignored; the check after the switch shows that these queries leave
            // the totals alone.
            kite_packet_FifoExist(m.pf, frm, &m.counter);
            kite_packet_FifoGetMinFrmNo(m.pf);
            kite_packet_FifoGetMaxFrmNo(m.pf);
            kite_packet_FifoCountByFrmNo(m.pf, frm);
            kite_packet_FifoGetFrmCount(m.pf);
            break;
        case 13: {
            // The frame size depends on pos, so blocks of one frame can disagree about it: pos 0
            // claims 1 byte, pos 2 claims 1401.
            KiteBlock *n = block(frm, pos, 1 + uint32_t(pos) * 700);
            if (kite_block_FifoPutByPassSameBlock(m.bf, n) != 0)
                m.blockBytes += n->length;
            else
                kite_block_Release(n);
            break;
        }
        case 14: {
            uint16_t positions[64];
            uint32_t count = 0;
            // The last argument is the room in bytes, two per position: pos 70 gives 10 bytes and
            // so at most 5 results, pos 65 gives none, and the largest, 128, is exactly the array.
            int r = kite_block_FifoGetLostPos(m.bf, frm, &count, positions, (pos % 65) * 2);
            require(count <= uint32_t(pos % 65));
            require(r == 0 || r == 1);
            break;
        }
        case 15:
            if (pos & 1)
                m.takeBlock(kite_block_FifoGetByFrmNo(m.bf, frm), frm, true);
            else
                m.takeBlock(kite_block_FifoGet(m.bf), 0, false);
            break;
        }
        // Checking after every operation stops the run at the one that broke the totals.
        m.check();
        if ((mode & KITE_FIFO_ORDERED) && kite_packet_FifoCount(m.pf) != 0) {
            // The keys present stay within half the number space, oldest to newest.
            const uint32_t mask = (mode & KITE_FIFO_KEY16) ? 0xFFFF : 0xFFFFFFFF;
            // The mask keeps the distance right across a wrap: with 16-bit keys, oldest 0xFFF0 and
            // newest 0x0005 are 0x15 apart, well within 0x7FFF.
            const uint32_t width = (kite_packet_FifoGetMaxFrmNo(m.pf) - kite_packet_FifoGetMinFrmNo(m.pf)) & mask;
            require(width <= mask / 2);
        }
    }
    // Emptying returns the bytes it freed, which must equal what the tally says is left; it needs
    // the FIFOs alive, so their release comes after.
    require(kite_packet_FifoEmpty(m.pf) == m.packetBytes);
    require(kite_block_FifoEmpty(m.bf) == m.blockBytes);
    kite_packet_FifoRelease(m.pf);
    kite_block_FifoRelease(m.bf);
    return 0;
}
