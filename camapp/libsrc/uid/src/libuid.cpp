#include "libuid.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "Cfg_System.h"
#include "app_log.h"
#include "root_path.h"
#include "sleep.h"
#include "url_allow.h"
#include "wall_clock.h"
#include "whole_file.h"

namespace {

constexpr int kReplySize = 4096;
constexpr size_t kUidMax = 32;
constexpr long kDetachHoldS = 1800;
constexpr int kRegistrationCycleMs = 3000;
// The maker's customer id, as the cloud knows it.
constexpr const char *kCompanyId = "QkFaMDlY";
constexpr const char kPunct[] = "!#$%&()*+,-./:;<=>?@[]^_{|}~'\"\\`";

std::mutex g_mutex;
std::string g_apiBase;

// Region discovery, asked for by the registration thread every cycle and by
// the certificate thread every 5 s while the cloud is away: one discovery at
// a time, and a failed one answers the other threads' calls for one
// registration cycle, so the cloud sees one discovery a cycle, not one per
// caller.
constexpr auto kRegionRetry = std::chrono::milliseconds(kRegistrationCycleMs);
struct RegionDiscovery {
    std::mutex running;
    bool failed = false;
    std::thread::id by;
    std::chrono::steady_clock::time_point at;
};
RegionDiscovery g_discovery;
std::atomic<int (*)()> g_changedHook{nullptr};
std::atomic<int (*)()> g_resetPending{nullptr};

std::string CaFile() { return RootPath(runSystemCfg.CloudAlexa.CloudCaFile); }

std::string Serial()
{
    return std::string(runSystemCfg.DeviceInfo.SerialNumber,
                       strnlen(runSystemCfg.DeviceInfo.SerialNumber, sizeof runSystemCfg.DeviceInfo.SerialNumber));
}

// n pad characters: upper-case letter, lower-case letter, digit or punctuation,
// each class with equal chance.
std::string RandomPad(int n)
{
    static std::mutex m;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard<std::mutex> lock(m);
    std::string out;
    for (int i = 0; i < n; ++i) {
        switch (rng() % 4) {
        case 0: out += char('A' + rng() % 26); break;
        case 1: out += char('a' + rng() % 26); break;
        case 2: out += char('0' + rng() % 10); break;
        default: out += kPunct[rng() % (sizeof kPunct - 1)]; break;
        }
    }
    return out;
}

// The number after key's colon in text; false when absent.
bool NumberAfter(std::string_view text, std::string_view key, long *out)
{
    size_t k = text.find(key);
    if (k == std::string_view::npos)
        return false;
    size_t colon = text.find(':', k + key.size());
    if (colon == std::string_view::npos)
        return false;
    std::string digits(text.substr(colon + 1, 24));
    char *end = nullptr;
    long v = strtol(digits.c_str(), &end, 10);
    if (end == digits.c_str())
        return false;
    *out = v;
    return true;
}

bool Attached()
{
    struct stat st {};
    return stat(RootPath("/data/random_UID").c_str(), &st) == 0 &&
           strnlen(runSystemCfg.DeviceInfo.UID, sizeof runSystemCfg.DeviceInfo.UID) >= 20;
}

void *sendmsg_start_send_cret(void *)
{
    pthread_setname_np(pthread_self(), "Start Send Cret");
    for (;; MsSleep(kRegistrationCycleMs)) {
        if (Serial().empty() || !WallClockSet())
            continue;
        char base[128];
        if (Uid_ApiBase().empty() && Get_Server_URL(base, sizeof base) == 0)
            continue;
        if (Attached())
            continue;
        if (Dev_Get_Uid_thread() == 1)
            break;
    }
    APP_LOG_INFO("UID attached: registration thread ends");
    return nullptr;
}

} // namespace

int start_task_send_cret()
{
    pthread_t tid;
    if (pthread_create(&tid, nullptr, sendmsg_start_send_cret, nullptr) == 0)
        pthread_detach(tid);
    return 0;
}

void Uid_SetChangedHook(int (*hook)()) { g_changedHook = hook; }

