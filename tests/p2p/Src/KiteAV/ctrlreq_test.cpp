// A server's answers to control requests in both body forms: fixed bytes and
// texts of the answers, the application's callbacks and what they are given,
// and the requests that get no answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KiteAV_ctrlreq.h"
#include "KiteAV_newpkt.h"
#include "kiteav_errors.h"
#include "le_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a packed body out of 32-bit words written one after another in little-endian order, so
// words({264}) gives the bytes 08 01 00 00. The packed requests and answers expected below start
// from this helper, so a change to its byte order would shift them together.
Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes b;
    for (uint32_t w : ws) {
        uint8_t v[4];
        LePut32(v, w);
        b.insert(b.end(), v, v + 4);
    }
    return b;
}

// Takes the length from the string object, so a text holding a NUL in the middle keeps the bytes
// behind it; one of the unreadable requests below depends on that.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string asText(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Lays out the 264-byte packed token record: its size at 0, the identity at 4, the description at
// 132 and the wanted token size at 260. The zero fill ends both texts with a NUL. Nothing here
// checks lengths, so both texts must stay under 128 bytes or they run into the next field.
Bytes tokenRequestBody(const char *identity, const char *description, uint32_t size)
{
    Bytes b = words({264});
    b.resize(264, 0);
    memcpy(&b[4], identity, strlen(identity));
    memcpy(&b[132], description, strlen(description));
    LePut32(&b[260], size);
    return b;
}

// Lays out a packed password change: a 16-byte header holding its own size and three lengths, then
// the three texts back to back. The lengths count the closing NUL, so ("admin", "a", "b") gives
// 16, 6, 2, 2 followed by 10 bytes of text.
Bytes passwordBody(const std::string &account, const std::string &oldPw, const std::string &newPw)
{
    Bytes b = words({16, uint32_t(account.size() + 1), uint32_t(oldPw.size() + 1), uint32_t(newPw.size() + 1)});
    // The end pointer is one past the last character, which copies the NUL that the header lengths
    // have already counted.
    for (const std::string *s : {&account, &oldPw, &newPw})
        b.insert(b.end(), s->c_str(), s->c_str() + s->size() + 1);
    return b;
}

// The packed JSON request is an 8-byte header, whose second word is the text length, and then the
// bare text. Unlike the password texts it carries no NUL and its length counts none.
Bytes jsonPackedBody(const std::string &json)
{
    Bytes b = words({8, uint32_t(json.size())});
    b.insert(b.end(), json.begin(), json.end());
    return b;
}

// One request put to a server with an empty callback table, with the message type and the exact
// body expected back. The name also becomes part of the test's name, so it must be unique and made
// of letters and digits.
struct Unanswered {
    const char *name;
    bool json;
    uint32_t type;
    Bytes body;
    uint32_t answerType;
    Bytes answer;
};

// GoogleTest finds this overload by argument lookup and prints the case's name with a failure
// instead of a dump of the struct's bytes.
void PrintTo(const Unanswered &c, std::ostream *os) { *os << c.name; }

class AvCtrlWithoutCallbacks : public ::testing::TestWithParam<Unanswered> {};

// The server channels of this system register no callbacks: every request is
// refused with AV_ER_PEER_UNSUPPORTED in the body form it came in.
TEST_P(AvCtrlWithoutCallbacks, AnswersPeerUnsupportedInTheRequestsForm)
{
    const Unanswered &c = GetParam();
    AvCtrlAnswer a;
    ASSERT_TRUE(avCtrlAnswerRequest(AvCtrlHandlers{}, 0, c.json, c.type, c.body.data(), c.body.size(), &a));
    EXPECT_EQ(a.type, c.answerType);
    // The answer is compared byte for byte; the text printed on failure is mainly useful for the
    // JSON rows.
    EXPECT_EQ(a.body, c.answer) << asText(a.body);
}

// Packed bodies carry an error as the 32-bit two's complement of the negative code: the -20037
// seen in the JSON rows travels as 4294947259.
const uint32_t kUnsupported = uint32_t(AV_ER_PEER_UNSUPPORTED);

// An answer's type is the request's plus one, except that a packed JSON request (56) which fails
// is answered as 55 with the error as its sole word. The error's place differs by type: sixth word
// for identities, third for a token, second for token delete, ability and password. In JSON form
// the request's serial comes back with ErrorCode. The last rows show that a missing request text
// counts as unsupported, while a text that is there but unusable gets the bad-request error, even
// with no callbacks.
INSTANTIATE_TEST_SUITE_P(
    Requests, AvCtrlWithoutCallbacks,
    ::testing::Values(
        Unanswered{"IdentityPacked", false, 48, words({4}), 49, words({24, 0, 0, 124, 0, kUnsupported})},
        Unanswered{"TokenPacked", false, 38, tokenRequestBody("id", "d", 64), 39, words({0, 0, kUnsupported})},
        Unanswered{"TokenDeletePacked", false, 40, tokenRequestBody("id", "", 0), 41, words({0, kUnsupported})},
        Unanswered{"AbilityPacked", false, 50, words({4}), 51, words({12, kUnsupported})},
        Unanswered{"PasswordPacked", false, 52, passwordBody("admin", "a", "b"), 53, words({12, kUnsupported})},
        Unanswered{"JsonPacked", false, 56, jsonPackedBody("{\"func\":\"getTime\"}"), 55, words({kUnsupported})},
        Unanswered{"IdentityJson", true, 48, text("{\"Serial\":7}"), 49, text("{\"Serial\":7,\"ErrorCode\":-20037}")},
        Unanswered{"TokenJson", true, 38,
                   text("{\"Serial\":8,\"TokenBuffSize\":64,\"Identity\":\"a\",\"IdentityDescription\":\"b\"}"), 39,
                   text("{\"Serial\":8,\"ErrorCode\":-20037}")},
        Unanswered{"TokenDeleteJson", true, 40, text("{\"Serial\":9,\"Identity\":\"a\"}"), 41,
                   text("{\"Serial\":9,\"ErrorCode\":-20037}")},
        Unanswered{"AbilityJson", true, 50, text("{\"Serial\":10}"), 51, text("{\"Serial\":10,\"ErrorCode\":-20037}")},
        Unanswered{"PasswordJson", true, 52,
                   text("{\"Serial\":11,\"Account\":\"admin\",\"OldPassword\":\"a\",\"NewPassword\":\"b\"}"), 53,
                   text("{\"Serial\":11,\"ErrorCode\":-20037}")},
        Unanswered{"JsonJson", true, 56, text("{\"Serial\":12,\"JsonRequest\":\"{\\\"func\\\":\\\"getTime\\\"}\"}"), 57,
                   text("{\"Serial\":12,\"ErrorCode\":-20037}")},
        Unanswered{"JsonWithoutRequestText", true, 56, text("{\"Serial\":13}"), 57,
                   text("{\"Serial\":13,\"ErrorCode\":-20037}")},
        Unanswered{"JsonBadRequestText", true, 56, text("{\"Serial\":14,\"JsonRequest\":\"{nope\"}"), 57,
                   text("{\"Serial\":14,\"ErrorCode\":-20044}")},
        Unanswered{"JsonBadRequestPacked", false, 56, jsonPackedBody("{\"args\":1}"), 55,
                   words({uint32_t(AV_ER_BAD_JSON_REQUEST)})}),
    [](const ::testing::TestParamInfo<Unanswered> &i) { return std::string(i.param.name); });

