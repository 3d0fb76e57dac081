// Guarded allocator, shared buffers, tensors and growable arrays.
#include "pellux/ax_core.h"
#include "pellux_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Checks memory handling from the bottom up: the raw bytes around a guarded block, then
// reference-counted buffers, the tensors that use such shared storage, and arrays that grow within
// guarded blocks. Word copies four bytes out with memcpy because a tail guard may sit at an
// unaligned address, as after a 5-byte block. Tests that count messages call ClearLogs first,
// since the log is shared state. Arrays built here start from a null pointer and must be released
// through AX_FREE_RECORD.
uint32_t Word(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(PxGuardedAllocator, BlockLayoutWithUnalignedTailGuard) {
    auto *p = static_cast<uint8_t *>(AX_MALLOC_RECORD(5));
    ASSERT_NE(p, nullptr);
    // The payload follows a 128-byte header: the head guard is at its start, the requested length
    // in its last four bytes. The tail guard comes straight after the payload, with no padding.
    EXPECT_EQ(Word(p - 128), 0x20121220u);
    EXPECT_EQ(Word(p - 4), 5u);
    EXPECT_EQ(Word(p + 5), 0x20171220u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(p[i], 0);
    // Header bytes 4 to 123 lie between the head guard and the length word, which begins at byte
    // 124.
    for (int i = 4; i < 124; i++) EXPECT_EQ(p[-128 + i], 0) << i;
    EXPECT_EQ(ax_block_capacity(p), 5);
    AX_FREE_RECORD(p);
}

TEST(PxGuardedAllocator, ZeroLengthAndNullAreQuiet) {
    ClearLogs();
    EXPECT_EQ(AX_MALLOC_RECORD(0), nullptr);
    AX_FREE_RECORD(nullptr);
    EXPECT_TRUE(Logs().empty());
    // A negative length also returns null, but unlike zero it leaves a message.
    EXPECT_EQ(AX_MALLOC_RECORD(-3), nullptr);
    EXPECT_EQ(CountLogs("malloc len -3 error"), 1);
}

TEST(PxGuardedAllocator, OverrunPastTheEndIsReportedAndFreed) {
    ClearLogs();
    auto *p = static_cast<uint8_t *>(AX_MALLOC_RECORD(8));
    p[8] = 0xAA;  // first byte of the tail guard
    AX_FREE_RECORD(p);
    auto logs = Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].tag, "AX_CORE");
    EXPECT_EQ(logs[0].prio, 6);
    // On a little-endian machine the lowest byte of 0x20171220 is stored first, so overwriting it
    // with 0xAA reads back as 0x201712aa.
    EXPECT_EQ(logs[0].text, "right bound check error 201712aa");
}

TEST(PxGuardedAllocatorDeathTest, DamagedHeadGuardStopsTheProcess) {
    auto *p = static_cast<uint8_t *>(AX_MALLOC_RECORD(8));
    uint8_t saved = p[-128];
    p[-128] = 0;
    // The death test runs the call in a child process, so the free there does not release this
    // process's block.
    EXPECT_DEATH(AX_FREE_RECORD(p), "");
    p[-128] = saved;  // the block survived in this process: give it back
    AX_FREE_RECORD(p);
}

TEST(PxTensorMem, SharingKeepsDataUntilTheLastHolder) {
    ax_tensor_mem_t *a = new ax_tensor_mem_t(16);
    ASSERT_NE(a->data, nullptr);
    std::memset(a->data, 7, 16);
    ax_tensor_mem_t b(*a);
    EXPECT_EQ(*b.ref_count, 2);
    // The first holder lives on the heap so that it can be destroyed while b still uses the
    // buffer. Its destructor may only lower the shared count.
    delete a;
    EXPECT_EQ(*b.ref_count, 1);
    EXPECT_EQ(static_cast<uint8_t *>(b.data)[15], 7);
    ax_tensor_mem_t c;
    c = b;
    // Letting go of the old buffer before taking the new one would be risky here, as both are the
    // same.
    c = c;  // self-assignment keeps the count
    EXPECT_EQ(*b.ref_count, 2);
    EXPECT_EQ(b.alloc_mem(16), b.data);  // same length: same buffer
}

