// Packet readers of the new AV dialect, fed one received packet as the
// channel's receive step sorts it by its outer type: data, IO-control and FEC
// packets through AVNew_Locate, acknowledgements, reports and the internal
// IO-control payloads through their readers. Whatever a reader accepts must
// lie inside the packet and write back to the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_require.h"
#include "KiteAV_newpkt.h"
#include "le_bytes.h"

namespace {

void located(const uint8_t *pkt, size_t len, const AVNewLayout &l)
{
    require(l.piece_off >= AVNEW_OUTER_LEN && l.payload_off == l.piece_off + AVNEW_PIECE_LEN);
    require(l.payload_off + l.piece.length <= len);
    require(l.report_off == 0 || l.report_off + AVNEW_REPORT_BLOCK_LEN <= l.piece_off);
    require(l.fec_off == 0 || l.fec_off + AVNEW_FEC_BLOCK_LEN <= l.piece_off);
    uint8_t back[AVNEW_PIECE_LEN];
    AVNew_WritePiece(back, l.piece);
    require(memcmp(back, pkt + l.piece_off, AVNEW_PIECE_LEN) == 0);
    uint8_t outer[AVNEW_OUTER_LEN];
    AVNew_WriteOuter(outer, l.outer);
    require(memcmp(outer, pkt, AVNEW_OUTER_LEN) == 0);
    if (l.fec_off != 0) {
        AVFecBlock fec;
        AVNew_ReadFecBlock(pkt + l.fec_off, &fec);
        uint8_t f[AVNEW_FEC_BLOCK_LEN];
        memcpy(f, pkt + l.fec_off, sizeof f);
        AVNew_WriteFecBlock(f, fec);
        require(memcmp(f, pkt + l.fec_off, 5) == 0); // group, index, counts; the rest is padding
    }
    // IO-control pieces start with the type word; internal types carry a buffer message.
    if (l.outer.type == AVNEW_TYPE_CONTROL && l.piece.length >= 4) {
        uint32_t type = LeGet32(pkt + l.payload_off);
        AVNewBufferMsg m;
        if (type >= AVNEW_IO_SERVER_RESET && type <= AVNEW_IO_CLIENT_CLEAN_REPLY &&
            AVNew_ReadBufferMsg(pkt + l.payload_off + 4, l.piece.length - 4, type, &m)) {
            uint8_t w[8];
            size_t n = AVNew_WriteBufferMsg(w, type, m);
            require(n <= l.piece.length - 4u && memcmp(w, pkt + l.payload_off + 4, n) == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so a read past the packet's end is caught.
    std::vector<uint8_t> pkt(data, data + size);
    AVNewOuterHeader outer;
    if (size >= AVNEW_OUTER_LEN)
        AVNew_ReadOuter(pkt.data(), &outer);
    AVNewLayout l;
    if (AVNew_Locate(pkt.data(), size, &l))
        located(pkt.data(), size, l);
    if (size < AVNEW_OUTER_LEN)
        return 0;
    if (outer.type == AVNEW_TYPE_ACK) {
        auto *ack = new AVNewAck;
        if (AVNew_ReadAck(pkt.data(), size, ack)) {
            require(ack->count <= AVNEW_ACK_MAX_ENTRIES);
            std::vector<uint8_t> back(AVNEW_ACK_FIXED_LEN + 2 * AVNEW_ACK_MAX_ENTRIES + 2);
            size_t n = AVNew_WriteAck(back.data(), back.size(), outer, *ack);
            require(n >= AVNEW_ACK_FIXED_LEN && (ack->count == 0 || n <= size));
            require(memcmp(back.data(), pkt.data(), ack->count ? n : AVNEW_ACK_FIXED_LEN) == 0);
        }
        delete ack;
    } else if (outer.type == AVNEW_TYPE_REPORT) {
        AVNewReport r;
        if (AVNew_ReadReport(pkt.data(), size, &r)) {
            uint8_t back[AVNEW_REPORT_LEN];
            require(AVNew_WriteReport(back, r) == AVNEW_REPORT_LEN);
            require(memcmp(back + AVNEW_OUTER_LEN, pkt.data() + AVNEW_OUTER_LEN, AVNEW_REPORT_LEN - AVNEW_OUTER_LEN) ==
                    0);
        }
    }
    return 0;
}
