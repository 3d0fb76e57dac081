// Inside the ONVIF kit: the HTTP request reader, the SOAP request road
// (limits, authentication, dispatch, faults) and the services' shared state.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log_limit.h"
#include "login_backoff.h"
#include "onvif_kit.h"

namespace onvifkit {

// Bounds of what a client may send.
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBodyBytes = 65536;
constexpr int kMaxDepth = 24; // elements nested in the envelope
// Each request is read whole within g_requestDeadlineMs of its accept,
// however its bytes trickle in, and each reply is taken by the client within
// g_replyDeadlineMs (tests shorten them).
constexpr uint64_t kRequestDeadlineMs = 5000;
constexpr uint64_t kReplyDeadlineMs = 5000;
extern std::atomic<uint64_t> g_requestDeadlineMs;
extern std::atomic<uint64_t> g_replyDeadlineMs;
// The places one source address holds at most while their requests are
// read: its newcomer beyond them takes the place of its own oldest.
constexpr int kReadersPerSource = 4;
// The reading places (http_max_users) at most: each holds a descriptor, and
// no process has this many; a settings file asking for more is refused.
constexpr int kMaxReadingPlaces = 65536;

// Monotonic milliseconds.
uint64_t MonotonicMs();

// A kit log line that a client can make repeat (a refused login, a refused
// connection): each call site says its first event at once and later ones at
// most once a minute, the line then ending in when those held back came and
// " (n times since the last report)", so that a flood of them cannot fill the
// console.
void KitLogRepeated(uint64_t n, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define ONVIF_KIT_LOG_LIMITED(fmt, ...)                                                                                \
    do {                                                                                                               \
        static LogSiteLimit logSite_;                                                                                  \
        if (const LogReport r_ = logSite_.Note(LogLimit::Clock::now()); r_.n == 1) {                                   \
            ::onvifkit::KitLogRepeated(1, fmt, ##__VA_ARGS__);                                                         \
        } else if (r_.n > 1) {                                                                                         \
            char line_[512];                                                                                           \
            snprintf(line_, sizeof line_, fmt, ##__VA_ARGS__);                                                         \
            line_[strcspn(line_, "\n")] = '\0';                                                                        \
            ::onvifkit::KitLogRepeated(r_.n, "%s%s", line_, LogHeldNote(r_).c_str());                                  \
        }                                                                                                              \
    } while (0)

struct HttpRequest {
    std::string method, path, version;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string source; // the client's address: what its logins are kept by
};

// Cuts one HTTP request out of buf. 1: complete (req filled, *consumed
// bytes used); 0: more bytes needed; otherwise the HTTP status to refuse it
// with (400 malformed, 411 no length, 413 too large, 501 chunked, 505).
int ParseHttp(const std::string &buf, HttpRequest *req, size_t *consumed);

struct HttpReply {
    int code = 200;
    std::string type = "application/soap+xml; charset=utf-8";
    std::string body;
    std::string headers; // extra header lines, each ending in CRLF
};
std::string SerializeHttp(const HttpReply &r);
// GET of the snapshot path: the JPEG, or 401 with the digest challenge in
// *extraHeaders, 404 for an unknown profile, 503 without a picture.
HttpReply ServeSnapshot(const HttpRequest &r, std::string *extraHeaders);

// The nonces of the snapshot's digest challenges. A nonce is the time it was
// issued (monotonic milliseconds) and 8 random bytes, signed with a secret
// the camera draws at start (HMAC-SHA-256, 16 bytes of it), all in hex, so
// the camera keeps no table of the nonces it gave: no number of challenges
// pushes the owner's out. A nonce lives kLifetimeMs.
//
// Each nonce count is taken once: the highest count taken on each nonce is
// remembered until the nonce's life ends, at most kMaxAnswered nonces. Only
// a right answer (the password) is remembered, so a stranger without it
// adds nothing and can push nothing out; when the owner's own clients fill
// it, the nonce issued first is let go, and every nonce issued no later is
// from then on answered as stale (its client takes a fresh challenge), so no
// count let go is taken again. Kit thread only.
class DigestNonces {
public:
    static constexpr uint64_t kLifetimeMs = 5 * 60 * 1000;
    static constexpr size_t kMaxAnswered = 4096;

    DigestNonces();
    // A fresh nonce, issued at nowMs.
    std::string Issue(uint64_t nowMs) const;
    enum class State {
        Foreign, // not one this camera issued (or altered)
        Alive,
        Expired,
    };
    State Check(const std::string &nonce, uint64_t nowMs) const;
    enum class Use {
        Taken, // remembered
        Again, // a count not above the last one taken on that nonce
        Stale, // issued no later than a nonce let go: a fresh challenge
    };
    // For a right answer with that count on an Alive nonce.
    Use Take(const std::string &nonce, uint32_t count, uint64_t nowMs);

private:
    std::string Mac(const std::string &head) const;

    unsigned char secret_[32];
    std::map<std::string, uint32_t> answered_; // hex: the first issued first
    uint64_t letGoUpTo_ = 0;                   // issue times of nonces let go
    bool letGo_ = false;
};

// A SOAP fault: HTTP status, code, subcode and reason.
struct Fault {
    int http = 400;
    const char *code = "env:Sender";
    const char *subcode = "ter:InvalidArgVal";
    const char *detail = nullptr; // second-level subcode, or none
    std::string reason;
};
std::string FaultEnvelope(const Fault &f);
// A reply envelope around body (operation reply elements); action: the
// WS-Addressing action of the reply, or "" for none.
std::string Envelope(const std::string &body, const std::string &action = "");

// Text with the five XML specials escaped.
std::string Xml(const std::string &s);

// The request as the services see it.
struct SoapRequest {
    pugi::xml_document doc;
    pugi::xml_node header, body, op;
    std::string ns;   // namespace URI of the operation element
    std::string name; // its local name
    std::string user; // authenticated user name ("" none)
    int level = ONVIF_USER_ANONYMOUS;
    std::string to; // wsa:To of the request
};

// Parses and checks an envelope: well-formed, no DTD, at most kMaxDepth
// deep, a SOAP 1.2 (or 1.1) Envelope with a Body holding one operation.
// true, or false with the fault.
bool ParseSoap(const std::string &text, SoapRequest *req, Fault *fault);
// Checks the WS-UsernameToken of the request's header against cfg's users:
// the digest form only, Created within kTokenWindowS of the camera clock, a
// nonce not accepted before, and not while g_login backs the request's
// source off. 1 valid, 0 none given, -1 refused.
int CheckUsernameToken(const SoapRequest &req, const std::string &source, const OnvifConfig &cfg);

// A token's Created may lie this far from the camera clock, either way.
constexpr time_t kTokenWindowS = 300;

// An xsd:dateTime ("2026-12-13T03:00:00Z", with or without fractions of a
// second, "Z", an offset, or no zone, read as UTC) as UTC seconds: false for
// text that is not one.
bool ParseDateTime(const std::string &text, time_t *utc);

// The defences of the logins (WS-UsernameToken and the snapshot's HTTP
// digest): the back-off of wrong logins by source address, and the nonces of
// accepted tokens, so that no token is accepted twice. Kit thread only.
//
// The nonces themselves are remembered, the last kMaxNonces accepted in the
// order of their acceptance on the monotonic clock, whatever the camera
// clock does. The camera clock can be set (the LAN protocol does it without
// a login), so a token let go by its time could fall in the window again;
// only its nonce tells it from a fresh token, which a client makes with a
// nonce of its own against the clock as it now reads and which is taken at
// once after a setting. Only tokens that passed every other check are
// remembered: a stranger without the password adds none and pushes none out.
// A token's Created is the client's choice and says nothing of the
// others': the room of the table is shared by source instead, so a client
// that logs in faster than the table can keep its tokens is refused for its
// own tokens alone, and every other client within the window for its
// replays alone.
class LoginGuard {
public:
    LoginGuard();
    // Monotonic milliseconds (tests put their own clock here).
    uint64_t (*clockMs)();
    // True while logins from source are refused unchecked.
    bool BackingOff(const std::string &source) const;
    // A wrong login from source (not counted while it backs off).
    void Failed(const std::string &source);
    // A login from source that passed: its count starts again.
    void Passed(const std::string &source);
    // Keeps the sources that logged in (the owner's) in the file at path
    // across restarts (LoginBackoff::KeepTrustedIn). Before the serving
    // threads start. True when what was at path was no regular file and was
    // set aside.
    bool KeepTrustedIn(const std::string &path);
    // For a token from source that passed its other checks: true and
    // remembered when its nonce is new; false for a nonce remembered (from
    // any source), and while the table has no room that may be taken. A
    // nonce accepted less than kNonceKeepMs ago is needed (its token may
    // still lie in the window) and never let go: a source holding
    // kMaxNoncesPerSource needed ones is refused until its first ages, and
    // with the table full of needed ones every source is, until the first
    // of them ages (only several sources that have the password at their
    // limit fill it). Nonces no longer needed are kept while there is room.
    bool FreshNonce(const std::string &source, const std::string &nonce);

    static constexpr size_t kMaxNonces = 16384;
    // A source may log in this often in kNonceKeepMs, 6.7 times a second
    // throughout.
    static constexpr size_t kMaxNoncesPerSource = kMaxNonces / 4;
    // Longer than twice the window: without a setting of the clock a token
    // kept this long lies outside the window.
    static constexpr uint64_t kNonceKeepMs = (2 * kTokenWindowS + 10) * 1000;

private:
    struct Kept {
        uint64_t acceptedMs;
        uint64_t key; // of the nonce
        std::string source;
    };
    // Counts out of needed_ the kept nonces that aged by mono.
    void Age(uint64_t mono);
    // A nonce as a key: 64 bits of a keyed hash, so that nonces of any
    // length take the same room and no client can make two meet.
    uint64_t Key(const std::string &nonce) const;

    LoginBackoff backoff_;
    unsigned char salt_[16];
    std::deque<Kept> kept_; // in the order they were accepted
    std::unordered_set<uint64_t> keys_;
    // kept_[aged_] is the first still needed; needed_ counts, by source,
    // those from it on.
    size_t aged_ = 0;
    std::unordered_map<std::string, size_t> needed_;
};
extern LoginGuard g_login;

// Local name and namespace URI helpers over pugixml nodes.
const char *LocalName(const pugi::xml_node &n);
std::string NamespaceOf(const pugi::xml_node &n);
// First child element with that local name (any prefix).
pugi::xml_node Child(const pugi::xml_node &n, const char *local);
// Text of the child path a/b/c (local names separated by '/'), "" when absent.
std::string ChildText(const pugi::xml_node &n, const char *path);
bool HasChild(const pugi::xml_node &n, const char *path);

// What an operation sees and writes.
struct OpContext {
    SoapRequest *req;
    std::string path;              // HTTP path of the request
    const std::string *local_addr; // address the client reached us on
    int port;                      // HTTP port it reached
    std::string out;               // reply body
    std::string action;            // reply action
    Fault fault;
    bool park = false; // PullMessages waits: no reply now
    int subscription = -1;
    int pull_timeout_s = 0, pull_limit = 0;
};
using OpFn = bool (*)(OpContext &c);
// Sets the operation's fault (HTTP 500 for env:Receiver, else 400); false.
bool OpFail(OpContext &c, const char *code, const char *sub, const char *detail, const std::string &reason);
// "<name>escaped text</name>"; "true"/"false".
std::string Tag(const char *name, const std::string &text);
inline std::string Bool(bool v) { return v ? "true" : "false"; }

// One operation of a service.
struct Operation {
    const char *ns;
    const char *name;
    OpFn fn;
    int min_level; // lowest user level allowed; ONVIF_USER_ANONYMOUS: open
};
// The operation tables of the services.
extern const Operation kDeviceOps[];
extern const Operation kMediaOps[];
extern const Operation kImagingOps[];
extern const Operation kEventOps[];
const Operation *FindOperation(const std::string &ns, const std::string &name);

// The whole road for one HTTP request: HTTP checks, SOAP parsing,
// authentication before the operation is read, dispatch, fault or reply.
// Sets *park when the operation waits (PullMessages) with ctx filled.
HttpReply ProcessRequest(const HttpRequest &req, const std::string &localAddr, int port, OpContext *parked, bool *park);

// Namespaces.
extern const char kNsEnv12[];
extern const char kNsEnv11[];
extern const char kNsDevice[];
extern const char kNsMedia[];
extern const char kNsImaging[];
extern const char kNsEvents[];
extern const char kNsWsnt[];

// Shared state of the running service.
extern OnvifConfig g_cfg;
extern OnvifKitSteps g_steps;
extern bool g_haveSteps;

// Calls a handler of the program's table: its result, -1 for an empty slot.
template <typename Fn, typename Arg>
int CallHandler(Fn OnvifHandlers::*slot, Arg *arg)
{
    if (!g_haveSteps || g_steps.handlers == nullptr || g_steps.handlers->*slot == nullptr)
        return -1;
    return (g_steps.handlers->*slot)(arg);
}

// The service addresses as clients reach them.
std::string ServiceUrl(const OpContext &c, const char *path);
constexpr const char *kDevicePath = "/onvif/device_service";
constexpr const char *kMediaPath = "/onvif/media_service";
constexpr const char *kImagingPath = "/onvif/imaging_service";
constexpr const char *kEventsPath = "/onvif/event_service";
constexpr const char *kSnapshotPath = "/onvif/snapshot";

// Configuration: defaults, then the file over them (missing or empty file:
// defaults kept). 0, or -1 for a file that is not well-formed.
void ConfigDefaults(OnvifConfig *cfg);
int ConfigLoad(const char *path, OnvifConfig *cfg);
// A new random (version 4) UUID text.
std::string NewUuid();

// Events: subscriptions and their queues (kit thread only).
void EventsReset();
void EventsTimer(time_t now);
// A push subscriber's consumer address, "http://<IPv4 address>[:<port>]
// [/<path>]": true with where to connect, the Host header's text and the
// request path ("/" when none); false for anything else, including a port
// outside 1-65535 and an address holding spaces or control characters
// (they would end the Notify POST's request line or Host header).
struct PushTarget {
    sockaddr_in to;
    std::string host; // "<address>[:<port>]" as given
    std::string path;
};
bool ParsePushTarget(const std::string &address, PushTarget *out);
// Answers the parked pulls that have messages or whose wait is over.
void EventsAnswerPulls();
// Takes a PullMessages client until messages come or its wait ends.
bool EventsPark(OnvifClient *client, const OpContext &c);
// The time the services report (UTC seconds).
time_t UtcNow(int *offsetEast = nullptr, const char **tz = nullptr);
std::string IsoTime(time_t t);

// WS-Discovery: the ProbeMatches envelope answering a datagram from a peer
// (the device service's address on the interface that reaches it), or ""
// when the datagram is not a Probe whose types and scopes are all ours, or
// the camera is not discoverable.
std::string ProbeAnswer(const std::string &datagram, const sockaddr_in &from);

// Writes a whole reply to a client and closes it (kit thread).
void ClientReply(OnvifClient *client, const HttpReply &r);

// Bytes of base64 text (false for bad input).
bool Unbase64(const std::string &in, std::vector<unsigned char> *out);

} // namespace onvifkit

// One accepted HTTP connection with the request read from it (its source
// set at the accept).
struct OnvifClient {
    int fd = -1;
    std::string local; // address the client reached
    int port = 0;
    onvifkit::HttpRequest req;
    uint64_t acceptedMs = 0; // monotonic
};
