// The snapshot URI: a JPEG of a profile's stream by HTTP GET, behind HTTP
// digest authentication (RFC 7616 with MD5, the form every ONVIF client
// speaks) with nonces the kit issued, under the logins' back-off.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

const char kRealm[] = "camapp-onvif";
constexpr size_t kNonces = 16;
std::deque<std::string> g_nonces; // issued, newest last (kit thread only)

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

bool Authorised(const HttpRequest &r)
{
    auto it = r.headers.find("authorization");
    if (it == r.headers.end() || it->second.compare(0, 7, "Digest ") != 0)
        return false;
    const std::string &h = it->second;
    std::string user = Param(h, "username"), nonce = Param(h, "nonce"), uri = Param(h, "uri");
    std::string response = Param(h, "response"), qop = Param(h, "qop");
    bool issued = false;
    for (const std::string &n : g_nonces)
        issued = issued || n == nonce;
    if (!issued || uri != r.path || Param(h, "realm") != kRealm || response.size() != 32)
        return false;
    if (g_login.BackingOff(r.source)) {
        onvif_kit_log("snapshot login refused: backing off %s after wrong logins\n", r.source.c_str());
        return false;
    }
    for (int i = 0; i < g_cfg.user_num; i++) {
        const OnvifUser &u = g_cfg.users[i];
        if (user != u.username)
            continue;
        std::string ha1 = Md5Hex(user + ":" + kRealm + ":" + u.password);
        std::string ha2 = Md5Hex(r.method + ":" + uri);
        std::string want =
            qop.empty()
                ? Md5Hex(ha1 + ":" + nonce + ":" + ha2)
                : Md5Hex(ha1 + ":" + nonce + ":" + Param(h, "nc") + ":" + Param(h, "cnonce") + ":" + qop + ":" + ha2);
        if (CRYPTO_memcmp(want.data(), response.data(), 32) == 0) {
            g_login.Passed(r.source);
            return true;
        }
    }
    g_login.Failed(r.source);
    return false;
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

HttpReply ServeSnapshot(const HttpRequest &r, std::string *extraHeaders)
{
    if (g_cfg.need_auth && !Authorised(r)) {
        // Hex: clients that split the header's parameters at "=" cut a
        // base64 nonce at its padding.
        unsigned char raw[16];
        RAND_bytes(raw, sizeof raw);
        std::string nonce = Hex(raw, sizeof raw);
        g_nonces.push_back(nonce);
        if (g_nonces.size() > kNonces)
            g_nonces.pop_front();
        *extraHeaders = std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                        nonce + "\", algorithm=MD5\r\n";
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
