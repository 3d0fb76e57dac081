// Crypto, JSON, HTTPS and log-file helpers of the P2P stack.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kite3rd_crypto.h"
#include "kite_curl_https.h"
#include "kite_log.h"
#include "p2p_test_util.h"
#include "riruri_json.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Each object owns a fresh directory under /tmp and removes it with all its contents when it goes
// out of scope. It must therefore outlive every tool, server or open log that uses a file in it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kite3rd-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

void writeFile(const std::string &path, const std::string &data)
{
    // The temporary stream is flushed and closed at the end of this statement, so a tool started
    // right afterwards sees the whole file.
    std::ofstream(path, std::ios::binary) << data;
}

// Binary mode and stream-buffer iterators keep every byte, white space and zeros included. A file
// that cannot be opened gives an empty string, so a rotated log that does not exist reads as no
// text.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Inputs of every length class: empty, short, block edges, binary, long.
std::vector<std::string> inputTable()
{
    // Lengths 1, 2 and 3 need two, one and no "=" in base64, while 15 to 17 and 31 to 33 straddle
    // the edges of 16-byte AES blocks. The run of zero bytes catches code that stops at a
    // terminator.
    std::vector<std::string> t = {"", "a", "ab", "abc", "hello world\n", std::string(15, 'x'),
                                  std::string(16, 'y'), std::string(17, 'z'), std::string(31, '\0'),
                                  std::string(32, '\xff'), std::string(33, '\x80')};
    std::string bin;
    // 37 is odd, so 256 steps in a row hit every byte value once, starting 11, 48, 85; 1000 bytes
    // go round almost four times.
    for (int i = 0; i < 1000; i++)
        bin += static_cast<char>((i * 37 + 11) & 0xFF);
    t.push_back(bin);
    t.push_back(std::string(4096, 'q'));
    return t;
}

TEST(Crypto, Sha256MatchesSha256sum)
{
    TempDir dir;
    for (const auto &in : inputTable()) {
        writeFile(dir.file("in"), in);
        std::string expect = RunCapture("sha256sum " + dir.file("in")).substr(0, 64);
        uint8_t out[32];
        ASSERT_EQ(KITE3rdSHA256(reinterpret_cast<const uint8_t *>(in.data()), in.size(), out, sizeof out), 0);
        EXPECT_EQ(hex(out, 32), expect) << "input length " << in.size();
    }
    uint8_t small[31];
    EXPECT_EQ(KITE3rdSHA256(reinterpret_cast<const uint8_t *>("a"), 1, small, sizeof small), -1);
}

TEST(Crypto, Base64MatchesBase64Tool)
{
    TempDir dir;
    for (const auto &in : inputTable()) {
        writeFile(dir.file("in"), in);
        // -w0 turns off the tool's line breaks, which would otherwise split results longer than 76
        // characters, such as the 5464 for the 4096-byte input.
        std::string expect = RunCapture("base64 -w0 " + dir.file("in"));
        // Encoding and decoding each hand back memory that the caller releases with free. Decoded
        // data may hold zero bytes, so the string below is rebuilt from pointer and count, not up
        // to a terminator.
        char *text = nullptr;
        int n = KITE3rdBase64Encode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), &text);
        ASSERT_EQ(n, static_cast<int>(expect.size()));
        EXPECT_EQ(std::string(text), expect) << "a terminated text, also for an empty input";
        uint8_t *back = nullptr;
        int m = KITE3rdBase64Decode(text, static_cast<size_t>(n), &back);
        ASSERT_EQ(m, static_cast<int>(in.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), static_cast<size_t>(m)), in);
        free(text);
        free(back);
    }
    uint8_t *out = nullptr;
    // Five characters are no multiple of four; in the next call the length is right but "!" is not
    // in the base64 alphabet.
    EXPECT_EQ(KITE3rdBase64Decode("abcde", 5, &out), -1002);
    EXPECT_EQ(KITE3rdBase64Decode("ab!=", 4, &out), -1002);
}

