/*
 * Turns alarm events, snapshots and log files into HTTP requests and picks the needed values out
 * of the replies by plain text search. An alarm push sends a GET built from the stored push line;
 * Orv_WriteData cuts the picture addresses out of the answer, and the snapshots follow by PUT. A
 * log upload works alike: it asks for addresses, sends the files and reports them. ExtractString,
 * ExtractString2 and Orv_WriteData share a CurlToken, which brings in the size of the target
 * buffer and takes out the result code. Addresses taken from a reply must pass AllowedHttps before
 * a transfer.
 */
#include "AlarmCloud.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "app_log.h"
#include "ez_nna.h"
#include "fence.h"
#include "libuid.h"
#include "root_path.h"
#include "sleep.h"
#include "url_allow.h"
#include "wall_clock.h"

namespace {

constexpr int kPushReplySize = 8192;
constexpr int kLogReplySize = 4096;
// Both the size of the address buffer in Orv_AlarmPush and the limit inside Extract_String3, which
// is given no size: its dst must hold this many bytes.
constexpr size_t kAddressMax = 512;
// The digit groups the cloud expects around the token passes.
constexpr const char *kSaltGroups[] = {"274", "63", "9"};

std::string CaFile() { return RootPath(runSystemCfg.CloudAlexa.CloudCaFile); }

bool AllowedHttps(const char *url, const char *what)
{
    if (UrlHostAllowed(url, "https", runSystemCfg.CloudAlexa.CloudHostAllow))
        return true;
    APP_LOG_ERROR("%s address refused (https on an allowed host only): %.120s", what, UrlForLog(url).c_str());
    return false;
}

// The result of a transfer by the rule of the alarm requests.
int TransferResult(const CloudHttpResult &r, const CurlToken &token, const char *url)
{
    // An oversized reply gets -4, the code Orv_WriteData also stores when a reply does not fit the
    // caller's buffer.
    if (r.tooLarge)
        return -4;
    // The exchange completed, so the code left by Orv_WriteData decides: 0, 403, 404 or a negative
    // reader error.
    if (r.curlCode == 0)
        return token.nCurlRet;
    // With the cloud away every try fails alike: said once a minute.
    APP_LOG_ERROR_LIMITED("cloud request failed: %s (%.120s)", CloudHttpError(r.curlCode), UrlForLog(url).c_str());
    if (token.nCurlRet == 403 || token.nCurlRet == 404 || token.nCurlRet < 0)
        return token.nCurlRet;
    return -1;
}

} // namespace

int ExtractString(char *dst, const char *key, const char *text, size_t len, CurlToken *token)
{
    // The view bounds each search by len, so text needs no terminating NUL.
    const std::string_view t(text, len);
    const size_t k = t.find(key);
    if (k == std::string_view::npos) {
        token->nCurlRet = -1;
        return 0;
    }
    // The key must include its own quotes, because the next quote after it is taken as the opening
    // one. With key "img_push" and the text "img_push":"abc", open and close enclose abc and n is
    // 3.
    const size_t open = t.find('"', k + strlen(key));
    const size_t close = open == std::string_view::npos ? open : t.find('"', open + 1);
    if (close == std::string_view::npos) {
        token->nCurlRet = -2;
        return 0;
    }
    const size_t n = close - open - 1;
    // The NUL needs a byte too, so a size of 8 takes at most 7 characters. On failure dst is left
    // as it was.
    if (n >= static_cast<size_t>(token->nDataLen)) {
        token->nCurlRet = -3;
        return 0;
    }
    memcpy(dst, text + open + 1, n);
    dst[n] = '\0';
    APP_LOG_INFO("ExtractString:  %s = %.120s", key, dst);
    return 1;
}

int ExtractString2(char *dst, const char *key, const char *text, size_t len, CurlToken *token)
{
    const std::string_view t(text, len);
    const size_t k = t.find(key);
    int ret = 0;
    // A missing position is handed on as npos instead of being searched from; the tests below then
    // tell a missing key from a missing bracket. The copied text keeps the quotes and commas of
    // the list, which Orv_AlarmPush needs to split it.
    const size_t open = k == std::string_view::npos ? k : t.find('[', k + strlen(key));
    const size_t close = open == std::string_view::npos ? open : t.find(']', open + 1);
    if (k == std::string_view::npos)
        ret = -1;
    else if (close == std::string_view::npos)
        ret = -2;
    else if (close - open - 1 >= static_cast<size_t>(token->nDataLen))
        ret = -3;
    if (ret != 0) {
        token->nCurlRet = ret;
        return ret;
    }
    memcpy(dst, text + open + 1, close - open - 1);
    dst[close - open - 1] = '\0';
    return 0;
}

