// Upload of the system-logger files to the cloud's log endpoint.
#include "log_upload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>

#include "app_log.h"
#include "sys_log_state.h"

namespace {

constexpr const char *kTag = "app_upload";
// CURLOPT_TIMEOUT caps a whole transfer, connecting included, so asking for the URL and sending
// the file may each take this long.
constexpr long kTimeoutSeconds = 2;
// The body handler sets 0, 403, 404 or a negative code, so 1 can't be mistaken for one of its
// results.
constexpr int kNoReply = 1;  // the body handler has not decided yet

// The maker's cloud API; a product build sets its host. ".invalid" never resolves.
std::string g_cloudBase = "https://api.cloud.invalid";
std::mutex g_cloudMutex;

// Returns a copy made under the lock, so the caller can build its URL without holding
// g_cloudMutex.
std::string CloudBase()
{
    std::lock_guard<std::mutex> lock(g_cloudMutex);
    return g_cloudBase;
}

// curl_global_init has to finish before handles are used from several threads, so call_once makes
// the first callers wait for it. The caller owns the handle, which may be null, and must pass it
// to curl_easy_cleanup.
CURL *NewCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
}

// Packs three bytes into 24 bits and cuts them into four six-bit digits, so "Man" becomes "TWFu".
// Empty input gives an empty string.
std::string Base64(std::string_view in)
{
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the casts a byte from 0x80 up could be sign-extended and spoil the bits of its
        // neighbours.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += {encode(v >> 18), encode(v >> 12), encode(v >> 6), encode(v)};
    }
    // One byte left over fills two digits and two '=': "M" becomes "TQ==". Two bytes fill three
    // digits and one '=': "Ma" becomes "TWE=".
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {encode(v >> 18), encode(v >> 12), '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {encode(v >> 18), encode(v >> 12), encode(v >> 6), '='};
    }
    return out;
}

// All or nothing: if the text and its terminator don't fit, out stays as it was. Since s is a
// separate string, out may be the very buffer s was computed from.
int CopyOut(const std::string &s, char *out, size_t size)
{
    if (s.size() + 1 > size)
        return -1;
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

// Read position of one upload. The data is borrowed and must outlive the transfer; pos never
// passes len.
struct UploadState {
    const char *data;
    size_t len;
    size_t pos;
};

} // namespace

void LogUploadSetCloudBase(const char *base)
{
    std::lock_guard<std::mutex> lock(g_cloudMutex);
    // A std::string can't be assigned from a null pointer, so null is stored as an empty base.
    g_cloudBase = base != nullptr ? base : "";
}

int PostLogFile(void)
{
    return FindLogFile(SysLogStoredFiles().dir.c_str());
}

// Sends each matching file in dir. The match is by substring, so "app.log" also picks up
// "app.log.0". Once the directory is open the result is 0, whatever the single uploads return.
int FindLogFile(const char *dir)
{
    if (dir == nullptr || strcmp(dir, ".") == 0 || strcmp(dir, "..") == 0)
        return -1;
    std::string path = dir;
    // Drops one trailing slash because the loop adds its own, but keeps the root "/" intact.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    DIR *dp = opendir(path.c_str());
    if (dp == nullptr) {
        SysLog(LOG_ERR, "dir_path error\n");
        return -1;
    }
    const std::string wanted = SysLogStoredFiles().file;
    while (dirent *e = readdir(dp)) {
        std::string full = path + "/" + e->d_name;
        struct stat st {};
        // The name test comes first, so stat runs just for matching entries.
        if (strstr(e->d_name, wanted.c_str()) == nullptr || stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        ReadLogFile(full.c_str());
    }
    closedir(dp);
    return 0;
}

// Loads the whole file into memory. PostHttpReq measures the text with strlen, so what is sent
// ends at the first zero byte.
int ReadLogFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        SysLog(LOG_ERR, "SendDebugFile File Error.\n");
        return -1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return PostHttpReq(ss.str().c_str());
}

// Each file asks for its own upload URL first, then sends the text there. Any failure to get the
// URL, 403 and 404 included, becomes -1 here.
int PostHttpReq(const char *text)
{
    if (text == nullptr) {
        SysLog(LOG_ERR, "PostHttpReq Buf Error\n");
        return -1;
    }
    char url[512];
    if (get_upload_url(url, sizeof url, SysLogStoredFiles().uid.c_str()) != 0)
        return -1;
    return up_load(strlen(text), text, url);
}

