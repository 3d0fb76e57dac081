/*
 * Fetches a firmware package or a voice file by URL and asks the boot loader to install. Download
 * picks libcurl for https and a hand-written request on a socket for the rest; both paths stream
 * the body into a Sink, which hashes it while writing and gives the file its final name only in
 * Finish. TargetOf chooses the file, for voice downloads from the global Custom_status, so that
 * must be set before the call. The install request is separate: Upgrade_Loader writes a 64-byte
 * record and reboots, and no download calls it.
 */
#include "OTA_Upgrade.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <strings.h>

#include "Cfg_System.h"
#include "app_log.h"
#include "app_md5.h"
#include "le_bytes.h"
#include "mid_utils.h"
#include "root_path.h"
#include "rtsp_push.h"
#include "sleep.h"
#include "tls_clock.h"
#include "url_allow.h"

// Read once at the start of each voice download, in TargetOf. It is a plain int without a lock, so
// the caller sets it before starting the download and on the same thread, or with its own
// ordering.
int Custom_status = 0;

namespace {

constexpr const char *kFirmwareFile = "/data/update.zip";
constexpr const char *kMiscDevice = "/dev/block/misc";
// Indexed by Custom_status; the order is part of the contract, and the range check in TargetOf has
// to grow with the table.
constexpr const char *kVoiceFiles[] = {"/data/config/enter.g711a", "/data/config/leave.g711a",
                                       "/data/config/fence_enter.g711a", "/data/config/fence_leave.g711a",
                                       "/data/config/fence_linger.g711a"};
constexpr size_t kHeaderMax = 2048;
constexpr size_t kBlock = 8192;
// How long a server may stay silent: before the first header byte and
// between body blocks.
constexpr int kHeaderWaitS = 10;
constexpr int kBodyWaitS = 8;
// The boot loader checks the request record with the same seed.
constexpr uint32_t kMiscSeed = 0x5AA5C33C;

// Where a download goes while it arrives and the file it becomes.
struct Target {
    std::string part;  // sandbox path written to
    std::string final; // sandbox path of the checked file ("" for firmware: named by its MD5)
    bool firmware;
};

// Type 0 is firmware and every other type a voice file. False leaves t untouched, and callers then
// stop before any file is opened.
bool TargetOf(int type, Target *t)
{
    if (type == 0) {
        *t = {RootPath(kFirmwareFile), "", true};
        return true;
    }
    if (Custom_status < 0 || Custom_status > 4) {
        APP_LOG_ERROR("voice file %d unknown: download refused\n", Custom_status);
        return false;
    }
    // The temporary name stays in the directory of the target, because rename cannot move a file
    // across file systems. The old voice file stays in place until the new one is complete.
    const std::string path = RootPath(kVoiceFiles[Custom_status]);
    *t = {path + ".part", path, false};
    return true;
}

// The receiving end of a download: the file and the running MD5.
class Sink {
public:
    // Opening truncates whatever an earlier attempt left under the same name. The open can fail,
    // so ok() must be asked before Write or Finish uses the file.
    explicit Sink(const Target &t) : t_(t), f_(fopen(t.part.c_str(), "wb+")) { MD5_Init(&ctx_); }
    ~Sink()
    {
        // Closes the file only when Finish was not reached; Finish sets f_ to null.
        if (f_ != nullptr)
            fclose(f_);
    }
    bool ok() const { return f_ != nullptr; }
    bool Write(const void *p, size_t n)
    {
        if (!first_) {
            first_ = true;
            APP_LOG_INFO("first bytes: %02x %02x %02x %02x\n", n > 0 ? static_cast<const uint8_t *>(p)[0] : 0,
                         n > 1 ? static_cast<const uint8_t *>(p)[1] : 0, n > 2 ? static_cast<const uint8_t *>(p)[2] : 0,
                         n > 3 ? static_cast<const uint8_t *>(p)[3] : 0);
        }
        // The MD5 covers the bytes handed in, even if the write below falls short. That does no
        // harm, since both callers turn a false return into a download that is not whole.
        MD5_Update(&ctx_, p, unsigned(n));
        got_ += n;
        return fwrite(p, 1, n, f_) == n;
    }
    size_t got() const { return got_; }
    // Closes the file and checks it: the whole length (when the server gave
    // one) and, for firmware, the MD5; then puts it under its final name.
    // 0, 7 or -1; anything that is not 0 leaves no file behind.
    int Finish(long contentLength, const char *md5Hex, bool whole)
    {
        // Buffered bytes may reach the disk only here, so a full partition can first show up as a
        // failed flush or close. Finish can run only once per Sink: it gives up the file and ends
        // the MD5.
        const bool written = fflush(f_) == 0 && fclose(f_) == 0;
        f_ = nullptr;
        const std::string hex = MD5_FinalHex(&ctx_);
        // A length of 0 or -1 means none was given and skips the comparison. With 1000 announced,
        // both 999 and 1001 received bytes are refused.
        if (!written || !whole || (contentLength > 0 && got_ != size_t(contentLength))) {
            APP_LOG_ERROR("download broken off after %zu of %ld bytes\n", got_, contentLength);
            remove(t_.part.c_str());
            return OTA_FAILED;
        }
        if (!t_.firmware) {
            // Voice files carry no MD5 check, so an empty body is refused here; otherwise it would
            // replace a working file.
            if (got_ == 0 || rename(t_.part.c_str(), t_.final.c_str()) != 0) {
                remove(t_.part.c_str());
                return OTA_FAILED;
            }
            return OTA_OK;
        }
        // An exact, case-sensitive comparison. A response without Content-MD5 gives an empty
        // md5Hex, which never equals the computed digits, so such firmware ends as
        // OTA_MD5_MISMATCH.
        if (hex != md5Hex) {
            APP_LOG_ERROR("\n MD5 check err! got %s\n", hex.c_str());
            remove(t_.part.c_str());
            return OTA_MD5_MISMATCH;
        }
        printf("\n MD5 check ok!\n");
        // Both names lie in /data, so the rename swaps the complete package in under its new name
        // in one step.
        const std::string named = RootPath("/data/dravelpak-" + hex + ".zip");
        if (rename(t_.part.c_str(), named.c_str()) != 0) {
            printf("UpdateDevice rename failed! \n");
            remove(t_.part.c_str());
            return OTA_FAILED;
        }
        return OTA_OK;
    }

private:
    Target t_;
    FILE *f_;
    MD5_CTX ctx_;
    size_t got_ = 0;
    bool first_ = false;
};

// ---- https: libcurl, the server verified, nothing but https -------------

struct CurlDownload {
    // Points to a Sink owned by HttpsDownload, which outlives the transfer.
    Sink *sink = nullptr;
    std::string md5;
    // Stays -1 when the server names no length, as with a chunked body; Finish then skips the
    // length check.
    long length = -1;
    bool failedWrite = false;
};

// libcurl calls this for each header line, and the bytes are not NUL-terminated, hence the copy
// into a string. A header that comes twice leaves its last value. Any return other than size * n
// would abort the transfer.
size_t CurlHeader(char *p, size_t size, size_t n, void *arg)
{
    auto *d = static_cast<CurlDownload *>(arg);
    const std::string line(p, size * n);
    // Room for 35 characters, more than the 32 of an MD5: an overlong value keeps extra characters
    // and fails the comparison instead of being cut to a match.
    char value[36] = {};
    long len = 0;
    if (strncasecmp(line.c_str(), "Content-MD5:", 12) == 0 && sscanf(line.c_str(), "%*s %35s", value) == 1)
        d->md5 = value;
    else if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0 && sscanf(line.c_str(), "%*s %ld", &len) == 1)
        d->length = len;
    return size * n;
}

