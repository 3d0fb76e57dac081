// Opcode support sets: the bitmap of AV packet types each side announces in
// its start exchange (bit n = bit n % 32 of word n / 32).
#pragma once
#include <cstdint>

constexpr int OPCODE_SET_WORDS = 4;

struct OpCodeSet {
    int32_t count;  // words in use, at most 4
    uint32_t words[OPCODE_SET_WORDS];
};

int GetOpCodeSupportVer1(OpCodeSet *out);     // {0,1,3..10,16,17,112,113}
int GetOpCodeSupportCurrent(OpCodeSet *out);  // Ver1 plus {18,19,20}
int AddOpCodeSupport(OpCodeSet *set, uint32_t opcode);     // -1 when outside the set's words
int IsOpCodeSupported(const OpCodeSet *set, uint32_t opcode);  // 1 present, 0 absent, -1 for null
int OpCodeBigEndianExchange(const OpCodeSet *src, OpCodeSet *dst);
int MergeOpCodeSupport(const OpCodeSet *a, const OpCodeSet *b, OpCodeSet *out);
void DumpOpCodeSupport(const OpCodeSet *set);

// The peer's announced set (count words from the wire, at most 4 kept).
void OpCodeSetFromPeer(OpCodeSet *out, uint32_t count, const uint32_t *words);
