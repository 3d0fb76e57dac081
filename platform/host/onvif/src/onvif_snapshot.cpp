// The snapshot URI: a JPEG of a profile's stream by HTTP GET, behind HTTP
// digest authentication (RFC 7616 with MD5, the form every ONVIF client
// speaks) with nonces the kit signed (DigestNonces), under the logins'
// back-off. A nonce lives five minutes, as the RTSP kit's, and each answer on
// it carries a higher nonce count than the last one taken: a captured header
// is not taken again.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

const char kRealm[] = "camapp-onvif";

DigestNonces g_nonces;

enum class Answer { Granted, Refused, Stale };

// Lower-case hex of bytes.
std::string Hex(const unsigned char *p, size_t n)
{
    std::string hex;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        hex += b;
    }
    return hex;
}

std::string Md5Hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return Hex(d, n);
}

// Value of key in a digest header ("key=value" or key="value").
std::string Param(const std::string &h, const char *key)
{
    std::string k = key;
    size_t pos = 0;
    while ((pos = h.find(k, pos)) != std::string::npos) {
        bool start = pos == 0 || h[pos - 1] == ' ' || h[pos - 1] == ',';
        size_t eq = pos + k.size();
        if (!start || eq >= h.size() || h[eq] != '=') {
            pos = eq;
            continue;
        }
        eq++;
        if (eq < h.size() && h[eq] == '"') {
            size_t end = h.find('"', eq + 1);
            return end == std::string::npos ? "" : h.substr(eq + 1, end - eq - 1);
        }
        size_t end = h.find(',', eq);
        return h.substr(eq, end == std::string::npos ? std::string::npos : end - eq);
    }
    return "";
}

// A nonce count: exactly eight hex digits.
bool ParseCount(const std::string &text, uint32_t *count)
{
    if (text.size() != 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *count = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Issue time of a nonce's first 16 hex digits.
uint64_t IssuedMs(const std::string &nonce) { return strtoull(nonce.substr(0, 16).c_str(), nullptr, 16); }

Answer Authorised(const HttpRequest &r)
{
    auto it = r.headers.find("authorization");
    if (it == r.headers.end() || it->second.compare(0, 7, "Digest ") != 0)
        return Answer::Refused;
    const std::string &h = it->second;
    std::string user = Param(h, "username"), nonce = Param(h, "nonce"), uri = Param(h, "uri");
    std::string response = Param(h, "response"), qop = Param(h, "qop"), nc = Param(h, "nc");
    const uint64_t now = g_login.clockMs();
    const DigestNonces::State state = g_nonces.Check(nonce, now);
    uint32_t count = 1;
    if (state == DigestNonces::State::Foreign || uri != r.path || Param(h, "realm") != kRealm ||
        response.size() != 32 || (!qop.empty() && (qop != "auth" || !ParseCount(nc, &count))))
        return Answer::Refused;
    if (g_login.BackingOff(r.source)) {
        ONVIF_KIT_LOG_LIMITED("snapshot login refused: backing off %s after wrong logins\n", r.source.c_str());
        return Answer::Refused;
    }
    bool right = false;
    for (int i = 0; i < g_cfg.user_num && !right; i++) {
        const OnvifUser &u = g_cfg.users[i];
        if (user != u.username)
            continue;
        std::string ha1 = Md5Hex(user + ":" + kRealm + ":" + u.password);
        std::string ha2 = Md5Hex(r.method + ":" + uri);
        std::string want =
            qop.empty() ? Md5Hex(ha1 + ":" + nonce + ":" + ha2)
                        : Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + Param(h, "cnonce") + ":" + qop + ":" + ha2);
        right = CRYPTO_memcmp(want.data(), response.data(), 32) == 0;
    }
    if (!right) {
        g_login.Failed(r.source);
        return Answer::Refused;
    }
    // A right answer on an old nonce: the client answers the next challenge
    // without asking its user again. One whose count was taken before is a
    // copy of an answer seen; neither is a login.
    if (state == DigestNonces::State::Expired)
        return Answer::Stale;
    switch (g_nonces.Take(nonce, count, now)) {
    case DigestNonces::Use::Stale: return Answer::Stale;
    case DigestNonces::Use::Again:
        ONVIF_KIT_LOG_LIMITED("snapshot login refused: an answer seen before\n");
        return Answer::Refused;
    case DigestNonces::Use::Taken: break;
    }
    g_login.Passed(r.source);
    return Answer::Granted;
}

HttpReply Text(int code, const char *text)
{
    HttpReply r;
    r.code = code;
    r.type = "text/plain";
    r.body = text;
    return r;
}

} // namespace