void Uid_SetResetPendingFn(int (*pending)()) { g_resetPending = pending; }

std::string Uid_ApiBase()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_apiBase;
}

int Get_Server_URL(char *out, int size)
{
    if (out == nullptr || size <= 1)
        return 0;
    std::lock_guard<std::mutex> running(g_discovery.running);
    if (g_discovery.failed && g_discovery.by != std::this_thread::get_id() &&
        std::chrono::steady_clock::now() - g_discovery.at < kRegionRetry)
        return 0;
    const std::string serial = Serial();
    int ret = 0;
    const char *last = "";
    for (const char *table : runSystemCfg.CloudAlexa.CloudRegionUrl) {
        last = table;
        const std::string url = std::string(table, strnlen(table, 128)) + "V2?serial_number=" + serial;
        char reply[kReplySize];
        ret = Orv_PushTextInfo_2(reply, sizeof reply, url.c_str(), nullptr);
        APP_LOG_DEBUG("region confirm %s: ret=%d", UrlForLog(url.c_str()).c_str(), ret);
        if (ret != 0)
            continue;
        char base[2048];
        if (SyslinkExtractString(base, sizeof base, "\"request_api_url\"", reply, strlen(reply)) != 1)
            continue;
        // Every later request (UID attach and detach, the IoT certificate)
        // goes to this base: it must be a cloud host, as for every other
        // address the cloud hands out.
        if (strlen(base) >= static_cast<size_t>(size) ||
            !UrlHostAllowed(base, "https", runSystemCfg.CloudAlexa.CloudHostAllow)) {
            APP_LOG_ERROR_LIMITED(
                "region confirm %s: API address refused (not an allowed https host or longer than %d)",
                UrlForLog(url.c_str()).c_str(), size - 1);
            continue;
        }
        snprintf(out, size, "%s", base);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_apiBase = base;
        }
        g_discovery.failed = false;
        APP_LOG_INFO("server post_url:%s", UrlForLog(base).c_str());
        return 1;
    }
    g_discovery.failed = true;
    g_discovery.by = std::this_thread::get_id();
    g_discovery.at = std::chrono::steady_clock::now();
    APP_LOG_ERROR_LIMITED("region confirm failed: no address gave the API address (the last, %s: ret=%d)",
                          UrlForLog(std::string(last, strnlen(last, 128)).c_str()).c_str(), ret);
    return 0;
}

int uid_post_data(std::string *body)
{
    if (!WallClockSet())
        return -1;
    FILE *f = fopen(RootPath("/data/clean_UID_time").c_str(), "r");
    if (f != nullptr) {
        long cleaned = 0;
        const bool read = fscanf(f, "%ld", &cleaned) == 1;
        fclose(f);
        if (read && cleaned + kDetachHoldS - 1 >= time(nullptr)) {
            APP_LOG_INFO_LIMITED(" ## less than 30 min after CLEAN UID, no get uid ##");
            return -1;
        }
    }
    if (int (*pending)() = g_resetPending.load(); pending != nullptr && pending() != 0) {
        APP_LOG_INFO_LIMITED("UidReset++++++++++++++++++++++");
        return -1;
    }
    const std::string serial = Serial();
    if (serial.empty()) {
        APP_LOG_ERROR(" ##  no  SerialNumber ##");
        return -1;
    }
    const long now = UtcNow();
    char text[512];
    snprintf(text, sizeof text,
             "serial_number=%s&token=%s&company_id=%s&lang=%s&time_stamp=%ld&p2ptype=2&DeviceSubType=1&region_id=%d",
             serial.c_str(), base643(std::to_string(now).c_str()).c_str(), kCompanyId, "cn", now,
             static_cast<int>(runSystemCfg.DeviceInfo.RegionId));
    *body = text;
    return 0;
}

