/*
 * Keeps sets of opcodes as bitmaps: opcode n is bit n % 32 of word n / 32, so 113 is bit 17 of
 * word 3. Two fixed sets are built once from a common base list and copied out to callers. A
 * peer's words enter through OpCodeSetFromPeer, which limits the count, and MergeOpCodeSupport
 * intersects two sets. Functions that return int give -1 for a null set pointer.
 */
#include "KiteAV_opcode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

OpCodeSet Build(std::initializer_list<uint32_t> extra)
{
    OpCodeSet s{OPCODE_SET_WORDS, {}};
    for (uint32_t op : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 16u, 17u, 112u, 113u})
        AddOpCodeSupport(&s, op);
    for (uint32_t op : extra)
        AddOpCodeSupport(&s, op);
    return s;
}

}  // namespace

int GetOpCodeSupportVer1(OpCodeSet *out)
{
    static const OpCodeSet ver1 = Build({});
    if (!out)
        return -1;
    *out = ver1;
    return 0;
}

int GetOpCodeSupportCurrent(OpCodeSet *out)
{
    static const OpCodeSet current = Build({18, 19, 20});
    if (!out)
        return -1;
    *out = current;
    return 0;
}

int AddOpCodeSupport(OpCodeSet *set, uint32_t opcode)
{
    // A negative count is refused before the cast, which would turn it into a huge limit. The min
    // keeps the index inside words even when count is too large.
    if (!set || set->count < 0 || opcode / 32 >= uint32_t(std::min(set->count, OPCODE_SET_WORDS)))
        return -1;
    set->words[opcode / 32] |= 1u << (opcode % 32);
    return 0;
}

int IsOpCodeSupported(const OpCodeSet *set, uint32_t opcode)
{
    if (!set)
        return -1;
    if (opcode / 32 >= uint32_t(OPCODE_SET_WORDS))
        return 0;
    return (set->words[opcode / 32] >> (opcode % 32)) & 1;
}

int OpCodeBigEndianExchange(const OpCodeSet *src, OpCodeSet *dst)
{
    if (!src || !dst)
        return -1;
    OpCodeSetFromPeer(dst, uint32_t(src->count), src->words);
    return 0;
}

int MergeOpCodeSupport(const OpCodeSet *a, const OpCodeSet *b, OpCodeSet *out)
{
    if (!a || !b || !out)
        return -1;
    const int n = std::clamp(std::min(a->count, b->count), 0, OPCODE_SET_WORDS);
    // The result takes the larger count; words past the smaller one stay zero.
    OpCodeSet r{std::clamp(std::max(a->count, b->count), 0, OPCODE_SET_WORDS), {}};
    for (int i = 0; i < n; i++)
        r.words[i] = a->words[i] & b->words[i];
    *out = r;
    return 0;
}

void DumpOpCodeSupport(const OpCodeSet *set)
{
    if (set)
        printf("%x%x%x%x\n", set->words[3], set->words[2], set->words[1], set->words[0]);
}

void OpCodeSetFromPeer(OpCodeSet *out, uint32_t count, const uint32_t *words)
{
    const uint32_t n = std::min<uint32_t>(count, OPCODE_SET_WORDS);
    // Filling a local first lets words point into *out.
    OpCodeSet r{int32_t(n), {}};
    if (words)
        memcpy(r.words, words, n * sizeof(uint32_t));
    *out = r;
}