TEST(Crypto, Aes256CbcMatchesOpensslEnc)
{
    TempDir dir;
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 16; i++)
        iv[i] = static_cast<uint8_t>(0xF0 - i);
    // With -K and -iv openssl derives nothing from a password and writes no salt header, so its
    // file is bare ciphertext and can be compared byte for byte.
    std::string opts = " -K " + hex(key, 32) + " -iv " + hex(iv, 16);
    for (const auto &in : inputTable()) {
        writeFile(dir.file("in"), in);
        int st = -1;
        RunCapture("openssl enc -aes-256-cbc" + opts + " -in " + dir.file("in") + " -out " + dir.file("enc"), &st);
        ASSERT_EQ(st, 0);
        std::string expect = readFile(dir.file("enc"));
        // The padding adds 1 to 16 bytes: 0 bytes become 16, 15 become 16 and 16 become 32. The
        // input size plus 16 is therefore always enough.
        std::vector<uint8_t> out(in.size() + 16);
        int n = KITE3rdAESEncrypt(0, reinterpret_cast<const uint8_t *>(in.data()), in.size(), key, iv, out.data());
        ASSERT_EQ(n, static_cast<int>(expect.size())) << "input length " << in.size();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n)), expect);

        // And the other way: what openssl encrypted, we decrypt.
        std::vector<uint8_t> plain(expect.size() + 16);
        int m = KITE3rdAESDecrypt(0, reinterpret_cast<const uint8_t *>(expect.data()), expect.size(), key, iv,
                                  plain.data());
        ASSERT_EQ(m, static_cast<int>(in.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(m)), in);
    }
    uint8_t out[32];
    EXPECT_EQ(KITE3rdAESEncrypt(1, key, 16, key, iv, out), -1);
    EXPECT_EQ(KITE3rdAESDecrypt(2, key, 16, key, iv, out), -1);
    EXPECT_LT(KITE3rdAESDecrypt(0, key, 15, key, iv, out), 0) << "not a whole block";
}

TEST(Json, ParsingAcceptsOnlyObjectsAndArrays)
{
    RiruriJson h = nullptr;
    // A number or a string is valid JSON, so it is refused by its type, while cut-off text and
    // null count as invalid.
    EXPECT_EQ(Riruri_Json_Obj_Create_From_String("5", &h), RIRURI_JSON_ER_TYPE);
    EXPECT_EQ(Riruri_Json_Obj_Create_From_String("\"s\"", &h), RIRURI_JSON_ER_TYPE);
    EXPECT_EQ(Riruri_Json_Obj_Create_From_String("{", &h), RIRURI_JSON_ER_INVALID);
    EXPECT_EQ(Riruri_Json_Obj_Create_From_String(nullptr, &h), RIRURI_JSON_ER_INVALID);
    ASSERT_EQ(Riruri_Json_Obj_Create_From_String("[1,2]", &h), 0);
    EXPECT_EQ(Riruri_Json_Obj_Release(h), 0);
    EXPECT_EQ(Riruri_Json_Obj_Release(nullptr), RIRURI_JSON_ER_INVALID);
}

TEST(Json, ObjectMembersAndTypedGetters)
{
    RiruriJson o = nullptr;
    ASSERT_EQ(Riruri_Json_Obj_Create_From_String(
                  R"({"Serial":12,"ok":true,"rate":1.5,"name":"cam","sub":{"x":-3}})", &o), 0);
    EXPECT_EQ(Riruri_Json_Obj_Get_length(o), 5);
    const char *key = nullptr;
    // Members are numbered from 0 in the order of the text: Serial, ok, rate, name, sub. Index 3
    // is name, and index 5, equal to the length, is missing.
    ASSERT_EQ(Riruri_Json_Obj_Get_Key_Name(o, 3, &key), 0);
    EXPECT_STREQ(key, "name");
    EXPECT_EQ(Riruri_Json_Obj_Get_Key_Name(o, 5, &key), RIRURI_JSON_ER_MISSING);
    int64_t i = 0;
    int b = -1;
    double d = 0;
    const char *s = nullptr;
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_Int(o, "Serial", &i), 0);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_Bool(o, "ok", &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_Double(o, "rate", &d), 0);
    EXPECT_DOUBLE_EQ(d, 1.5);
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_String(o, "name", &s), 0);
    EXPECT_STREQ(s, "cam");
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_Int(o, "name", &i), RIRURI_JSON_ER_TYPE);
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_Int(o, "absent", &i), RIRURI_JSON_ER_MISSING);
    RiruriJson sub = nullptr;
    ASSERT_EQ(Riruri_Json_Obj_Get_Sub_Obj(o, "sub", &sub), 0);
    EXPECT_EQ(Riruri_Json_Obj_Get_Type(sub), json_type_object);
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_Int(sub, "x", &i), 0);
    EXPECT_EQ(i, -3);

    // A value added successfully belongs to the object, so the test does not release the new
    // string itself.
    EXPECT_EQ(Riruri_Json_Obj_Obj_Add(o, "new", Riruri_Json_Obj_New_String("v")), 0);
    EXPECT_EQ(Riruri_Json_Obj_Obj_Remove(o, "sub"), 0);
    EXPECT_EQ(Riruri_Json_Obj_Obj_Remove(o, "sub"), RIRURI_JSON_ER_MISSING);
    EXPECT_STREQ(Riruri_Json_Obj_To_String(o),
                 R"({"Serial":12,"ok":true,"rate":1.5,"name":"cam","new":"v"})");
    RiruriJson copy = nullptr;
    ASSERT_EQ(Riruri_Json_Obj_Clone_Obj(o, &copy), 0);
    int eq = -1;
    EXPECT_EQ(Riruri_Json_Obj_Equal(o, copy, &eq), 0);
    EXPECT_EQ(eq, 1);
    Riruri_Json_Obj_Obj_Add(copy, "more", Riruri_Json_Obj_New_Int(1));
    Riruri_Json_Obj_Equal(o, copy, &eq);
    EXPECT_EQ(eq, 0);
    EXPECT_EQ(Riruri_Json_Obj_Release(copy), 0);
    EXPECT_EQ(Riruri_Json_Obj_Release(o), 0);
}