int Extract_String3(char *dst, const char *text)
{
    if (text == nullptr)
        return -1;
    const char *open = strchr(text, '"');
    if (open == nullptr)
        return -1;
    const char *close = strchr(open + 1, '"');
    if (close == nullptr)
        return -2;
    const size_t n = close - open - 1;
    if (n >= kAddressMax)
        return -3;
    memcpy(dst, open + 1, n);
    dst[n] = '\0';
    return 1;
}

int ParseString(char *dst, int size, const char *key, std::string *text)
{
    const size_t k = text->find(key);
    if (k == std::string::npos)
        return 0;
    const size_t open = text->find('"', k + strlen(key));
    const size_t close = open == std::string::npos ? open : text->find('"', open + 1);
    if (close == std::string::npos || close - open - 1 >= static_cast<size_t>(size))
        return 0;
    memcpy(dst, text->data() + open + 1, close - open - 1);
    dst[close - open - 1] = '\0';
    // Overwriting keeps the length of the text and leaves no quote or key behind in the used span.
    // In "put_url":"a" all 13 bytes turn into 0xFF, so a second call with the same key moves on to
    // the next put_url. A failed call changes nothing.
    std::fill(text->begin() + k, text->begin() + close + 1, '\xFF');
    return 1;
}

// Each pass wraps the result of the one before, so the order of the groups matters. For "x" the
// first pass encodes 274x274 to Mjc0eDI3NA==, the second encodes that between two 63s, the third
// that between two 9s. A ten-digit time stamp grows from 10 to 24, 40 and finally 56 characters.
std::string add_salt(const char *in)
{
    std::string out = in;
    for (const char *group : kSaltGroups)
        out = Base64Encode(group + out + group);
    return out;
}

std::string ORV_base64_encode(const char *text) { return text != nullptr ? Base64Encode(text) : std::string(); }

std::string base64_encode3(const void *data, size_t length)
{
    return data != nullptr ? Base64Encode(std::string_view(static_cast<const char *>(data), length)) : std::string();
}

std::string ORV_base64_decode(const char *text)
{
    std::string out;
    if (text == nullptr || !Base64Decode(text, &out))
        return {};
    return out;
}

int putlogProc(const char *url, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return -1;
    struct stat st {};
    fstat(fileno(f), &st);
    CloudHttpRequest req;
    req.url = url;
    req.method = "PUT";
    req.uploadFile = f;
    req.uploadSize = st.st_size;
    req.caFile = CaFile();
    req.timeoutS = 60;
    req.connectTimeoutS = 10;
    // The file must stay open until the transfer returns, since the request reads the upload
    // through it.
    CloudHttpResult r = CloudHttpPerform(req);
    fclose(f);
    // libcurl reports 0 for a completed exchange even when the server answers with an error, so a
    // status such as 403 is turned into -1 here.
    if (r.curlCode == 0 && r.httpStatus >= 300)
        return -1;
    return r.curlCode;
}

