// HTTPS requests to the maker's cloud: the server is always verified against
// a CA bundle (peer and host name), only https is spoken, redirects are not
// followed, and a reply is gathered whole up to a cap before anyone reads it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The reply record of the cloud requests: the caller's buffer, its capacity
// and the result code (0 success, -1 key missing, -2 closing quote or bracket
// missing, -3 value too long, -4 reply larger than the buffer, 403, 404).
struct CurlToken {
    char *buf;
    int32_t nDataLen;
    int32_t nCurlRet;
};

// Large enough for the certificate reply (two PEM certificates and a key).
constexpr size_t CLOUD_REPLY_CAP = 16384;

struct CloudHttpRequest {
    std::string url;
    const char *method = "GET"; // "GET", "POST" (form body), "PUT" (body or file) or "DELETE"
    std::string_view body;
    FILE *uploadFile = nullptr; // PUT of a file of uploadSize bytes
    long uploadSize = 0;
    std::string caFile; // path as the process opens it
    long timeoutS = 10;
    long connectTimeoutS = 0; // 0: only the total time-out
    long lowSpeedLimit = 0;   // bytes/s; slower than that for lowSpeedTimeS aborts
    long lowSpeedTimeS = 0;
    std::vector<std::string> headers; // "Name: value" lines added to the request
    size_t replyCap = CLOUD_REPLY_CAP;
};

struct CloudHttpResult {
    int curlCode = 0; // CURLcode of the transfer (0 = completed)
    long httpStatus = 0;
    bool tooLarge = false; // the reply passed replyCap (the transfer was stopped)
    std::string reply;
};

CloudHttpResult CloudHttpPerform(const CloudHttpRequest &req);
// libcurl's text for a CURLcode.
const char *CloudHttpError(int curlCode);
// True when the transfer failed because the server's certificate failed the
// check against the CA file (or the CA file is unusable): the server was
// reached, and every try fails alike until the settings change.
bool CloudHttpUntrusted(int curlCode);

// Standard base64 with '=' padding; decode returns false on bad input.
std::string Base64Encode(std::string_view in);
bool Base64Decode(std::string_view in, std::string *out);