TEST(Json, ArrayInsertMovesLaterElementsUp)
{
    struct Case {
        const char *start;
        // An index from 0 up to the length is accepted, the length itself appending: in [1,2]
        // index 2 gives [1,2,9], while 3 would leave a gap, so it is refused and the array stays
        // as it was.
        int index;
        int result;
        const char *after;
    } cases[] = {
        {"[1,2]", 0, 0, "[9,1,2]"},
        {"[1,2]", 1, 0, "[1,9,2]"},
        {"[1,2]", 2, 0, "[1,2,9]"},
        {"[1,2]", 3, RIRURI_JSON_ER_INDEX, "[1,2]"},
        {"[]", 0, 0, "[9]"},
        {"[{\"a\":1},[2],\"s\"]", 0, 0, "[9,{\"a\":1},[2],\"s\"]"},
    };
    for (const auto &c : cases) {
        RiruriJson a = nullptr;
        ASSERT_EQ(Riruri_Json_Obj_Create_From_String(c.start, &a), 0);
        RiruriJson v = Riruri_Json_Obj_New_Int(9);
        EXPECT_EQ(Riruri_Json_Obj_Array_Insert(a, c.index, v), c.result) << c.start << " @" << c.index;
        // After a successful insert the array owns v, and releasing a covers it. A refused v still
        // belongs to the caller and has to be released here.
        if (c.result != 0)
            Riruri_Json_Obj_Release(v);
        EXPECT_STREQ(Riruri_Json_Obj_To_String(a), c.after);
        EXPECT_EQ(Riruri_Json_Obj_Release(a), 0) << "no element left with a stray reference";
    }
}

TEST(Json, ArrayAccessAndDelete)
{
    RiruriJson a = Riruri_Json_Obj_New_Empty_Array();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(Riruri_Json_Obj_Array_Add(a, Riruri_Json_Obj_New_Int(i)), 0);
    EXPECT_EQ(Riruri_Json_Obj_Get_Array_length(a), 5);
    RiruriJson e = nullptr;
    ASSERT_EQ(Riruri_Json_Obj_Get_Array_Element(a, 4, &e), 0);
    int64_t v = 0;
    Riruri_Json_Obj_Get_Int(e, &v);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(Riruri_Json_Obj_Get_Array_Element(a, 5, &e), RIRURI_JSON_ER_MISSING);
    EXPECT_EQ(Riruri_Json_Obj_Array_Delete(a, 1, 2), 0);
    EXPECT_STREQ(Riruri_Json_Obj_To_String(a), "[0,3,4]");
    // The array now has three elements. Index 3 lies past the last, which is an index error; in
    // the next call index 2 is valid but five elements from there do not exist, which gives the
    // other error.
    EXPECT_EQ(Riruri_Json_Obj_Array_Delete(a, 3, 1), RIRURI_JSON_ER_INDEX);
    EXPECT_EQ(Riruri_Json_Obj_Array_Delete(a, 2, 5), RIRURI_JSON_ER_MISSING);
    RiruriJson o = Riruri_Json_Obj_New_Empty_Obj();
    RiruriJson flag = Riruri_Json_Obj_New_Bool(1);
    EXPECT_EQ(Riruri_Json_Obj_Array_Add(o, flag), RIRURI_JSON_ER_TYPE);
    EXPECT_EQ(Riruri_Json_Obj_Release(flag), 0) << "a refused value stays the caller's";
    EXPECT_EQ(Riruri_Json_Obj_Get_length(a), RIRURI_JSON_ER_TYPE);
    Riruri_Json_Obj_Release(o);
    Riruri_Json_Obj_Release(a);
}