int putLogToSer(const char *base)
{
    time_t now = UtcNow();
    if (!WallClockSet()) {
        APP_LOG_ERROR("2 t=%ld: the clock is not set", static_cast<long>(now));
        return 0;
    }
    // One stamp and its token serve the address request and the reports of all the files in this
    // run.
    const std::string stamp = std::to_string(now);
    const std::string serial = add_salt(runSystemCfg.DeviceInfo.SerialNumber);
    const std::string token = add_salt(stamp.c_str());
    const std::string ask = std::string(base) + "/deviceLog/getUploadUrl";
    const std::string body =
        "serial_number=" + serial + "&time_stamp=" + stamp + "&token=" + token + "&file_type=log&file_num=3";
    char reply[kLogReplySize];
    if (Orv_PushTextInfo_2(reply, sizeof reply, ask.c_str(), body.c_str()) != 0)
        return 0;
    // A working copy that is used up pair by pair: ParseString blanks what it has read, so the
    // first path gets the first put_url and filename, the second path the next pair, and so on.
    std::string addresses = reply;
    const std::string logPath = RootPath("/data/ipc.log");
    for (const std::string &path : {logPath, logPath + "0", logPath + "1"}) {
        char putUrl[1024];
        char fileName[64];
        if (ParseString(putUrl, sizeof putUrl, "\"put_url\"", &addresses) != 1 ||
            ParseString(fileName, sizeof fileName, "\"filename\"", &addresses) != 1) {
            APP_LOG_ERROR("log upload: the reply has no address for %s", path.c_str());
            return 0;
        }
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            continue; // its address is used up all the same
        if (!AllowedHttps(putUrl, "log upload"))
            return 0;
        int put = putlogProc(putUrl, path.c_str());
        if (put != 0) {
            APP_LOG_ERROR("log upload of %s failed (%d)", path.c_str(), put);
            return 0;
        }
        const std::string done = std::string(base) + "/deviceLog/uploaded";
        const std::string doneBody =
            "serial_number=" + serial + "&time_stamp=" + stamp + "&token=" + token + "&status=0&filename=" + fileName;
        char doneReply[512];
        // The answer is not looked at: the file has been sent by now, so a failed report does not
        // fail the upload.
        Orv_PushTextInfo_2(doneReply, sizeof doneReply, done.c_str(), doneBody.c_str());
    }
    return 1;
}

int Orv_GetCfgAlarmInfo(char *buf, int size)
{
    FILE *f = fopen(RootPath("/data/config/AlarmPushInfo.txt").c_str(), "r");
    if (f == nullptr) {
        APP_LOG_ERROR("open AlarmPushInfo.txt fail pls enable AlarmInfo Set!");
        return 0;
    }
    buf[0] = '\0';
    // An empty file still ends in 1 with an empty buf, so a caller has to test buf[0] besides the
    // result.
    if (fgets(buf, size, f) == nullptr)
        buf[0] = '\0';
    fclose(f);
    buf[strcspn(buf, "\r\n")] = '\0';
    return 1;
}

int Orv_WriteData(const char *data, size_t len, CurlToken *token)
{
    const std::string_view text(data, len);
    // The whole reply is measured, not the value in it, so a long reply is refused even when its
    // address is short.
    if (len >= static_cast<size_t>(token->nDataLen)) {
        token->nCurlRet = -4;
        return 0;
    }
    // The match is exact, with one space after the colon. Both error codes are looked for before
    // any extraction, so token->buf stays untouched when one is found.
    if (text.find("\"code\": 404") != std::string_view::npos) {
        APP_LOG_ERROR("404 Program expired ");
        token->nCurlRet = 404;
        return 404;
    }
    if (text.find("\"code\": 403") != std::string_view::npos) {
        token->nCurlRet = 403;
        return 403;
    }
    // img_push yields one address without quotes, img_url_list the quoted, comma-separated text
    // between the brackets. If the reader fails, that shows in nCurlRet alone: the return value is
    // still len.
    if (text.find("img_push") != std::string_view::npos)
        ExtractString(token->buf, "\"img_push\"", data, len, token);
    else
        ExtractString2(token->buf, "\"img_url_list\"", data, len, token);
    return static_cast<int>(len);
}

int Orv_PushTextInfo(char *reply, int size, const char *url)
{
    if (url == nullptr || reply == nullptr || size <= 10)
        return -1;
    // Cleared first because the readers leave the buffer alone when they fail. Orv_AlarmPush
    // relies on this when it takes an empty reply for a missing address.
    memset(reply, 0, size);
    CloudHttpRequest req;
    req.url = url;
    req.caFile = CaFile();
    CloudHttpResult r = CloudHttpPerform(req);
    CurlToken token{reply, size, 0};
    if (r.curlCode == 0 && !r.tooLarge)
        Orv_WriteData(r.reply.data(), r.reply.size(), &token);
    return TransferResult(r, token, url);
}

int Orv_PushPicInfo(int length, const void *jpeg, const char *url)
{
    if (!AllowedHttps(url, "picture"))
        return -1;
    CloudHttpRequest req;
    req.url = url;
    req.method = "PUT";
    req.body = std::string_view(static_cast<const char *>(jpeg), length);
    req.caFile = CaFile();
    req.timeoutS = 5;
    CloudHttpResult r = CloudHttpPerform(req);
    // As in putlogProc, an HTTP error status counts as a failed upload although libcurl itself
    // reports success.
    if (r.curlCode == 0 && r.httpStatus >= 300)
        return -1;
    return r.curlCode;
}