// A cloud-recording endpoint request gets the fixed success text whether or
// not a cloud-recording interface takes it; set-JSON (54) answers 0, another
// function AV_ER_UNSUPPORTED and unparsable text AV_ER_BAD_JSON_REQUEST.
TEST(AvCtrlJson, CloudRecordingEndpointAndSetJson)
{
    // Has both a url and a header, and is used twice: first against an empty callback table, later
    // as a set-JSON request whose url and header must reach the callback.
    const std::string req = "{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"url\":\"https://rec.example/"
                            "up?a=1\",\"header\":{\"k\":\"v\"}}}";
    AvCtrlAnswer a;
    AvCtrlHandlers none{};
    Bytes packed = jsonPackedBody(req);
    ASSERT_TRUE(avCtrlAnswerRequest(none, 0, false, 56, packed.data(), packed.size(), &a));
    EXPECT_EQ(a.type, 57u);
    // Header size 12, error 0 and text length 41: the success text has 40 characters and the
    // length counts its NUL. Success is answered as type 57 with this three-word header, where a
    // failure is a single word in type 55.
    Bytes expect = words({12, 0, 41});
    expect.insert(expect.end(), AV_CLOUD_ENDPOINT_SUCCESS, AV_CLOUD_ENDPOINT_SUCCESS + 41);
    EXPECT_EQ(a.body, expect);

    // The callback below captures nothing, so it can hand its values to the checks only through
    // variables with static storage.
    static std::string url, header;
    AvCtrlHandlers cloud{};
    cloud.cloudEndpoint = [](const AvJsonContent &c) {
        // Url and header arrive as pointer and length, so they are copied by length rather than
        // read as NUL-terminated strings.
        url.assign(c.url, c.urlLen);
        header.assign(c.header, c.headerLen);
    };
    // The request is a JSON text inside a JSON string, so its quotes are escaped once for the
    // outer body and once more for C++. The server has to unescape it before it can read the
    // function name.
    Bytes json =
        text("{\"Serial\":3,\"JsonRequest\":\"" + std::string("{\\\"func\\\":\\\"setCloudRecordingEndpoint\\\",") +
             "\\\"args\\\":{\\\"url\\\":\\\"u1\\\"}}\"}");
    ASSERT_TRUE(avCtrlAnswerRequest(cloud, 0, true, 56, json.data(), json.size(), &a));
    // The same success text as in the packed answer, now escaped as a string value and without a
    // length or NUL.
    EXPECT_EQ(asText(a.body), "{\"Serial\":3,\"ErrorCode\":0,\"JsonResponse\":\"{\\\"statusCode\\\":200,"
                              "\\\"statusMsg\\\":\\\"SUCCESS\\\"}\"}");
    EXPECT_EQ(url, "u1");

    // The texts run in order against the handler that records the endpoint. The first stores req's
    // url and the other two must leave it alone, which the checks after the loop rely on.
    struct SetCase {
        std::string text;
        uint32_t result;
    } cases[] = {
        {req, 0}, {"{\"func\":\"other\"}", uint32_t(AV_ER_UNSUPPORTED)}, {"[1,2]", uint32_t(AV_ER_BAD_JSON_REQUEST)}};
    for (const SetCase &c : cases) {
        Bytes body = jsonPackedBody(c.text);
        // Set-JSON requests are packed even from a peer whose bodies are JSON.
        ASSERT_TRUE(avCtrlAnswerRequest(cloud, 0, true, 54, body.data(), body.size(), &a)) << c.text;
        EXPECT_EQ(a.type, 55u);
        EXPECT_EQ(a.body, words({c.result})) << c.text;
    }
    // Before the loop url was "u1", so this value shows that the set-JSON message also passes the
    // endpoint to the callback, although its answer is just a result word.
    EXPECT_EQ(url, "https://rec.example/up?a=1");
    EXPECT_EQ(header, "{\"k\":\"v\"}");
}

