// The object-storage client: SigV4 steps against AWS's published values, whole
// signatures against botocore's SigV4Auth, the two addressing forms, and PUTs
// into the test object store, which checks every signature.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "Cfg_System.h"
#include "aws_put_hls.h"
#include "awsops.h"
#include "s3_store.h"
#include "camera_clock.h"
#include "test_support.h"
#include "wall_clock.h"

namespace {

// One secret serves both the published vectors and Params, so a signature can be worked out again
// outside the tests. The store tests use their own key pair instead.
constexpr const char *kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Wraps an argument for the command line that RunCapture runs. Nothing inside is escaped, so the
// text must hold no single quote; the '/', '+' and '=' of the tokens pass unchanged.
std::string Quote(const std::string &s) { return "'" + s + "'"; }

// Builds a complete PUT request that signs as it stands; a test then alters one field of it. URI
// and host come from the target, so the addressing form decides both, and the fixed date makes the
// signature the same on each run.
aws_sigv4_params_t Params(const AwsObjectTarget &t, std::string_view token)
{
    aws_sigv4_params_t sp;
    sp.secret_access_key = kExampleSecret;
    sp.access_key_id = "AKIDEXAMPLE";
    sp.method = "PUT";
    sp.uri = t.uri;
    sp.host = t.host;
    // The first eight characters are also the day of the credential scope: this stamp gives
    // "20261213/eu-west-3/s3/aws4_request".
    sp.x_amz_date = "20261213T063000Z";
    sp.service = "s3";
    sp.region = "eu-west-3";
    sp.security_token = token;
    sp.tagging = "alarm-clips";
    return sp;
}

} // namespace