int Orv_AlarmPush(int event, int pictures, long eventTime)
{
    char base[256];
    if (Orv_GetCfgAlarmInfo(base, sizeof base) == 0 || base[0] == '\0')
        return 0;
    char url[512];
    snprintf(url, sizeof url, "%s&event_type=%d&channel=1&n_time=%ld&is_st=%d&dealingsType=%d&detection=1", base, event,
             eventTime, pictures, dealingsType);
    char reply[kPushReplySize];
    const int ret = Orv_PushTextInfo(reply, sizeof reply, url);
    // A 404 switches the push off in the saved settings, so later events skip it. The result is 1,
    // not an error, because the retry loops in the callers stop at 1 and would otherwise ask
    // again.
    if (ret == 404) {
        APP_LOG_ERROR("Alarmpush text error, server return 404 !");
        runAlarmCfg.alarmInfo.Enable = 0;
        AlarmCfgSave();
        return 1;
    }
    if (ret != 0 || reply[0] == '\0') {
        APP_LOG_ERROR_LIMITED("alarm push failed (%d): no picture is sent", ret);
        return -1;
    }
    std::string list = reply;
    for (int i = 0; i < pictures && i < EZ_SNAP_SLOTS; ++i) {
        const int length = ez_jpeg_bufSize[i];
        // A length of zero or beyond the slot size means no usable picture. The slot is passed
        // over without using up an address, so the next picture takes the one at the front of the
        // list.
        if (length <= 0 || length > EZ_SNAP_SLOT_SIZE)
            continue;
        // For a single picture the reply itself is the address, as the img_push value arrives
        // without quotes; a list has to be split first.
        if (pictures == 1) {
            if (Orv_PushPicInfo(length, ez_jpeg_pVideoBuf[i], reply) != 0) {
                APP_LOG_ERROR("UpLoad Picture fail!!!");
                return -1;
            }
            continue;
        }
        char address[kAddressMax];
        if (Extract_String3(address, list.c_str()) != 1) {
            APP_LOG_ERROR("alarm push: no address left for picture %d, not sent", i + 1);
            break;
        }
        if (Orv_PushPicInfo(length, ez_jpeg_pVideoBuf[i], address) != 0) {
            APP_LOG_ERROR("  UpLoad fail!!!   ");
            return -1;
        }
        // Drops the address just used: "a","b","c" becomes "b","c". After the last one the list is
        // empty, which Extract_String3 answers with -1. The cut relies on addresses that contain
        // no comma themselves.
        const size_t comma = list.find(',');
        list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
    }
    return 1;
}

std::string Orv_AiPicData()
{
    // Taken before the pictures, so n_time marks the start of the snapshots and not the end of the
    // seconds they take.
    const long now = UtcNow();
    std::string pictures[EZ_SNAP_SLOTS];
    for (int i = 0; i < EZ_SNAP_SLOTS; ++i) {
        // Snapshot slots count from 1, the buffers from 0. The sleep gives the snapshot time to
        // reach its buffer before the length is read.
        setSnapNub(i + 1);
        MsSleep(1000);
        const int length = ez_jpeg_bufSize[i];
        // Without a usable picture the string stays empty, and its field is still sent, with no
        // value.
        if (length > 0 && length <= EZ_SNAP_SLOT_SIZE)
            pictures[i] = Base64Encode(std::string_view(reinterpret_cast<const char *>(ez_jpeg_pVideoBuf[i]), length));
    }
    return "etk=" + std::string(runAlarmCfg.alarmInfo.etk) + "&fileOne=" + pictures[0] + "&fileTwo=" + pictures[1] +
           "&fileThree=" + pictures[2] + "&n_time=" + std::to_string(now);
}

int Orv_AiPicPush(const char *url, const std::string &body)
{
    if (url == nullptr || url[0] == '\0' || !AllowedHttps(url, "AI"))
        return -1;
    CloudHttpRequest req;
    req.url = url;
    req.method = "POST";
    req.body = body;
    req.caFile = CaFile();
    // The reply carries nothing the camera uses: only the transfer counts.
    CloudHttpResult r = CloudHttpPerform(req);
    if (r.curlCode == 0 && !r.tooLarge && r.httpStatus < 300)
        return 0;
    APP_LOG_ERROR("AI request failed: %s, HTTP %ld", CloudHttpError(r.curlCode), r.httpStatus);
    return -1;
}
