// Every multiply kernel this CPU runs gives the same bytes: parity equal to
// a bit-by-bit field product and to ISA-L's for the same matrix, over block
// lengths around every register and column edge, several output rows at a
// time, unaligned blocks, and nothing written outside the outputs; decoding
// on each kernel rebuilds the lost blocks. A kernel is usable exactly when
// the CPU has what it needs.
#include "FEC_rs.h"
#include "fec_test_util.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Blocks inside one buffer with guard bytes before and after each, starting
// `skew` bytes past a 64-byte boundary. Inputs and outputs get different
// guard bytes: every row of the code sums to 1, so a kernel that read and
// wrote past the end would copy an input's guard byte into the output's.
struct Blocks {
    static constexpr size_t kGuard = 64;
    Blocks(int n, size_t len, size_t skew, uint8_t guard)
        : len(len), stride((len + 2 * kGuard + 63) / 64 * 64 + 64), skew(skew), guard(guard)
    {
        storage.assign(size_t(n) * stride + 64, guard);
        for (int i = 0; i < n; i++)
            ptrs.push_back(Base() + size_t(i) * stride + kGuard + skew);
    }
    uint8_t *Base()
    {
        const auto addr = reinterpret_cast<uintptr_t>(storage.data());
        return storage.data() + ((64 - addr % 64) % 64);
    }
    void Fill(std::mt19937 &rng)
    {
        for (uint8_t *p : ptrs)
            for (size_t j = 0; j < len; j++)
                p[j] = uint8_t(rng());
    }
    bool GuardsIntact() const
    {
        for (uint8_t *p : ptrs)
            for (size_t j = 1; j <= kGuard; j++)
                if (p[-ptrdiff_t(j)] != guard || p[len + j - 1] != guard)
                    return false;
        return true;
    }
    std::vector<uint8_t> Block(int i) const { return std::vector<uint8_t>(ptrs[size_t(i)], ptrs[size_t(i)] + len); }
    std::vector<const uint8_t *> In() const { return {ptrs.begin(), ptrs.end()}; }

    size_t len, stride, skew;
    uint8_t guard;
    std::vector<uint8_t> storage;
    std::vector<uint8_t *> ptrs;
};

class FecKernel : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!fec_kernel_usable(GetParam()))
            GTEST_SKIP() << fec_kernel_name(GetParam()) << " does not run on this CPU";
    }
    Code New(int d, int p) { return Code(reed_solomon_new_on_kernel(d, p, GetParam()), reed_solomon_release); }
    std::mt19937 rng{GetParam() + 1u};
};

TEST_P(FecKernel, ParityEqualsTheFieldProductAtEveryEdge)
{
    const size_t lengths[] = {1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 300, 511, 1044, 4099};
    const int shapes[][2] = {{1, 1}, {3, 5}, {20, 1}, {7, 9}, {25, 4}};
    for (auto [d, p] : shapes)
        for (size_t len : lengths) {
            const size_t skew = (len + size_t(d)) % 7;
            SCOPED_TRACE(testing::Message() << d << "+" << p << " len " << len << " skew " << skew);
            Code rs = New(d, p);
            ASSERT_TRUE(rs);
            Blocks data(d, len, skew, 0x3C), parity(p, len, 6 - skew, 0xA5);
            data.Fill(rng);
            auto in = data.In();
            ASSERT_EQ(reed_solomon_encode(rs.get(), in.data(), parity.ptrs.data(), int(len)), 0);
            for (int r = 0; r < p; r++) {
                std::vector<uint8_t> want(len, 0);
                for (int i = 0; i < d; i++)
                    for (size_t j = 0; j < len; j++)
                        want[j] ^= SlowMul(rs->parity[r * d + i], in[size_t(i)][j]);
                ASSERT_EQ(parity.Block(r), want) << "row " << r;
            }
            EXPECT_TRUE(parity.GuardsIntact());
            EXPECT_TRUE(data.GuardsIntact());
        }
}

TEST_P(FecKernel, ParityEqualsIsal)
{
    const int shapes[][2] = {{10, 1}, {16, 1}, {20, 1}, {25, 1}, {20, 4}, {64, 8}, {200, 55}};
    for (auto [d, p] : shapes)
        for (size_t len : {size_t(1044), size_t(64), size_t(33)}) {
            SCOPED_TRACE(testing::Message() << d << "+" << p << " len " << len);
            Code rs = New(d, p);
            ASSERT_TRUE(rs);
            Blocks data(d, len, 0, 0x3C), ours(p, len, 0, 0xA5), isal(p, len, 0, 0xA5);
            data.Fill(rng);
            auto in = data.In();
            ASSERT_EQ(reed_solomon_encode(rs.get(), in.data(), ours.ptrs.data(), int(len)), 0);
            std::vector<uint8_t> tables(size_t(32) * d * p);
            ec_init_tables(d, p, rs->parity, tables.data());
            ec_encode_data(int(len), d, p, tables.data(), data.ptrs.data(), isal.ptrs.data());
            for (int r = 0; r < p; r++)
                ASSERT_EQ(ours.Block(r), isal.Block(r)) << "row " << r;
        }
}

