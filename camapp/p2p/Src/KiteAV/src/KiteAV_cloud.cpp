// Push notification and cloud-recording interfaces: HTTPS GETs built from an
// event's or a request's JSON members.
#include "KiteAV_cloud.h"

#include <json-c/json.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kite3rd_crypto.h"
#include "kite_curl_https.h"
#include "kiteav_errors.h"
#include "le_bytes.h"
#include "wall_clock.h"

namespace {

// Turns JSON members into query strings and runs them as HTTPS GETs through one helper. The push
// half keeps its targets in the interface's JSON config, replaces them by service, and hands an
// encrypted copy to the persist callback so that NewPushInterface can restore it later. The VSaaS
// half needs an endpoint first, given at creation or through vsaasSetEndpoint. A request then asks
// that endpoint for a contract and a stream address, reports the contract through the callback and
// fetches the stream address.
constexpr size_t kPushUrlMax = 2048;
constexpr size_t kVSaaSUrlMax = 1024;
constexpr size_t kVSaaSTextMax = 1024;
constexpr size_t kHeaderLineMax = 511;

// A member's value as it goes into an address or a header line.
std::string valueText(json_object *v)
{
    // Strings go in without their JSON quotes, other types as compact JSON: "abc" gives abc, 5
    // gives 5, and a JSON null, which json-c holds as a null pointer, gives the text null.
    return json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                    : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

// base followed by "&key=value" for every member of obj. -> false when the
// result would pass max characters.
bool appendMembers(std::string *url, json_object *obj, size_t max)
{
    // The first member gets an "&" as well, so the base address must already have its query
    // started.
    json_object_object_foreach(obj, key, val)
    {
        *url += "&";
        *url += key;
        *url += "=";
        *url += valueText(val);
        // Checked after each member, so exactly max characters still pass. On false the string
        // keeps what was added so far, and the callers drop it.
        if (url->size() > max)
            return false;
    }
    return true;
}

// Whole seconds for the HTTPS helper, rounded up so that a short wait does not become 0: 1 ms
// gives 1, 1000 gives 1, 1500 gives 2.
int secondsUp(int ms) { return ms <= 0 ? 0 : (ms + 999) / 1000; }

// A header line from a viewer's member: the name a token, the value free of
// control characters (a line break would add lines of the viewer's own).
// -> 0, AV_ER_BAD_ARGUMENT or AV_ER_EXCEED_MAX_SIZE.
int headerLine(const std::string &key, const std::string &value, std::string *line)
{
    // The parameter is unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would
    // be negative and count as control characters. A tab is refused too.
    auto unfit = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    if (key.empty() || key.find_first_of(": ") != std::string::npos || std::any_of(key.begin(), key.end(), unfit) ||
        std::any_of(value.begin(), value.end(), unfit))
        return AV_ER_BAD_ARGUMENT;
    *line = key + ": " + value;
    return line->size() <= kHeaderLineMax ? 0 : AV_ER_EXCEED_MAX_SIZE;
}

// One GET. -> HTTP status or a KITE_HTTPS_ code / curl error.
int httpsGet(const std::string &url, const std::vector<std::string> &headers, int timeoutMs, volatile int *stop,
             std::string *reply)
{
    KiteHttpsHandle *h = nullptr;
    int r = kiteCurlHttpsCreateHandle(KITE_HTTPS_GET, url.c_str(), nullptr, secondsUp(timeoutMs), &h);
    if (r != 0)
        return r;
    for (const std::string &line : headers)
        kiteCurlHttpsAddHeader(h, line.c_str());
    r = kiteCurlHttpsPerform(h, stop);
    // Copied before the handle is released, and whatever the result was, so the caller has to
    // check the status before using the text.
    if (reply)
        *reply = kiteCurlHttpsGetResponseString(h);
    kiteCurlHttpsReleaseHandle(h);
    return r;
}

// ---- push --------------------------------------------------------------------------

bool keyOf(const std::string &uid, uint8_t key[32])
{
    // The AES key is the SHA-256 of the UID, so a stored configuration has to be opened with the
    // same UID it was sealed with.
    return KITE3rdSHA256(reinterpret_cast<const uint8_t *>(uid.data()), uid.size(), key, 32) == 0;
}

// Base64(IV | AES-256-CBC(4-byte millisecond time | JSON text)).
bool encryptConfig(const std::string &uid, const char *json, std::string *text)
{
    uint8_t key[32], iv[16];
    // A new random IV per call makes equal lists give different texts. A short read from getrandom
    // counts as a failure.
    if (!keyOf(uid, key) || getrandom(iv, sizeof iv, 0) != ssize_t(sizeof iv))
        return false;
    // The cloud's time is true UTC.
    std::vector<uint8_t> plain(4);
    LePut32(plain.data(), uint32_t(UtcNowMs()));
    plain.insert(plain.end(), json, json + strlen(json));
    // The IV goes in front, followed by room for the plaintext and one more block for cipher
    // padding: a 28-byte JSON text makes 32 plain bytes and a 64-byte buffer.
    std::vector<uint8_t> sealed(16 + plain.size() + 16);
    memcpy(sealed.data(), iv, 16);
    int n = KITE3rdAESEncrypt(0, plain.data(), plain.size(), key, iv, sealed.data() + 16);
    if (n < 0)
        return false;
    char *b64 = nullptr;
    // Encodes the IV and the n bytes really written, not the spare room behind them.
    if (KITE3rdBase64Encode(sealed.data(), size_t(16 + n), &b64) < 0)
        return false;
    *text = b64;
    free(b64);
    return true;
}

// -> the list object, or null when the text is not one of ours.
json_object *decryptConfig(const std::string &uid, const char *text)
{
    uint8_t key[32];
    uint8_t *sealed = nullptr;
    int n = KITE3rdBase64Decode(text, strlen(text), &sealed);
    // The shortest valid input is the 16-byte IV plus one cipher block, and CBC output comes in
    // whole blocks of 16.
    if (n < 32 || n % 16 != 0 || !keyOf(uid, key)) {
        free(sealed);
        return nullptr;
    }
    std::vector<uint8_t> plain(static_cast<size_t>(n));
    int m = KITE3rdAESDecrypt(0, sealed + 16, size_t(n - 16), key, sealed, plain.data());
    free(sealed);
    if (m < 4)
        return nullptr;
    // The first four decrypted bytes are the time put there by encryptConfig; they are skipped
    // without being compared with anything.
    json_object *cfg = json_tokener_parse(std::string(plain.begin() + 4, plain.begin() + m).c_str());
    json_object *list = nullptr;
    if (!cfg || !json_object_object_get_ex(cfg, "NotificationList", &list) ||
        !json_object_is_type(list, json_type_array)) {
        json_object_put(cfg);
        return nullptr;
    }
    return cfg;
}

// The list is borrowed from p->config and must not be released by the caller. Both branches of
// NewPushInterface make sure the array exists, so the result is used without a null check.
json_object *listOf(AvPushInterface *p)
{
    json_object *list = nullptr;
    json_object_object_get_ex(p->config, "NotificationList", &list);
    return list;
}

// Calls the targets one after another, the last registered first, and stops at the first failure,
// so the targets before it in the list are then not notified. timeoutMs applies to each GET and
// not to the whole send: three targets at 5000 ms can take 15 seconds.
int pushSend(AvPushInterface *p, RiruriJson event, int timeoutMs, volatile int *stop)
{
    if (!p || !json_object_is_type(event, json_type_object))
        return AV_ER_BAD_ARGUMENT;
    json_object *list = listOf(p);
    size_t n = json_object_array_length(list);
    if (n == 0)
        return AV_ER_PUSH_EMPTY_LIST;
    for (size_t i = n; i-- > 0;) {
        json_object *url = nullptr;
        if (!json_object_object_get_ex(json_object_array_get_idx(list, i), "url", &url) ||
            !json_object_is_type(url, json_type_string))
            return AV_ER_PUSH_BAD_REQUEST;
        std::string address = json_object_get_string(url);
        if (!appendMembers(&address, event, kPushUrlMax))
            return AV_ER_OUT_OF_MEMORY;
        int r = httpsGet(address, {}, timeoutMs, stop, nullptr);
        if (r == KITE_HTTPS_TIMEDOUT)
            return AV_ER_TIME_OUT;
        if (r == KITE_HTTPS_CANCELLED)
            return AV_ER_SERVER_EXITED;
        if (r != 200)
            return AV_ER_PUSH_BAD_REQUEST;
    }
    return 0;
}

// An entry without the key matches nothing, so two entries that both lack it do not count as the
// same.
bool sameMember(json_object *a, json_object *b, const char *key)
{
    json_object *x = nullptr, *y = nullptr;
    return json_object_object_get_ex(a, key, &x) && json_object_object_get_ex(b, key, &y) &&
           json_object_equal(x, y) == 1;
}

// Puts the entry in place of those with the same "service". Meeting an equal entry returns 0
// without calling persist.
int pushRegister(AvPushInterface *p, RiruriJson entry)
{
    if (!p || !json_object_is_type(entry, json_type_object))
        return AV_ER_BAD_ARGUMENT;
    json_object *list = listOf(p);
    // Runs backwards because a deletion moves the later elements down by one; a forward walk would
    // step over the next entry.
    for (size_t i = json_object_array_length(list); i-- > 0;) {
        json_object *old = json_object_array_get_idx(list, i);
        if (json_object_equal(old, entry) == 1)
            return 0;
        if (sameMember(old, entry, "service"))
            json_object_array_del_idx(list, i, 1);
    }
    json_object *copy = nullptr;
    // The list takes ownership of what is added to it, so it gets a deep copy and the caller keeps
    // its own entry.
    if (json_object_deep_copy(entry, &copy, nullptr) != 0)
        return AV_ER_OUT_OF_MEMORY;
    json_object_array_add(list, copy);
    if (!p->persist)
        return 0;
    std::string text;
    if (!encryptConfig(p->uid, json_object_to_json_string_ext(p->config, JSON_C_TO_STRING_PLAIN), &text))
        return AV_ER_OUT_OF_MEMORY;
    p->lastText = text;
    // The text is a local string, so persist has to copy it if it needs it after returning.
    p->persist(text.c_str(), int(text.size()));
    return 0;
}

// ---- VSaaS ---------------------------------------------------------------------------

int vsaasSetEndpoint(AvVSaaSInterface *v, int kind, const AvJsonContent *content)
{
    if (!v || kind != AV_JSON_CLOUD_ENDPOINT || !content || !content->url || content->urlLen > int(kVSaaSTextMax) ||
        content->headerLen > int(kVSaaSTextMax))
        return -1;
    // Both texts are copied by their given lengths, which lets the caller release content right
    // afterwards.
    v->url.assign(content->url, size_t(content->urlLen));
    v->header = content->header ? std::string(content->header, size_t(content->headerLen)) : "";
    // The callback gets a null info here and a filled one from vsaasRequest, so it has to test the
    // pointer.
    v->callback(nullptr, v->arg);
    return 0;
}

// Runs two GETs, one to the endpoint and one to the stream address in its reply, within one
// timeoutMs. The callback sees the contract between the two, so it can run even when the request
// then fails.
int vsaasRequest(AvVSaaSInterface *v, RiruriJson params, int timeoutMs, volatile int *stop)
{
    if (!v)
        return AV_ER_BAD_ARGUMENT;
    if (v->url.empty())
        return AV_ER_UNSUPPORTED;
    std::string address = v->url;
    if (params && (!json_object_is_type(params, json_type_object) || !appendMembers(&address, params, kVSaaSUrlMax)))
        return AV_ER_EXCEED_MAX_SIZE;
    std::vector<std::string> headers;
    if (!v->header.empty()) {
        // The stored header is JSON text whose members each become one header line; text that is
        // not an object adds none.
        json_object *h = json_tokener_parse(v->header.c_str());
        int refused = 0;
        if (json_object_is_type(h, json_type_object)) {
            json_object_object_foreach(h, key, val)
            {
                std::string line;
                if (refused == 0)
                    refused = headerLine(key, valueText(val), &line);
                headers.push_back(line);
            }
        }
        // Released ahead of the return for a refused header, so that path does not leak it.
        json_object_put(h);
        if (refused != 0)
            return refused;
    }
    auto start = std::chrono::steady_clock::now();
    std::string reply;
    if (httpsGet(address, headers, timeoutMs, stop, &reply) != 200)
        return AV_ER_VSAAS_FAILED;
    char *stream = nullptr;
    AvVSaaSStreamInfo info{};
    if (JsonVsaasPullStreamParser(reply.c_str(), &stream, &info.contract) != 0)
        return AV_ER_UNSUPPORTED;
    const std::string kind = info.contract.contractType;
    info.contractKind = kind == "event" ? 2 : kind == "fulltime" ? 1 : 0;
    v->callback(&info, v->arg);
    int left = 0;
    if (timeoutMs > 0) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The second GET gets what the first left over: 5000 ms with 4200 spent leaves 800. The
        // floor of 1 keeps a spent budget from turning into 0, the value passed on when the caller
        // gave zero or less.
        left = std::max(1, timeoutMs - int(spent.count()));
    }
    int r = httpsGet(stream, headers, left, stop, nullptr);
    free(stream);
    return r == 200 ? 0 : AV_ER_VSAAS_FAILED;
}

} // namespace

