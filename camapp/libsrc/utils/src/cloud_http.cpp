/*
 * Performs one blocking HTTPS request with libcurl and returns curl's code, the HTTP status and
 * the reply, and holds the Base64 helpers. Each call has its own handle, and the callbacks work on
 * objects on the caller's stack, so requests share only curl's one-time global setup. Reply data
 * passes through Gather, which enforces the size cap; a PUT body held in memory is drawn through
 * Feed.
 */
#include "cloud_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tls_clock.h"

namespace {

struct Sink {
    std::string *reply;
    size_t cap;
    bool tooLarge = false;
};

// A reply of exactly cap bytes is accepted. Returning 0 for a non-empty chunk makes curl fail with
// a write error, and tooLarge tells that case from other failures; what was gathered before stays
// in the reply.
size_t Gather(char *data, size_t size, size_t count, void *userdata)
{
    auto *sink = static_cast<Sink *>(userdata);
    const size_t n = size * count;
    if (sink->reply->size() + n > sink->cap) {
        sink->tooLarge = true;
        return 0; // stops the transfer
    }
    sink->reply->append(data, n);
    return n;
}

struct BodySource {
    std::string_view body;
    size_t pos = 0;
};

// Hands out the next part of the body; 0 once pos reaches its end, which curl takes as the end of
// the data.
size_t Feed(char *buf, size_t size, size_t count, void *userdata)
{
    auto *src = static_cast<BodySource *>(userdata);
    const size_t n = std::min(size * count, src->body.size() - src->pos);
    memcpy(buf, src->body.data() + src->pos, n);
    src->pos += n;
    return n;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

CloudHttpResult CloudHttpPerform(const CloudHttpRequest &req)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CloudHttpResult result;
    CURL *c = curl_easy_init();
    if (c == nullptr) {
        result.curlCode = CURLE_FAILED_INIT;
        return result;
    }
    Sink sink{&result.reply, req.replyCap};
    BodySource source{req.body};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed; its 3xx status goes back to the caller.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
    // Certificate dates need true UTC, while the camera's clock is shifted by its zone; curl calls
    // this hook with the SSL context before the handshake.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, CurlCheckAtTrueUtc);
    // Keeps curl from using signals for timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, req.timeoutS);
    // Zero or less leaves curl's own connect timeout in force.
    if (req.connectTimeoutS > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.connectTimeoutS);
    // Ends a transfer that stays below the limit, in bytes per second, for lowSpeedTimeS seconds.
    if (req.lowSpeedLimit > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeedLimit);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.lowSpeedTimeS);
    }
    struct curl_slist *headers = nullptr;
    for (const std::string &h : req.headers)
        headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Gather);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const std::string_view method = req.method;
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // Curl does not copy the body, so it must outlive the transfer; the explicit size lets it
        // hold NUL bytes and lack a terminator.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (method == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        if (req.uploadFile != nullptr) {
            // With no read function set, curl reads this FILE with fread from its current
            // position.
            curl_easy_setopt(c, CURLOPT_READDATA, req.uploadFile);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.uploadSize));
        } else {
            curl_easy_setopt(c, CURLOPT_READFUNCTION, Feed);
            curl_easy_setopt(c, CURLOPT_READDATA, &source);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    } else if (method == "DELETE") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    result.curlCode = curl_easy_perform(c);
    // The status stays 0 when no response arrived, so curlCode has to be looked at as well.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    result.tooLarge = sink.tooLarge;
    return result;
}

const char *CloudHttpError(int curlCode) { return curl_easy_strerror(static_cast<CURLcode>(curlCode)); }

// Separates failures of certificate trust, including an unreadable CA file, from ordinary network
// errors such as a timeout.
bool CloudHttpUntrusted(int curlCode)
{
    switch (curlCode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return true;
    default: return false;
    }
}

std::string Base64Encode(std::string_view in)
{
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    // One byte left gives two characters and two pads, "M" becoming "TQ=="; two bytes give three
    // and one pad, "Ma" becoming "TWE=".
    if (i + 1 == in.size()) {
        const unsigned v = uint8_t(in[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// Strict decoding: no line breaks or missing padding. On failure out may hold the bytes decoded
// before the bad character.
bool Base64Decode(std::string_view in, std::string *out)
{
    out->clear();
    if (in.size() % 4 != 0)
        return false;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        if (ch == '=') {
            // Padding only in the last two places, and nothing after it.
            if (i + 2 < in.size() || (i + 1 < in.size() && in[i + 1] != '='))
                return false;
            break;
        }
        const char *p = strchr(kAlphabet, ch);
        // strchr also finds the alphabet's terminator, so a NUL in the input needs its own check.
        if (ch == '\0' || p == nullptr)
            return false;
        // Six bits enter per character and a byte leaves once eight are there: "TW" gives 19 * 64
        // + 22 = 1238, and 1238 >> 4 is 77, "M". Older bits shift out harmlessly.
        acc = (acc << 6) | unsigned(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(char((acc >> bits) & 0xFF));
        }
    }
    return true;
}