namespace {

// A body of the serial number and a true-UTC time stamp with its token:
// make (serial, stamp, token) builds it. 0, -1 before 2020 or without a
// serial number.
template <typename Make>
int StampedBody(std::string *body, Make make)
{
    const std::string serial = Serial();
    if (!WallClockSet() || serial.empty())
        return -1;
    const std::string stamp = std::to_string(static_cast<long>(UtcNow()));
    *body = make(serial, stamp, base643(stamp.c_str()));
    return 0;
}

} // namespace

int post_clean_uid(std::string *body)
{
    return StampedBody(body, [](const std::string &serial, const std::string &stamp, const std::string &token) {
        return "token=" + token + "&serial_number=" + serial + "&time_stamp=" + stamp;
    });
}

int Dev_Get_Uid_thread()
{
    const std::string url = Uid_ApiBase() + "serialNumber/attachUID";
    APP_LOG_INFO_LIMITED("device shade header=%s, serialNumber/attachUID", UrlForLog(url.c_str()).c_str());
    std::string body;
    if (uid_post_data(&body) != 0) {
        APP_LOG_INFO_LIMITED("uid_post_data FAIL ");
        return 0;
    }
    char reply[kReplySize];
    return Orv_PushTextInfo_2(reply, sizeof reply, url.c_str(), body.c_str()) == 0 ? 1 : 0;
}

int Dev_Clean_Uid()
{
    std::string body;
    if (Serial().empty()) {
        APP_LOG_ERROR(" SerialNumber->null");
        return 0;
    }
    char base[128];
    if (Uid_ApiBase().empty() && Get_Server_URL(base, sizeof base) == 0)
        return 0;
    const std::string url = Uid_ApiBase() + "serialNumber/detachUID";
    APP_LOG_INFO("header=%s, serialNumber/detachUID", UrlForLog(url.c_str()).c_str());
    if (post_clean_uid(&body) != 0)
        return 0;
    char reply[kReplySize];
    return Orv_PushTextInfo_2(reply, sizeof reply, url.c_str(), body.c_str()) == 0 ? 1 : 0;
}

int Dev_Post_Domain(std::string *body)
{
    return StampedBody(body, [](const std::string &serial, const std::string &stamp, const std::string &token) {
        return "serial_number=" + serial + "&time_stamp_token=" + token + "&time_stamp=" + stamp;
    });
}

int Dev_Get_Domain(std::string *reply)
{
    char base[128];
    if (reply == nullptr || (Uid_ApiBase().empty() && Get_Server_URL(base, sizeof base) == 0))
        return 0;
    std::string body;
    if (Dev_Post_Domain(&body) != 0)
        return 0;
    const std::string url = Uid_ApiBase() + "serialNumber/getDomain";
    char text[kReplySize];
    if (Orv_PushTextInfo_2(text, sizeof text, url.c_str(), body.c_str()) != 0)
        return 0;
    *reply = text;
    return 1;
}

int Orv_PushTextInfo_2(char *reply, int size, const char *url, const char *body)
{
    if (url == nullptr || reply == nullptr || size <= 10)
        return -1;
    memset(reply, 0, size);
    CloudHttpRequest req;
    req.url = url;
    req.caFile = CaFile();
    if (body != nullptr) {
        req.method = "POST";
        req.body = body;
    }
    CloudHttpResult r = CloudHttpPerform(req);
    CurlToken token{reply, size, 0};
    if (r.tooLarge)
        token.nCurlRet = -4;
    else if (r.curlCode == 0)
        Orv_WriteData_2(r.reply.data(), r.reply.size(), &token);
    if (r.curlCode == 0 && !r.tooLarge)
        return token.nCurlRet;
    APP_LOG_ERROR_LIMITED("curl_easy_perform ret=%d (%s) token.nCurlRet=%d url=%s", r.curlCode,
                          CloudHttpError(r.curlCode), token.nCurlRet, UrlForLog(url).c_str());
    if (token.nCurlRet == 403 || token.nCurlRet == 404 || token.nCurlRet < 0)
        return token.nCurlRet;
    return r.curlCode;
}

