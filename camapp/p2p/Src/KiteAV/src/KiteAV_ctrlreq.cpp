// Control requests: the server's answers, one per request, built in the
// request's body form from the application's callbacks; the requester's
// request bodies and its reading of the answers.
#include "KiteAV_ctrlreq.h"

#include <json-c/json.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KiteAV_newpkt.h"
#include "kite3rd_crypto.h"
#include "kiteav_errors.h"
#include "le_bytes.h"
#include "riruri_json.h"

// Converts control requests and their answers between C++ values and two body forms, JSON text and
// packed little-endian words. On the answering side avCtrlAnswerRequest picks a handler, which
// opens the body, calls the application and fills the answer through a Reply on its stack. On the
// requesting side avCtrlBuildRequest writes the bodies those handlers read, and avCtrlReadAnswer
// takes their answers apart into an AvCtrlRequest. Packed offsets are plain numbers repeated in
// writer and reader, so a layout change has to be made in both. The JSON parsers at the end serve
// the handlers and the cloud interface.
const char *const AV_CLOUD_ENDPOINT_SUCCESS = "{\"statusCode\":200,\"statusMsg\":\"SUCCESS\"}";

namespace {

// Owns one parsed JSON object.
struct Json {
    RiruriJson h = nullptr;
    Json() = default;
    explicit Json(RiruriJson obj) : h(obj) {}
    // Copying is off because two wrappers around one object would release it twice.
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    ~Json()
    {
        if (h != nullptr)
            Riruri_Json_Obj_Release(h);
    }
    // Writes h without releasing an earlier object, so it is to be called on an empty wrapper.
    // Parsed text whose length comes back negative is refused as well.
    bool parse(const std::string &text)
    {
        return Riruri_Json_Obj_Create_From_String(text.c_str(), &h) == 0 && Riruri_Json_Obj_Get_length(h) >= 0;
    }
    // Null stands for a key that is missing or cannot be read as a string. The text is not copied,
    // so it must be used or copied while the object lives.
    const char *str(const char *key) const
    {
        const char *s = nullptr;
        return Riruri_Json_Obj_Get_Sub_Obj_String(h, key, &s) == 0 ? s : nullptr;
    }
    bool num(const char *key, int64_t *v) const { return Riruri_Json_Obj_Get_Sub_Obj_Int(h, key, v) == 0; }
    // The two overloads differ in the value type, so a bare literal 0 would be ambiguous between a
    // number and a null pointer; pass a typed variable instead.
    void add(const char *key, int64_t v) { Riruri_Json_Obj_Obj_Add(h, key, Riruri_Json_Obj_New_Int(v)); }
    void add(const char *key, const char *v) { Riruri_Json_Obj_Obj_Add(h, key, Riruri_Json_Obj_New_String(v)); }
};

// The request being answered; answer functions fill it.
struct Reply {
    // Selects the body form of the answer, which follows that of the request.
    bool json;
    // Filled by openRequest from a JSON request and repeated in the answer, which lets the
    // requester match the two. Packed bodies have no such field.
    int64_t serial;
    // Type of the request; most answers go out as this value plus 1.
    uint32_t type;
    // Set by finish alone. Handlers that leave the answer to a callback return it, so a callback
    // that never answered yields false.
    bool sent = false;
    AvCtrlAnswer *out;
};

void putText(std::vector<uint8_t> &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

void putWord(std::vector<uint8_t> &b, uint32_t v)
{
    uint8_t w[4];
    LePut32(w, v);
    b.insert(b.end(), w, w + 4);
}

// The one place that writes the caller's answer. A second call for the same request overwrites the
// first, so the last answer given is the one that counts.
void finish(Reply &r, uint32_t type, std::vector<uint8_t> body)
{
    r.out->type = type;
    r.out->body = std::move(body);
    r.sent = true;
}

// JSON answer with "Serial" and "ErrorCode"; fill adds the request's own keys.
template <class Fill>
void jsonAnswer(Reply &r, int error, Fill fill)
{
    // The serial and the error go in before fill runs, so fill adds just the keys particular to
    // the request.
    Json o(Riruri_Json_Obj_New_Empty_Obj());
    o.add("Serial", r.serial);
    o.add("ErrorCode", error);
    fill(o);
    std::vector<uint8_t> b;
    putText(b, Riruri_Json_Obj_To_String(o.h));
    finish(r, r.type + 1, std::move(b));
}

void jsonError(Reply &r, int error)
{
    jsonAnswer(r, error, [](Json &) {});
}

// Text of a packed field: up to its first NUL, within the field.
std::string field(const uint8_t *p, size_t n)
{
    const void *nul = memchr(p, 0, n);
    return std::string(reinterpret_cast<const char *>(p), nul != nullptr ? static_cast<const uint8_t *>(nul) - p : n);
}

// The ctx is the handler's local Reply, so the application may call this, and the other answer
// functions, only before its callback returns.
int respondIdentities(void *ctx, const AvIdentity *ids, int count, int status)
{
    if (ctx == nullptr || count < 0 || (count > 0 && ids == nullptr))
        return AV_ER_BAD_ARGUMENT;
    Reply &r = *static_cast<Reply *>(ctx);
    if (r.json) {
        jsonAnswer(r, 0, [&](Json &o) {
            o.add("StatusCode", status);
            o.add("IdentityCount", count);
            RiruriJson list = Riruri_Json_Obj_New_Empty_Array();
            for (int i = 0; i < count; ++i) {
                // Cut at the first NUL inside the array, because the identity need not be
                // terminated. The length member is not used in this form.
                std::string id = field(reinterpret_cast<const uint8_t *>(ids[i].identity), sizeof ids[i].identity);
                Riruri_Json_Obj_Array_Add(list, Riruri_Json_Obj_New_String(id.c_str()));
            }
            Riruri_Json_Obj_Obj_Add(o.h, "IdentityList", list);
        });
        return 0;
    }
    std::vector<uint8_t> b;
    // Six header words: header size 24, bytes of records, status, record size, count, error 0. Two
    // identities give 248 bytes of records and a body of 272.
    for (uint32_t v : {24u, uint32_t(count) * 124u, uint32_t(status), 124u, uint32_t(count), 0u})
        putWord(b, v);
    for (int i = 0; i < count; ++i) {
        // A record is a 4-byte length and the whole identity array. The array has to be 120 bytes
        // to fit the 124 that the header announces and the reader steps by.
        putWord(b, ids[i].length);
        b.insert(b.end(), ids[i].identity, ids[i].identity + sizeof ids[i].identity);
    }
    finish(r, r.type + 1, std::move(b));
    return 0;
}

int respondAbility(void *ctx, const uint8_t *ability, int size)
{
    if (ctx == nullptr || size < 0 || (size > 0 && ability == nullptr))
        return AV_ER_BAD_ARGUMENT;
    Reply &r = *static_cast<Reply *>(ctx);
    if (r.json) {
        char *text = nullptr;
        // Raw bytes cannot stand in a JSON string, hence Base64. If encoding fails nothing is
        // sent, and the handler returns false unless another answer is given.
        if (KITE3rdBase64Encode(ability, size_t(size), &text) < 0)
            return AV_ER_OUT_OF_MEMORY;
        jsonAnswer(r, 0, [&](Json &o) { o.add("Ability", text); });
        // jsonAnswer has already turned the object into body text by now, so the encoded string is
        // no longer needed.
        free(text);
        return 0;
    }
    std::vector<uint8_t> b;
    // Header size 12, error 0, byte count, then the bytes: an ability of 5 bytes makes a 17-byte
    // body.
    for (uint32_t v : {12u, 0u, uint32_t(size)})
        putWord(b, v);
    b.insert(b.end(), ability, ability + size);
    finish(r, r.type + 1, std::move(b));
    return 0;
}

void packedJsonAnswer(Reply &r, const char *text)
{
    std::vector<uint8_t> b;
    size_t n = strlen(text);
    // The length counts the closing NUL, which is sent too: the response {} is announced as 3
    // bytes and makes a 15-byte body.
    for (uint32_t v : {12u, 0u, uint32_t(n + 1)})
        putWord(b, v);
    b.insert(b.end(), text, text + n + 1);
    finish(r, AVNEW_IO_JSON_ACK, std::move(b));
}

// Packed JSON requests fail with a type 55 answer carrying the error.
void packedJsonError(Reply &r, int error)
{
    std::vector<uint8_t> b;
    putWord(b, uint32_t(error));
    finish(r, AVNEW_IO_SET_JSON_ACK, std::move(b));
}

int respondJson(void *ctx, const char *response)
{
    if (ctx == nullptr || response == nullptr)
        return AV_ER_BAD_ARGUMENT;
    Reply &r = *static_cast<Reply *>(ctx);
    if (r.json)
        jsonAnswer(r, 0, [&](Json &o) { o.add("JsonResponse", response); });
    else
        packedJsonAnswer(r, response);
    return 0;
}

// Packed error answers of the requests answered through callbacks.
void packedError(Reply &r, int error)
{
    std::vector<uint8_t> b;
    // The error stands at a different offset for each request: 20 for identities, 8 for a token, 4
    // for a token deletion and for the default layout. The readers on the requesting side look
    // there, so the number of words before it matters.
    switch (r.type) {
    case AVNEW_IO_IDENTITY_REQUEST:
        for (uint32_t v : {24u, 0u, 0u, 124u, 0u, uint32_t(error)})
            putWord(b, v);
        break;
    case AVNEW_IO_TOKEN_REQUEST:
        for (uint32_t v : {0u, 0u, uint32_t(error)})
            putWord(b, v);
        break;
    case AVNEW_IO_TOKEN_DELETE:
        for (uint32_t v : {0u, uint32_t(error)})
            putWord(b, v);
        break;
    // Leaves without the finish below, because this error goes out under its own answer type and
    // not as the request type plus 1.
    case AVNEW_IO_JSON_REQUEST: packedJsonError(r, error); return;
    default: // ability and password change
        for (uint32_t v : {12u, uint32_t(error)})
            putWord(b, v);
        break;
    }
    finish(r, r.type + 1, std::move(b));
}

void answerError(Reply &r, int error)
{
    if (r.json)
        jsonError(r, error);
    else
        packedError(r, error);
}

// Opens a request: -> false when its body cannot be read (a JSON body that
// does not parse or has no "Serial", a packed one shorter than minPacked).
bool openRequest(Reply &r, const uint8_t *body, size_t len, size_t minPacked, Json &req)
{
    if (!r.json)
        return len >= minPacked;
    // A NUL anywhere in the body is refused, since parse passes a C string and would silently
    // ignore what follows it.
    return memchr(body, 0, len) == nullptr && req.parse(std::string(reinterpret_cast<const char *>(body), len)) &&
           req.num("Serial", &r.serial);
}

std::string textOf(const Json &o, const char *key)
{
    const char *s = o.str(key);
    return std::string(s != nullptr ? s : "");
}

// The text of a packed JSON or set-JSON request: {uint32, uint32 length, text}.
std::string packedJsonText(const uint8_t *body, size_t len)
{
    // The announced length is limited to what arrived: 50 announced in a 20-byte body reads 12
    // bytes. Callers must have checked that len is at least 8, or the subtraction would wrap.
    return field(body + 8, std::min<size_t>(LeGet32(body + 4), len - 8));
}

// Hands a cloud-recording request to the cloud interface, when there is one.
void passCloudEndpoint(const AvCtrlHandlers &h, int kind, AvJsonContent *content)
{
    // The content is lent for the duration of this call and released right after, so the handler
    // has to copy what it keeps.
    if (h.cloudEndpoint != nullptr)
        h.cloudEndpoint(*content);
    JsonContentRelease(kind, content);
}

// A request with no fields that the application answers through an answer
// function (identity array, ability).
template <class Responder>
bool answeredByCallback(void (*callback)(int, Responder, void *), Responder respond, int avIndex, Reply &r,
                        const uint8_t *body, size_t len)
{
    Json req;
    if (!openRequest(r, body, len, 4, req))
        return false;
    // A missing callback still gets the requester an error answer, so it is not left waiting.
    if (callback == nullptr)
        answerError(r, AV_ER_PEER_UNSUPPORTED);
    else
        callback(avIndex, respond, &r);
    return r.sent;
}

} // namespace

bool _handle_identity_array_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body,
                                    size_t len, AvCtrlAnswer *answer)
{
    Reply r{jsonBodies, 0, AVNEW_IO_IDENTITY_REQUEST, false, answer};
    return answeredByCallback(h.identityArrayRequest, AvIdentityArrayResponder(respondIdentities), avIndex, r, body,
                              len);
}