// Starts with an empty list or with the one in stored, and writes *out only on success. Stored
// text that does not open under this UID is an error; it is not replaced by an empty list.
int NewPushInterface(const char *uid, const char *stored, AvPushPersistFn persist, AvPushInterface **out)
{
    if (!uid || !out)
        return AV_ER_BAD_ARGUMENT;
    if (strlen(uid) > 256)
        return AV_ER_ACCOUNT_TOO_LONG;
    auto *p = new (std::nothrow) AvPushInterface;
    if (!p)
        return AV_ER_OUT_OF_MEMORY;
    p->send = pushSend;
    p->registerService = pushRegister;
    p->persist = persist;
    p->uid = uid;
    if (stored) {
        p->config = decryptConfig(p->uid, stored);
        if (!p->config) {
            delete p;
            return AV_ER_BAD_ARGUMENT;
        }
        p->lastText = stored;
    } else {
        p->config = json_object_new_object();
        json_object_object_add(p->config, "NotificationList", json_object_new_array());
    }
    *out = p;
    return 0;
}

void ReleasePushInterface(AvPushInterface *p)
{
    if (!p)
        return;
    // Dropping the config also releases the list and the entry copies in it.
    json_object_put(p->config);
    delete p;
}

int NewVSaaSInterface(AvVSaaSInterface **out, const char *uid, const char *request, AvVSaaSCallback callback, void *arg)
{
    if (!out || !uid || !callback)
        return AV_ER_BAD_ARGUMENT;
    AvJsonContent *content = nullptr;
    int kind = 0;
    if (request && (JsonRequestParser(request, &content, &kind) != 0 || kind != AV_JSON_CLOUD_ENDPOINT)) {
        JsonContentRelease(kind, content);
        return AV_ER_BAD_ARGUMENT;
    }
    auto *v = new (std::nothrow) AvVSaaSInterface;
    if (!v) {
        JsonContentRelease(kind, content);
        return AV_ER_OUT_OF_MEMORY;
    }
    v->setEndpoint = vsaasSetEndpoint;
    v->request = vsaasRequest;
    v->uid = uid;
    v->callback = callback;
    v->arg = arg;
    // callback and arg must be set by now, because vsaasSetEndpoint calls the callback. With a
    // request given, that call comes before *out is written.
    int r = content ? vsaasSetEndpoint(v, kind, content) : 0;
    JsonContentRelease(kind, content);
    if (r != 0) {
        delete v;
        return AV_ER_BAD_ARGUMENT;
    }
    *out = v;
    return 0;
}

void DeleteVSaaSInterface(AvVSaaSInterface *v) { delete v; }