TEST(PxTensor, CreateReusesEqualLengthAndLeavesSharersAlone) {
    int d[4] = {1, 2, 3, 4};
    ax_tensor_t t(d, AX_DTYPE_INT16);
    ASSERT_EQ(t.numel(), 24);
    static_cast<int16_t *>(t.data)[3] = 99;
    // Reuse depends on the byte length, not the shape: both shapes hold 24 elements of 2 bytes, 48
    // bytes in all, so the 99 survives.
    int same[4] = {4, 3, 2, 1};  // same byte length
    t.create(same, AX_DTYPE_INT16);
    EXPECT_EQ(static_cast<int16_t *>(t.data)[3], 99);
    ax_tensor_t other(t);
    int bigger[4] = {2, 2, 3, 4};
    // Now 96 bytes are needed. The tensor moves to a new zeroed buffer and merely drops its share
    // of the old one, which other still holds.
    t.create(bigger, AX_DTYPE_INT16);
    EXPECT_EQ(static_cast<int16_t *>(t.data)[3], 0);
    EXPECT_EQ(static_cast<int16_t *>(other.data)[3], 99);
    EXPECT_NE(t.data, other.data);
    EXPECT_EQ(t.create(d, 8), -1);
}

TEST(PxTensor, ConvertFollowsNumericCasts) {
    int d[4] = {1, 1, 1, 3};
    ax_tensor_t f(d, AX_DTYPE_FLOAT32);
    float fv[3] = {-1.7f, 2.9f, 1e6f};
    std::memcpy(f.data, fv, sizeof fv);
    ax_tensor_t i8 = f.convert(AX_DTYPE_INT8);
    // Conversion from float truncates towards zero: -1.7 gives -1 and 2.9 gives 2, with no
    // rounding.
    EXPECT_EQ(static_cast<int8_t *>(i8.data)[0], -1);
    EXPECT_EQ(static_cast<int8_t *>(i8.data)[1], 2);
    EXPECT_EQ(static_cast<int8_t *>(i8.data)[2], 127);  // saturated, not undefined
    ax_tensor_t i32(d, AX_DTYPE_INT32);
    int32_t iv[3] = {300, -1, 65536 + 5};
    std::memcpy(i32.data, iv, sizeof iv);
    ax_tensor_t u8 = i32.convert(AX_DTYPE_UINT8);
    // Between integers the value wraps instead of saturating: 300 - 256 = 44, and -1 becomes 255.
    EXPECT_EQ(static_cast<uint8_t *>(u8.data)[0], 44);
    EXPECT_EQ(static_cast<uint8_t *>(u8.data)[1], 255);
    ax_tensor_t i64 = i32.convert(AX_DTYPE_FLOAT64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(i64.data) % 8, 0u);  // 64-bit elements aligned
    EXPECT_EQ(static_cast<double *>(i64.data)[1], -1.0);
    i32.set_fix_scale(0.25);
    // Converting to the same type still allocates, so the result can be changed without touching
    // the source. The 0.25 scale is not carried over; the result has -1.
    ax_tensor_t own = i32.convert(AX_DTYPE_INT32);
    EXPECT_NE(own.data, i32.data);
    EXPECT_EQ(own.fix_scale, -1);
    EXPECT_EQ(static_cast<int32_t *>(own.data)[2], 65541);
}

TEST(PxTensor, CopyOfAViewIsZeros) {
    int8_t mine[4] = {1, 2, 3, 4};
    int d[4] = {1, 1, 1, 4};
    ax_tensor_t v;
    // Given a pointer, create uses the caller's memory in place, so mine has to outlive the
    // tensor's use of it.
    v.create(d, AX_DTYPE_INT8, mine);
    EXPECT_EQ(v.data, mine);
    ax_tensor_t c = v.copy();
    for (int i = 0; i < 4; i++) EXPECT_EQ(static_cast<int8_t *>(c.data)[i], 0);
}