bool _handle_ability_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body, size_t len,
                             AvCtrlAnswer *answer)
{
    Reply r{jsonBodies, 0, AVNEW_IO_ABILITY_REQUEST, false, answer};
    return answeredByCallback(h.abilityRequest, AvAbilityResponder(respondAbility), avIndex, r, body, len);
}

bool _handle_token_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body, size_t len,
                           AvCtrlAnswer *answer)
{
    Reply r{jsonBodies, 0, AVNEW_IO_TOKEN_REQUEST, false, answer};
    Json req;
    // The packed form is 264 bytes: one word, 128 for the identity, 128 for the description and
    // the buffer size at 260. The first word is not examined.
    if (!openRequest(r, body, len, 264, req))
        return false;
    if (h.tokenRequest == nullptr) {
        answerError(r, AV_ER_PEER_UNSUPPORTED);
        return true;
    }
    std::string identity, description;
    int64_t size = 0;
    if (r.json) {
        req.num("TokenBuffSize", &size);
        identity = textOf(req, "Identity");
        description = textOf(req, "IdentityDescription");
    } else {
        identity = field(body + 4, 128);
        description = field(body + 132, 128);
        size = int32_t(LeGet32(body + 260));
    }
    // The requester's size is a claim about its own buffer, so the application is told no more
    // than the local array holds. Larger values become AV_TOKEN_MAX + 1 and negative ones 0.
    int bufSize = size > int64_t(AV_TOKEN_MAX) ? int(AV_TOKEN_MAX + 1) : size < 0 ? 0 : int(size);
    char token[AV_TOKEN_MAX + 2] = {}; // one byte past the buffer stays NUL
    int status = h.tokenRequest(avIndex, identity.c_str(), description.c_str(), token, bufSize);
    // Measured within the array, so a token without a terminator gives AV_TOKEN_MAX + 1 and is
    // reported as too long.
    size_t n = strnlen(token, AV_TOKEN_MAX + 1);
    // The requester's buffer must hold the NUL too: with a size of 10 a token of 9 characters fits
    // and one of 10 gives AV_ER_BUFFER_TOO_SMALL. The comparison uses the unclamped size.
    int error = n > AV_TOKEN_MAX ? AV_ER_TOKEN_TOO_LONG : int64_t(n + 1) > size ? AV_ER_BUFFER_TOO_SMALL : 0;
    if (r.json) {
        jsonAnswer(r, error, [&](Json &o) {
            o.add("StatusCode", status);
            if (error == 0) {
                o.add("TokenSize", int64_t(n + 1));
                o.add("Token", token);
            }
        });
        return true;
    }
    std::vector<uint8_t> b;
    // Token size with its NUL, status, error. On an error the size is 0 and no token bytes follow,
    // while the application's status still goes out.
    for (uint32_t v : {error == 0 ? uint32_t(n + 1) : 0u, uint32_t(status), uint32_t(error)})
        putWord(b, v);
    if (error == 0)
        b.insert(b.end(), token, token + n + 1);
    finish(r, r.type + 1, std::move(b));
    return true;
}