int get_upload_url(char *buf, int len, const char *uid)
{
    return GetUploadUrl(buf, len, uid);
}

// Returns 0 with the URL in buf, 403 or 404 as found in the reply, a negative code, or a positive
// libcurl code when the transfer failed before any body arrived.
int GetUploadUrl(char *buf, int len, const char *uid)
{
    if (uid == nullptr || buf == nullptr || len <= 10)
        return -1;
    char token[128];
    // encodeuid works in place, so the uid is copied first. Its result is at most 68 characters
    // and fits in token.
    snprintf(token, sizeof token, "%s", uid);
    if (encodeuid(token, sizeof token) != 0)
        return -1;
    CURL *curl = NewCurl();
    if (curl == nullptr)
        return -1;
    // Base64 carries '+', '/' and '=': escaped so the server reads the token as sent.
    char *etk = curl_easy_escape(curl, token, 0);
    std::string url = CloudBase() + "/log/getUploadUrl?etk=" + (etk ? etk : "");
    // The text came from libcurl and goes back through curl_free; url already holds its own copy.
    curl_free(etk);
    buf[0] = '\0';
    LogUrlReply reply{buf, static_cast<size_t>(len), kNoReply};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    // Keeps libcurl from using signals for time-outs, which is needed in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_Data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // The handler's verdict comes before rc: a reply that was understood counts even if the
    // transfer then ended in an error.
    if (reply.code == 0 || reply.code == 403 || reply.code == 404 || reply.code < 0)
        return reply.code;
    if (rc != CURLE_OK) {
        __android_log_print(6, kTag, "GetUploadUrl curl fail ret = %d \n", static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    return -1;  // an empty body: no URL
}

// The codes are matched as text, with exactly one space after the colon. Returning n in every case
// tells libcurl the piece was taken; another count would abort the transfer.
size_t write_Data(void *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *reply = static_cast<LogUrlReply *>(userdata);
    const size_t n = size * nmemb;
    const char *piece = static_cast<const char *>(ptr);
    std::string_view body(piece, n);
    if (n > reply->len)
        reply->code = -4;
    else if (body.find("\"code\": 404") != std::string_view::npos) {
        __android_log_print(6, kTag, "404 Program expired \n");
        reply->code = 404;
    } else if (body.find("\"code\": 403") != std::string_view::npos)
        reply->code = 403;
    else
        reply->code = Extract_String(piece, n, "\"url\"", reply->buf, reply->len);
    return n;
}

// Finds the quoted value after key, which is passed with its own quotes. In {"url":"a/b"} the key
// is at 1, the value's quotes are at 7 and 11, and 11 - 7 - 1 gives 3 characters. Results: -1 no
// key, -2 no complete value, -3 no room.
int Extract_String(const char *src, size_t srcLen, const char *key, char *out, size_t outLen)
{
    std::string_view s(src, srcLen);
    size_t k = s.find(key);
    if (k == std::string_view::npos)
        return -1;
    size_t open = s.find('"', k + strlen(key));
    size_t close = open == std::string_view::npos ? open : s.find('"', open + 1);
    if (close == std::string_view::npos)
        return -2;
    // Must come before outLen - 1, which would wrap around for zero.
    if (outLen == 0)
        return -3;
    size_t valueLen = close - open - 1;
    size_t copy = std::min(valueLen, outLen - 1);
    memcpy(out, src + open + 1, copy);
    out[copy] = '\0';
    // A value that is too long is still copied in part and terminated, but reported as -3.
    return copy < valueLen ? -3 : 0;
}

int up_load(size_t len, const char *data, const char *url)
{
    return UpLoad(len, data, url);
}

// Returns 0 when sent, 1 when the state or handle could not be made, and -1 when the transfer
// failed.
int UpLoad(size_t len, const char *data, const char *url)
{
    auto *state = new (std::nothrow) UploadState{data, len, 0};
    if (state == nullptr)
        return 1;
    CURL *curl = NewCurl();
    if (curl == nullptr) {
        delete state;
        return 1;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, up_load_callback);
    curl_easy_setopt(curl, CURLOPT_READDATA, state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The size given up front lets libcurl announce the body's length. The option is read as a
    // variadic argument, so the cast to curl_off_t matters.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    // A refused upload (HTTP error) is a failed transfer too.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK)
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    // The handle still points at state, so it goes first.
    curl_easy_cleanup(curl);
    delete state;
    return rc == CURLE_OK ? 0 : -1;
}

// Hands out the next piece, no more than libcurl's buffer or the rest of the data holds. 100000
// bytes with a 65536-byte buffer go as 65536 and 34464; after that n is 0, which means end of
// data.
size_t up_load_callback(char *buffer, size_t size, size_t nitems, void *userdata)
{
    auto *state = static_cast<UploadState *>(userdata);
    size_t n = std::min(size * nitems, state->len - state->pos);
    memcpy(buffer, state->data + state->pos, n);
    state->pos += n;
    __android_log_print(3, kTag, "send len=%zu\n", n);
    return n;
}

// Puts two random characters on each side of the Base64 uid, cuts that to 49 and encodes it again,
// in place. An 8-character uid gives 12, then 16, then 24 characters.
int encodeuid(char *text, size_t size)
{
    srand(static_cast<unsigned>(time(nullptr)));
    char r[4];
    for (char &c : r)
        c = static_cast<char>(33 + rand() % 93);
    // Base64 of 34 or more uid characters makes inner at least 52 long, so the cut below takes off
    // its end.
    std::string inner = std::string(r, 2) + Base64(text) + std::string(r + 2, 2);
    if (inner.size() > 49)
        inner.resize(49);
    return CopyOut(Base64(inner), text, size);
}

int b64encode(char *text, size_t size)
{
    return CopyOut(Base64(text), text, size);
}

// Masks to the low six bits, so callers shift the wanted digit down and leave the higher bits in
// place.
char encode(unsigned value)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return alphabet[value & 63];
}

// Length of a sequence from its first byte, up to the old six-byte forms; 0 marks a continuation
// byte (0x80 to 0xBF), which can't start a character.
int utf_8_encoded_size(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    return 6;
}

uint32_t utf_8_get_code_point(const unsigned char *s, int size)
{
    if (size <= 1)
        return s[0];
    // The mask strips the length bits from the first byte. For E4 B8 AD, size 3 gives mask 0x0F,
    // then 0x4, 0x138 and finally 0x4E2D.
    uint32_t cp = s[0] & (0x7F >> size);
    for (int i = 1; i < size; ++i)
        cp = (cp << 6) | (s[i] & 0x3F);
    return cp;
}

uint32_t utf_8_code_point(const char *s)
{
    auto *u = reinterpret_cast<const unsigned char *>(s);
    int size = utf_8_encoded_size(u[0]);
    // Stops at the first zero byte, so nothing behind the terminator is read.
    for (int i = 1; i < size; ++i)
        if (u[i] == '\0')
            return 0;  // cut short
    return size == 0 ? 0 : utf_8_get_code_point(u, size);
}

// Appends to the string already in out and returns the total length. With prefix "&#" and suffix
// ";", U+4E2D is added as "&#20013;". If the result doesn't fit, out keeps its old text.
int utf_8_uri_encoded(char *out, size_t outSize, const char *text, const char *prefix, const char *suffix)
{
    std::string res = out;
    for (const char *p = text; *p != '\0';) {
        int size = utf_8_encoded_size(static_cast<unsigned char>(*p));
        if (size == 0) {
            ++p;
        } else if (size == 1) {
            res += *p++;
        } else {
            char digits[16];
            numStr(digits, sizeof digits, utf_8_code_point(p));
            res += std::string(prefix) + digits + suffix;
            // Steps byte by byte so that a character cut short doesn't carry p past the
            // terminator.
            int step = 1;
            while (step < size && p[step] != '\0')
                ++step;
            p += step;
        }
    }
    return CopyOut(res, out, outSize) == 0 ? static_cast<int>(res.size()) : -1;
}

int numStr(char *out, size_t outSize, double value)
{
    return convertToString(out, outSize, value);
}

// Drops the fraction: -3.7 gives "-3" and returns 2, the length without the terminator.
int convertToString(char *out, size_t outSize, double value)
{
    // Without this, -0.5 would come out as "-0".
    if (value > -1.0 && value < 0.0)
        value = 0.0;
    if (value >= 0)
        return doNumConvert(out, outSize, static_cast<uint64_t>(value));
    if (outSize < 2)
        return -1;
    out[0] = '-';
    int n = doNumConvert(out + 1, outSize - 1, static_cast<uint64_t>(-value));
    return n < 0 ? -1 : n + 1;
}

int doNumConvert(char *out, size_t outSize, uint64_t value)
{
    std::string digits = std::to_string(value);
    return CopyOut(digits, out, outSize) == 0 ? static_cast<int>(digits.size()) : -1;
}