TEST(AvCtrlJson, OtherFunctionsGoToTheApplicationsJsonCallback)
{
    AvCtrlHandlers h{};
    // The callback answers by calling respond with the ctx it was given. The packed body carries
    // no NUL after its text, yet the string comparison here needs one, so the server must hand
    // over a terminated copy.
    h.jsonRequest = [](int avIndex, const char *request, AvJsonResponder respond, void *ctx) {
        EXPECT_EQ(avIndex, 4);
        EXPECT_STREQ(request, "{\"func\":\"getTime\"}");
        // A null answer is refused without using up the request: the valid answer given right
        // after it is the one that is sent.
        EXPECT_EQ(respond(ctx, nullptr), AV_ER_BAD_ARGUMENT);
        respond(ctx, "{\"t\":5}");
    };
    AvCtrlAnswer a;
    Bytes packed = jsonPackedBody("{\"func\":\"getTime\"}");
    ASSERT_TRUE(avCtrlAnswerRequest(h, 4, false, 56, packed.data(), packed.size(), &a));
    // Length 8 is the seven characters of {"t":5} plus the NUL appended below.
    Bytes expect = words({12, 0, 8});
    for (char c : std::string("{\"t\":5}"))
        expect.push_back(uint8_t(c));
    expect.push_back(0);
    EXPECT_EQ(a.body, expect);

    Bytes json = text("{\"Serial\":2,\"JsonRequest\":\"{\\\"func\\\":\\\"getTime\\\"}\"}");
    ASSERT_TRUE(avCtrlAnswerRequest(h, 4, true, 56, json.data(), json.size(), &a));
    EXPECT_EQ(asText(a.body), "{\"Serial\":2,\"ErrorCode\":0,\"JsonResponse\":\"{\\\"t\\\":5}\"}");

    // With no call to respond there is nothing to send, so the function returns false, the same
    // result as for an unreadable body.
    h.jsonRequest = [](int, const char *, AvJsonResponder, void *) {}; // never answers
    EXPECT_FALSE(avCtrlAnswerRequest(h, 4, true, 56, json.data(), json.size(), &a));
}

// Token that giveToken hands out. It is a global because giveToken is a plain function; a test
// must set it before sending its request.
std::string gToken;

// Stands in for the application's token callback. It checks that identity and description arrive
// terminated, and its return value 3 must turn up as the answer's status, apart from the error.
int giveToken(int, const char *identity, const char *description, char *token, int size)
{
    EXPECT_STREQ(identity, "alice");
    EXPECT_STREQ(description, "phone");
    // The size offered is capped at 1025 even when the request asks for more, as the 5000 case
    // below does.
    EXPECT_LE(size, 1025);
    // No NUL is copied, so the end of the token has to come from what the buffer held beforehand.
    // A token of 1025 characters fills the buffer and leaves no room for a NUL at all.
    memcpy(token, gToken.data(), gToken.size()); // regardless of size, as a careless application might
    return 3;
}

TEST(AvCtrlToken, TokenFitsTheRequestedSizeOrIsRefused)
{
    AvCtrlHandlers h{};
    h.tokenRequest = giveToken;
    AvCtrlAnswer a;
    // Sends a JSON token request for the given size and returns the answer as text. The handlers
    // and gToken are shared with the test body, so gToken is changed between calls.
    auto ask = [&](int size) {
        Bytes b = text("{\"Serial\":5,\"TokenBuffSize\":" + std::to_string(size) +
                       ",\"Identity\":\"alice\",\"IdentityDescription\":\"phone\"}");
        EXPECT_TRUE(avCtrlAnswerRequest(h, 0, true, 38, b.data(), b.size(), &a));
        return asText(a.body);
    };
    gToken = std::string(20, 't');
    // A 20-character token needs 21 bytes with its NUL, so 10 is refused and 21 fits exactly. The
    // callback's status 3 is reported even when the token is withheld.
    EXPECT_EQ(ask(10), "{\"Serial\":5,\"ErrorCode\":-20001,\"StatusCode\":3}");
    EXPECT_EQ(ask(21), "{\"Serial\":5,\"ErrorCode\":0,\"StatusCode\":3,\"TokenSize\":21,\"Token\":\"" + gToken + "\"}");
    gToken = std::string(1025, 'x');
    // A token without a NUL inside the 1025-byte buffer has its own error, however large the
    // requested size was.
    EXPECT_EQ(ask(5000), "{\"Serial\":5,\"ErrorCode\":-20038,\"StatusCode\":3}");

    gToken = "tok";
    Bytes packed = tokenRequestBody("alice", "phone", 4);
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, false, 38, packed.data(), packed.size(), &a));
    EXPECT_EQ(a.type, 39u);
    // Packed order is token length, status, error, then the text. The length 4 counts the NUL, so
    // "tok" just fits the 4 bytes asked for.
    EXPECT_EQ(a.body, (Bytes{4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 't', 'o', 'k', 0}));
}

TEST(AvCtrlToken, DeleteAnswersTheCallbacksResultAsStatus)
{
    AvCtrlHandlers h{};
    // The callback's return value is reported as the status and the error stays 0, so a caller
    // must look at both to learn that -7 was a refusal.
    h.tokenDelete = [](int, const char *identity) { return strcmp(identity, "alice") == 0 ? 0 : -7; };
    AvCtrlAnswer a;
    Bytes packed = tokenRequestBody("bob", "", 0);
    // A delete request needs just the size word and the 128-byte identity, 132 bytes. The first
    // word still says 264 after the cut and the request is answered all the same; one byte less
    // gets no answer, as the ignored requests below show.
    packed.resize(132);
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, false, 40, packed.data(), packed.size(), &a));
    EXPECT_EQ(a.body, words({uint32_t(-7), 0}));
    Bytes json = text("{\"Serial\":1,\"Identity\":\"alice\"}");
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, true, 40, json.data(), json.size(), &a));
    EXPECT_EQ(asText(a.body), "{\"Serial\":1,\"ErrorCode\":0,\"StatusCode\":0}");
}

