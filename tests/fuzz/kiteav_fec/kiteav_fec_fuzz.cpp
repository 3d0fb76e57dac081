// FEC receive glue of the new AV dialect: a run of received FEC packets
// (outer type 12), each located, filed into the data or parity store by its
// FEC block, with the parity window and a decode attempt for its group, as
// the channel's receive step does. Input: packets, each preceded by its
// 16-bit little-endian length; 50 ms pass between packets. Rebuilt pieces
// handed on must be whole pieces with a good checksum.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../fuzz_require.h"
#include "KiteAV_fec.h"
#include "KiteAV_newpkt.h"

namespace {

void deliver(void *, const uint8_t *piece, uint32_t length)
{
    require(length >= AVNEW_PIECE_LEN && length <= AVFEC_SHARD_LEN);
    AVNewPieceHeader h;
    AVNew_ReadPiece(piece, &h);
    require(h.length >= 1 && h.length <= AVNEW_MAX_PAYLOAD && AVNEW_PIECE_LEN + h.length == length);
    std::vector<uint8_t> header(piece, piece + AVNEW_PIECE_LEN);
    require(avCalculate_checksum(header.data(), piece + AVNEW_PIECE_LEN, h.length) == h.checksum);
}

void receive(AvFecDecoder *dec, const uint8_t *pkt, size_t len, uint32_t now_ms)
{
    AVNewLayout l;
    if (!AVNew_Locate(pkt, len, &l) || l.outer.type != AVNEW_TYPE_FEC)
        return;
    AVFecBlock fec;
    AVNew_ReadFecBlock(pkt + l.fec_off, &fec);
    if (l.piece.kind == AVNEW_TYPE_FEC) {
        if (avPutdecodeDataToFifo(dec->parity, pkt + l.payload_off, l.piece.length, &fec, AVNEW_TYPE_FEC) != 0)
            return;
        avFecParityWindow(dec, fec.group, now_ms);
    } else if (avPutdecodeDataToFifo(dec->data, pkt + l.piece_off, uint32_t(AVNEW_PIECE_LEN + l.piece.length), &fec,
                                     l.piece.kind) != 0) {
        return;
    }
    int r = avCheckDecode(dec, fec.group);
    require(r == 0 || r == -1 || r == AVFEC_NOT_DECODED);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AvFecDecoder dec{};
    if (avFecDecoderInit(&dec, deliver, nullptr) != 0)
        abort();
    uint32_t now = 1000;
    size_t off = 0;
    while (off + 2 <= size) {
        size_t len = data[off] | size_t(data[off + 1]) << 8;
        off += 2;
        if (len > size - off)
            len = size - off;
        // An exact copy, so a read past the packet's end is caught.
        std::vector<uint8_t> pkt(data + off, data + off + len);
        receive(&dec, pkt.data(), len, now);
        off += len;
        now += 50;
    }
    avFecDecoderRelease(&dec);
    return 0;
}
