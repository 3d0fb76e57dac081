// bench_fec: Reed-Solomon parity encode of groups of 1044-byte shards, as the
// AV layer sends them, on every multiply kernel this CPU runs, each against
// ISA-L's ec_encode_data on the same matrix and data (parity checked
// byte-identical first). MB/s of data shards on one thread; the code is built
// once per shape and held, as the channel's encoder holds it. Our run and
// ISA-L's alternate, and each figure is the median of several such pairs.
//
// Columns: ours, isal (ec_encode_data, which picks ISA-L's best code for
// this CPU), ratio (median of the per-pair ratios), and where ISA-L exports
// one, its code for the same instruction set (isal_same, same_ratio): what
// the ratio would be on a CPU whose best is that instruction set.
// Then: single-erasure decode and the cost of building a code.
//
// ISA-L's AVX-512 code returns with the upper register halves in use, which
// slows any SSE code run after it several times over (ours and ISA-L's own
// SSE code alike); each ISA-L call here is followed by vzeroupper, as a
// program mixing the two would need.
// Last line: ratio_to_isal=<ratio of the chosen kernel, 20 data + 1 parity>.
#include "FEC_rs.h"
#include "bench_cli.h"

#include <cpuid.h>
#include <immintrin.h>
#include <isa-l/erasure_code.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kShard = 1044;
constexpr int kPairs = 9;           // alternating pairs of runs per figure
constexpr double kRunSeconds = 0.01;

using Code = std::unique_ptr<ReedSolomon, decltype(&reed_solomon_release)>;
using IsalEncode = void (*)(int, int, int, unsigned char *, unsigned char **, unsigned char **);

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

volatile uint8_t g_sink;

__attribute__((target("avx"))) void ZeroUpperAvx() { _mm256_zeroupper(); }

bool HasAvx()
{
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 28));
}

// Clears the upper register halves that ISA-L's AVX code leaves in use.
void ZeroUpper()
{
    static const bool avx = HasAvx();
    if (avx)
        ZeroUpperAvx();
}

// Groups per second of fn over one timed run.
double Rate(const std::function<void()> &fn)
{
    long groups = 0;
    const double start = Now();
    double elapsed;
    do {
        for (int i = 0; i < 32; i++)
            fn();
        groups += 32;
        elapsed = Now() - start;
    } while (elapsed < kRunSeconds);
    return double(groups) / elapsed;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double ours, other, ratio;  // MB/s, MB/s, median of per-pair ratios
};

// Alternates runs of a and b; MB/s of d shards per group.
Figures Compare(int d, const std::function<void()> &a, const std::function<void()> &b)
{
    std::vector<double> ra, rb, ratio;
    for (int i = 0; i < kPairs; i++) {
        const double x = Rate(a), y = Rate(b);
        ra.push_back(x);
        rb.push_back(y);
        ratio.push_back(x / y);
    }
    const double mb = double(d) * kShard / 1e6;
    return {Median(ra) * mb, Median(rb) * mb, Median(ratio)};
}

struct Group {
    int d, p;
    std::vector<std::vector<uint8_t>> data, ours, isal;
    std::vector<const uint8_t *> in;
    std::vector<uint8_t *> in_mut, out_ours, out_isal;
    Group(int d, int p, std::mt19937 &rng)
        : d(d), p(p), data(size_t(d), std::vector<uint8_t>(kShard)), ours(size_t(p), std::vector<uint8_t>(kShard)),
          isal(ours)
    {
        for (auto &b : data) {
            for (auto &x : b)
                x = uint8_t(rng());
            in.push_back(b.data());
            in_mut.push_back(b.data());
        }
        for (int r = 0; r < p; r++) {
            out_ours.push_back(ours[size_t(r)].data());
            out_isal.push_back(isal[size_t(r)].data());
        }
    }
};

