// RTSP requests: parsing, replies, digest authentication and URLs.
#include "rtsp_internal.h"

namespace rtspkit {
namespace {

// Gives the digest as lowercase hex, two digits a byte, so MD5's 16 bytes become 32 characters.
// Authorise lowercases the client's response before it compares the two.
std::string Md5Hex(const std::string &s)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    std::string out;
    char h[3];
    for (unsigned int i = 0; i < n; i++) {
        snprintf(h, sizeof h, "%02x", md[i]);
        out += h;
    }
    return out;
}

// Strips a trailing carriage return as well, but not a leading one. Text of blanks alone gives an
// empty string.
std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char *Reason(int code)
{
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 501: return "Not Implemented";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 551: return "Option not supported";
    default: return "Error";
    }
}

} // namespace

std::string Lower(std::string s)
{
    // tolower takes only unsigned char values or EOF, so a byte above 127 must not reach it as a
    // negative char.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes the head without its closing blank line. The request line is cut at its first and last
// space, so spaces inside the URL stay in the URL. On false no header has been read, though
// method, url and version may already be filled in.
bool ParseRequest(const std::string &head, Request *r)
{
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t a = line.find(' ');
    size_t b = line.rfind(' ');
    if (a == std::string::npos || b == a)
        return false;
    r->method = line.substr(0, a);
    r->url = line.substr(a + 1, b - a - 1);
    r->version = line.substr(b + 1);
    if (r->version.rfind("RTSP/", 0) != 0)
        return false;
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos)
            e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        // Lines without a colon are skipped. Names are stored in lower case, which is why lookups
        // use "cseq" or "session", and a repeated name keeps its last value.
        if (colon != std::string::npos)
            r->headers[Lower(Trim(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
        pos = e + 2;
    }
    return true;
}

// Takes one item off the front of the receive buffer. NeedMore and TooLarge leave the buffer as it
// was; the other results remove what they cover, so ConnectionThread can call again for whatever
// follows in the same read.
RequestCut CutRequest(std::string *buf, Request *r)
{
    if (!buf->empty() && (*buf)[0] == '$') { // interleaved packet from the client (RTCP)
        if (buf->size() < 4)
            return RequestCut::NeedMore;
        // The length is big-endian and leaves out the 4-byte header: bytes 1 and 2 give 258, so
        // 262 bytes are removed.
        size_t len = 4 + ((static_cast<uint8_t>((*buf)[2]) << 8) | static_cast<uint8_t>((*buf)[3]));
        if (buf->size() < len)
            return RequestCut::NeedMore;
        buf->erase(0, len);
        return RequestCut::Interleaved;
    }
    size_t end = buf->find("\r\n\r\n");
    if (end == std::string::npos)
        return RequestCut::NeedMore;
    // Parsed before the body is complete, because the headers tell its length. The head is parsed
    // again on each call until the body has arrived.
    bool good = ParseRequest(buf->substr(0, end), r);
    size_t length = strtoul(r->Header("content-length").c_str(), nullptr, 10);
    // Checked before length enters the sums below, which a huge value would wrap round. A missing
    // Content-Length counts as 0.
    if (length > kMaxRequestBytes)
        return RequestCut::TooLarge;
    if (buf->size() < end + 4 + length)
        return RequestCut::NeedMore;
    r->body = buf->substr(end + 4, length);
    // A malformed request is removed too; the caller answers it with 400 and closes.
    buf->erase(0, end + 4 + length);
    return good ? RequestCut::Request : RequestCut::Bad;
}

// rep.headers must hold whole lines, each with its own CRLF, since it is inserted as it stands.
// CSeq is echoed so that the client can match the reply to its request.
std::string Serialize(const Request &r, const Reply &rep)
{
    // Holds only the status line and Content-Length, both short; text of open length is appended
    // to the string directly.
    char line[96];
    snprintf(line, sizeof line, "RTSP/1.0 %d %s\r\n", rep.code, Reason(rep.code));
    std::string out = line;
    std::string cseq = r.Header("cseq");
    if (!cseq.empty())
        out += "CSeq: " + cseq + "\r\n";
    out += "Server: RtspKit/1.0\r\n";
    out += rep.headers;
    if (!rep.body.empty()) {
        snprintf(line, sizeof line, "Content-Length: %zu\r\n", rep.body.size());
        out += line;
    }
    out += "\r\n" + rep.body;
    return out;
}

// key="value" pairs of a digest header.
std::map<std::string, std::string> DigestFields(const std::string &h)
{
    std::map<std::string, std::string> f;
    // Starts at the space after the scheme word; without a space the map stays empty.
    size_t pos = h.find(' ');
    while (pos != std::string::npos && pos < h.size()) {
        size_t eq = h.find('=', pos);
        if (eq == std::string::npos)
            break;
        std::string key = Lower(Trim(h.substr(pos, eq - pos)));
        if (!key.empty() && key[0] == ',')
            key = Trim(key.substr(1));
        std::string val;
        size_t next;
        if (eq + 1 < h.size() && h[eq + 1] == '"') {
            // A quoted value runs to its closing quote, so a comma inside it, as in uri="/a,b",
            // does not split the field. An unclosed quote ends the parsing and keeps the fields
            // read so far.
            size_t close = h.find('"', eq + 2);
            if (close == std::string::npos)
                break;
            val = h.substr(eq + 2, close - eq - 2);
            next = h.find(',', close);
        } else {
            next = h.find(',', eq);
            val = Trim(h.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
        }
        f[key] = val;
        pos = next == std::string::npos ? next : next + 1;
    }
    return f;
}

// Looks at every byte even after a difference, so the time taken does not tell how much of a
// guessed response was right.
bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Checks nonce, realm and URL first, then recomputes the response from the configured password.
// Handle answers anything but Granted with 401 and a fresh nonce, which replaces the one held by
// the connection.
Auth Authorise(const Connection &c, const Request &r)
{
    const RtspConfig &cfg = g_kit.cfg;
    if (!cfg.need_auth)
        return Auth::Granted;
    std::string h = r.Header("authorization");
    if (strncasecmp(h.c_str(), "Digest ", 7) != 0)
        return Auth::Refused;
    auto f = DigestFields(h);
    // The answer must be for this request's URL, or one captured for
    // another resource could be replayed here.
    if (f["nonce"] != c.nonce || f["realm"] != kRealm || f["uri"] != r.url)
        return Auth::Refused;
    for (int i = 0; i < cfg.user_num; i++) {
        if (f["username"] != cfg.users[i].username)
            continue;
        std::string ha1 = Md5Hex(std::string(cfg.users[i].username) + ":" + kRealm + ":" + cfg.users[i].password);
        // The method is part of the hash, so an answer computed for DESCRIBE does not fit SETUP.
        std::string ha2 = Md5Hex(r.method + ":" + f["uri"]);
        std::string expect;
        // With qop the client's counter and its own nonce enter the hash; without it the shorter
        // form is used.
        if (!f["qop"].empty())
            expect = Md5Hex(ha1 + ":" + c.nonce + ":" + f["nc"] + ":" + f["cnonce"] + ":" + f["qop"] + ":" + ha2);
        else
            expect = Md5Hex(ha1 + ":" + c.nonce + ":" + ha2);
        if (!SameText(expect, Lower(f["response"])))
            return Auth::Refused;
        // Age is judged only once the response has proved right. Stale thus means good credentials
        // on an old nonce, and Handle adds stale=TRUE to the challenge.
        return rtsp_kit_now_ms() - c.nonceMs > kNonceLifetimeMs ? Auth::Stale : Auth::Granted;
    }
    return Auth::Refused;
}

} // namespace rtspkit

using namespace rtspkit;

// Returns 0, or -1 with the outputs untouched. After the scheme, "u:p@cam:8554/live" gives host
// "cam", port 8554 and path "/live"; without a slash the path is "/". port may be null, host and
// path may not.
int rtsp_parse_url(const char *url, char *host, int hostlen, int *port, char *path, int pathlen)
{
    if (url == nullptr || strncasecmp(url, "rtsp://", 7) != 0)
        return -1;
    const char *h = url + 7;
    const char *slash = strchr(h, '/');
    std::string hostPort = slash ? std::string(h, slash) : std::string(h);
    // Credentials go before the port is looked for, or the colon in "u:p@cam" would be taken for
    // the port's. The last @ counts, so a password may contain one.
    size_t at = hostPort.rfind('@');
    if (at != std::string::npos)
        hostPort = hostPort.substr(at + 1);
    int p = RTSP_DEFAULT_PORT;
    size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
        char *end = nullptr;
        long v = strtol(hostPort.c_str() + colon + 1, &end, 10);
        // An empty port, as in "cam:", reads as 0 and is refused like trailing letters.
        if (*end != '\0' || v <= 0 || v > 65535)
            return -1;
        p = static_cast<int>(v);
        hostPort = hostPort.substr(0, colon);
    }
    // A length equal to the buffer's is refused too, since the terminator needs a byte.
    if (hostPort.empty() || static_cast<int>(hostPort.size()) >= hostlen)
        return -1;
    std::string pa = slash ? std::string(slash) : std::string("/");
    if (static_cast<int>(pa.size()) >= pathlen)
        return -1;
    snprintf(host, static_cast<size_t>(hostlen), "%s", hostPort.c_str());
    snprintf(path, static_cast<size_t>(pathlen), "%s", pa.c_str());
    if (port)
        *port = p;
    return 0;
}