// The key shown to changePassword and the key passed to updateAuthKey, kept apart so the test can
// see that they match, or that the second call never came.
std::string gKeyGiven, gKeyInstalled;
int gInstallResult;

TEST(AvCtrlPassword, AcceptedChangeInstallsAndAnswersANewKey)
{
    AvCtrlHandlers h{};
    // The new key is already an argument here, so it is made before the application decides. It
    // takes effect through updateAuthKey, which is called after this returns 0.
    h.changePassword = [](int, const char *account, const char *oldPw, const char *newPw, const char *key) {
        gKeyGiven = key;
        return strcmp(account, "admin") == 0 && strcmp(oldPw, "old") == 0 && strcmp(newPw, "new") == 0 ? 0 : -5;
    };
    h.updateAuthKey = [](const char *key) {
        gKeyInstalled = key;
        return gInstallResult;
    };
    AvCtrlAnswer a;
    Bytes json = text("{\"Serial\":4,\"Account\":\"admin\",\"OldPassword\":\"old\",\"NewPassword\":\"new\"}");
    gInstallResult = 0;
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, true, 52, json.data(), json.size(), &a));
    // Stops the test if the length is wrong, since the packed check further down copies exactly 9
    // bytes, the key and its NUL.
    ASSERT_EQ(gKeyGiven.size(), 8u);
    EXPECT_EQ(gKeyGiven.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    EXPECT_EQ(gKeyInstalled, gKeyGiven);
    EXPECT_EQ(asText(a.body), "{\"Serial\":4,\"ErrorCode\":0,\"KCLAuthKey\":\"" + gKeyGiven + "\"}");
    std::string first = gKeyGiven;

    Bytes packed = passwordBody("admin", "old", "new");
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, false, 52, packed.data(), packed.size(), &a));
    // The same change sent twice must yield a different key, so keys are neither fixed nor derived
    // from the request alone.
    EXPECT_NE(gKeyGiven, first);
    Bytes expect = words({12, 0, 9});
    expect.insert(expect.end(), gKeyGiven.c_str(), gKeyGiven.c_str() + 9);
    EXPECT_EQ(a.body, expect);

    gInstallResult = -12; // the KCL layer refuses the key: its error, no key
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, true, 52, json.data(), json.size(), &a));
    EXPECT_EQ(asText(a.body), "{\"Serial\":4,\"ErrorCode\":-12}");

    // Emptied first because the earlier changes left a key here; still being empty afterwards
    // proves that updateAuthKey was not called for a refused change.
    gKeyInstalled.clear();
    packed = passwordBody("admin", "wrong", "new");
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, false, 52, packed.data(), packed.size(), &a));
    // The callback's own result, -5, is passed on as the error. A refusal ends after these two
    // words, with no length word for a key.
    EXPECT_EQ(a.body, words({12, uint32_t(-5)}));
    EXPECT_TRUE(gKeyInstalled.empty());
}

TEST(AvCtrlIdentity, IdentityArrayAndAbilityAnsweredThroughAnswerFunctions)
{
    AvCtrlHandlers h{};
    h.identityArrayRequest = [](int, AvIdentityArrayResponder respond, void *ctx) {
        // A null array with a count of 1 is rejected, and the callback may still give its real
        // answer afterwards.
        EXPECT_EQ(respond(ctx, nullptr, 1, 0), AV_ER_BAD_ARGUMENT);
        AvIdentity ids[2] = {{5, "alice"}, {3, "bob"}};
        // Two identities and status 1. Both numbers show up in the expected headers, in different
        // places, so swapping them would be noticed.
        respond(ctx, ids, 2, 1);
    };
    h.abilityRequest = [](int, AvAbilityResponder respond, void *ctx) {
        const uint8_t ability[] = {0x00, 0xff, 0x10};
        respond(ctx, ability, 3);
    };
    AvCtrlAnswer a;
    Bytes packed = words({4});
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, false, 48, packed.data(), packed.size(), &a));
    // Header size 24, record bytes 248 (2 times 124), status 1, record size 124, count 2, error 0.
    Bytes expect = words({24, 248, 1, 124, 2, 0});
    // A record is a length word and the text, filled up with zeros to 124 bytes, which leaves 120
    // for the text. The length is 5 for "alice" and counts no NUL.
    Bytes rec = words({5});
    rec.resize(124, 0);
    memcpy(&rec[4], "alice", 5);
    expect.insert(expect.end(), rec.begin(), rec.end());
    rec = words({3});
    rec.resize(124, 0);
    memcpy(&rec[4], "bob", 3);
    expect.insert(expect.end(), rec.begin(), rec.end());
    EXPECT_EQ(a.body, expect);

    Bytes json = text("{\"Serial\":6}");
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, true, 48, json.data(), json.size(), &a));
    EXPECT_EQ(
        asText(a.body),
        "{\"Serial\":6,\"ErrorCode\":0,\"StatusCode\":1,\"IdentityCount\":2,\"IdentityList\":[\"alice\",\"bob\"]}");

    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, false, 50, packed.data(), packed.size(), &a));
    EXPECT_EQ(a.type, 51u);
    // After header size, error and length 3 come the raw bytes. The zero byte in front shows that
    // the ability is handled by length and not as a string.
    EXPECT_EQ(a.body, (Bytes{12, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x00, 0xff, 0x10}));
    ASSERT_TRUE(avCtrlAnswerRequest(h, 0, true, 50, json.data(), json.size(), &a));
    // JSON cannot carry raw bytes, so the ability goes out in Base64: 00 FF 10 splits into the
    // 6-bit values 0, 15, 60 and 16, which are A, P, 8 and Q.
    EXPECT_EQ(asText(a.body), "{\"Serial\":6,\"ErrorCode\":0,\"Ability\":\"AP8Q\"}");
}

