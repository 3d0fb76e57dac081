#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app_md5.h"
#include "test_support.h"

static std::string Hex(const unsigned char d[16])
{
    char s[33];
    for (int i = 0; i < 16; i++)
        snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

// Feeds the data in uneven chunks, as a download does.
static std::string Md5Of(const std::vector<unsigned char> &data, size_t chunk)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    for (size_t off = 0; off < data.size(); off += chunk)
        MD5_Update(&ctx, data.data() + off, static_cast<unsigned>(std::min(chunk, data.size() - off)));
    unsigned char d[16];
    MD5_Final(&ctx, d);
    return Hex(d);
}

TEST(Md5, KnownVectors)
{
    struct { const char *in, *md5; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(Md5Of(std::vector<unsigned char>(s.begin(), s.end()), 7), c.md5) << c.in;
    }
}

TEST(Md5, AgreesWithMd5sumOnManySizes)
{
    char dir[] = "/tmp/md5-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::mt19937 rng(1234);
    const size_t sizes[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4095, 65536, 1048583};
    for (size_t size : sizes) {
        std::vector<unsigned char> data(size);
        for (auto &b : data)
            b = static_cast<unsigned char>(rng());
        std::string path = std::string(dir) + "/f" + std::to_string(size);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
        std::string expect = RunCapture("md5sum " + path).substr(0, 32);
        ASSERT_EQ(expect.size(), 32u);
        for (size_t chunk : {size_t(1), size_t(63), size_t(64), size_t(1500), size + 1}) {
            if (chunk == 1 && size > 70000)
                continue;
            EXPECT_EQ(Md5Of(data, chunk), expect) << "size " << size << " chunk " << chunk;
        }
    }
    RunCapture(std::string("rm -rf ") + dir);
}
