// FEC throughput: parity encode and single-erasure decode of groups of 10 to
// 25 data shards of 1044 bytes with one parity shard, as the AV layer sends
// them, beside ISA-L fed the same matrix. MB/s of data shards per core (one
// thread). Parity must be byte-identical to ISA-L's.
//
// Columns: ours (code taken per group from the per-shape cache, as the glue
// does), ours_rebuilt (the code rebuilt for every group), isal (tables made
// once). Last line: ratio_to_isal=<ours / isal encode at 20 data shards>.
#include "FEC_rs.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace {

constexpr int kShard = 1044;
constexpr int kParity = 1;

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Best MB/s of data over a few timed runs of `fn` (one group per call).
template <class Fn>
double Measure(int d, Fn fn)
{
    double best = 0;
    for (int rep = 0; rep < 5; rep++) {
        long groups = 0;
        const double start = Now();
        double elapsed = 0;
        do {
            for (int i = 0; i < 64; i++)
                fn();
            groups += 64;
            elapsed = Now() - start;
        } while (elapsed < 0.1);
        best = std::max(best, double(groups) * d * kShard / elapsed / 1e6);
    }
    return best;
}

volatile uint8_t g_sink;

}  // namespace

int main()
{
    fec_init();
    std::mt19937 rng(1);
    double ratio20 = 0;
    printf("%-6s %-4s %12s %14s %12s %8s\n", "shards", "op", "ours_MB/s", "rebuilt_MB/s", "isal_MB/s", "ratio");
    for (int d = 10; d <= 25; d++) {
        auto data = std::vector<std::vector<uint8_t>>(size_t(d), std::vector<uint8_t>(kShard));
        for (auto &b : data)
            for (auto &x : b)
                x = uint8_t(rng());
        std::vector<uint8_t> ours(kShard), isal(kShard);
        std::vector<const uint8_t *> in;
        std::vector<uint8_t *> in_mut;
        for (auto &b : data) {
            in.push_back(b.data());
            in_mut.push_back(b.data());
        }
        uint8_t *ours_out[] = {ours.data()};
        uint8_t *isal_out[] = {isal.data()};

        auto code = reed_solomon_cached(d, kParity);
        std::vector<uint8_t> tables(size_t(32) * d * kParity);
        ec_init_tables(d, kParity, code->parity, tables.data());

        reed_solomon_encode(code.get(), in.data(), ours_out, kShard);
        ec_encode_data(kShard, d, kParity, tables.data(), in_mut.data(), isal_out);
        if (ours != isal) {
            fprintf(stderr, "parity differs from ISA-L at %d data shards\n", d);
            return 1;
        }

        const double enc_ours = Measure(d, [&] {
            auto rs = reed_solomon_cached(d, kParity);
            reed_solomon_encode(rs.get(), in.data(), ours_out, kShard);
            g_sink = ours[0];
        });
        const double enc_rebuilt = Measure(d, [&] {
            ReedSolomon *rs = reed_solomon_new(d, kParity);
            reed_solomon_encode(rs, in.data(), ours_out, kShard);
            reed_solomon_release(rs);
            g_sink = ours[0];
        });
        const double enc_isal = Measure(d, [&] {
            ec_encode_data(kShard, d, kParity, tables.data(), in_mut.data(), isal_out);
            g_sink = isal[0];
        });
        printf("%-6d %-4s %12.0f %14.0f %12.0f %8.3f\n", d, "enc", enc_ours, enc_rebuilt, enc_isal,
               enc_ours / enc_isal);
        if (d == 20)
            ratio20 = enc_ours / enc_isal;

        // Single erasure: the middle shard is lost and rebuilt from the rest
        // and the parity.
        const int lost = d / 2;
        std::vector<uint8_t> saved = data[size_t(lost)];
        const uint8_t *par[] = {ours.data()};
        const int rows[] = {0};
        const int erased[] = {lost};
        auto decode_ours = [&](const ReedSolomon *rs) {
            reed_solomon_decode(rs, in_mut.data(), kShard, par, rows, erased, 1);
            g_sink = data[size_t(lost)][0];
        };
        decode_ours(code.get());
        if (data[size_t(lost)] != saved) {
            fprintf(stderr, "decode failed at %d data shards\n", d);
            return 1;
        }
        const double dec_ours = Measure(d, [&] { decode_ours(reed_solomon_cached(d, kParity).get()); });
        const double dec_rebuilt = Measure(d, [&] {
            ReedSolomon *rs = reed_solomon_new(d, kParity);
            decode_ours(rs);
            reed_solomon_release(rs);
        });
        // ISA-L: invert the surviving rows, make tables, run one output row.
        std::vector<uint8_t> sub(size_t(d) * d), inv(size_t(d) * d), dec_tables(size_t(32) * d);
        std::vector<uint8_t *> survivors;
        for (int i = 0, r = 0; i < d; i++)
            if (i != lost) {
                memcpy(&sub[size_t(r++) * d], code->m + size_t(i) * d, size_t(d));
                survivors.push_back(data[size_t(i)].data());
            }
        memcpy(&sub[size_t(d - 1) * d], code->parity, size_t(d));
        survivors.push_back(ours.data());
        std::vector<uint8_t> isal_rebuilt(kShard);
        uint8_t *isal_dec_out[] = {isal_rebuilt.data()};
        const double dec_isal = Measure(d, [&] {
            std::vector<uint8_t> work = sub;
            gf_invert_matrix(work.data(), inv.data(), d);
            ec_init_tables(d, 1, &inv[size_t(lost) * d], dec_tables.data());
            ec_encode_data(kShard, d, 1, dec_tables.data(), survivors.data(), isal_dec_out);
            g_sink = isal_rebuilt[0];
        });
        if (isal_rebuilt != saved) {
            fprintf(stderr, "ISA-L decode differs at %d data shards\n", d);
            return 1;
        }
        printf("%-6d %-4s %12.0f %14.0f %12.0f %8.3f\n", d, "dec", dec_ours, dec_rebuilt, dec_isal,
               dec_ours / dec_isal);
    }
    printf("parity identical to ISA-L for 10..25 data shards\n");
    printf("ratio_to_isal=%.3f\n", ratio20);
    return 0;
}