// Bodies that cannot be read get no answer at all.
TEST(AvCtrlIgnored, UnreadableRequestsAreNotAnswered)
{
    // The sizes sit right at the limits: a token record needs 264 bytes and a delete record 132,
    // so 263 and 131 fail. A password header of 16, 6, 4, 4 promises 14 bytes of text where 4
    // follow. The last two rows are well formed but carry types that are not requests.
    struct Case {
        bool json;
        uint32_t type;
        Bytes body;
    } cases[] = {
        {true, 48, text("{\"Serial\":")},                       // not JSON
        {true, 48, text("[1]")},                                // not an object
        {true, 50, text("{\"Other\":1}")},                      // no serial to answer with
        {true, 48, text(std::string("{\"Serial\":1}\0x", 14))}, // NUL inside the text
        {false, 48, Bytes{4, 0, 0}},                            // short packed body
        {false, 38, Bytes(263, 0)},                             // token record one byte short
        {false, 40, Bytes(131, 0)},
        {false, 52, words({16, 6, 4})},       // lengths missing
        {false, 52, words({16, 258, 1, 1})},  // field longer than 257
        {false, 52, words({16, 6, 4, 4, 0})}, // texts beyond the body
        {false, 52, words({16, 0, 1, 1, 0})}, // empty field without its NUL
        {false, 56, Bytes{8, 0, 0, 0}},
        {false, 35, words({4})}, // not a request
        {true, 57, text("{\"Serial\":1}")},
    };
    for (const Case &c : cases) {
        AvCtrlAnswer a;
        // The callback table is empty, and a readable request would still be answered with a
        // refusal, as the first suite shows. A false here therefore comes from the body or the
        // type and not from the missing callbacks.
        EXPECT_FALSE(avCtrlAnswerRequest(AvCtrlHandlers{}, 0, c.json, c.type, c.body.data(), c.body.size(), &a))
            << c.type << " " << asText(c.body);
    }
}

// One text for the JSON request parser. Kind is 1 for the cloud endpoint and 2 for another
// function; a null url means that no content object is expected, and a null header that the
// content has none.
struct ParseCase {
    const char *text;
    int result;
    int kind;
    const char *url;
    const char *header;
    int check; // JsonCheckFormat's result
};

// These cases have no name field, so the quoted text is what identifies a failing one.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.text); }

class AvJsonRequestParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AvJsonRequestParser, ReadsTheFunctionAndTheCloudEndpoint)
{
    const ParseCase &c = GetParam();
    AvJsonContent *content = nullptr;
    int kind = 0;
    ASSERT_EQ(JsonRequestParser(c.text, &content, &kind), c.result);
    EXPECT_EQ(JsonCheckFormat(c.text), c.check);
    // After a failure kind and content are not compared, so the values in those rows are
    // placeholders.
    if (c.result != 0)
        return;
    EXPECT_EQ(kind, c.kind);
    if (c.url == nullptr) {
        EXPECT_EQ(content, nullptr);
        return;
    }
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(std::string(content->url, content->urlLen), c.url);
    if (c.header == nullptr)
        EXPECT_EQ(content->header, nullptr);
    else
        EXPECT_EQ(std::string(content->header, content->headerLen), c.header);
    // Content is handed to the caller, who gives it back together with the kind the parser
    // reported. The paths that return earlier have no content to release.
    JsonContentRelease(kind, content);
}

// The two functions disagree on purpose in the rows without a url: JsonCheckFormat accepts an
// object that names a function, while the parser also wants the endpoint's url and returns -1.
// Both refuse an object without func, an array and broken text.
INSTANTIATE_TEST_SUITE_P(
    Texts, AvJsonRequestParser,
    ::testing::Values(
        ParseCase{"{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"url\":\"u\",\"header\":{\"a\":\"b\"}}}", 0, 1,
                  "u", "{\"a\":\"b\"}", 0},
        ParseCase{"{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"url\":\"u2\"}}", 0, 1, "u2", nullptr, 0},
        ParseCase{"{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"header\":\"h\"}}", -1, 0, nullptr, nullptr, 0},
        ParseCase{"{\"func\":\"setCloudRecordingEndpoint\"}", -1, 0, nullptr, nullptr, 0},
        ParseCase{"{\"func\":\"reboot\",\"args\":{}}", 0, 2, nullptr, nullptr, 0},
        ParseCase{"{\"args\":{\"url\":\"u\"}}", -1, 0, nullptr, nullptr, -1},
        ParseCase{"[\"func\"]", -1, 0, nullptr, nullptr, -1}, ParseCase{"{\"func\":", -1, 0, nullptr, nullptr, -1}));

// Returns a complete reply with the first occurrence of one piece swapped for another, or
// unchanged when replace is empty. The piece must occur in the text: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string pullReply(const std::string &replace, const std::string &with)
{
    std::string r = "{\"result\":{\"url\":\"https://v.example/s?x=1\",\"contract_type\":\"event\","
                    "\"event_recording_max_length\":30,\"recording_max_kbps\":2048,\"video_max_fps\":15,"
                    "\"video_max_height\":1080,\"video_max_width\":1920,\"vsaas_type\":\"pull\"}}";
    if (!replace.empty())
        r.replace(r.find(replace), replace.size(), with);
    return r;
}