bool _handle_token_delete_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body,
                                  size_t len, AvCtrlAnswer *answer)
{
    Reply r{jsonBodies, 0, AVNEW_IO_TOKEN_DELETE, false, answer};
    Json req;
    if (!openRequest(r, body, len, 132, req))
        return false;
    if (h.tokenDelete == nullptr) {
        answerError(r, AV_ER_PEER_UNSUPPORTED);
        return true;
    }
    // The temporary string lives until the call has returned, so the application must copy the
    // identity to keep it.
    int status = h.tokenDelete(avIndex, (r.json ? textOf(req, "Identity") : field(body + 4, 128)).c_str());
    if (r.json) {
        jsonAnswer(r, 0, [&](Json &o) { o.add("StatusCode", status); });
        return true;
    }
    std::vector<uint8_t> b;
    // Status first, then the error, the order the requester's reader expects.
    putWord(b, uint32_t(status));
    putWord(b, 0);
    finish(r, r.type + 1, std::move(b));
    return true;
}

bool _handle_change_password_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body,
                                     size_t len, AvCtrlAnswer *answer)
{
    Reply r{jsonBodies, 0, AVNEW_IO_CHANGE_PASSWORD, false, answer};
    Json req;
    // The packed form starts with 16 bytes: one word and the three text lengths at 4, 8 and 12.
    // The texts follow back to back from offset 16.
    if (!openRequest(r, body, len, 16, req))
        return false;
    std::string texts[3]; // account, old and new password
    if (r.json) {
        texts[0] = textOf(req, "Account");
        texts[1] = textOf(req, "OldPassword");
        texts[2] = textOf(req, "NewPassword");
    } else {
        size_t at = 16;
        for (int i = 0; i < 3; ++i) {
            uint32_t n = LeGet32(body + 4 + 4 * i);
            // Comparing with len - at avoids an overflowing sum; at cannot pass len, since each
            // accepted n fits in the rest. A zero length is refused because the count includes the
            // NUL. A bad length gives no answer at all.
            if (n == 0 || n > AV_PASSWORD_FIELD || n > len - at)
                return false;
            texts[i] = field(body + at, n);
            at += n;
        }
    }
    if (h.changePassword == nullptr) {
        answerError(r, AV_ER_PEER_UNSUPPORTED);
        return true;
    }
    char key[9];
    // The key is made before the application is asked, so changePassword can receive it together
    // with the new password. If no random bytes can be had, the password is left alone.
    int error = avCtrlNewAuthKey(key) ? 0 : AV_ER_OUT_OF_MEMORY;
    if (error == 0)
        error = h.changePassword(avIndex, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), key);
    // Runs only once the password change was accepted; its own result then becomes the error in
    // the answer.
    if (error == 0 && h.updateAuthKey != nullptr)
        error = h.updateAuthKey(key);
    if (r.json) {
        jsonAnswer(r, error, [&](Json &o) {
            if (error == 0)
                o.add("KCLAuthKey", key);
        });
        return true;
    }
    std::vector<uint8_t> b;
    for (uint32_t v : {12u, uint32_t(error)})
        putWord(b, v);
    // The key is sent on success only, with its length of 9 counting the NUL, which makes a
    // 21-byte body. An error answer ends after 8 bytes.
    if (error == 0) {
        putWord(b, 9);
        b.insert(b.end(), key, key + 9);
    }
    finish(r, r.type + 1, std::move(b));
    return true;
}