TEST(PxTensor, MulAppliesTheFactorToANewBuffer) {
    int d[4] = {1, 1, 1, 3};
    ax_tensor_t t(d, AX_DTYPE_INT16);
    int16_t v[3] = {10, -7, 30000};
    std::memcpy(t.data, v, sizeof v);
    t.set_fix_scale(0.5);
    ax_tensor_t m = t.mul(2.0);
    EXPECT_NE(m.data, t.data);
    EXPECT_EQ(static_cast<int16_t *>(m.data)[0], 20);
    EXPECT_EQ(static_cast<int16_t *>(m.data)[1], -14);
    // 30000 x 2 = 60000 exceeds the int16 range and saturates at 32767.
    EXPECT_EQ(static_cast<int16_t *>(m.data)[2], 32767);
    EXPECT_EQ(static_cast<int16_t *>(t.data)[0], 10);
    // The scale is copied, unlike in convert, and takes no part in the product: 10 x 2 gives 20
    // whatever the scale.
    EXPECT_EQ(m.fix_scale, 0.5);
}

TEST(PxTensor, NormAndDotOfInt8) {
    int d[4] = {1, 1, 1, 70000};
    ax_tensor_t a(d, AX_DTYPE_INT8), b(d, AX_DTYPE_INT8);
    a.set_to(-128);
    b.set_to(2);
    // 70000 x 128^2 overflows 32 bits.
    EXPECT_DOUBLE_EQ(a.norm(), std::sqrt(70000.0 * 16384.0));
    // Each product is -128 x 2 = -256, already too large for int8, so the sum needs a wider type.
    EXPECT_DOUBLE_EQ(a.dot(b), -256.0 * 70000);
    int small[4] = {1, 1, 1, 10};
    ax_tensor_t c(small, AX_DTYPE_INT8);
    EXPECT_EQ(a.dot(c), 0.0);  // different sizes are not read past
    ax_tensor_t f(d, AX_DTYPE_FLOAT32);
    EXPECT_EQ(f.norm(), 0.0);
    EXPECT_EQ(f.dot(a), 0.0);
}

TEST(PxGrowableArrays, TempKeepsItsBlockAndGrowsZeroFilled) {
    ax_int_array_t a{nullptr, 0};
    AX_MALLOC_INC_TEMP(&a, 4);
    ASSERT_NE(a.data, nullptr);
    a.data[0] = 5;
    int *blk = a.data;
    // Two ints fit in the 16 bytes already there, so only the count changes.
    AX_MALLOC_INC_TEMP(&a, 2);
    EXPECT_EQ(a.data, blk);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.data[0], 5);
    // Growth replaces the block and drops the old contents: the 5 stored earlier reads 0
    // afterwards. The new capacity is exact, 100 x 4 = 400 bytes.
    AX_MALLOC_INC_TEMP(&a, 100);
    EXPECT_EQ(a.count, 100);
    EXPECT_EQ(a.data[0], 0);
    EXPECT_EQ(ax_block_capacity(a.data), 400);
    AX_FREE_RECORD(a.data);
}

TEST(PxGrowableArrays, PushBackDoublesAndKeepsContents) {
    ax_detect_box_array_t a{nullptr, 0};
    // Unlike the temporary form, growth here must carry the earlier elements over. Only the first
    // and third pushes need a new block.
    for (int i = 0; i < 5; i++) AX_ARRAY_PUSH_BACK(&a, ax_detect_box_t{i, 0, 0, 0, 0, 0, float(i)});
    EXPECT_EQ(a.count, 5);
    // 1 -> room for 2, 3 -> 6 boxes.
    EXPECT_EQ(ax_block_capacity(a.data), int(6 * sizeof(ax_detect_box_t)));
    for (int i = 0; i < 5; i++) EXPECT_EQ(a.data[i].x0, i);
    AX_FREE_RECORD(a.data);
    ax_detect_box_array_t b{nullptr, 0};
    AX_ARRAY_PUSH_BACK(&b, ax_detect_box_t{});
    EXPECT_EQ(ax_block_capacity(b.data), int(2 * sizeof(ax_detect_box_t)));
    AX_FREE_RECORD(b.data);
}

TEST(PxGrowableArrays, MatrixGrowsToWidthTimesHeight) {
    ax_uchar_matrix_t m{nullptr, 10, 3};
    AX_MALLOC_INC_2D(&m);
    EXPECT_EQ(ax_block_capacity(m.data), 30);
    uint8_t *blk = m.data;
    // 5 x 3 = 15 bytes fit in the 30 already held, so the block stays.
    m.width = 5;
    AX_MALLOC_INC_2D(&m);
    EXPECT_EQ(m.data, blk);
    EXPECT_EQ(m.width, 5);
    AX_FREE_RECORD(m.data);
}

}  // namespace