TEST(AvVsaasReply, PullStreamReplyIsReadWholeOrRefused)
{
    char *url = nullptr;
    AvVsaasContract c{};
    ASSERT_EQ(JsonVsaasPullStreamParser(pullReply("", "").c_str(), &url, &c), 0);
    EXPECT_STREQ(url, "https://v.example/s?x=1");
    EXPECT_STREQ(c.contractType, "event");
    EXPECT_STREQ(c.vsaasType, "pull");
    EXPECT_EQ(c.eventRecordingMaxLength, 30);
    EXPECT_EQ(c.recordingMaxKbps, 2048);
    EXPECT_EQ(c.videoMaxFps, 15);
    EXPECT_EQ(c.videoMaxHeight, 1080);
    EXPECT_EQ(c.videoMaxWidth, 1920);
    // The parser allocates the url and the caller frees it; the contract is filled in place and
    // needs no release.
    free(url);

    // Each pair breaks one thing in an otherwise good reply. 4294967296 is 2 to the 32nd, which
    // would become 0 if it were cut to a 32-bit int, so it has to be refused before any narrowing.
    const std::pair<std::string, std::string> refused[] = {
        {"\"url\":\"https://v.example/s?x=1\",", ""},                         // no URL
        {"\"video_max_fps\":15,", ""},                                        // a number missing
        {"\"video_max_fps\":15", "\"video_max_fps\":\"15\""},                 // text instead of a number
        {"\"recording_max_kbps\":2048", "\"recording_max_kbps\":4294967296"}, // beyond int
        {"\"event\"", "\"" + std::string(32, 'e') + "\""},                    // contract type too long
        {"\"vsaas_type\":\"pull\"", "\"vsaas\":\"pull\""},                    // vsaas_type missing
        {"{\"result\":{", "{\"other\":{"},                                    // no result
    };
    for (const auto &r : refused) {
        // Reset so that the null check after the call shows that a refused reply leaves the caller
        // with no url to free.
        url = nullptr;
        EXPECT_EQ(JsonVsaasPullStreamParser(pullReply(r.first, r.second).c_str(), &url, &c), -1) << r.first;
        EXPECT_EQ(url, nullptr);
    }
    EXPECT_EQ(JsonVsaasPullStreamParser("{\"result\":[1]}", &url, &c), -1);
}

// The requester's bodies as fixed bytes and texts, and its reading of what
// the server side answers (success and error) in both forms.
TEST(AvCtrlRequester, RequestBodies)
{
    AvCtrlRequest token;
    token.type = AVNEW_IO_TOKEN_REQUEST;
    token.identity = "phone";
    token.description = "kitchen";
    token.tokenSize = 64;
    Bytes b;
    avCtrlBuildRequest(token, false, 0, &b);
    // The expected body comes from the same helper that feeds the server tests, which ties both
    // sides to one layout.
    EXPECT_EQ(b, tokenRequestBody("phone", "kitchen", 64));
    // The buffer still holds the packed body; the builder must replace it and not append. The
    // serial 7 appears in this form, while the packed form has no place for it.
    avCtrlBuildRequest(token, true, 7, &b);
    EXPECT_EQ(asText(b),
              "{\"Serial\":7,\"TokenBuffSize\":64,\"Identity\":\"phone\",\"IdentityDescription\":\"kitchen\"}");
    AvCtrlRequest pw;
    pw.type = AVNEW_IO_CHANGE_PASSWORD;
    pw.account = "admin";
    pw.oldPassword = "old";
    pw.newPassword = "newer";
    avCtrlBuildRequest(pw, false, 0, &b);
    EXPECT_EQ(b, passwordBody("admin", "old", "newer"));
    AvCtrlRequest json;
    json.type = AVNEW_IO_JSON_REQUEST;
    json.json = "{\"func\":\"getTime\"}";
    avCtrlBuildRequest(json, false, 0, &b);
    EXPECT_EQ(b, jsonPackedBody(json.json));
    AvCtrlRequest ability;
    ability.type = AVNEW_IO_ABILITY_REQUEST;
    avCtrlBuildRequest(ability, false, 0, &b);
    EXPECT_EQ(b, words({4}));
}

// Writes its token whatever size was asked (the buffer holds 1025 bytes).
int TokenOf(int, const char *, const char *, char *token, int)
{
    // Seven characters and a NUL, 8 bytes in all: it fits the 64 asked for below but not the 4.
    snprintf(token, 1025, "tok-123");
    return 5;
}

void AbilityOf(int, AvAbilityResponder respond, void *ctx)
{
    const uint8_t bytes[3] = {0x00, 0xFF, 0x10};
    respond(ctx, bytes, 3);
}

// The parameter chooses the body form, true for JSON, so the same round trips run in both.
class RequesterReads : public ::testing::TestWithParam<bool> {};