// Published values: the signing-key example of AWS's documentation and the
// "get-vanilla" case of the SigV4 test suite (string to sign and signature).
TEST(SigV4, SharedStepsGiveThePublishedValues)
{
    // The signing key is raw bytes, made from the secret, day, region and service in that order.
    // It is turned to hex here just for the comparison; get_signature below takes it raw.
    EXPECT_EQ(get_hexdigest(get_signing_key(kExampleSecret, "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
    // The hash of no bytes is also the last line of the canonical request below, because that GET
    // has no body.
    EXPECT_EQ(get_hex_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string canonical = "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                                  "host;x-amz-date\n"
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // The canonical request enters the string to sign as its SHA-256 in the last line, so one
    // wrong byte or newline in it changes that hash and the signature after it.
    const std::string sts =
        get_string_to_sign("20150830T123600Z", "20150830/us-east-1/service/aws4_request", canonical);
    EXPECT_EQ(sts, "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
                   "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    // The day, region and service given for the key have to be those named in the scope of the
    // string to sign, or the two sides of the signature disagree.
    EXPECT_EQ(get_signature(get_signing_key(kExampleSecret, "20150830", "us-east-1", "service"), sts),
              "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, CanonicalRequestHasTheFourSignedHeadersAndNoQuery)
{
    // Path-style addressing puts the bucket into the path, so the signed URI starts with "/clips/"
    // and the host is the bare endpoint.
    const AwsObjectTarget t = aws_object_target(false, "clips", "s3.example.com", "cam/1700000000/ts0.ts");
    aws_sigv4_params_t sp = Params(t, "TOKEN/+=");
    // The empty third line is the query. Headers stand in name order, one blank line closes them,
    // and the list of signed names repeats that order. UNSIGNED-PAYLOAD in the hash's place means
    // the signature does not cover the body. The token's '/', '+' and '=' stay unescaped.
    EXPECT_EQ(get_canonical_request(sp), "PUT\n/clips/cam/1700000000/ts0.ts\n\n"
                                         "host:s3.example.com\nx-amz-date:20261213T063000Z\n"
                                         "x-amz-security-token:TOKEN/+=\nx-amz-tagging:alarm-clips\n\n"
                                         "host;x-amz-date;x-amz-security-token;x-amz-tagging\nUNSIGNED-PAYLOAD");
    EXPECT_EQ(get_credential_scope(sp), "20261213/eu-west-3/s3/aws4_request");
    aws_sigv4_header_t auth;
    ASSERT_EQ(aws_sigv4_sign(sp, &auth), 0);
    EXPECT_EQ(auth.name, "Authorization");
    // rfind with start position 0 can match at the beginning and nowhere else, so a result of 0
    // means the value starts with this text. The signature's digits are left to the botocore
    // comparison.
    EXPECT_EQ(auth.value.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/eu-west-3/s3/aws4_request, "
                               "SignedHeaders=host;x-amz-date;x-amz-security-token;x-amz-tagging, Signature=",
                               0),
              0u)
        << auth.value;
}

TEST(SigV4, MissingPartsAreRefused)
{
    const AwsObjectTarget t = aws_object_target(false, "clips", "s3.example.com", "k");
    // Starts from parameters that sign, applies one change, and counts it as refused when signing
    // returns -1 and the header's value is still empty. Checking both makes sure a failed call
    // leaves no partial header behind.
    const auto refused = [&](auto change) {
        aws_sigv4_params_t sp = Params(t, "TOKEN");
        change(sp);
        aws_sigv4_header_t auth;
        return aws_sigv4_sign(sp, &auth) == -1 && auth.value.empty();
    };
    EXPECT_TRUE(refused([](aws_sigv4_params_t &sp) { sp.security_token = ""; }));
    EXPECT_TRUE(refused([](aws_sigv4_params_t &sp) { sp.region = ""; }));
    EXPECT_TRUE(refused([](aws_sigv4_params_t &sp) { sp.tagging = ""; }));
    EXPECT_TRUE(refused([](aws_sigv4_params_t &sp) { sp.secret_access_key = ""; }));
    // This stamp lacks its seconds: 14 characters instead of the 16 of "20261213T063000Z".
    EXPECT_TRUE(refused([](aws_sigv4_params_t &sp) { sp.x_amz_date = "20261213T0630Z"; }));
    // The control case: unchanged parameters do sign, so the refusals above come from the one
    // field each of them alters.
    EXPECT_FALSE(refused([](aws_sigv4_params_t &) {}));
}

// The signature's formatter: "%V" takes the next text, an empty or missing
// one ends the output, anything else is copied; the bounded form cuts.
struct FormatCase {
    // The value npos selects the unbounded aws_sigv4_sprintf; any other number is the limit handed
    // to aws_sigv4_snprintf. It counts characters of output, with no room set aside for a
    // terminator: 5 gives the five letters "abcde".
    size_t max;
    const char *fmt;
    std::vector<std::string_view> args;
    const char *out;
};

class SigV4Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SigV4Format, Output)
{
    const FormatCase &c = GetParam();
    // The formatters take their texts as a braced list, whose length is fixed when compiling,
    // while a case holds a vector. The switch below bridges the two by expanding the vector by its
    // size.
    const auto run = [&](auto... a) {
        return c.max == std::string::npos ? aws_sigv4_sprintf(c.fmt, {a...}) : aws_sigv4_snprintf(c.max, c.fmt, {a...});
    };
    std::string got;
    switch (c.args.size()) {
    case 0: got = run(); break;
    case 1: got = run(c.args[0]); break;
    // Reads args[0] and args[1], so a case may carry two texts at most; a third would be silently
    // left out.
    default: got = run(c.args[0], c.args[1]); break;
    }
    EXPECT_EQ(got, c.out);
}

// In the second case the empty second text stops the output before "-end", leaving "X-". In the
// fourth, "%d", lower-case "%v" and the lone '%' at the end are copied as they are, and the text
// goes to the "%V". The limits 5, 2 and 0 cut inside the inserted text, inside the literal text,
// and before anything is written.
INSTANTIATE_TEST_SUITE_P(Cases, SigV4Format,
                         ::testing::Values(FormatCase{std::string::npos, "a%Vb%Vc", {"X", "YY"}, "aXbYYc"},
                                           FormatCase{std::string::npos, "%V-%V-end", {"X", ""}, "X-"},
                                           FormatCase{std::string::npos, "%V %V", {"X"}, "X "},
                                           FormatCase{std::string::npos, "100%d %v %V%", {"x"}, "100%d %v x%"},
                                           FormatCase{5, "abc%V", {"defg"}, "abcde"},
                                           FormatCase{2, "abc%V", {"defg"}, "ab"}, FormatCase{0, "%V", {"x"}, ""}));

TEST(SigV4, AddressingForms)
{
    // The virtual-host form moves the bucket from the path to the host name. Both are signed, so
    // url, uri and host must change together: a mix of the two forms would sign something other
    // than what is sent.
    const AwsObjectTarget v = aws_object_target(true, "B", "E", "K");
    EXPECT_EQ(v.url, "https://B.E/K");
    EXPECT_EQ(v.uri, "/K");
    EXPECT_EQ(v.host, "B.E");
    const AwsObjectTarget p = aws_object_target(false, "B", "E", "K");
    EXPECT_EQ(p.url, "https://E/B/K");
    EXPECT_EQ(p.uri, "/B/K");
    EXPECT_EQ(p.host, "E");
}

struct BotoCase {
    const char *name;
    bool virtualHost;
    const char *endpoint;
    const char *key;
    size_t tokenLength; // a token of this many characters, '/', '+' and '=' among them
};

// googletest finds this overload by the argument's type and prints the case by name. Without it a
// failure would show the struct's raw bytes, pointers included.
void PrintTo(const BotoCase &c, std::ostream *os) { *os << c.name; }

class SigV4Botocore : public ::testing::TestWithParam<BotoCase> {};

// Signs one request twice, with aws_sigv4_sign and with a Python script using botocore, and
// compares the whole Authorization value. Script and client get the same target, date, region, key
// and token, so a difference can only lie in the signing.
TEST_P(SigV4Botocore, SignatureEqualsBotocores)
{
    const BotoCase &c = GetParam();
    std::string token;
    // Repeats the eight characters until the length is reached, so a token of 40 holds five rounds
    // and each awkward character five times.
    for (size_t i = 0; i < c.tokenLength; i++)
        token += "AbZ09/+="[i % 8];
    const AwsObjectTarget t = aws_object_target(c.virtualHost, "clips", c.endpoint, c.key);
    const aws_sigv4_params_t sp = Params(t, token);
    aws_sigv4_header_t auth;
    ASSERT_EQ(aws_sigv4_sign(sp, &auth), 0);
    int status = -1;
    // The script takes its arguments by position, so this order is part of its interface. URL,
    // host, secret and token are quoted; the others contain nothing a shell would treat specially.
    std::string boto = RunCapture("/usr/bin/python3 " + SourceDir() + "/tests/libsrc/aws/sigv4_botocore.py " +
                                      Quote(t.url) + " " + Quote(t.host) + " " + std::string(sp.x_amz_date) + " " +
                                      std::string(sp.region) + " " + std::string(sp.access_key_id) + " " +
                                      Quote(kExampleSecret) + " " + Quote(token) + " " + std::string(sp.tagging),
                                  &status);
    ASSERT_EQ(status, 0) << boto;
    // Printed output ends in a newline, which the header value does not have.
    while (!boto.empty() && boto.back() == '\n')
        boto.pop_back();
    EXPECT_EQ(auth.value, boto);
}

// The last case signs a host with a port, which has to stay in the host header. The lambda's names
// become part of the test names, where googletest allows letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, SigV4Botocore,
    ::testing::Values(BotoCase{"PathStyle", false, "s3.eu-west-3.amazonaws.com", "cam/1700000000/ts0.ts", 40},
                      BotoCase{"VirtualHost", true, "s3.eu-west-3.amazonaws.com", "cam/1700000000/Thumb.jpeg", 600},
                      BotoCase{"PortAndLongToken", false, "localhost:9443", "p/1/ts15.ts", 2000}),
    [](const ::testing::TestParamInfo<BotoCase> &i) { return std::string(i.param.name); });

// PUTs into the test object store, which checks the signature of each.
class ObjectPut : public TempRoot {
protected:
    // TempRoot comes first because the keys and the store live under its root. The defaults are
    // loaded before the CA file is set, so that the setting is made on top of them. The
    // certificate names localhost for path style and clips.s3.localhost for virtual-host style, so
    // both forms can pass the host name check.
    void SetUp() override
    {
        TempRoot::SetUp();
        SysCfgLoadDef();
        ASSERT_TRUE(pki.Make(root + "/pki", "Test Cloud CA",
                             "DNS:localhost,DNS:s3.localhost,DNS:clips.s3.localhost,IP:127.0.0.1"));
        // Written from the test root, not as a full path: the file itself lies at root +
        // "/pki/ca.crt".
        snprintf(runSystemCfg.CloudAlexa.CloudCaFile, sizeof runSystemCfg.CloudAlexa.CloudCaFile, "/pki/ca.crt");
        ASSERT_TRUE(store.Start(root + "/s3", pki));
    }
    void SetCredentials(const std::string &token, int bucketMold)
    {
        // An expiry far ahead, for tests in which the age of the credentials plays no part.
        SetCredentials(token, bucketMold, "2099-01-01T00:00:00Z");
    }
    // Installs credentials by feeding a cloud reply through Aws_ParseToken, so Put and the tests
    // read them back with Aws_TokenSnapshot. The texts go into the JSON unescaped and must hold no
    // quote or backslash. The bucket_mold and the endpoint are set together, since a non-zero mold
    // needs the store's virtual-host endpoint.
    void SetCredentials(const std::string &token, int bucketMold, const std::string &expiration)
    {
        const std::string reply = R"({"code": 200, "data": {"AccessKeyId": "S3RVER", "AccessKeySecret": "S3RVER",
            "SessionToken": ")" + token +
                                  R"(", "endpoint": ")" + store.Endpoint(bucketMold != 0) +
                                  R"(", "bucket_name": "clips", "storage": "cam/", "region": "us-east-1",
            "Expiration": ")" + expiration +
                                  R"(", "endTime": 2000000000, "bucket_mold": )" + std::to_string(bucketMold) + "}}";
        ASSERT_EQ(Aws_ParseToken(reply), 0);
    }
    // Uploads with the given secret, so a test can sign wrongly while the installed token stays
    // good. SetCredentials has to run first, as the endpoint is taken from the current token.
    // Returns what aws_put returned: 0 for a stored object, 25 for the failures tested here.
    int Put(const char *secret, const std::string &key, const std::string &body)
    {
        aws_t *aws = aws_init("S3RVER", secret, Aws_TokenSnapshot().endpoint.c_str());
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns an
        // int.
        EXPECT_NE(aws, nullptr);
        const int r = aws_put(aws, "clips", key.c_str(), "video/MP2T", body.data(), static_cast<int>(body.size()));
        aws_free(aws);
        return r;
    }
    TestPki pki;
    TestS3Store store;
};

TEST_F(ObjectPut, BothAddressingFormsStoreTheBytesUnderTheKey)
{
    std::string body;
    // The bytes take every value, zero included, so a body handled as a C string would be cut
    // short. Adding i >> 8 moves the pattern on by one every 256 bytes: byte 0 is 0 and byte 256
    // is 1, so a lost or doubled 256-byte block shows up.
    for (int i = 0; i < 300000; i++)
        body += static_cast<char>(i * 7 + (i >> 8));
    SetCredentials("FwoGZXIvYXdzE/token+with=odd/chars", 0);
    ASSERT_EQ(Put("S3RVER", "cam/1700000000/ts0.ts", body), 0);
    EXPECT_EQ(store.Object("cam/1700000000/ts0.ts"), body);
    // Changing the mold between two uploads shows that aws_put picks the addressing form from the
    // current credentials; the recorded hosts below confirm it.
    SetCredentials("second-token", 1);
    ASSERT_EQ(Put("S3RVER", "cam/1700000000/Thumb.jpeg", "picture bytes"), 0);
    EXPECT_EQ(store.Object("cam/1700000000/Thumb.jpeg"), "picture bytes");
    const std::vector<std::string> seen = store.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find(R"("host":"localhost:)"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find(R"("token":"FwoGZXIvYXdzE/token+with=odd/chars","tagging":"clips")"), std::string::npos);
    EXPECT_NE(seen[1].find(R"("host":"clips.s3.localhost:)"), std::string::npos) << seen[1];
}

TEST_F(ObjectPut, RefusalsFailThePut)
{
    SetCredentials("token", 0);
    // A wrong signature, a 403 and a dropped connection all come back as the same 25, so a caller
    // of aws_put cannot tell them apart from its result.
    EXPECT_EQ(Put("WRONG-SECRET", "cam/1/ts0.ts", "0123456789"), 25);
    store.Faults("403");
    EXPECT_EQ(Put("S3RVER", "cam/1/ts1.ts", "0123456789"), 25);
    store.Faults("drop");
    EXPECT_EQ(Put("S3RVER", "cam/1/ts2.ts", "0123456789"), 25);
    const std::vector<std::string> seen = store.Requests();
    // Three uploads give three records, the dropped one among them, so a failed aws_put does not
    // try again by itself.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0].find("SignatureDoesNotMatch"), std::string::npos) << seen[0];
    EXPECT_EQ(store.Object("cam/1/ts0.ts"), "");
    EXPECT_EQ(store.Object("cam/1/ts1.ts"), "");
}

// Each addressing form is its own request, whatever the credentials' form;
// the store's refusal is a completed transfer with its status, and missing
// credentials send nothing.
TEST_F(ObjectPut, SignedOperationsOfEachAddressingForm)
{
    SetCredentials("token", 1);
    // The flag chooses both the function and the matching endpoint, while the installed
    // credentials stay at mold 1. The result pairs the call's own code with the HTTP status,
    // copied out before op goes away.
    const auto perform = [&](bool virtualHost, const char *secret, const char *key, AwsStorageToken cred) {
        aws_t *aws = aws_init("S3RVER", secret, store.Endpoint(virtualHost).c_str());
        AwsOp op;
        op.body = "object bytes";
        op.credentials = std::move(cred);
        const int rc = virtualHost ? aws_perform_op_am(aws, "clips", key, &op) : aws_perform_op(aws, "clips", key, &op);
        aws_free(aws);
        return std::make_pair(rc, op.result.httpStatus);
    };
    const AwsStorageToken cred = Aws_TokenSnapshot();
    EXPECT_EQ(perform(false, "S3RVER", "cam/2/path", cred), std::make_pair(0, 200L));
    EXPECT_EQ(perform(true, "S3RVER", "cam/2/host", cred), std::make_pair(0, 200L));
    // A refusal still returns 0 here, since an answer did arrive. A caller of these two functions
    // must look at httpStatus as well, whereas aws_put turns the same refusal into 25.
    EXPECT_EQ(perform(false, "WRONG", "cam/2/refused", cred), std::make_pair(0, 403L));
    AwsStorageToken noToken = cred;
    noToken.SessionToken.clear();
    // An empty session token fails with -1 before anything is sent, which is why three requests,
    // not four, are counted below.
    EXPECT_EQ(perform(true, "S3RVER", "cam/2/unsigned", noToken).first, -1);
    EXPECT_EQ(store.Object("cam/2/path"), "object bytes");
    EXPECT_EQ(store.Object("cam/2/host"), "object bytes");
    const std::vector<std::string> seen = store.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0].find(R"("host":"localhost:)"), std::string::npos) << seen[0];
    EXPECT_NE(seen[1].find(R"("host":"clips.s3.localhost:)"), std::string::npos) << seen[1];
}

TEST_F(ObjectPut, IncompleteCredentialsSendNothing)
{
    // Aws_ParseToken accepts a reply with an empty token; the refusal comes later, in the upload.
    // The result 25 is also what a refusal by the store gives, so the empty request list is what
    // proves nothing was sent.
    SetCredentials("", 0);
    EXPECT_EQ(Put("S3RVER", "cam/1/ts0.ts", "0123456789"), 25);
    EXPECT_TRUE(store.Requests().empty());
}

// Objects read back and taken away, signed as the PUT is, in both addressing
// forms; the store refuses a wrong signature for each method alike.
TEST_F(ObjectPut, GetAndDeleteAreSignedAsThePut)
{
    // The length is given because the text holds a zero byte; without it the string would end
    // after "seg".
    std::string body("seg\0ment", 8);
    for (int i = 0; i < 70000; i++) // larger than a cloud reply's cap
        body += static_cast<char>(i * 13);
    for (int mold : {0, 1}) {
        SCOPED_TRACE(mold);
        // Must come before aws_init, which gets its endpoint from the installed token.
        SetCredentials("get-token", mold);
        const std::string key = "cam/" + std::to_string(mold) + "/ts0.ts";
        ASSERT_EQ(Put("S3RVER", key, body), 0);
        aws_t *aws = aws_init("S3RVER", "S3RVER", Aws_TokenSnapshot().endpoint.c_str());
        aws_t *wrong = aws_init("S3RVER", "WRONG", Aws_TokenSnapshot().endpoint.c_str());
        ASSERT_NE(aws, nullptr);
        ASSERT_NE(wrong, nullptr);
        // A marker text, to show that a refused aws_get leaves the caller's string untouched and
        // does not clear it or fill it with the error body.
        std::string got = "left alone";
        EXPECT_EQ(aws_get(wrong, "clips", key.c_str(), &got), 25);
        EXPECT_EQ(got, "left alone");
        ASSERT_EQ(aws_get(aws, "clips", key.c_str(), &got), 0);
        EXPECT_EQ(got, body);
        // The wrongly signed delete goes first, while the object is still there to prove that it
        // had no effect.
        EXPECT_EQ(aws_delete(wrong, "clips", key.c_str()), 25);
        EXPECT_EQ(store.Object(key), body);
        EXPECT_EQ(aws_delete(aws, "clips", key.c_str()), 0);
        EXPECT_EQ(store.Object(key), "");
        EXPECT_EQ(aws_get(aws, "clips", key.c_str(), &got), 25) << "gone";
        aws_free(wrong);
        aws_free(aws);
    }
    // Each addressing form adds one GET with 200 and one DELETE with 204, hence two of each. The
    // refused calls and the read after the delete carry other statuses and are not counted, but
    // their token and tagging are still checked.
    int gets = 0, deletes = 0;
    for (const std::string &r : store.Requests()) {
        if (r.find(R"("method":"GET")") != std::string::npos && r.find(R"("status":200)") != std::string::npos)
            gets++;
        if (r.find(R"("method":"DELETE")") != std::string::npos && r.find(R"("status":204)") != std::string::npos)
            deletes++;
        if (r.find(R"("method":"GET")") != std::string::npos || r.find(R"("method":"DELETE")") != std::string::npos) {
            EXPECT_NE(r.find(R"("token":"get-token","tagging":"clips")"), std::string::npos) << r;
        }
    }
    EXPECT_EQ(gets, 2);
    EXPECT_EQ(deletes, 2);
}

// The store's certificate must come from the configured CA.
TEST_F(ObjectPut, StoreWithAnUntrustedCertificateIsNotUsed)
{
    TestPki other;
    ASSERT_TRUE(other.Make(root + "/other", "Other CA"));
    // The client now trusts a CA that did not issue the store's certificate; the store itself goes
    // on using pki.
    snprintf(runSystemCfg.CloudAlexa.CloudCaFile, sizeof runSystemCfg.CloudAlexa.CloudCaFile, "/other/ca.crt");
    SetCredentials("token", 0);
    EXPECT_EQ(Put("S3RVER", "cam/1/ts0.ts", "0123456789"), 25);
    // Told apart from a store that gives no answer: no later try can pass.
    aws_t *aws = aws_init("S3RVER", "S3RVER", Aws_TokenSnapshot().endpoint.c_str());
    ASSERT_NE(aws, nullptr);
    EXPECT_EQ(aws_put_status(aws, "clips", "cam/1/ts1.ts", "0123456789", 10), -2);
    aws_free(aws);
    // The connection ends in the TLS handshake, before any HTTP request, so the store has nothing
    // to record.
    EXPECT_TRUE(store.Requests().empty());
}

// The camera's clock holds UTC + zone - 8 h. In zones other than +8 the
// object store still takes the PUT: its request time (which the store
// refuses 15 minutes off) and the check of the store's certificate (the test
// CA's begin when they are made) are true UTC; and credentials an hour from
// their expiry are an hour from it.
struct StoreZone {
    const char *name;
    int east; // seconds east of UTC
};

// Kept outside the fixture because the zone lambda captures nothing and needs a place to read the
// offset from. A later change to it takes effect without setting the source again.
int g_storeEast = 0;

class ObjectPutInZone : public ObjectPut, public ::testing::WithParamInterface<StoreZone> {
protected:
    void SetUp() override
    {
        ObjectPut::SetUp();
        // A failed ASSERT in the base SetUp returns from that method alone. Without this check the
        // clock would be moved although the store may not be running.
        if (HasFatalFailure())
            return;
        g_storeEast = GetParam().east;
        WallClockSetZoneSource([] { return g_storeEast; });
        // Puts the clock where the camera's would be: for UTC-5, -18000 - 28800 = -46800, so 13
        // hours back. The CA was made before this, at true time, so a certificate check against
        // the unconverted clock would find it not yet valid.
        ASSERT_EQ(ShiftCameraClock(GetParam().east - 8 * 3600), 0);
    }
    // Moves the clock by the exact opposite amount and drops the zone source. Both reach beyond
    // this fixture and would otherwise carry over into the tests that follow.
    void TearDown() override
    {
        ShiftCameraClock(8 * 3600 - GetParam().east);
        WallClockSetZoneSource(nullptr);
        ObjectPut::TearDown();
    }
};

TEST_P(ObjectPutInZone, StoreTakesThePutAndTheExpiryIsTrueUtc)
{
    const time_t utc = UtcNow();
    // Sized for "YYYYMMDDTHHMMSSZ" and "YYYYMMDD", each with its terminator: 16 + 1 and 8 + 1.
    char stamp[17], day[9];
    ASSERT_EQ(getTime(stamp, day), 0);
    tm t{};
    ASSERT_NE(strptime(stamp, "%Y%m%dT%H%M%SZ", &t), nullptr) << stamp;
    // timegm reads the fields as UTC, whatever the process's time zone. The two seconds allow for
    // the time between the readings; a missed conversion would be off by hours.
    EXPECT_NEAR(double(timegm(&t)), double(utc), 2.0) << "request time " << stamp;
    EXPECT_EQ(std::string(day), std::string(stamp).substr(0, 8));
    const std::string date = aws_make_date();
    ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t), nullptr) << date;
    EXPECT_NEAR(double(timegm(&t)), double(utc), 2.0) << "HTTP date " << date;

    const time_t expiry = utc + 3600;
    gmtime_r(&expiry, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    SetCredentials("zone-token", 0, text);
    // The expiry is written as UTC text one hour ahead, so the remaining time must be about 3600 s
    // in each zone. Reading it against the shifted clock would be 13 hours out for UTC-5.
    EXPECT_NEAR(double(Aws_CompAwsExpire()), 3600.0, 5.0);

    ASSERT_EQ(Put("S3RVER", "cam/1/ts0.ts", "0123456789"), 0);
    EXPECT_EQ(store.Object("cam/1/ts0.ts"), "0123456789");
    const std::vector<std::string> seen = store.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(R"("status":200)"), std::string::npos) << seen[0];
}

