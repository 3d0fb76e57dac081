/*
 * Runs one background thread that pops records from the upload queue, PUTs their files into the
 * object store and reports clips to the post address. Credentials sit behind g_tokenMutex and are
 * used as copies, so another thread may replace them during an upload. Aws_PutEven splits the
 * record stream into clips: stored segments collect in g_PutFileBuf, and ReportClip sums them up
 * when the last segment comes or another clip begins. That bookkeeping has no lock, because the
 * upload thread alone touches it while it runs. Aws_CloudInit must come first, since it creates
 * the queue and sets the addresses.
 */
#include "aws_put_hls.h"

#include <cjson/cJSON.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Cfg_System.h"
#include "app_log.h"
#include "awsops.h"
#include "cloud_http.h"
#include "root_path.h"
#include "url_allow.h"
#include "wall_clock.h"

namespace {

// Kept relative to the sandbox root, because the same text goes into the queue record and
// Aws_PutFile applies RootPath itself. The name is fixed, so each new alarm picture overwrites the
// last one.
constexpr const char kPicturePath[] = "/data/cloud/alarm/hls/Thumb.jpeg";
constexpr int kRefreshMargin = 60;    // seconds before expiry that count as expired
constexpr int kRefreshInterval = 300; // at most one refresh in this many seconds
// Segment indexes 0..15 are accepted. Aws_PutEven checks the range before anything indexes
// g_PutFileBuf or the arrays of ReportClip.
constexpr int kClipEntries = 16;
// A record whose store did not answer is kept and tried again every
// second for this long: a store back within minutes loses nothing that the
// queue still holds; after that the record makes room for newer ones. The
// pause stays short because the recorder fills the queue behind it (one
// segment in about 2 s) and every second waited past the store's return
// can push out a queued segment; an attempt on a store that is down costs
// a refused connection.
constexpr int kStoreWaitS = 180;
constexpr int kStoreRetryMs = 1000;

// Holds the caller's pointers, not copies: the variables must outlive the upload thread, and a
// changed switch or address takes effect at its next use.
struct Settings {
    int *cloudEnable = nullptr;
    char *tokenUrl = nullptr;
    char *postUrl = nullptr;
};

Settings g_aws_param_info;
// Guards g_aws_devma and g_aws_time together, so the expiry numbers belong to the credentials they
// are read with.
std::mutex g_tokenMutex;
AwsStorageToken g_aws_devma;
// The six numbers of the current Expiration text, all zero when it gave none. Aws_CompAwsExpire
// then finds a date long past, which makes a refresh due.
int g_aws_time[6];
std::atomic<int (*)()> g_clipIdFn{nullptr};

// The upload thread and its stop request.
std::mutex g_threadMutex;
// Waits on g_threadMutex, which also guards g_stop and the start of g_thread.
std::condition_variable g_wake;
bool g_stop = false;
std::thread g_thread;

// Bookkeeping of the clip being uploaded (upload thread only).
CloudFileInfo g_PutFileBuf[kClipEntries];
// Index of the segment stored last in this clip, -1 when none was. ReportClip reads entries only
// up to here.
int g_lastIndex = -1;
int g_clipId = 0;
// True while stored segments of g_clipId have not been reported. It is what makes the next clip's
// first record send the report of a clip whose last segment was not handled.
bool g_reportPending = false;

// Sleeps ms unless a stop is asked for; false once stopping.
bool Pause(int ms)
{
    // The wait releases the lock, so Aws_CloudStop can set g_stop meanwhile. The condition is
    // tested before sleeping too, so a stop asked for earlier returns at once.
    std::unique_lock<std::mutex> lock(g_threadMutex);
    return !g_wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stop; });
}

bool Stopping()
{
    std::lock_guard<std::mutex> lock(g_threadMutex);
    return g_stop;
}