// A CA and a server certificate for "localhost" (and 127.0.0.1), made per test.
class Https : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string d = dir.path;
        // A throwaway CA signs the server's certificate, whose one alternative name is
        // DNS:localhost, so a client that checks the host refuses 127.0.0.1. -nodes leaves the
        // keys unencrypted, which lets the server start without a passphrase.
        std::string cmd = "cd " + d + " && printf 'subjectAltName=DNS:localhost\\n' > san && "
                          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                          "-out ca.crt -subj /CN=KiteTestCA -days 2 && "
                          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key "
                          "-out srv.csr -subj /CN=localhost && "
                          "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt "
                          "-days 2 -extfile san";
        int st = -1;
        RunCapture("(" + cmd + ") 2>&1", &st);
        ASSERT_EQ(st, 0);
        server =
            std::make_unique<Peer>("/usr/bin/python3 " + SourceDir() + "/tests/p2p/Src/KITE3rd/https_echo_server.py " +
                                   d + "/srv.crt " + d + "/srv.key");
        const std::string first = server->FirstLine();
        ASSERT_FALSE(first.empty()) << server->Output();
        port = std::stoi(first);
        // The server is on loopback: no proxy of the environment in between.
        for (const char *v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        ASSERT_EQ(kiteCurlHttpsInit(), 0);
        // The setting takes no handle and would outlive the fixture, so TearDown sets it back to
        // null; otherwise it would go on naming a file that is deleted with dir.
        kiteCurlHttpsSetCAFile(dir.file("ca.crt").c_str());
    }
    void TearDown() override
    {
        kiteCurlHttpsSetCAFile(nullptr);
        kiteCurlHttpsUnInit();
    }
    std::string url(const std::string &host, const std::string &path) const
    {
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    // Takes a handle through its whole life: create, add the header the server echoes, perform,
    // read, release. The response is copied into resp before the release. If creation fails, its
    // error is returned and resp stays untouched.
    int request(int method, const std::string &u, const char *body, std::string *resp, int timeout = 10,
                volatile int *cancel = nullptr)
    {
        KiteHttpsHandle *h = nullptr;
        int ret = kiteCurlHttpsCreateHandle(method, u.c_str(), body, timeout, &h);
        if (ret != 0)
            return ret;
        kiteCurlHttpsAddHeader(h, "X-Test: kite");
        ret = kiteCurlHttpsPerform(h, cancel);
        if (resp != nullptr)
            *resp = kiteCurlHttpsGetResponseString(h);
        kiteCurlHttpsReleaseHandle(h);
        return ret;
    }

    // Members are destroyed in reverse order, so server goes before dir and the certificate files
    // outlast it.
    TempDir dir;
    std::unique_ptr<Peer> server;
    int port = 0;
};

TEST_F(Https, MethodsReachTheServerWithHeadersAndBody)
{
    std::string resp;
    EXPECT_EQ(request(KITE_HTTPS_GET, url("localhost", "/get?a=1"), nullptr, &resp), 200);
    // The server answers with method and path, the X-Test header and the body, separated by bars,
    // so one string checks all of them.
    EXPECT_EQ(resp, "GET /get?a=1|kite|");
    EXPECT_EQ(request(KITE_HTTPS_POST, url("localhost", "/post"), "{\"k\":1}", &resp), 200);
    EXPECT_EQ(resp, "POST /post|kite|{\"k\":1}");
    EXPECT_EQ(request(KITE_HTTPS_DELETE, url("localhost", "/del"), nullptr, &resp), 200);
    EXPECT_EQ(resp, "DELETE /del|kite|");
    EXPECT_EQ(request(KITE_HTTPS_PATCH, url("localhost", "/patch"), "p=2", &resp), 200);
    EXPECT_EQ(resp, "PATCH /patch|kite|p=2");
    char buf[64];
    EXPECT_EQ(kiteCurlHttpsPut(url("localhost", "/put").c_str(), "X-Test: one", nullptr, "body", buf, sizeof buf, 10),
              200);
    EXPECT_STREQ(buf, "PUT /put|one|body");
    EXPECT_EQ(kiteCurlHttpsGet(url("localhost", "/g").c_str(), "X-Test: two", "X-Other: 3", buf, sizeof buf, 10), 200);
    EXPECT_STREQ(buf, "GET /g|two|");
    EXPECT_EQ(kiteCurlHttpsGet(nullptr, nullptr, nullptr, buf, sizeof buf, 10), -1);
    KiteHttpsHandle *h = nullptr;
    EXPECT_EQ(kiteCurlHttpsCreateHandle(5, "https://localhost/", nullptr, 0, &h), -1);
    EXPECT_EQ(kiteCurlHttpsCreateHandle(0, nullptr, nullptr, 0, &h), -1);
}