// ISA-L's code for the instruction set of one of our kernels, where its
// header declares one.
IsalEncode IsalSameIsa(const std::string &kernel)
{
    if (kernel == "avx2")
        return ec_encode_data_avx2;
    if (kernel == "ssse3")
        return ec_encode_data_sse;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    BenchCommandLine(argc, argv,
                     "Reed-Solomon parity encode of 1044-byte shards on every multiply kernel this CPU runs, against "
                     "ISA-L's\nec_encode_data on the same data (MB/s on one thread); single-erasure decode; building a "
                     "code.\nLast line: ratio_to_isal=<ratio of the chosen kernel, 20 data + 1 parity>");
    fec_init();
    std::mt19937 rng(1);
    const int chosen = fec_kernel_chosen();
    const int shapes[][2] = {{10, 1}, {15, 1}, {20, 1}, {25, 1}, {20, 4}};
    double ratio_chosen = 0;

    printf("parity encode, %d-byte shards, MB/s of data shards on one thread, median of %d alternating pairs\n",
           kShard, kPairs);
    printf("%-12s %-6s %10s %10s %7s %10s %10s\n", "kernel", "shape", "ours", "isal", "ratio", "isal_same",
           "same_ratio");
    for (int k = 0; k < fec_kernel_count(); k++) {
        if (!fec_kernel_usable(k))
            continue;
        const std::string name = fec_kernel_name(k);
        for (auto [d, p] : shapes) {
            Group g(d, p, rng);
            Code code(reed_solomon_new_on_kernel(d, p, k), reed_solomon_release);
            std::vector<uint8_t> tables(size_t(32) * d * p);
            ec_init_tables(d, p, code->parity, tables.data());
            reed_solomon_encode(code.get(), g.in.data(), g.out_ours.data(), kShard);
            ec_encode_data(kShard, d, p, tables.data(), g.in_mut.data(), g.out_isal.data());
            ZeroUpper();
            if (g.ours != g.isal) {
                fprintf(stderr, "%s: parity differs from ISA-L at %d+%d\n", name.c_str(), d, p);
                return 1;
            }
            auto ours = [&] {
                reed_solomon_encode(code.get(), g.in.data(), g.out_ours.data(), kShard);
                g_sink = g.ours[0][0];
            };
            const Figures f = Compare(d, ours, [&] {
                ec_encode_data(kShard, d, p, tables.data(), g.in_mut.data(), g.out_isal.data());
                ZeroUpper();
                g_sink = g.isal[0][0];
            });
            char same[48] = "";
            if (IsalEncode isal_same = IsalSameIsa(name)) {
                const Figures s = Compare(d, ours, [&] {
                    isal_same(kShard, d, p, tables.data(), g.in_mut.data(), g.out_isal.data());
                    ZeroUpper();
                    g_sink = g.isal[0][0];
                });
                if (g.ours != g.isal) {
                    fprintf(stderr, "%s: parity differs from ISA-L's same-ISA code at %d+%d\n", name.c_str(), d, p);
                    return 1;
                }
                snprintf(same, sizeof same, "%10.0f %10.3f", s.other, s.ratio);
            }
            const std::string shape = std::to_string(d) + "+" + std::to_string(p);
            printf("%-12s %-6s %10.0f %10.0f %7.3f %s\n", name.c_str(), shape.c_str(), f.ours, f.other, f.ratio, same);
            if (k == chosen && d == 20 && p == 1)
                ratio_chosen = f.ratio;
        }
    }
    printf("parity byte-identical to ISA-L's for every kernel and shape above\n");

    // One lost data shard of 20, rebuilt from the other 19 and the parity:
    // the matrix is inverted for every group (as a receiver does), ISA-L's
    // too (gf_invert_matrix, tables, one output row).
    {
        const int d = 20, lost = 7;
        Group g(d, 1, rng);
        Code code(reed_solomon_new(d, 1), reed_solomon_release);
        reed_solomon_encode(code.get(), g.in.data(), g.out_ours.data(), kShard);
        const std::vector<uint8_t> saved = g.data[lost];
        const uint8_t *par[] = {g.ours[0].data()};
        const int rows[] = {0}, erased[] = {lost};
        std::vector<uint8_t> sub(size_t(d) * d), inv(size_t(d) * d), dec_tables(size_t(32) * d);
        std::vector<uint8_t *> survivors;
        for (int i = 0, r = 0; i < d; i++)
            if (i != lost) {
                memcpy(&sub[size_t(r++) * d], code->m + size_t(i) * d, size_t(d));
                survivors.push_back(g.data[size_t(i)].data());
            }
        memcpy(&sub[size_t(d - 1) * d], code->parity, size_t(d));
        survivors.push_back(g.ours[0].data());
        std::vector<uint8_t> rebuilt(kShard);
        uint8_t *isal_out[] = {rebuilt.data()};
        const Figures f = Compare(
            d,
            [&] {
                reed_solomon_decode(code.get(), g.in_mut.data(), kShard, par, rows, erased, 1);
                g_sink = g.data[lost][0];
            },
            [&] {
                std::vector<uint8_t> work = sub;
                gf_invert_matrix(work.data(), inv.data(), d);
                ec_init_tables(d, 1, &inv[size_t(lost) * d], dec_tables.data());
                ec_encode_data(kShard, d, 1, dec_tables.data(), survivors.data(), isal_out);
                ZeroUpper();
                g_sink = rebuilt[0];
            });
        if (g.data[lost] != saved || rebuilt != saved) {
            fprintf(stderr, "decode did not rebuild the lost shard\n");
            return 1;
        }
        printf("decode 20+1, one shard lost, %-12s %8.0f MB/s  isal %8.0f MB/s  ratio %.3f\n",
               fec_kernel_name(chosen), f.ours, f.other, f.ratio);
    }

    // Building a code (matrix inversion and coefficient expansion), which the
    // channel does only when the group shape changes.
    {
        std::vector<double> us;
        for (int i = 0; i < kPairs; i++)
            us.push_back(1e6 / Rate([] { reed_solomon_release(reed_solomon_new(20, 1)); }));
        printf("reed_solomon_new(20, 1) on %s: %.2f us\n", fec_kernel_name(chosen), Median(us));
    }
    printf("chosen kernel: %s\n", fec_kernel_name(chosen));
    printf("ratio_to_isal=%.3f\n", ratio_chosen);
    return 0;
}