TEST_P(RequesterReads, AnswersOfTheServerSide)
{
    const bool json = GetParam();
    AvCtrlHandlers h{};
    h.tokenRequest = TokenOf;
    h.abilityRequest = AbilityOf;
    // Builds a request, lets the server side answer it and reads that answer into a fresh object,
    // so no field of the request can be mistaken for a result.
    auto roundTrip = [&](AvCtrlRequest req, int64_t serial) {
        Bytes body;
        avCtrlBuildRequest(req, json, serial, &body);
        AvCtrlAnswer a;
        EXPECT_TRUE(avCtrlAnswerRequest(h, 0, json, req.type, body.data(), body.size(), &a));
        // Starts at -2, a value neither form should produce, so a reader that forgets to set the
        // serial is caught: JSON returns the one sent and packed returns -1.
        int64_t got = -2;
        AvCtrlRequest out;
        EXPECT_TRUE(avCtrlReadAnswer(a.type, json, a.body.data(), a.body.size(), &got, &out));
        EXPECT_EQ(got, json ? serial : -1);
        return out;
    };
    AvCtrlRequest token;
    token.type = AVNEW_IO_TOKEN_REQUEST;
    token.tokenSize = 64;
    AvCtrlRequest t = roundTrip(token, 41);
    EXPECT_EQ(t.error, 0);
    EXPECT_EQ(t.status, 5);
    EXPECT_EQ(t.token, "tok-123");
    token.tokenSize = 4; // too small for the token
    t = roundTrip(token, 42);
    // The server's error arrives through the reader, and the token stays empty instead of being
    // cut to 4 bytes.
    EXPECT_EQ(t.error, AV_ER_BUFFER_TOO_SMALL);
    EXPECT_EQ(t.token, "");
    AvCtrlRequest ability;
    ability.type = AVNEW_IO_ABILITY_REQUEST;
    AvCtrlRequest a = roundTrip(ability, 43);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.ability, Bytes({0x00, 0xFF, 0x10}));
    AvCtrlRequest ids;
    ids.type = AVNEW_IO_IDENTITY_REQUEST;
    // No identity callback is set in h, so this covers the refusal path in both forms.
    EXPECT_EQ(roundTrip(ids, 44).error, AV_ER_PEER_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(BodyForms, RequesterReads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Json" : "Packed"; });

TEST(AvCtrlRequester, UnreadableAnswers)
{
    AvCtrlRequest out;
    int64_t serial = 0;
    Bytes noSerial = text("{\"ErrorCode\":0}");
    EXPECT_FALSE(avCtrlReadAnswer(AVNEW_IO_TOKEN_ACK, true, noSerial.data(), noSerial.size(), &serial, &out));
    // A packed token answer starts with three words, length, status and error; this one stops
    // after two.
    Bytes shortTokenAnswer = words({1, 2});
    EXPECT_FALSE(
        avCtrlReadAnswer(AVNEW_IO_TOKEN_ACK, false, shortTokenAnswer.data(), shortTokenAnswer.size(), &serial, &out));
    // A packed identity answer whose count runs past its records.
    Bytes ids = words({24, 124, 0, 124, 5, 0});
    // The header claims 5 records of 124 bytes, 620 in all, but the body ends right after its 24
    // bytes. Trusting the count would read past the buffer.
    EXPECT_FALSE(avCtrlReadAnswer(AVNEW_IO_IDENTITY_ACK, false, ids.data(), ids.size(), &serial, &out));
}

} // namespace

namespace {

// Each request builder's body, in the forms the answer side reads.
struct GenCase {
    const char *name;
    void (*gen)(const AvCtrlRequest &, bool, int64_t, std::vector<uint8_t> *);
    bool json;
    // A function and not a ready object: the request is built when the test runs.
    AvCtrlRequest (*request)();
    Bytes body;
};

// Leaves the other fields at their defaults, which the JSON token row makes visible as a size of 0
// and an empty description.
AvCtrlRequest phone()
{
    AvCtrlRequest r;
    r.identity = "phone";
    return r;
}

AvCtrlRequest passwords()
{
    AvCtrlRequest r;
    r.account = "admin";
    r.oldPassword = "old";
    r.newPassword = "newer";
    return r;
}

// The account is longer than a packed field can hold. The builder cuts it to 256 characters, 257
// with the NUL, which is the longest field the answer side accepts; 258 is among the ignored
// requests above.
AvCtrlRequest longAccount()
{
    AvCtrlRequest r;
    r.account = std::string(300, 'a');
    r.oldPassword = "o";
    r.newPassword = "n";
    return r;
}

AvCtrlRequest getTime()
{
    AvCtrlRequest r;
    r.json = "{\"func\":\"getTime\"}";
    return r;
}

// Size word plus 128 bytes of identity, with the size word set to 132.
Bytes tokenDeleteBody()
{
    Bytes b = words({132});
    b.resize(132, 0);
    memcpy(&b[4], "phone", 5);
    return b;
}

class RequestBuilders : public ::testing::TestWithParam<GenCase> {};

TEST_P(RequestBuilders, WriteTheirRequestsBody)
{
    const GenCase &c = GetParam();
    Bytes b = {0xEE}; // a builder replaces what the buffer held
    // Serial 9 goes to both forms and must appear in the JSON bodies alone.
    c.gen(c.request(), c.json, 9, &b);
    EXPECT_EQ(asText(b), asText(c.body));
}

// The identity list and ability rows also start from phone, yet their bodies hold no identity:
// those builders write nothing of it.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBuilders,
    ::testing::Values(
        GenCase{"TokenDeletePacked", _gen_token_delete_request, false, phone, tokenDeleteBody()},
        GenCase{"TokenDeleteJson", _gen_token_delete_request, true, phone,
                text("{\"Serial\":9,\"Identity\":\"phone\"}")},
        GenCase{"IdentityArrayPacked", _gen_identity_array_request, false, phone, words({4})},
        GenCase{"IdentityArrayJson", _gen_identity_array_request, true, phone, text("{\"Serial\":9}")},
        GenCase{"AbilityJson", _gen_ability_request, true, phone, text("{\"Serial\":9}")},
        GenCase{"PasswordJson", _gen_change_password_request, true, passwords,
                text("{\"Serial\":9,\"Account\":\"admin\",\"OldPassword\":\"old\",\"NewPassword\":\"newer\"}")},
        GenCase{"PasswordPackedCutsTo256", _gen_change_password_request, false, longAccount,
                passwordBody(std::string(256, 'a'), "o", "n")},
        GenCase{"JsonRequestJson", _gen_json_request, true, getTime,
                text("{\"Serial\":9,\"JsonRequest\":\"{\\\"func\\\":\\\"getTime\\\"}\"}")},
        GenCase{"TokenJson", _gen_token_request, true, phone,
                text("{\"Serial\":9,\"TokenBuffSize\":0,\"Identity\":\"phone\",\"IdentityDescription\":\"\"}")}),
    [](const ::testing::TestParamInfo<GenCase> &i) { return std::string(i.param.name); });

// Each answer reader on fixed answers: the result fields are taken only when
// the answer's error is 0.
struct AckCase {
    const char *name;
    bool (*read)(bool, const uint8_t *, size_t, int64_t *, AvCtrlRequest *);
    bool json;
    Bytes body;
    int error;
    int status;
    // Picks the one result field the row is about and returns it as a string, so that keys,
    // tokens, abilities and identity lists can share a single comparison.
    std::string (*result)(const AvCtrlRequest &);
    std::string expected;
};

std::string keyOf(const AvCtrlRequest &r) { return r.key; }
std::string responseOf(const AvCtrlRequest &r) { return r.jsonResponse; }
std::string abilityOf(const AvCtrlRequest &r) { return std::string(r.ability.begin(), r.ability.end()); }
std::string tokenOf(const AvCtrlRequest &r) { return r.token; }
// Reads each identity by its length and closes it with a semicolon, so two names give "alice;bob;"
// and a wrong count or length changes the text.
std::string identitiesOf(const AvCtrlRequest &r)
{
    std::string s;
    for (const AvIdentity &id : r.identities)
        s += std::string(id.identity, id.length) + ";";
    return s;
}

// Takes the first body by value, so it can be extended and returned without touching the caller's
// copy.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A packed record as in the server's identity answer: length, text and zeros up to 124 bytes. The
// id must fit in the 120 bytes after the length.
Bytes identityRecord(const char *id)
{
    Bytes b = words({uint32_t(strlen(id))});
    b.resize(124, 0);
    memcpy(&b[4], id, strlen(id));
    return b;
}

class AnswerReaders : public ::testing::TestWithParam<AckCase> {};

TEST_P(AnswerReaders, FillTheCallersFields)
{
    const AckCase &c = GetParam();
    AvCtrlRequest out;
    int64_t serial = -2;
    ASSERT_TRUE(c.read(c.json, c.body.data(), c.body.size(), &serial, &out));
    // The JSON rows all carry serial 5; packed answers have none, which the reader reports as -1.
    EXPECT_EQ(serial, c.json ? 5 : -1);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(c.result(out), c.expected);
}

const uint32_t kNotReady = uint32_t(AV_ER_NOT_READY);

// In the packed token row the length 4 covers "abc" and its NUL, so the "junk" behind it must be
// left out. The JSON row with an error still contains a key, and the reader must not take it.
// Token and token delete answers put the status before the error, so {7, 0} means status 7 and no
// error. The expected Base64 ability is given with an explicit length because its first byte is a
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerReaders,
    ::testing::Values(
        AckCase{"PasswordKeyPacked", _handle_change_password_request_ack, false,
                cat(words({12, 0, 9}), Bytes{'k', '3', 'Y', '9', 'a', 'B', '7', 'z', 0}), 0, 0, keyOf, "k3Y9aB7z"},
        AckCase{"PasswordRefusedPacked", _handle_change_password_request_ack, false, words({12, kNotReady}),
                AV_ER_NOT_READY, 0, keyOf, ""},
        AckCase{"PasswordKeyJson", _handle_change_password_request_ack, true,
                text("{\"Serial\":5,\"ErrorCode\":0,\"KCLAuthKey\":\"k3Y9aB7z\"}"), 0, 0, keyOf, "k3Y9aB7z"},
        AckCase{"PasswordErrorJsonTakesNoKey", _handle_change_password_request_ack, true,
                text("{\"Serial\":5,\"ErrorCode\":-20019,\"KCLAuthKey\":\"k3Y9aB7z\"}"), AV_ER_NOT_READY, 0, keyOf, ""},
        AckCase{"JsonResponsePacked", _handle_json_request_ack, false,
                cat(words({12, 0, 12}), text(std::string("{\"ok\":true}") + '\0')), 0, 0, responseOf, "{\"ok\":true}"},
        AckCase{"JsonResponseJson", _handle_json_request_ack, true,
                text("{\"Serial\":5,\"ErrorCode\":0,\"JsonResponse\":\"{\\\"ok\\\":true}\"}"), 0, 0, responseOf,
                "{\"ok\":true}"},
        AckCase{"TokenDeletePacked", _handle_token_delete_request_ack, false, words({7, 0}), 0, 7, tokenOf, ""},
        AckCase{"TokenDeleteJson", _handle_token_delete_request_ack, true,
                text("{\"Serial\":5,\"ErrorCode\":0,\"StatusCode\":7}"), 0, 7, tokenOf, ""},
        AckCase{"TokenPackedEndsAtItsLength", _handle_token_request_ack, false,
                cat(words({4, 1, 0}), text(std::string("abc") + '\0' + "junk")), 0, 1, tokenOf, "abc"},
        AckCase{"IdentitiesPacked", _handle_identity_array_request_ack, false,
                cat(cat(words({24, 248, 3, 124, 2, 0}), identityRecord("alice")), identityRecord("bob")), 0, 3,
                identitiesOf, "alice;bob;"},
        AckCase{"IdentitiesJson", _handle_identity_array_request_ack, true,
                text("{\"Serial\":5,\"ErrorCode\":0,\"StatusCode\":3,\"IdentityCount\":2,"
                     "\"IdentityList\":[\"alice\",\"bob\"]}"),
                0, 3, identitiesOf, "alice;bob;"},
        AckCase{"AbilityJsonIsBase64", _handle_ability_request_ack, true,
                text("{\"Serial\":5,\"ErrorCode\":0,\"Ability\":\"AP8Q\"}"), 0, 0, abilityOf,
                std::string("\x00\xFF\x10", 3)},
        AckCase{"AbilityPacked", _handle_ability_request_ack, false, cat(words({12, 0, 2}), Bytes{0xAB, 0xCD}), 0, 0,
                abilityOf, "\xAB\xCD"}),
    [](const ::testing::TestParamInfo<AckCase> &i) { return std::string(i.param.name); });

} // namespace