size_t CurlBody(char *p, size_t size, size_t n, void *arg)
{
    auto *d = static_cast<CurlDownload *>(arg);
    if (!d->sink->Write(p, size * n)) {
        d->failedWrite = true;
        // Taking fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR, which
        // HttpsDownload reports as OTA_FAILED.
        return 0;
    }
    return size * n;
}

int HttpsDownload(const char *url, int type)
{
    Target t;
    if (!TargetOf(type, &t))
        return OTA_FAILED;
    CURL *c = curl_easy_init();
    if (c == nullptr)
        return OTA_FAILED;
    Sink sink(t);
    if (!sink.ok()) {
        curl_easy_cleanup(c);
        return OTA_FAILED;
    }
    CurlDownload d;
    d.sink = &sink;
    const std::string ca = RootPath(runSystemCfg.CloudAlexa.CloudCaFile);
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is therefore not followed: its 3xx status arrives as the result and ends as
    // OTA_HTTP_STATUS.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host in the URL; the peer check alone would
    // accept any certificate the CA bundle vouches for.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, CurlCheckAtTrueUtc);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(kHeaderWaitS));
    // A server that sends nothing (no header, a stalled body) for this long
    // ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(kHeaderWaitS));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CurlHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // CURLE_OK only says that a response arrived. An error page is a successful transfer too, and
    // its body is already in the file by now.
    if (rc != CURLE_OK || status != 200) {
        APP_LOG_ERROR("download failed: %s, status %ld\n", curl_easy_strerror(rc), status);
        // Passing false for whole makes Finish delete the partial file, whatever length was
        // announced.
        sink.Finish(d.length, "", false);
        switch (rc) {
        case CURLE_OK: return OTA_HTTP_STATUS;
        case CURLE_COULDNT_CONNECT: return OTA_CONNECT_FAILED;
        case CURLE_SEND_ERROR: return OTA_SEND_FAILED;
        default: return OTA_FAILED;
        }
    }
    return sink.Finish(d.length, d.md5.c_str(), true);
}