bool _handle_json_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body, size_t len,
                          AvCtrlAnswer *answer)
{
    Reply r{jsonBodies, 0, AVNEW_IO_JSON_REQUEST, false, answer};
    Json req;
    if (!openRequest(r, body, len, 8, req))
        return false;
    std::string text;
    if (r.json) {
        const char *t = req.str("JsonRequest");
        if (t == nullptr) {
            answerError(r, AV_ER_PEER_UNSUPPORTED);
            return true;
        }
        text = t;
    } else {
        text = packedJsonText(body, len);
    }
    AvJsonContent *content = nullptr;
    int kind = 0;
    // Parsed only to check the text and find its kind; the application gets the original text and
    // not the parsed content.
    if (JsonRequestParser(text.c_str(), &content, &kind) != 0) {
        answerError(r, AV_ER_BAD_JSON_REQUEST);
        return true;
    }
    // Cloud-recording requests are dealt with here and answered with the fixed success text;
    // jsonRequest does not see them.
    if (kind == AV_JSON_CLOUD_ENDPOINT) {
        passCloudEndpoint(h, kind, content);
        respondJson(&r, AV_CLOUD_ENDPOINT_SUCCESS);
        return true;
    }
    if (h.jsonRequest == nullptr)
        answerError(r, AV_ER_PEER_UNSUPPORTED);
    else
        h.jsonRequest(avIndex, text.c_str(), respondJson, &r);
    // For other kinds the parser left content null, so nothing has to be released on this path.
    return r.sent;
}