DigestNonces::DigestNonces() { RAND_bytes(secret_, sizeof secret_); }

std::string DigestNonces::Mac(const std::string &head) const
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha256(), secret_, sizeof secret_, reinterpret_cast<const unsigned char *>(head.data()), head.size(), d,
         &n);
    return Hex(d, 16);
}

std::string DigestNonces::Issue(uint64_t nowMs) const
{
    unsigned char head[16];
    for (int i = 0; i < 8; i++)
        head[i] = static_cast<unsigned char>(nowMs >> (56 - 8 * i));
    RAND_bytes(head + 8, 8);
    // Hex: clients that split the header's parameters at "=" cut a base64
    // nonce at its padding.
    std::string text = Hex(head, sizeof head);
    return text + Mac(text);
}

DigestNonces::State DigestNonces::Check(const std::string &nonce, uint64_t nowMs) const
{
    if (nonce.size() != 64 || nonce.find_first_not_of("0123456789abcdef") != std::string::npos)
        return State::Foreign;
    const std::string mac = Mac(nonce.substr(0, 32));
    if (CRYPTO_memcmp(mac.data(), nonce.data() + 32, 32) != 0)
        return State::Foreign;
    const uint64_t issued = IssuedMs(nonce);
    if (issued > nowMs)
        return State::Foreign;
    return nowMs - issued >= kLifetimeMs ? State::Expired : State::Alive;
}

DigestNonces::Use DigestNonces::Take(const std::string &nonce, uint32_t count, uint64_t nowMs)
{
    while (!answered_.empty() && nowMs - IssuedMs(answered_.begin()->first) >= kLifetimeMs)
        answered_.erase(answered_.begin());
    auto it = answered_.find(nonce);
    if (it != answered_.end()) {
        if (count <= it->second)
            return Use::Again;
        it->second = count;
        return Use::Taken;
    }
    const uint64_t issued = IssuedMs(nonce);
    if (letGo_ && issued <= letGoUpTo_)
        return Use::Stale;
    if (answered_.size() >= kMaxAnswered) {
        // Issued before every one remembered: remembering it would let a
        // later one go.
        if (nonce < answered_.begin()->first)
            return Use::Stale;
        letGoUpTo_ = IssuedMs(answered_.begin()->first);
        letGo_ = true;
        answered_.erase(answered_.begin());
    }
    answered_.emplace(nonce, count);
    return Use::Taken;
}

HttpReply ServeSnapshot(const HttpRequest &r, std::string *extraHeaders)
{
    if (Answer answer = g_cfg.need_auth ? Authorised(r) : Answer::Granted; answer != Answer::Granted) {
        const std::string nonce = g_nonces.Issue(g_login.clockMs());
        *extraHeaders = std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                        nonce + "\", algorithm=MD5" + (answer == Answer::Stale ? ", stale=true" : "") + "\r\n";
        return Text(401, "authentication required\n");
    }
    size_t q = r.path.find("?profile=");
    int profile = q == std::string::npos ? 0 : atoi(r.path.c_str() + q + 9);
    if (profile < 0 || profile >= g_cfg.profile_num)
        return Text(404, "no such profile\n");
    unsigned char *jpeg = nullptr;
    int len = g_steps.snapshot(profile, &jpeg);
    if (len <= 0) {
        free(jpeg);
        return Text(503, "no picture yet\n");
    }
    HttpReply out;
    out.type = "image/jpeg";
    out.body.assign(reinterpret_cast<char *>(jpeg), static_cast<size_t>(len));
    free(jpeg);
    return out;
}

} // namespace onvifkit