// ---- http: the plain request ----------------------------------------------

// Where the host part of url begins, after "http://" or "https://".
size_t HostStart(const char *url)
{
    size_t at = 0;
    for (const char *prefix : {"http://", "https://"})
        if (strncmp(url + at, prefix, strlen(prefix)) == 0)
            at += strlen(prefix);
    return at;
}

void SetRecvTimeout(int sock, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace

// Reads one byte per call so that nothing after the blank line is consumed: OTA_DownLoad reads the
// body from the same socket. Bytes are appended, so header must come in empty for the size limit
// and the end test to hold.
bool ReadHeader(int sock, std::string *header)
{
    SetRecvTimeout(sock, kHeaderWaitS);
    char ch;
    while (header->size() < kHeaderMax - 1) {
        if (recv(sock, &ch, 1, 0) != 1)
            return false;
        *header += ch;
        // The long wait covers only the first byte; once the server has begun to answer, a gap of
        // one second ends the read.
        SetRecvTimeout(sock, 1);
        const size_t n = header->size();
        if (n >= 4 && header->compare(n - 4, 4, "\r\n\r\n") == 0)
            return true;
    }
    return false;
}

// Compares only at line starts, so a name inside another header's value does not match. The first
// matching line wins.
std::string HeaderField(const std::string &header, const char *name)
{
    size_t at = 0;
    const size_t len = strlen(name);
    while (at < header.size()) {
        size_t end = header.find("\r\n", at);
        if (end == std::string::npos)
            end = header.size();
        if (strncasecmp(header.c_str() + at, name, len) == 0)
            return header.substr(at, end - at);
        // For the last line without CRLF, end is the header's size, so this steps past it and ends
        // the loop.
        at = end + 2;
    }
    return "";
}

namespace {

int HttpDownload(const char *url, int type)
{
    char host[OTA_HOST_SIZE] = {}, ip[16] = {};
    int port = 80;
    const int path = OTA_ParseUrl(url, host, &port);
    // A host part OTA_ParseUrl had to cut names some other host.
    const bool hostCut = size_t(path) - HostStart(url) >= sizeof host;
    // The path limit keeps the request whole in req: the fixed text, a 63-character host and a
    // five-digit port add 107 bytes, so 1900 + 107 stays below 2048.
    if (hostCut || port == 0 || strlen(url + path) > 1900 || get_ip_addr(host, ip) == 0 || ip[0] == '\0') {
        printf("Download Error: Unable to get the IP, please check the validity of the address\n");
        return OTA_FAILED;
    }
    printf("url=%s ip=%s\n", UrlForLog(url).c_str(), ip);
    char req[kHeaderMax];
    snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHOST: %s:%d\r\nAccept: */*\r\n\r\n", url + path, host, port);
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        printf("Failed to create socket :%d\n", errno);
        return OTA_NO_SOCKET;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &to.sin_addr);
    int result;
    std::string header;
    if (connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        printf("Failed to connect to remote host, error: %d\n", errno);
        result = OTA_CONNECT_FAILED;
    } else if (send(sock, req, strlen(req), MSG_NOSIGNAL) != ssize_t(strlen(req))) {
        printf("Failed to send, error: %d\n", errno);
        result = OTA_SEND_FAILED;
    } else if (!ReadHeader(sock, &header)) {
        APP_LOG_ERROR("no whole response header\n");
        result = OTA_FAILED;
    } else {
        printf("%s", header.c_str());
        int status = 0;
        long length = 0;
        char md5[36] = {};
        // The first word is skipped and the number after it read: "HTTP/1.1 200 OK" gives 200. A
        // missing line leaves status 0, which is refused below.
        sscanf(HeaderField(header, "HTTP/").c_str(), "%*s %d", &status);
        sscanf(HeaderField(header, "Content-Length:").c_str(), "%*s %ld", &length);
        sscanf(HeaderField(header, "Content-MD5:").c_str(), "%*s %35s", md5);
        if (status != 200) {
            printf("HTTP status %d\n", status);
            result = OTA_HTTP_STATUS;
        } else if (length < 0 || length > INT32_MAX) {
            result = OTA_FAILED;
        } else {
            result = OTA_DownLoad(sock, int(length), md5, type);
        }
    }
    close(sock);
    return result;
}

} // namespace

void OTA_RemoveFirmwarePackages()
{
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields an empty range instead of an
    // exception. Removal failures are ignored as well, so cleaning up is best effort.
    for (const auto &entry : std::filesystem::directory_iterator(RootPath("/data"), ec)) {
        const std::string name = entry.path().filename().string();
        // Both the prefix and the ending must match, so other files in /data are left alone.
        const bool checked =
            name.rfind("dravelpak-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
        if (checked && entry.is_regular_file(ec))
            std::filesystem::remove(entry.path(), ec);
    }
    std::filesystem::remove(RootPath(kFirmwareFile), ec);
}

void OTA_RemoveUnfinished()
{
    std::error_code ec;
    // remove returns false without an error when the file is absent, so the line is logged only
    // when something was deleted.
    if (std::filesystem::remove(RootPath(kFirmwareFile), ec))
        APP_LOG_INFO("unfinished firmware package %s removed", kFirmwareFile);
}

int OTA_ParseUrl(const char *url, char *host, int *port)
{
    *port = 80;
    const size_t at = HostStart(url);
    size_t end = at;
    while (url[end] != '\0' && url[end] != '/')
        end++;
    // The port is still part of the text cut to 63 characters here. "cam:8080/fw.zip" gives end 8,
    // copies "cam:8080", and the block below splits it into host "cam" and port 8080.
    snprintf(host, OTA_HOST_SIZE, "%.*s", int(end - at), url + at);
    if (char *colon = strchr(host, ':')) {
        // Only a whole number a TCP port can be: ":70000" would otherwise
        // reach the connect cut to 16 bits, some other port.
        char *numEnd = nullptr;
        long value = strtol(colon + 1, &numEnd, 10);
        *port = numEnd != colon + 1 && *numEnd == '\0' && value >= 1 && value <= 65535 ? int(value) : 0;
        *colon = '\0';
    }
    return int(end);
}

// Expects sock to stand at the first body byte, as ReadHeader leaves it. The socket stays open;
// closing it is the caller's job.
int OTA_DownLoad(int sock, int content_length, const char *md5_hex, int type)
{
    Target t;
    if (!TargetOf(type, &t))
        return OTA_FAILED;
    Sink sink(t);
    if (!sink.ok())
        return OTA_FAILED;
    // Static, to keep 8 KiB off the thread's stack, and one per thread, so that parallel downloads
    // do not share it.
    static thread_local uint8_t block[kBlock];
    bool whole = true;
    while (sink.got() < size_t(content_length)) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sock, &rd);
        timeval tv{kBodyWaitS, 0};
        // A server silent for a whole round has given up.
        if (select(sock + 1, &rd, nullptr, nullptr, &tv) <= 0) {
            whole = false;
            break;
        }
        // May take more than the remaining length; the surplus is written and counted, and Finish
        // then refuses the file for its length.
        const ssize_t n = recv(sock, block, sizeof block, 0);
        if (n <= 0 || !sink.Write(block, size_t(n))) {
            whole = false; // closed early, failed, or not written
            break;
        }
    }
    return sink.Finish(content_length, md5_hex, whole);
}

namespace {

// https is fetched as https; OTA_ParseUrl keeps its plain-request reading
// for the callers that rely on it.
int Download(const char *url, int type)
{
    if (strncmp(url, "https://", 8) == 0)
        return HttpsDownload(url, type);
    return HttpDownload(url, type);
}

} // namespace

int OTA_Upgrade(const char *url)
{
    // Matches anywhere in the URL, not just in the file name.
    if (strstr(url, "g711a") != nullptr)
        return Download(url, 1);
    return OTA_UpgradeFirmware(url);
}

int OTA_UpgradeFirmware(const char *url)
{
    printf("\t OTA UPGRE \n");
    return Download(url, 0);
}

uint32_t check_sum(const uint32_t *words, unsigned bytes)
{
    if (words == nullptr) {
        printf("Err: %s %d", __func__, __LINE__);
        return 0;
    }
    uint32_t sum = 0;
    // Whole words only: up to three trailing bytes are ignored. The sum wraps modulo 2^32.
    for (unsigned i = 0; i < bytes / 4; i++)
        sum += words[i];
    return sum;
}

void Upgrade_BuildRequest(uint8_t out[64])
{
    UpgradeMiscRecord rec{};
    memcpy(&rec.word[0], "UPT ", 4);
    rec.word[9] = 2;
    // The order matters: the seed must sit in word 2 while the sum is taken, and the sum then
    // replaces it. On a little-endian CPU word 0 is 0x20545055, so the result is 0x20545055 +
    // 0x5AA5C33C + 2 = 0x7AFA1393.
    rec.word[2] = kMiscSeed;
    rec.word[2] = check_sum(rec.word, sizeof rec.word);
    for (int i = 0; i < 16; i++)
        LePut32(out + 4 * i, rec.word[i]);
}

int Upgrade_WriteRequest()
{
    printf("[%s %d] Enter Upgrade_Loader()\n", __func__, __LINE__);
    uint8_t rec[64];
    Upgrade_BuildRequest(rec);
    FILE *f = fopen(RootPath(kMiscDevice).c_str(), "wb");
    if (f == nullptr) {
        printf("error:open misc.bin failed!\n");
        return -1;
    }
    const bool ok = fwrite(rec, 1, sizeof rec, f) == sizeof rec;
    // The 64 bytes usually sit in the stream's buffer until the close, so its result counts as
    // much as that of fwrite. fclose stands first in the test so that the file is closed even
    // after a short write.
    if (fclose(f) != 0 || !ok) {
        printf("error:write misc.bin failed!\n");
        return -1;
    }
    return 0;
}

void Upgrade_Reboot()
{
    APP_LOG_INFO("[%s %d] ###### Upgrade_Loader call reboot ######\n", __func__, __LINE__);
    APP_LOG_INFO("Upgrade_Loader reboot>>>>>");
    MID_UTILS_EXEC_CMD_EX("reboot", "", nullptr);
}

int Upgrade_Loader()
{
    // The record has to be written before the reboot; when that fails the device keeps running and
    // the caller gets the error.
    if (Upgrade_WriteRequest() != 0)
        return -1;
    Upgrade_Reboot();
    return 0;
}