bool _gen_set_json_request_ack(const AvCtrlHandlers &h, const uint8_t *body, size_t len, AvCtrlAnswer *answer)
{
    if (len < 8)
        return false;
    // Set up as packed whatever form the session uses, because the request and its answer have
    // just one layout.
    Reply r{false, 0, AVNEW_IO_SET_JSON, false, answer};
    std::string text = packedJsonText(body, len);
    AvJsonContent *content = nullptr;
    int kind = 0;
    int result = 0;
    if (JsonRequestParser(text.c_str(), &content, &kind) != 0)
        result = AV_ER_BAD_JSON_REQUEST;
    else if (kind == AV_JSON_CLOUD_ENDPOINT)
        passCloudEndpoint(h, kind, content);
    else
        result = AV_ER_UNSUPPORTED;
    packedJsonError(r, result);
    return true;
}

// Writes 8 random characters and a NUL. On false the buffer is incomplete and must not be used.
bool avCtrlNewAuthKey(char key[9])
{
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    int n = 0;
    // Repeats because some random bytes are dropped: of 256 values the 8 from 248 up are skipped.
    // The rest map evenly, 0 to "0", 61 to "Z", 62 to "0" again and 247 to "Z".
    while (n < 8) {
        uint8_t bytes[16];
        if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
            return false;
        for (uint8_t b : bytes)
            if (b < 248 && n < 8) // 248 = 4 x 62: no bias toward the first letters
                key[n++] = kAlphabet[b % 62];
    }
    key[8] = '\0';
    return true;
}

// Returns true when *answer holds something to send. On false it is unchanged, because the
// handlers write it through finish alone.
bool avCtrlAnswerRequest(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, uint32_t type, const uint8_t *body,
                         size_t len, AvCtrlAnswer *answer)
{
    if (answer == nullptr || body == nullptr)
        return false;
    switch (type) {
    case AVNEW_IO_IDENTITY_REQUEST: return _handle_identity_array_request(h, avIndex, jsonBodies, body, len, answer);
    case AVNEW_IO_TOKEN_REQUEST: return _handle_token_request(h, avIndex, jsonBodies, body, len, answer);
    case AVNEW_IO_TOKEN_DELETE: return _handle_token_delete_request(h, avIndex, jsonBodies, body, len, answer);
    case AVNEW_IO_ABILITY_REQUEST: return _handle_ability_request(h, avIndex, jsonBodies, body, len, answer);
    case AVNEW_IO_CHANGE_PASSWORD: return _handle_change_password_request(h, avIndex, jsonBodies, body, len, answer);
    case AVNEW_IO_JSON_REQUEST: return _handle_json_request(h, avIndex, jsonBodies, body, len, answer);
    // Set-JSON requests are packed in either form.
    case AVNEW_IO_SET_JSON: return _gen_set_json_request_ack(h, body, len, answer);
    default: return false;
    }
}

// ---- requester side ------------------------------------------------------------------

namespace {

// Writes a fixed-width text field, filled up with zeros. The text is cut to width - 1 bytes so
// that a NUL remains: 200 characters in a field of 128 keep 127. A width of 0 would wrap, so it
// must be at least 1.
void putField(std::vector<uint8_t> &b, const std::string &s, size_t width)
{
    size_t at = b.size();
    b.resize(at + width, 0);
    memcpy(b.data() + at, s.data(), std::min(s.size(), width - 1));
}

// A JSON request body: "Serial", then what fill adds.
template <class Fill>
void jsonRequest(int64_t serial, std::vector<uint8_t> *body, Fill fill)
{
    Json o(Riruri_Json_Obj_New_Empty_Obj());
    o.add("Serial", serial);
    fill(o);
    body->clear();
    putText(*body, Riruri_Json_Obj_To_String(o.h));
}

// A request that carries nothing but its serial (JSON) or its own size.
void bareRequest(bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    if (jsonBodies) {
        jsonRequest(serial, body, [](Json &) {});
        return;
    }
    body->clear();
    // The size word is the whole body, 4 bytes, which is also the least that the answering side
    // accepts for these requests.
    putWord(*body, 4);
}

// Opens an answer: -> false when it cannot be read. A JSON answer must parse
// and carry "Serial" (into *serial) and "ErrorCode"; its "StatusCode" is
// read too. Packed answers are read by their own readers.
bool openAnswer(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial, AvCtrlRequest *out, Json &a)
{
    *serial = -1;
    if (body == nullptr)
        return false;
    if (!jsonBodies)
        return true;
    int64_t v = 0;
    if (memchr(body, 0, len) != nullptr || !a.parse(std::string(reinterpret_cast<const char *>(body), len)) ||
        !a.num("Serial", serial) || !a.num("ErrorCode", &v))
        return false;
    // Stored as soon as it is read, so the readers can look at out->error to decide whether result
    // keys are worth fetching.
    out->error = int(v);
    // The status is optional; without it out->status keeps the value it had.
    if (a.num("StatusCode", &v))
        out->status = int(v);
    return true;
}

// Packed answers {uint32 12, uint32 error, uint32 length, bytes}: -> false
// when shorter than the error; *n the bytes at 12 that are there when the
// error is 0, else 0.
bool packedLengthAnswer(const uint8_t *b, size_t len, AvCtrlRequest *out, size_t *n)
{
    // Error answers stop after 8 bytes, so the length word is read only when 12 bytes are there.
    // With error 0, 20 bytes received and 100 announced, *n becomes 8.
    if (len < 8)
        return false;
    out->error = int32_t(LeGet32(b + 4));
    *n = out->error == 0 && len >= 12 ? std::min<size_t>(LeGet32(b + 8), len - 12) : 0;
    return true;
}

} // namespace