int Orv_WriteData_2(const char *data, size_t len, CurlToken *token)
{
    const std::string_view text(data, len);
    APP_LOG_DEBUG("cloud reply of %zu bytes", len);
    if (len >= static_cast<size_t>(token->nDataLen)) {
        token->nCurlRet = -4;
        return 0;
    }
    if (text.find("\"result_code\": 0") == std::string_view::npos) {
        APP_LOG_ERROR_LIMITED("cloud reply without \"result_code\": 0 refused");
        token->nCurlRet = -1;
        return 0;
    }
    long region = 0;
    if (NumberAfter(text, "\"region_id\"", &region) && region >= 0 && region <= 0xFFFFFFFFL) {
        runSystemCfg.DeviceInfo.RegionId = static_cast<uint32_t>(region);
        SysCfgSave();
    }
    if (text.find("\"uid\"") == std::string_view::npos) {
        memcpy(token->buf, data, len);
        token->buf[len] = '\0';
        return static_cast<int>(len);
    }
    char scrambled[kReplySize];
    std::string uid;
    if (SyslinkExtractString(scrambled, sizeof scrambled, "\"uid\"", data, len) != 1 ||
        (uid = unbase642(scrambled)).empty()) {
        APP_LOG_ERROR("cloud reply: the UID cannot be read; the stored one stays");
        token->nCurlRet = -1;
        return 0;
    }
    set_uid_handle(uid.c_str());
    // Written whole, as the settings are: a power cut never leaves the
    // camera without its UID.
    if (WriteFileWhole(RootPath("/data/random_UID"), runSystemCfg.DeviceInfo.UID, 0644) != 0) {
        APP_LOG_ERROR("open /data/random_UID fail");
        token->nCurlRet = -1;
        return 0;
    }
    if (int (*hook)() = g_changedHook.load())
        hook();
    return static_cast<int>(len);
}

int SyslinkExtractString(char *dst, int size, const char *key, const char *text, size_t len)
{
    const std::string_view t(text, len);
    const size_t k = t.find(key);
    if (k == std::string_view::npos || size <= 0)
        return 0;
    const size_t open = t.find('"', k + strlen(key));
    if (open == std::string_view::npos)
        return 0;
    const size_t close = t.find('"', open + 1);
    if (close == std::string_view::npos || close - open - 1 >= static_cast<size_t>(size))
        return 0;
    memcpy(dst, text + open + 1, close - open - 1);
    dst[close - open - 1] = '\0';
    return 1;
}

int set_uid_handle(const char *uid)
{
    char *dst = runSystemCfg.DeviceInfo.UID;
    memset(dst, 0, sizeof runSystemCfg.DeviceInfo.UID);
    memcpy(dst, uid, strnlen(uid, kUidMax));
    return SysCfgSave();
}

std::string GenRandomString1() { return RandomPad(1); }
std::string GenRandomString2() { return RandomPad(2); }
std::string GenRandomString3() { return RandomPad(3); }

std::string base64_encode2(const char *text) { return text != nullptr ? Base64Encode(text) : std::string(); }

bool base64_decode2(const char *text, std::string *out)
{
    return text != nullptr && out != nullptr && Base64Decode(text, out);
}

int Orv_IotCret_Get(std::string *reply, const char *url, const char *body)
{
    if (reply == nullptr || url == nullptr)
        return 0;
    const std::string target = std::string(url) + "V2?serial_number=" + Serial();
    char text[kReplySize];
    if (Orv_PushTextInfo_2(text, sizeof text, target.c_str(), body) != 0)
        return 0;
    *reply = text;
    return 1;
}

std::string base643(const char *text)
{
    std::string out = text;
    for (int pad = 3; pad >= 1; --pad) {
        const std::string p = RandomPad(pad);
        out = Base64Encode(p + out + p);
    }
    return out;
}

std::string unbase642(const char *text)
{
    std::string out = text;
    for (int pad = 1; pad <= 3; ++pad) {
        std::string plain;
        if (!Base64Decode(out, &plain) || plain.size() < size_t(2 * pad))
            return "";
        out = plain.substr(pad, plain.size() - 2 * pad);
    }
    return out;
}