TEST_F(Https, ServerNotMatchingTheCertificateOrUntrustedIsRefused)
{
    std::string resp;
    // The certificate names localhost only.
    int ret = request(KITE_HTTPS_GET, url("127.0.0.1", "/x"), nullptr, &resp);
    EXPECT_NE(ret, 200);
    // HTTP statuses and curl's error codes share the positive range, so success means exactly 200
    // and not just a value above 0.
    EXPECT_GT(ret, 0) << "a curl error";
    EXPECT_EQ(resp, "");
    kiteCurlHttpsSetCAFile(nullptr);  // the system bundle does not know the test CA
    ret = request(KITE_HTTPS_GET, url("localhost", "/x"), nullptr, &resp);
    EXPECT_NE(ret, 200);
    EXPECT_EQ(resp, "");
}

TEST_F(Https, OverlongResponseIsAFailure)
{
    std::string resp;
    // 1023 bytes is the longest body taken; 1024 already fails. An overlong response leaves resp
    // empty instead of cut off.
    EXPECT_EQ(request(KITE_HTTPS_GET, url("localhost", "/size/1023"), nullptr, &resp), 200);
    EXPECT_EQ(resp.size(), 1023u);
    int ret = request(KITE_HTTPS_GET, url("localhost", "/size/1500"), nullptr, &resp);
    EXPECT_EQ(ret, 23) << "write error: the response was not taken";
    EXPECT_EQ(resp, "");
    ret = request(KITE_HTTPS_GET, url("localhost", "/size/1024"), nullptr, &resp);
    EXPECT_NE(ret, 200);
}

TEST_F(Https, CancelAndTimeout)
{
    // The flag is already set when the request starts, so the test needs no second thread. The
    // call after it passes no flag and a limit of 1, so there the timeout has to end the request.
    volatile int cancel = 1;
    EXPECT_EQ(request(KITE_HTTPS_GET, url("localhost", "/slow"), nullptr, nullptr, 10, &cancel),
              KITE_HTTPS_CANCELLED);
    EXPECT_EQ(request(KITE_HTTPS_GET, url("localhost", "/slow"), nullptr, nullptr, 1), KITE_HTTPS_TIMEDOUT);
}