void _gen_token_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    if (jsonBodies) {
        jsonRequest(serial, body, [&](Json &o) {
            o.add("TokenBuffSize", int64_t(req.tokenSize));
            o.add("Identity", req.identity.c_str());
            o.add("IdentityDescription", req.description.c_str());
        });
        return;
    }
    body->clear();
    // The size of this body: 4 + 128 + 128 + 4 = 264, the minimum that _handle_token_request
    // checks.
    putWord(*body, 264);
    putField(*body, req.identity, 128);
    putField(*body, req.description, 128);
    // Lands at offset 260. The answering side refuses a token that, with its NUL, is longer than
    // this.
    putWord(*body, req.tokenSize);
}

void _gen_token_delete_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    if (jsonBodies) {
        jsonRequest(serial, body, [&](Json &o) { o.add("Identity", req.identity.c_str()); });
        return;
    }
    body->clear();
    // The size word and one 128-byte field make 132 bytes.
    putWord(*body, 132);
    putField(*body, req.identity, 128);
}

void _gen_identity_array_request(const AvCtrlRequest &, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    bareRequest(jsonBodies, serial, body);
}

void _gen_ability_request(const AvCtrlRequest &, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    bareRequest(jsonBodies, serial, body);
}

void _gen_change_password_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    if (jsonBodies) {
        jsonRequest(serial, body, [&](Json &o) {
            o.add("Account", req.account.c_str());
            o.add("OldPassword", req.oldPassword.c_str());
            o.add("NewPassword", req.newPassword.c_str());
        });
        return;
    }
    body->clear();
    putWord(*body, 16);
    const std::string *texts[3] = {&req.account, &req.oldPassword, &req.newPassword};
    // Lengths count the NUL and are cut to AV_PASSWORD_FIELD: "admin" gives 6 and an empty text 1,
    // so the zero length that the answering side refuses does not occur.
    for (const std::string *t : texts)
        putWord(*body, uint32_t(std::min(t->size(), AV_PASSWORD_FIELD - 1) + 1));
    // Each width must come from the same formula as its length above, since the reader finds the
    // next text by adding up the lengths.
    for (const std::string *t : texts)
        putField(*body, *t, std::min(t->size(), AV_PASSWORD_FIELD - 1) + 1);
}

void _gen_json_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    if (jsonBodies) {
        jsonRequest(serial, body, [&](Json &o) { o.add("JsonRequest", req.json.c_str()); });
        return;
    }
    body->clear();
    putWord(*body, 8);
    // The text goes without a NUL, and the length does not count one; the answering side cuts it
    // by this number.
    putWord(*body, uint32_t(req.json.size()));
    body->insert(body->end(), req.json.begin(), req.json.end());
}

void avCtrlBuildRequest(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body)
{
    switch (req.type) {
    case AVNEW_IO_TOKEN_REQUEST: _gen_token_request(req, jsonBodies, serial, body); break;
    case AVNEW_IO_TOKEN_DELETE: _gen_token_delete_request(req, jsonBodies, serial, body); break;
    case AVNEW_IO_IDENTITY_REQUEST: _gen_identity_array_request(req, jsonBodies, serial, body); break;
    case AVNEW_IO_ABILITY_REQUEST: _gen_ability_request(req, jsonBodies, serial, body); break;
    case AVNEW_IO_CHANGE_PASSWORD: _gen_change_password_request(req, jsonBodies, serial, body); break;
    case AVNEW_IO_JSON_REQUEST: _gen_json_request(req, jsonBodies, serial, body); break;
    // A type that cannot be built gives an empty body and not the leftovers of an earlier one.
    default: body->clear(); break;
    }
}

bool _handle_identity_array_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                                        AvCtrlRequest *out)
{
    Json a;
    if (!openAnswer(jsonBodies, body, len, serial, out, a))
        return false;
    if (jsonBodies) {
        RiruriJson list = nullptr;
        // An error or a missing list still counts as a readable answer; it just brings no
        // identities.
        if (out->error != 0 || Riruri_Json_Obj_Get_Sub_Obj(a.h, "IdentityList", &list) != 0)
            return true;
        int n = Riruri_Json_Obj_Get_Array_length(list);
        for (int i = 0; i < n; i++) {
            RiruriJson e = nullptr;
            const char *id = nullptr;
            // Elements that are not readable as strings are skipped, so the result can be shorter
            // than the list.
            if (Riruri_Json_Obj_Get_Array_Element(list, i, &e) != 0 || Riruri_Json_Obj_Get_String(e, &id) != 0)
                continue;
            AvIdentity rec{};
            // Longer identities are cut by one byte less than the array, and the zeroed record
            // supplies the NUL.
            size_t idLen = std::min(strlen(id), sizeof rec.identity - 1);
            rec.length = uint32_t(idLen);
            memcpy(rec.identity, id, idLen);
            out->identities.push_back(rec);
        }
        return true;
    }
    if (len < 24)
        return false;
    out->status = int32_t(LeGet32(body + 8));
    out->error = int32_t(LeGet32(body + 20));
    uint32_t count = LeGet32(body + 16);
    // Error answers carry no records, so the count is not checked for them.
    if (out->error != 0)
        return true;
    // Dividing the bytes present avoids the overflow that count * 124 could have: 272 bytes allow
    // (272 - 24) / 124 = 2 records. An answer promising more is refused whole.
    if (count > (len - 24) / 124)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        AvIdentity rec{};
        const uint8_t *p = body + 24 + 124 * i;
        memcpy(rec.identity, p + 4, sizeof rec.identity - 1);
        // Counted again from the text; the length sent in the record is ignored, so length and
        // text agree.
        rec.length = uint32_t(strnlen(rec.identity, sizeof rec.identity));
        // Records are added to those already in out, so the caller has to supply an empty list.
        out->identities.push_back(rec);
    }
    return true;
}