// The third offset is not a whole number of hours, which catches code that rounds the zone to
// hours.
INSTANTIATE_TEST_SUITE_P(Zones, ObjectPutInZone,
                         ::testing::Values(StoreZone{"Utc", 0}, StoreZone{"UtcMinus5", -5 * 3600},
                                           StoreZone{"UtcPlus5h45", 5 * 3600 + 45 * 60}),
                         [](const auto &info) { return std::string(info.param.name); });

// The file and key helpers of the client, against published values.
class ObjectHelpers : public TempRoot {};

TEST_F(ObjectHelpers, FileMd5HmacAndRereadGiveKnownValues)
{
    const std::string fox = root + "/fox", empty = root + "/empty";
    WriteFile(fox, "The quick brown fox jumps over the lazy dog");
    WriteFile(empty, "");
    // The sum is the base64 form of the 16 MD5 bytes, 24 characters long, not the usual hex. An
    // empty file has a sum of its own, while a file that cannot be opened gives an empty string.
    EXPECT_EQ(aws_md5_file_sum(fox.c_str()), "nhB9nTcrtoJr2B01QqQZ1g==");
    EXPECT_EQ(aws_md5_file_sum(empty.c_str()), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(aws_md5_file_sum((root + "/none").c_str()), "");
    // RFC 2202, HMAC-SHA1 case 2.
    EXPECT_EQ(aws_hmac_sign("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");

    // A file read part way is read again from its start.
    FILE *f = fopen(fox.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char first[10];
    // Moves the file position 10 bytes on, so a read_data that went on from there would return
    // just the rest of the sentence.
    ASSERT_EQ(fread(first, 1, sizeof first, f), sizeof first);
    std::string all;
    EXPECT_EQ(read_data(f, &all), 0);
    EXPECT_EQ(all, "The quick brown fox jumps over the lazy dog");
    fclose(f);
    EXPECT_EQ(read_data(nullptr, &all), -1);
}

// The uploader's calendar reading is the camera's local time.
TEST_F(ObjectHelpers, SystemTimeIsTheLocalCalendar)
{
    struct tm want {};
    want.tm_year = 2024 - 1900;
    want.tm_mon = 1;
    want.tm_mday = 29;
    want.tm_hour = 13;
    want.tm_min = 45;
    want.tm_sec = 10;
    // Lets mktime work out whether summer time applies; tm_mon above counts from 0, so 1 is
    // February.
    want.tm_isdst = -1;
    // The distance from now to the wanted local time, so that the shifted clock reads 13:45:10 on
    // that leap day.
    const int shift = int(mktime(&want) - time(nullptr));
    ASSERT_EQ(ShiftCameraClock(shift), 0);
    int f[7];
    const int r = Aws_GetSysTime(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    // Undone before the result is checked, so a failed ASSERT below cannot leave the clock
    // shifted.
    ShiftCameraClock(-shift);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(f[0], 2024);
    EXPECT_EQ(f[1], 2);
    EXPECT_EQ(f[2], 4); // a Thursday
    EXPECT_EQ(f[3], 29);
    EXPECT_EQ(f[4], 13);
    EXPECT_EQ(f[5], 45);
    // The clock keeps running between the shift and the reading, so the next second is accepted
    // too.
    EXPECT_GE(f[6], 10);
    EXPECT_LE(f[6], 11);
    EXPECT_EQ(Aws_GetSysTime(&f[0], &f[1], nullptr, &f[3], &f[4], &f[5], &f[6]), -1);
}

// Calendar conversions of the uploader: the clock's local reading (UTC+8 on
// the camera) and the zone's local time of a UTC time.
TEST_F(ObjectHelpers, CalendarConversions)
{
    EXPECT_EQ(Aws_GetStamp(2024, 2, 29, 13, 45, 10), 1709185510); // 05:45:10 UTC
    g_storeEast = -5 * 3600;
    WallClockSetZoneSource([] { return g_storeEast; });
    // 02:00 UTC on 1 March less 5 h is 21:00 on 29 February, crossing back into a leap day. The
    // other array, 23:30 on 31 December plus 5 h 45 min, becomes 05:15 on 1 January of the next
    // year. Both are converted in place.
    int t[6] = {2024, 3, 1, 2, 0, 0};
    EXPECT_EQ(Aws_Change_UTCTime_to_RealTime(t), 0);
    int back[6] = {2023, 12, 31, 23, 30, 0};
    g_storeEast = 5 * 3600 + 45 * 60;
    EXPECT_EQ(Aws_Change_UTCTime_to_RealTime(back), 0);
    // Fields beyond what a time or a date can hold are refused and left as
    // they were: the last hour a tm holds, moved 14 h east, and a month
    // count past any time.
    g_storeEast = 14 * 3600;
    // A tm counts years from 1900 in an int. Month 22812 is 1900 * 12 + 12, so the first entry
    // means December of year INT_MAX + 1900, the last one that fits; 14 hours more would need the
    // year after it.
    for (std::vector<int> absurd :
         {std::vector<int>{INT_MAX, 22812, 31, 23, 0, 0}, std::vector<int>{INT_MAX, INT_MAX, 1, 0, 0, 0}}) {
        const std::vector<int> sent = absurd;
        EXPECT_EQ(Aws_Change_UTCTime_to_RealTime(absurd.data()), -1) << absurd[1];
        EXPECT_EQ(absurd, sent);
    }
    // The results are already stored in the arrays, so the zone source can be dropped before they
    // are compared.
    WallClockSetZoneSource(nullptr);
    EXPECT_EQ(std::vector<int>(t, t + 6), (std::vector<int>{2024, 2, 29, 21, 0, 0}));
    EXPECT_EQ(std::vector<int>(back, back + 6), (std::vector<int>{2024, 1, 1, 5, 15, 0}));
    EXPECT_EQ(Aws_Change_UTCTime_to_RealTime(nullptr), -1);
}