TEST(KiteLog, LinesAreFormattedAndFilesRotate)
{
    TempDir dir;
    std::string base = dir.file("kcl.log");
    EXPECT_EQ(KITE_LOG_Init(KITE_LOG_KCL), KITE_LOG_KCL);
    // The fields are path, level, size limit and number of files. Level 6, a negative size and a
    // negative count are each refused, with -46 from the KCL_ setter and -1002 from the KITE_ one.
    EXPECT_EQ(KCL_Set_Log_Attr(KiteLogAttr{base.c_str(), 6, 0, 2}), -46);
    EXPECT_EQ(KCL_Set_Log_Attr(KiteLogAttr{base.c_str(), 2, -1, 2}), -46);
    EXPECT_EQ(KITE_Set_Log_Attr(KiteLogAttr{base.c_str(), 2, 0, -1}), -1002);
    ASSERT_EQ(KCL_Set_Log_Attr(KiteLogAttr{base.c_str(), KITE_LOG_I, 300, 3}), 0);
    KITE_LOG_MSG(KITE_LOG_KCL, "tag", KITE_LOG_D, "dropped below the level");
    KITE_LOG_MSG(KITE_LOG_KCL, "kcl", KITE_LOG_W, "first %d", 1);
    // The pattern must match the whole file, so this also shows that the D line, below level I,
    // left nothing behind.
    std::string first = readFile(base);
    std::regex line(R"(\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]\[W\]\[[0-9A-F]+\]\[kcl\] first 1\n)");
    EXPECT_TRUE(std::regex_match(first, line)) << first;

    // A line is at least 67 bytes long, so 40 of them make over 2600 bytes, far more than three
    // files of 300 can hold, and the oldest have to go.
    for (int i = 0; i < 40; i++)
        KITE_LOG_MSG(KITE_LOG_KCL, "kcl", KITE_LOG_E, "line %02d of the rotation test", i);
    // Three files at most: the base name and .1, .2, the highest the newest.
    EXPECT_TRUE(fs::exists(base));
    EXPECT_TRUE(fs::exists(base + ".1"));
    EXPECT_TRUE(fs::exists(base + ".2"));
    EXPECT_FALSE(fs::exists(base + ".3"));
    std::string newest = readFile(base + ".2");
    EXPECT_NE(newest.find("line 39"), std::string::npos);
    EXPECT_EQ(readFile(base).find("first 1"), std::string::npos) << "the oldest file was dropped";
    // The 100 bytes on top allow for a last line that runs past the limit.
    for (const char *f : {"", ".1"})
        EXPECT_LE(fs::file_size(base + f), 300u + 100u) << f;

    // A null path switches the channel off.
    ASSERT_EQ(KCL_Set_Log_Attr(KiteLogAttr{nullptr, 0, 0, 0}), 0);
    auto size = fs::file_size(base + ".2");
    KITE_LOG_MSG(KITE_LOG_KCL, "kcl", KITE_LOG_E, "not written");
    EXPECT_EQ(fs::file_size(base + ".2"), size);
    KITE_LOG_Deinit(KITE_LOG_KCL);
}

TEST(KiteLog, NothingIsWrittenBeforeAPathIsSet)
{
    TempDir dir;
    std::string cwd = fs::current_path();
    // A relative default name would be created in the working directory, so the test moves to an
    // empty one, where log_avlib.txt would show up. The working directory belongs to the whole
    // process and is put back at the end.
    fs::current_path(dir.path);
    KITE_LOG_MSG(KITE_LOG_AVLIB, "av", KITE_LOG_E, "no path yet");
    EXPECT_FALSE(fs::exists(dir.file("log_avlib.txt")));
    KITE_LOG_SetPath(KITE_LOG_AVLIB, dir.file("av.log").c_str(), -5);
    KITE_LOG_MSG(KITE_LOG_AVLIB, "av", KITE_LOG_V, "level 0 lets everything through");
    EXPECT_NE(readFile(dir.file("av.log")).find("[V][") , std::string::npos);
    KITE_LOG_Deinit(KITE_LOG_AVLIB);
    fs::current_path(cwd);
}

// The connection layer closes its log channel at de-initialisation while
// other threads of the stack may still be logging to it.
TEST(KiteLog, ChannelClosedAndReopenedWhileAnotherThreadLogs)
{
    TempDir dir;
    std::string path = dir.file("race.log");
    ASSERT_EQ(KCL_Set_Log_Attr(KiteLogAttr{path.c_str(), 0, 4096, 2}), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::thread writer([&] {
        while (!stop) {
            KITE_LOG_MSG(KITE_LOG_KCL, "w", KITE_LOG_E, "from the writer");
            lines++;
        }
    });
    // Churn until the writer has logged all through it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs at least 300 rounds and goes on until 3000 lines are logged, so that the two threads
    // really overlap; the 20 seconds bound it if the writer stalls.
    for (int i = 0; (i < 300 || lines < 3000) && std::chrono::steady_clock::now() < end; i++) {
        KITE_LOG_Deinit(KITE_LOG_KCL);
        ASSERT_EQ(KCL_Set_Log_Attr(KiteLogAttr{path.c_str(), 0, 4096, 2}), 0);
    }
    // Has to come before join, which would otherwise wait forever.
    stop = true;
    writer.join();
    KITE_LOG_MSG(KITE_LOG_KCL, "main", KITE_LOG_E, "after the churn");
    // With two files of 4096 bytes the last line may be in either, and reading both covers that.
    std::string text = readFile(path) + readFile(path + ".1");
    EXPECT_NE(text.find("after the churn"), std::string::npos);
    KITE_LOG_Deinit(KITE_LOG_KCL);
}

}  // namespace