TEST_P(FecKernel, DecodeRebuildsLostBlocks)
{
    const int shapes[][3] = {{20, 1, 1044}, {20, 3, 1044}, {12, 6, 100}, {5, 2, 20}};
    for (auto [d, p, len] : shapes) {
        SCOPED_TRACE(testing::Message() << d << "+" << p);
        Code rs = New(d, p);
        ASSERT_TRUE(rs);
        Blocks data(d, size_t(len), 3, 0x3C), parity(p, size_t(len), 1, 0xA5);
        data.Fill(rng);
        auto in = data.In();
        ASSERT_EQ(reed_solomon_encode(rs.get(), in.data(), parity.ptrs.data(), len), 0);
        std::vector<std::vector<uint8_t>> want;
        for (int i = 0; i < d; i++)
            want.push_back(data.Block(i));
        for (int round = 0; round < 10; round++) {
            const int lost = 1 + int(rng() % unsigned(p));
            std::vector<int> idx(static_cast<size_t>(d)), rows(static_cast<size_t>(p));
            std::iota(idx.begin(), idx.end(), 0);
            std::iota(rows.begin(), rows.end(), 0);
            std::shuffle(idx.begin(), idx.end(), rng);
            std::shuffle(rows.begin(), rows.end(), rng);
            idx.resize(size_t(lost));
            rows.resize(size_t(lost));
            for (int e : idx)
                std::fill_n(data.ptrs[size_t(e)], len, 0xEE);
            std::vector<const uint8_t *> given;
            for (int r : rows)
                given.push_back(parity.ptrs[size_t(r)]);
            ASSERT_EQ(reed_solomon_decode(rs.get(), data.ptrs.data(), len, given.data(), rows.data(), idx.data(), lost),
                      0);
            for (int i = 0; i < d; i++)
                ASSERT_EQ(data.Block(i), want[size_t(i)]) << "block " << i;
            EXPECT_TRUE(data.GuardsIntact());
        }
    }
}

std::vector<int> AllKernels()
{
    std::vector<int> k(static_cast<size_t>(fec_kernel_count()));
    std::iota(k.begin(), k.end(), 0);
    return k;
}

std::string KernelCaseName(const testing::TestParamInfo<int> &info)
{
    std::string name = fec_kernel_name(info.param);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Kernels, FecKernel, ::testing::ValuesIn(AllKernels()), KernelCaseName);

// The flags of the first CPU in /proc/cpuinfo, where the Linux kernel leaves
// out those whose registers it does not save.
std::set<std::string> CpuFlags()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("flags", 0) == 0 && line.find(':') != std::string::npos) {
            std::istringstream words(line.substr(line.find(':') + 1));
            return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        }
    return {};
}

// A kernel is usable exactly when the kernel of the PC reports the CPU flags
// it needs: the cases above skip a kernel the product says this CPU cannot
// run, and a broken CPU check would otherwise move every camera to a slower
// kernel with every test passing.
class FecKernelCpu : public ::testing::TestWithParam<int> {};

TEST_P(FecKernelCpu, UsableExactlyWhenTheCpuReportsItsFlags)
{
    const std::map<std::string, std::vector<std::string>> needs = {
        {"gfni-avx512", {"gfni", "avx512f", "avx512bw"}},
        {"gfni-avx2", {"gfni", "avx2"}},
        {"avx512", {"avx512f", "avx512bw"}},
        {"avx2", {"avx2"}},
        {"ssse3", {"ssse3"}},
        {"table", {}},
    };
    const std::string name = fec_kernel_name(GetParam());
    const auto it = needs.find(name);
    ASSERT_NE(it, needs.end()) << name << ": the CPU flags it needs are not listed here";
    const std::set<std::string> flags = CpuFlags();
    std::string lacking;
    for (const std::string &flag : it->second)
        if (!flags.count(flag))
            lacking += " " + flag;
    EXPECT_EQ(fec_kernel_usable(GetParam()), lacking.empty())
        << name << (lacking.empty() ? ": /proc/cpuinfo has every flag it needs" : ": /proc/cpuinfo lacks" + lacking);
}

INSTANTIATE_TEST_SUITE_P(Kernels, FecKernelCpu, ::testing::ValuesIn(AllKernels()), KernelCaseName);

// The portable kernel is last and runs anywhere; the chosen one is the first
// this CPU runs.
TEST(FecKernelChoice, FirstUsableKernelIsChosen)
{
    const int count = fec_kernel_count();
    ASSERT_GT(count, 0);
    EXPECT_STREQ(fec_kernel_name(count - 1), "table");
    EXPECT_TRUE(fec_kernel_usable(count - 1));
    int first = 0;
    while (!fec_kernel_usable(first))
        first++;
    EXPECT_EQ(fec_kernel_chosen(), first);
    Code rs(reed_solomon_new(20, 1), reed_solomon_release);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->kernel, first);
    EXPECT_EQ(reed_solomon_new_on_kernel(20, 1, count), nullptr);
    EXPECT_EQ(fec_kernel_name(count), nullptr);
}

}  // namespace