// Searches depth first: a member's whole subtree comes before its next sibling, so
// {"a":{"region":"x"},"region":"y"} gives "x" for region. Array elements have no name but are
// still searched inside. The result points into the tree and dies with it.
const cJSON *FindMember(const cJSON *node, const char *name)
{
    for (const cJSON *c = node != nullptr ? node->child : nullptr; c != nullptr; c = c->next) {
        if (c->string != nullptr && strcmp(c->string, name) == 0)
            return c;
        if (const cJSON *deeper = FindMember(c, name))
            return deeper;
    }
    return nullptr;
}

// Returns a copy, which outlives the cJSON_Delete in Aws_ParseToken. A missing member or one that
// is not a string gives an empty text.
std::string TextMember(const cJSON *root, const char *name)
{
    const cJSON *m = FindMember(root, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

// A whole number given as a number or as a digit text; 0 otherwise.
int32_t NumberMember(const cJSON *root, const char *name)
{
    const cJSON *m = FindMember(root, name);
    // The range is tested before the cast, because converting a double that int32_t cannot hold is
    // undefined. A fraction is cut: 12.9 gives 12.
    if (cJSON_IsNumber(m) && m->valuedouble >= INT32_MIN && m->valuedouble <= INT32_MAX)
        return static_cast<int32_t>(m->valuedouble);
    if (cJSON_IsString(m)) {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old error would
        // otherwise reject a good number. The end tests refuse an empty text and trailing
        // characters such as "12x".
        errno = 0;
        const long v = strtol(m->valuestring, &end, 10);
        if (errno == 0 && end != m->valuestring && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX)
            return static_cast<int32_t>(v);
    }
    return 0;
}

// True UTC: the credentials' expiry and the service's end time are the
// cloud's, in UTC.
int64_t Now() { return static_cast<int64_t>(UtcNow()); }

// Clip report over entries 0 .. g_lastIndex: form 1 counts whole seconds
// (the clip was left for a newer one), forms 2 and 3 milliseconds (its last
// segment came). Returns the report's result, 0 when nothing was sent.
int ReportClip(int form, int clipId)
{
    int seconds[kClipEntries] = {};
    int counted = 0;
    int64_t total = 0;
    // Indexes that never went up count as entries but stay zero. With segments 0 and 2 stored at 2
    // s each, entries is 3, seconds is {2, 0, 2} and counted is 2, so the note keeps the gap in
    // its place.
    const int entries = g_lastIndex + 1;
    for (int i = 0; i < entries; i++) {
        const CloudFileInfo &e = g_PutFileBuf[i];
        seconds[i] = e.duration;
        if (form == 1 ? e.duration > 0 : e.durationMs > 0) {
            counted++;
            total += form == 1 ? e.duration : e.durationMs;
        }
    }
    // The milliseconds are summed first and rounded once: 4500 ms gives 4 s, 4501 ms gives 5 s.
    const int sec = form == 1 ? static_cast<int>(total) : static_cast<int>(total / 1000 + (total % 1000 > 500 ? 1 : 0));
    const uint64_t note = Aws_ClipNote(seconds, counted, entries);
    if (form == 1)
        APP_LOG_INFO("...-upload1 end total=%d, tLen=%d,vNum=%d,note=0x%llx ", entries, sec, counted,
                     static_cast<unsigned long long>(note));
    else
        APP_LOG_INFO("...-upload%d end total=%d, tLen=%d, mstLen=%lld,MsLenToSec=%d,vNum=%d,note=0x%llx ", form,
                     entries, sec, static_cast<long long>(total), sec, counted, static_cast<unsigned long long>(note));
    // With no counted time there is nothing to report, as when the last segment of a clip fails
    // and none before it was stored.
    if (sec == 0)
        return 0;
    // One repeat follows a refused report after 100 ms, but the first answer is what is returned,
    // so the caller learns whether the report was accepted at once.
    int r = Aws_PushToken(clipId, sec, note);
    if (r != 0) {
        Pause(100);
        if (Aws_PushToken(clipId, sec, note) != 0)
            APP_LOG_ERROR_LIMITED("ts push to server failed1! clip %d", clipId);
    }
    return r;
}

int UploadPicture(const CloudFileInfo &info, const AwsStorageToken &cred)
{
    int r = 0;
    bool answered = false;
    for (int attempt = 0; attempt < 4; attempt++) {
        if (attempt > 0)
            Pause(100);
        r = Aws_PutFile(cred.bucket_name.c_str(), info.path, AWS_PUT_PICTURE, 0, info.clipId);
        answered = answered || r != AWS_PUT_NO_ANSWER;
        // Stored, unreadable (-1) and wrong size (-2) end the attempts, as another try would meet
        // the same file. A refusal or a silent store is tried up to four times, 100 ms apart.
        if (r == 0 || r == -1 || r == -2)
            break;
    }
    if (!answered)
        return AWS_PUT_NO_ANSWER;
    if (r == -1)
        APP_LOG_ERROR_LIMITED("amazon put but open JPG file fail: %s", info.path);
    else if (r != 0)
        APP_LOG_ERROR_LIMITED("amazon put JPG file fail:%d--->%s", r, info.path);
    return r;
}

int UploadSegment(const CloudFileInfo &info, const AwsStorageToken &cred)
{
    int r = Aws_PutFile(cred.bucket_name.c_str(), info.path, AWS_PUT_SEGMENT, info.hlsIndex, info.clipId);
    bool answered = r != AWS_PUT_NO_ANSWER;
    // One repeat, and only for a refusal or a missing answer; -1 and -2 concern the file itself.
    if (r != 0 && r != -1 && r != -2) {
        Pause(100);
        r = Aws_PutFile(cred.bucket_name.c_str(), info.path, AWS_PUT_SEGMENT, info.hlsIndex, info.clipId);
        answered = answered || r != AWS_PUT_NO_ANSWER;
    }
    // Counted nowhere yet: the caller may hand the record in again.
    if (!answered)
        return AWS_PUT_NO_ANSWER;
    // Leaves before the handling of the last segment: if this was one, g_reportPending stays as it
    // is and the clip's report waits for the next clip.
    if (r == -1) {
        APP_LOG_ERROR_LIMITED("amazon put but open Ts file fail: %s ", info.path);
        return -1;
    }
    if (r == 0) {
        // The store has the file, so it now counts for the report. The index was checked by
        // Aws_PutEven.
        g_PutFileBuf[info.hlsIndex] = info;
        g_lastIndex = info.hlsIndex;
        g_reportPending = true;
        if (info.tag == 4) {
            // Cleared whatever the report's result, so that the next clip does not report this one
            // a second time.
            g_reportPending = false;
            return ReportClip(3, g_clipId);
        }
        return 0;
    }
    APP_LOG_DEBUG("-1----------------put failed !!!!   ");
    // A last segment that failed still closes the clip: the segments stored before it are
    // reported, while the upload's own error is what goes back.
    if (info.tag == 4) {
        ReportClip(2, g_clipId);
        g_reportPending = false;
    }
    APP_LOG_ERROR_LIMITED("amazon put ts file fail:%d--->%s", r, info.path);
    return r;
}

void UploadThread()
{
    prctl(PR_SET_NAME, "amazon upload");
    // Holds for the whole process: writing to a connection the peer has closed then gives an error
    // instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    // Stays true until a pass has had credentials, so the thread makes its own first fetch even
    // when another caller has already filled them in.
    bool first = true;
    int64_t expireStart = 0;
    while (!Stopping()) {
        const bool enabled = g_aws_param_info.cloudEnable != nullptr && *g_aws_param_info.cloudEnable != 0;
        // Records already queued go up even after cloud storage was switched off.
        if (!Aws_CheckTimeAlive() || (!enabled && Orv_CloudFileQueueLen() == 0)) {
            Pause(1000);
            continue;
        }
        if (first || Aws_TokenSnapshot().storage.empty()) {
            APP_LOG_INFO_LIMITED("No amazon key and token,  wait to init awsInit=%d,storage=%s.....", first ? 0 : 1,
                                 Aws_TokenSnapshot().storage.c_str());
            // A fetch that brought no credentials (cloud unreachable, a bad
            // reply) leaves the queued records waiting: uploading them now
            // could only fail and drop them.
            if (Aws_GetToken() != 0 || Aws_TokenSnapshot().storage.empty()) {
                Pause(5000);
                continue;
            }
            expireStart = Now();
        }
        // Declared outside the inner loop so that a held record survives from one attempt to the
        // next.
        CloudFileInfo info{};
        // info's store gave no answer: it is tried again, not taken anew.
        bool holding = false;
        int64_t heldSince = 0;
        while (!Stopping() && (holding || Orv_CloudFileQueueLen() > 0)) {
            const int64_t now = Now();
            // The interval keeps a service end already reached, or a missing expiration, from
            // causing a fetch for every record. expireStart moves only on success; after a failed
            // fetch the empty credentials count as expired, so it is repeated every 5 s.
            if ((Aws_CompAwsExpire() < kRefreshMargin || now >= Aws_TokenSnapshot().endTime) &&
                now - expireStart >= kRefreshInterval) {
                APP_LOG_INFO(".........Time expired! update aws token!!! ");
                if (Aws_GetToken() != 0 || Aws_TokenSnapshot().storage.empty()) {
                    Pause(5000);
                    continue;
                }
                expireStart = now;
            }
            // The pop comes after the refresh, so a record stays queued while no credentials can
            // be had.
            if (!holding && Orv_PopFromCloudFileQueue(&info) != 0)
                break;
            const int r = Aws_PutEven(&info);
            // The first silent attempt always starts the hold. With heldSince at 1000, silent
            // attempts keep the record while the clock is below 1180; the next one drops it.
            if (r == AWS_PUT_NO_ANSWER && (!holding || Now() - heldSince < kStoreWaitS)) {
                // The record keeps its file (the recorder skips it) while
                // the queue behind it fills.
                if (!holding) {
                    holding = true;
                    heldSince = Now();
                    APP_LOG_ERROR_LIMITED(
                        "object store does not answer: %s (clip %d, index %d) kept, tried again every %d ms", info.path,
                        info.clipId, info.hlsIndex, kStoreRetryMs);
                }
                Pause(kStoreRetryMs);
                // Back to the top of the loop, so a held record also gets fresh credentials when
                // the old ones run out.
                continue;
            }
            if (holding)
                APP_LOG_INFO_LIMITED("held upload of %s (clip %d, index %d) ended after %lld s with %d", info.path,
                                     info.clipId, info.hlsIndex, static_cast<long long>(Now() - heldSince), r);
            holding = false;
            if (r != 0)
                APP_LOG_ERROR_LIMITED(".......ts put failed, please check it!! %s (clip %d) dropped", info.path,
                                      info.clipId);
            // Reached for stored and dropped records alike: the file stays wanted until this call
            // or the next pop, and the recorder skips it meanwhile.
            Orv_CloudFileDone();
        }
        Pause(100);
        first = false;
    }
}

} // namespace

int Aws_CloudInit(int *cloudEnable, int *, char *tokenUrl, char *postUrl)
{
    std::lock_guard<std::mutex> lock(g_threadMutex);
    // A thread already started keeps its settings, queue and credentials; the new pointers are
    // ignored until Aws_CloudStop.
    if (g_thread.joinable())
        return 0;
    g_aws_param_info = Settings{cloudEnable, tokenUrl, postUrl};
    if (Orv_CreateCloudFileQueue(0) != 0)
        return -1;
    {
        std::lock_guard<std::mutex> tl(g_tokenMutex);
        g_aws_devma = AwsStorageToken{};
    }
    // No lock is needed here, as the thread that uses this bookkeeping does not exist yet.
    memset(g_PutFileBuf, 0, sizeof g_PutFileBuf);
    g_lastIndex = -1;
    g_clipId = 0;
    g_reportPending = false;
    // Left over as true from Aws_CloudStop, it would end a restarted thread at its first test.
    g_stop = false;
    try {
        g_thread = std::thread(UploadThread);
    } catch (const std::system_error &) {
        APP_LOG_ERROR("create amazon_upload_thread failed!");
        return -1;
    }
    return 0;
}

void Aws_CloudStop()
{
    {
        // Set under the lock, so the change cannot fall between the test and the sleep in Pause
        // and be missed.
        std::lock_guard<std::mutex> lock(g_threadMutex);
        g_stop = true;
    }
    g_wake.notify_all();
    // Joined with g_threadMutex released, because the thread takes it in Pause and Stopping and
    // would otherwise never finish. A transfer under way is waited for.
    if (g_thread.joinable())
        g_thread.join();
}

void Aws_SetClipIdFn(int (*clipId)()) { g_clipIdFn = clipId; }

int Aws_UploadAlarmPic(const void *jpeg, int length)
{
    const std::string path = RootPath(kPicturePath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The arguments are tested before fopen, since "wb" would empty the existing picture. A
    // directory that could not be made shows up here as a failed open.
    FILE *f = jpeg != nullptr && length > 0 ? fopen(path.c_str(), "wb") : nullptr;
    if (f == nullptr) {
        APP_LOG_ERROR("open file: AlarmPic failed..");
        return -1;
    }
    const bool written = fwrite(jpeg, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length);
    // fclose comes first so the file is closed after a short write too. Its result counts because
    // buffered bytes may fail only when flushed.
    if (fclose(f) != 0 || !written) {
        APP_LOG_ERROR("open file: AlarmPic failed..");
        return -1;
    }
    CloudFileInfo info{};
    info.duration = 1;
    info.type = 1;
    info.tag = -1;
    snprintf(info.path, sizeof info.path, "%s", kPicturePath);
    int (*clipId)() = g_clipIdFn;
    // Without a registered function the id is 0: Aws_PutEven then leaves the current clip alone,
    // and the object goes under "<storage>0/".
    info.clipId = clipId != nullptr ? clipId() : 0;
    Orv_PushToCloudFileQueue(&info);
    return 0;
}

int Aws_ParseToken(std::string_view reply)
{
    // The length is passed because a string_view need not end in NUL. An empty reply does not
    // parse, which is how a failed fetch clears the credentials.
    cJSON *root = cJSON_ParseWithLength(reply.data(), reply.size());
    AwsStorageToken t;
    if (root != nullptr) {
        t.AccessKeyId = TextMember(root, "AccessKeyId");
        t.AccessKeySecret = TextMember(root, "AccessKeySecret");
        t.SessionToken = TextMember(root, "SessionToken");
        t.endpoint = TextMember(root, "endpoint");
        t.bucket_name = TextMember(root, "bucket_name");
        t.storage = TextMember(root, "storage");
        t.Expiration = TextMember(root, "Expiration");
        t.region = TextMember(root, "region");
        t.endTime = NumberMember(root, "endTime");
        t.bucket_mold = NumberMember(root, "bucket_mold");
        cJSON_Delete(root);
    }
    int when[6] = {};
    Aws_ParseAwsExpire(when, t.Expiration.c_str());
    // Text and expiry are replaced in one locked step, after the parsing, so readers see either
    // the old pair or the new one.
    std::lock_guard<std::mutex> lock(g_tokenMutex);
    memcpy(g_aws_time, when, sizeof g_aws_time);
    g_aws_devma = std::move(t);
    return root != nullptr ? 0 : -1;
}

AwsStorageToken Aws_TokenSnapshot()
{
    std::lock_guard<std::mutex> lock(g_tokenMutex);
    return g_aws_devma;
}

// "2026-12-17T09:30:00Z" gives 2026, 12, 17, 9, 30, 0 and returns 6. Entries past the count are
// left untouched, so callers zero the array first; text must not be null.
int Aws_ParseAwsExpire(int out[6], const char *text)
{
    const char *p = text;
    while (*p != '\0' && *p < '0')
        p++;
    int n = 0;
    while (n < 6 && *p != '\0') {
        if (*p < '0' || *p > '9') {
            p++;
            continue;
        }
        long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Stops the value at six digits so that it cannot overflow, while the rest of the
            // digits are still consumed: "20261217" reads as the single number 202612.
            if (v < 100000)
                v = v * 10 + (*p - '0');
            p++;
        }
        out[n++] = static_cast<int>(v);
    }
    return n;
}

int64_t Aws_CompAwsExpire()
{
    struct tm t {};
    {
        std::lock_guard<std::mutex> lock(g_tokenMutex);
        t = CalendarFields(g_aws_time);
    }
    return static_cast<int64_t>(timegm(&t)) - Now();
}

int Aws_CheckTimeAlive()
{
    const time_t now = time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    return t.tm_year + 1900 >= 2000 ? 1 : 0;
}

int64_t Aws_GetStamp(int year, int month, int day, int hour, int minute, int second)
{
    const int f[6] = {year, month, day, hour, minute, second};
    struct tm t = CalendarFields(f);
    return int64_t(mktime(&t));
}

int Aws_Change_UTCTime_to_RealTime(int t[6])
{
    if (t == nullptr)
        return -1;
    struct tm u = CalendarFields(t);
    // Fields no time_t or no tm can hold are refused, not turned into 1970.
    errno = 0;
    const time_t utc = timegm(&u);
    // -1 is also the valid time one second before 1970, so only errno tells a failure from it.
    if (utc == time_t(-1) && errno != 0)
        return -1;
    u = ZoneLocalTime(utc);
    // A real date has a day of at least 1, so 0 marks a conversion that failed. t is written only
    // after this, and keeps its old values on failure.
    if (u.tm_mday == 0)
        return -1;
    const int out[6] = {u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec};
    std::copy(std::begin(out), std::end(out), t);
    return 0;
}

int Aws_GetSysTime(int *year, int *month, int *weekday, int *day, int *hour, int *minute, int *second)
{
    if (year == nullptr || month == nullptr || weekday == nullptr || day == nullptr || hour == nullptr ||
        minute == nullptr || second == nullptr)
        return -1;
    const time_t now = time(nullptr);
    struct tm t {};
    if (localtime_r(&now, &t) == nullptr)
        return -1;
    *year = t.tm_year + 1900;
    *month = t.tm_mon + 1;
    *weekday = t.tm_wday;
    *day = t.tm_mday;
    *hour = t.tm_hour;
    *minute = t.tm_min;
    *second = t.tm_sec;
    return 0;
}

int curl_gettoken(const char *url, char *reply, int size)
{
    if (url == nullptr || *url == '\0' || reply == nullptr || size <= 10)
        return -1;
    memset(reply, 0, static_cast<size_t>(size));
    CloudHttpRequest req;
    req.url = url;
    req.caFile = RootPath(runSystemCfg.CloudAlexa.CloudCaFile);
    req.timeoutS = 10;
    // One byte is left for the NUL.
    req.replyCap = static_cast<size_t>(size - 1);
    const CloudHttpResult r = CloudHttpPerform(req);
    // Tested before the transfer's own result, so that an oversized reply is told apart from the
    // general -1.
    if (r.tooLarge)
        return -4;
    if (r.curlCode != 0 || r.httpStatus != 200) {
        APP_LOG_ERROR_LIMITED("cloud request failed: %s, status %ld", CloudHttpError(r.curlCode), r.httpStatus);
        return -1;
    }
    // The engine gathered the reply whole: it is one piece here.
    CurlToken token{reply, size, 0};
    // The byte count is ignored because an empty reply gives 0 too; nCurlRet holds the outcome.
    TokenReplyWriteFn(r.reply.data(), 1, r.reply.size(), &token);
    return token.nCurlRet;
}

size_t TokenReplyWriteFn(const char *data, size_t size, size_t count, void *token)
{
    auto *t = static_cast<CurlToken *>(token);
    const size_t n = size * count;
    const std::string_view piece(data, n);
    t->nCurlRet = 0;
    // A plain text search, not a JSON parse, so the single space after the colon counts.
    if (piece.find("\"code\": 404") != std::string_view::npos) {
        APP_LOG_ERROR_LIMITED("404 Program expired ");
        t->nCurlRet = 404;
        return 0;
    }
    if (piece.find("\"code\": 403") != std::string_view::npos) {
        t->nCurlRet = 403;
        return 0;
    }
    // The sign is tested before the cast, which would turn a negative length into a huge one. With
    // a 3048-byte buffer, 3047 bytes fit and 3048 do not.
    if (t->nDataLen <= 0 || n >= static_cast<size_t>(t->nDataLen)) {
        t->nCurlRet = -4;
        return 0;
    }
    memcpy(t->buf, data, n);
    t->buf[n] = '\0';
    return n;
}

int Aws_GetToken()
{
    // Without an address the old credentials stay as they are.
    if (g_aws_param_info.tokenUrl == nullptr || g_aws_param_info.tokenUrl[0] == '\0')
        return -1;
    std::vector<char> reply(AWS_REPLY_SIZE);
    const int r = curl_gettoken(g_aws_param_info.tokenUrl, reply.data(), AWS_REPLY_SIZE);
    // After any failure an empty reply is parsed, which wipes the credentials. Since 0 is returned
    // all the same, callers must also test that storage is not empty.
    Aws_ParseToken(r == 0 ? std::string_view(reply.data()) : std::string_view());
    const AwsStorageToken t = Aws_TokenSnapshot();
    // The endpoint is a bare host; the uploads go to it over https, and an
    // address is logged as the uploads reach it (a text without a scheme
    // would log as "...").
    const std::string endpoint = t.endpoint.empty() ? "" : "https://" + t.endpoint;
    // A fetch that failed said why; its empty credentials are said at debug.
    if (r != 0)
        APP_LOG_DEBUG("aws token fetched (%d): endpoint=%s bucket=%s storage=%s expiration=%s", r,
                      UrlForLog(endpoint.c_str()).c_str(), t.bucket_name.c_str(), t.storage.c_str(),
                      t.Expiration.c_str());
    else
        APP_LOG_INFO_LIMITED("aws token fetched (%d): endpoint=%s bucket=%s storage=%s expiration=%s", r,
                             UrlForLog(endpoint.c_str()).c_str(), t.bucket_name.c_str(), t.storage.c_str(),
                             t.Expiration.c_str());
    return 0;
}

int Aws_PushToken(int clipId, int seconds, uint64_t note)
{
    if (g_aws_param_info.postUrl == nullptr || g_aws_param_info.postUrl[0] == '\0')
        return 7;
    char url[512];
    // The address must already carry a query, as the fields are appended with "&". A length above
    // 60 s is sent as 30, so 60 stays 60 and 61 becomes 30.
    snprintf(url, sizeof url, "%s&time=%d&sec=%d&fg=%lld", g_aws_param_info.postUrl, clipId,
             seconds > 60 ? 30 : seconds, static_cast<long long>(note));
    std::vector<char> reply(AWS_REPLY_SIZE);
    const int r = curl_gettoken(url, reply.data(), AWS_REPLY_SIZE);
    if (r != 0) {
        APP_LOG_ERROR_LIMITED("Host no response : %d", r);
        return 7;
    }
    return 0;
}

int Aws_PutFile(const char *bucket, const char *path, int kind, int index, int clipId)
{
    FILE *f = fopen(RootPath(path).c_str(), "rb");
    if (f == nullptr)
        return -1;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    // Both limits are themselves accepted. The test precedes the allocation, so at most 0x180000
    // bytes are held in memory.
    if (size > AWS_PUT_MAX || size < AWS_PUT_MIN) {
        fclose(f);
        if (size > AWS_PUT_MAX)
            APP_LOG_ERROR_LIMITED("--file is too big =%ld!! ", size);
        else
            APP_LOG_ERROR_LIMITED("--JPEG if small =%ld!! ", size);
        return -2;
    }
    std::vector<char> body(static_cast<size_t>(size));
    const bool read = fread(body.data(), 1, body.size(), f) == body.size();
    fclose(f);
    if (!read)
        return -1;
    // One copy supplies the prefix, key pair and host, so these match even if a new token arrives
    // meanwhile.
    const AwsStorageToken cred = Aws_TokenSnapshot();
    // No slash is put after the prefix: storage "a/", clip 1700000000 and index 3 give
    // "a/1700000000/ts3.ts".
    std::string key = cred.storage + std::to_string(clipId) + "/";
    if (kind == AWS_PUT_PICTURE) {
        const char *slash = strrchr(path, '/');
        key += slash != nullptr ? slash + 1 : path;
    } else {
        key += "ts" + std::to_string(index) + ".ts";
    }
    aws_t *aws = aws_init(cred.AccessKeyId.c_str(), cred.AccessKeySecret.c_str(), cred.endpoint.c_str());
    if (aws == nullptr) {
        APP_LOG_ERROR_LIMITED("object PUT of %s: no usable credentials", key.c_str());
        return 25;
    }
    const long status = aws_put_status(aws, bucket, key.c_str(), body.data(), static_cast<int>(body.size()));
    aws_free(aws);
    // Only status 0 means silence. Any other status than 200, and the negative results for a bad
    // request or certificate, count as a refusal.
    return status == 200 ? 0 : status == 0 ? AWS_PUT_NO_ANSWER : 25;
}

int Aws_PutEven(const CloudFileInfo *info)
{
    if (info == nullptr)
        return -1;
    if (info->hlsIndex < 0 || info->hlsIndex >= kClipEntries) {
        APP_LOG_ERROR("Ts index error! file_info.hls_index=%d ", info->hlsIndex);
        return -1;
    }
    int reported = 0;
    // A record of another clip, or a clip's first segment after segments
    // were counted, begins a new clip. Ids are start times and need not grow:
    // the clock may have been set back (or the zone changed) between clips.
    const bool segment = info->type == 2 || info->type == 3;
    // A picture may open a clip too; its segment 0 then finds g_lastIndex at -1 and resets
    // nothing. For the same reason a held first record handed in again does not repeat the old
    // clip's report. Id 0 never begins a clip.
    if (info->clipId != 0 && (info->clipId != g_clipId || (segment && info->hlsIndex == 0 && g_lastIndex >= 0))) {
        if (g_reportPending) {
            reported = ReportClip(1, g_clipId);
            g_reportPending = false;
        }
        g_clipId = info->clipId;
        memset(g_PutFileBuf, 0, sizeof g_PutFileBuf);
        g_lastIndex = -1;
    }
    const AwsStorageToken cred = Aws_TokenSnapshot();
    int r = 0;
    switch (info->type) {
    case 1: r = UploadPicture(*info, cred); break;
    case 2:
    case 3: r = UploadSegment(*info, cred); break;
    case 4: APP_LOG_INFO("not support!"); return 0;
    default: APP_LOG_INFO("unknown file type!"); return 0;
    }
    // An upload error outranks a report error, so 7 here means the file was stored but a report
    // was not accepted at once.
    return r != 0 ? r : reported;
}

// Seconds {2, 2, 3} with 3 counted give 3 + 0x20 + 0x200 + 0x3000 = 0x3223.
uint64_t Aws_ClipNote(const int *seconds, int counted, int entries)
{
    // Four bits a group: the count, then segments 0..14 (a 16th has no
    // group left in 64 bits; longer durations are cut to their group).
    uint64_t note = static_cast<uint64_t>(counted) & 0xF;
    for (int i = 0; i < entries && i < 15; i++)
        note |= (static_cast<uint64_t>(seconds[i]) & 0xF) << (4 * (i + 1));
    return note;
}