bool _handle_token_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial, AvCtrlRequest *out)
{
    Json a;
    if (!openAnswer(jsonBodies, body, len, serial, out, a))
        return false;
    if (jsonBodies) {
        if (out->error == 0)
            out->token = textOf(a, "Token");
        return true;
    }
    if (len < 12)
        return false;
    uint32_t n = LeGet32(body);
    out->status = int32_t(LeGet32(body + 4));
    out->error = int32_t(LeGet32(body + 8));
    // The size sent includes the NUL, which field drops; it is limited to the bytes that really
    // follow the 12-byte header.
    if (out->error == 0)
        out->token = field(body + 12, std::min<size_t>(n, len - 12));
    return true;
}

bool _handle_token_delete_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                                      AvCtrlRequest *out)
{
    Json a;
    if (!openAnswer(jsonBodies, body, len, serial, out, a))
        return false;
    if (jsonBodies)
        return true;
    if (len < 8)
        return false;
    out->status = int32_t(LeGet32(body));
    out->error = int32_t(LeGet32(body + 4));
    return true;
}

bool _handle_ability_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial, AvCtrlRequest *out)
{
    Json a;
    if (!openAnswer(jsonBodies, body, len, serial, out, a))
        return false;
    if (jsonBodies) {
        if (out->error != 0)
            return true;
        std::string b64 = textOf(a, "Ability");
        uint8_t *bytes = nullptr;
        int n = KITE3rdBase64Decode(b64.c_str(), b64.size(), &bytes);
        // A missing, empty or undecodable ability leaves out->ability as it was and still counts
        // as a readable answer.
        if (n > 0)
            out->ability.assign(bytes, bytes + n);
        free(bytes);
        return true;
    }
    size_t n = 0;
    if (!packedLengthAnswer(body, len, out, &n))
        return false;
    out->ability.assign(body + 12, body + 12 + n);
    return true;
}

bool _handle_change_password_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                                         AvCtrlRequest *out)
{
    Json a;
    if (!openAnswer(jsonBodies, body, len, serial, out, a))
        return false;
    if (jsonBodies) {
        if (out->error == 0)
            out->key = textOf(a, "KCLAuthKey");
        return true;
    }
    size_t n = 0;
    if (!packedLengthAnswer(body, len, out, &n))
        return false;
    // The 9 bytes sent on success become 8 characters here, as the NUL is dropped. After an error
    // n is 0 and the key becomes empty.
    out->key = field(body + 12, n);
    return true;
}

bool _handle_json_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial, AvCtrlRequest *out)
{
    Json a;
    if (!openAnswer(jsonBodies, body, len, serial, out, a))
        return false;
    if (jsonBodies) {
        if (out->error == 0)
            out->jsonResponse = textOf(a, "JsonResponse");
        return true;
    }
    size_t n = 0;
    if (!packedLengthAnswer(body, len, out, &n))
        return false;
    out->jsonResponse = field(body + 12, n);
    return true;
}

// Takes the type of the answer, not of the request. False means the body could not be read; an
// error reported by the other side returns true with out->error set. The serial is -1 where the
// form has none.
bool avCtrlReadAnswer(uint32_t type, bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                      AvCtrlRequest *out)
{
    switch (type) {
    case AVNEW_IO_IDENTITY_ACK: return _handle_identity_array_request_ack(jsonBodies, body, len, serial, out);
    case AVNEW_IO_TOKEN_ACK: return _handle_token_request_ack(jsonBodies, body, len, serial, out);
    case AVNEW_IO_TOKEN_DELETE_ACK: return _handle_token_delete_request_ack(jsonBodies, body, len, serial, out);
    case AVNEW_IO_ABILITY_ACK: return _handle_ability_request_ack(jsonBodies, body, len, serial, out);
    case AVNEW_IO_CHANGE_PASSWORD_ACK: return _handle_change_password_request_ack(jsonBodies, body, len, serial, out);
    case AVNEW_IO_JSON_ACK: return _handle_json_request_ack(jsonBodies, body, len, serial, out);
    case AVNEW_IO_SET_JSON_ACK:
        // Set-JSON answers, and the error answers of packed JSON requests,
        // are {uint32 result} in either form.
        *serial = -1;
        if (body == nullptr || len < 4)
            return false;
        out->error = int32_t(LeGet32(body));
        return true;
    default: *serial = -1; return false;
    }
}

// Returns 0 with the kind, and with content for a cloud-recording request alone. Outputs are
// written just before a successful return, so after -1 they hold what the caller put there.
int JsonRequestParser(const char *text, AvJsonContent **content, int *kind)
{
    if (text == nullptr || content == nullptr || kind == nullptr)
        return -1;
    Json req;
    if (!req.parse(text))
        return -1;
    const char *func = req.str("func");
    if (func == nullptr)
        return -1;
    // Any other function is accepted by name only; its arguments are not looked at, and content is
    // null.
    if (strcmp(func, "setCloudRecordingEndpoint") != 0) {
        *content = nullptr;
        *kind = AV_JSON_OTHER;
        return 0;
    }
    RiruriJson args = nullptr, url = nullptr, header = nullptr;
    const char *urlText = nullptr;
    // The address is required, while a missing header is allowed and leaves header null with
    // length 0.
    if (Riruri_Json_Obj_Get_Sub_Obj(req.h, "args", &args) != 0 || Riruri_Json_Obj_Get_Sub_Obj(args, "url", &url) != 0 ||
        Riruri_Json_Obj_Get_String(url, &urlText) != 0)
        return -1;
    const char *headerText = nullptr;
    // A header object is kept as its compact JSON text.
    if (Riruri_Json_Obj_Get_Sub_Obj(args, "header", &header) == 0 && header != nullptr)
        headerText = Riruri_Json_Obj_Get_Type(header) == json_type_string ? json_object_get_string(header)
                                                                          : Riruri_Json_Obj_To_String(header);
    // Zeroed memory lets JsonContentRelease clean up after a failed copy, since pointers not yet
    // set are null. The texts are duplicated because the parsed object is released when req ends.
    auto *c = static_cast<AvJsonContent *>(calloc(1, sizeof(AvJsonContent)));
    if (c == nullptr || (c->url = strdup(urlText)) == nullptr ||
        (headerText != nullptr && (c->header = strdup(headerText)) == nullptr)) {
        JsonContentRelease(AV_JSON_CLOUD_ENDPOINT, c);
        return -1;
    }
    c->urlLen = int(strlen(c->url));
    c->headerLen = c->header != nullptr ? int(strlen(c->header)) : 0;
    *content = c;
    *kind = AV_JSON_CLOUD_ENDPOINT;
    return 0;
}

// Needs the kind that came with the content. A null content or another kind does nothing, so
// callers need no check of their own.
void JsonContentRelease(int kind, AvJsonContent *content)
{
    if (kind != AV_JSON_CLOUD_ENDPOINT || content == nullptr)
        return;
    free(content->url);
    free(content->header);
    free(content);
}

int JsonCheckFormat(const char *text)
{
    Json req;
    // Looks at "func" alone: a cloud-recording request without an address passes here and fails in
    // JsonRequestParser.
    return text != nullptr && req.parse(text) && req.str("func") != nullptr ? 0 : -1;
}

// Reads the "result" object of a cloud reply. All listed keys are required, and *url and *contract
// are written only when each one was good. The caller frees *url.
int JsonVsaasPullStreamParser(const char *text, char **url, AvVsaasContract *contract)
{
    Json reply;
    RiruriJson result = nullptr;
    if (text == nullptr || url == nullptr || contract == nullptr || !reply.parse(text) ||
        Riruri_Json_Obj_Get_Sub_Obj(reply.h, "result", &result) != 0 || Riruri_Json_Obj_Get_length(result) < 0)
        return -1;
    Json r(result); // borrowed from the reply: given back before r ends
    AvVsaasContract c{};
    auto copy = [&](const char *key, char *out, size_t size) {
        const char *s = r.str(key);
        // A text as long as the array is refused and not cut, because the NUL would no longer fit.
        if (s == nullptr || strlen(s) >= size)
            return false;
        memcpy(out, s, strlen(s) + 1);
        return true;
    };
    auto number = [&](const char *key, int *out) {
        int64_t v = 0;
        // The range is checked before narrowing; otherwise a large number would silently become a
        // different int.
        if (!r.num(key, &v) || v < INT32_MIN || v > INT32_MAX)
            return false;
        *out = int(v);
        return true;
    };
    const char *u = r.str("url");
    bool ok = u != nullptr && copy("contract_type", c.contractType, sizeof c.contractType) &&
              number("event_recording_max_length", &c.eventRecordingMaxLength) &&
              number("recording_max_kbps", &c.recordingMaxKbps) && number("video_max_fps", &c.videoMaxFps) &&
              number("video_max_height", &c.videoMaxHeight) && number("video_max_width", &c.videoMaxWidth) &&
              copy("vsaas_type", c.vsaasType, sizeof c.vsaasType);
    // Copied while the reply is still alive, since u points into it.
    char *dup = ok ? strdup(u) : nullptr;
    // Without this reset both wrappers would release the same object. No return may be placed
    // between the creation of r and this line.
    r.h = nullptr; // borrowed from the reply
    if (dup == nullptr)
        return -1;
    *url = dup;
    *contract = c;
    return 0;
}
