/*
 * Runs HTTP requests over libcurl, driving one easy handle through its own multi handle so that a
 * transfer can be cancelled between steps. A request is created, given headers, performed, read
 * and released in that order; the one-shot functions do this whole sequence in one call. During
 * the transfer curl calls back into the handle to fetch the body and to collect the response.
 * Global init must come before the first request, and the CA path is the only state shared between
 * requests, guarded by a mutex and read when a handle is created.
 */
#include "kite_curl_https.h"
#include "sleep.h"
#include "tls_clock.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// State of one request. It owns the curl handles, the header list and the response buffer, but not
// the body.
struct KiteHttpsHandle {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    size_t respLen = 0;
    char *resp = nullptr;  // KITE_HTTPS_RESPONSE_CAPACITY bytes
    // Borrowed from the caller and not copied, so the text must stay valid until the transfer has
    // ended.
    const char *body = nullptr;
    size_t bodyLen = 0;
    size_t bodySent = 0;
    curl_slist *headers = nullptr;
};

namespace {

std::mutex gCaMutex;
std::string gCaFile;

}  // namespace

int kiteCurlHttpsInit()
{
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : -2;
}

void kiteCurlHttpsUnInit()
{
    // Call only after the last handle has been released, since curl may not be used after its
    // global cleanup.
    curl_global_cleanup();
}

void kiteCurlHttpsSetCAFile(const char *path)
{
    std::lock_guard<std::mutex> l(gCaMutex);
    // Affects handles created from now on; existing ones keep the bundle they were set up with.
    gCaFile = path != nullptr ? path : "";
}

// Hands curl the next piece of a POST body. With 10 bytes left and room for 4, successive calls
// give 4, 4 and 2, then 0, which curl takes as the end of the body.
size_t kiteCurlHttpsReadCallback(char *buf, size_t size, size_t n, void *handle)
{
    auto *h = static_cast<KiteHttpsHandle *>(handle);
    size_t room = size * n;
    size_t left = h->bodyLen - h->bodySent;
    size_t take = left < room ? left : room;
    memcpy(buf, h->body + h->bodySent, take);
    h->bodySent += take;
    return take;
}

// Appends one piece of the response; curl may call this many times per transfer. Returning a count
// other than the one offered makes curl abort with a write error, which is how both a failed
// allocation and an oversized response are reported.
size_t kiteCurlHttpsWriteCallback(char *data, size_t size, size_t n, void *handle)
{
    auto *h = static_cast<KiteHttpsHandle *>(handle);
    size_t len = size * n;
    if (h->resp == nullptr) {
        h->resp = static_cast<char *>(calloc(1, KITE_HTTPS_RESPONSE_CAPACITY));
        if (h->resp == nullptr)
            return 0;
    }
    // A response that does not fit is refused, which fails the transfer:
    // the caller must not act on a cut answer.
    if (h->respLen + len >= KITE_HTTPS_RESPONSE_CAPACITY)
        return 0;
    memcpy(h->resp + h->respLen, data, len);
    h->respLen += len;
    h->resp[h->respLen] = '\0';
    return len;
}

int kiteCurlHttpsCreateHandle(int method, const char *url, const char *body, int timeout,
                              KiteHttpsHandle **out)
{
    if (method < KITE_HTTPS_GET || method > KITE_HTTPS_PATCH || url == nullptr || out == nullptr)
        return -1;
    auto *h = new (std::nothrow) KiteHttpsHandle();
    if (h == nullptr)
        return -2;
    h->easy = curl_easy_init();
    h->multi = curl_multi_init();
    // The release function copes with a half-built handle, so it serves the failure paths here.
    if (h->easy == nullptr || h->multi == nullptr) {
        kiteCurlHttpsReleaseHandle(h);
        return -2;
    }
    CURL *e = h->easy;
    curl_easy_setopt(e, CURLOPT_URL, url);
    // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name in the URL.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    {
        // curl copies the path string, so the lock is needed only for the duration of this call.
        std::lock_guard<std::mutex> l(gCaMutex);
        if (!gCaFile.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, gCaFile.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, CurlCheckAtTrueUtc);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, kiteCurlHttpsWriteCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h);
    if (timeout > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(timeout));
    h->body = body != nullptr ? body : "";
    h->bodyLen = strlen(h->body);
    switch (method) {
    case KITE_HTTPS_GET:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
    case KITE_HTTPS_POST:
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, kiteCurlHttpsReadCallback);
        curl_easy_setopt(e, CURLOPT_READDATA, h);
        // Announces the body length up front. No POSTFIELDS pointer is set, so curl pulls the
        // bytes through the read callback.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(h->bodyLen));
        break;
    case KITE_HTTPS_DELETE:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case KITE_HTTPS_PATCH:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
        // POSTFIELDS alone would make this a POST; the custom request name above keeps the verb
        // PATCH. curl does not copy the text and measures it with strlen.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, h->body);
        break;
    // KITE_HTTPS_PLAIN sets no method option, which leaves curl's default, a GET.
    default:
        break;
    }
    if (curl_multi_add_handle(h->multi, e) != CURLM_OK) {
        kiteCurlHttpsReleaseHandle(h);
        return -2;
    }
    *out = h;
    return 0;
}

int kiteCurlHttpsAddHeader(KiteHttpsHandle *h, const char *line)
{
    if (h == nullptr || line == nullptr)
        return -1;
    // Kept in a separate variable because a failed append returns null while the old list still
    // exists and must stay reachable for release.
    curl_slist *list = curl_slist_append(h->headers, line);
    if (list == nullptr)
        return -2;
    h->headers = list;
    return curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, h->headers) == CURLE_OK ? 0 : -2;
}

// Drives the transfer to its end on the calling thread. A curl error comes back as a positive
// number, just as an HTTP status does, so a positive result alone does not mean that the server
// answered.
int kiteCurlHttpsPerform(KiteHttpsHandle *h, volatile int *cancel)
{
    if (h == nullptr)
        return -1;
    int running = 1;
    bool first = true;
    while (running > 0) {
        // Checked once per round, so a cancel may take effect only after the wait below, up to
        // about a second later. The handle stays attached to the multi handle until it is
        // released.
        if (cancel != nullptr && *cancel == 1)
            return KITE_HTTPS_CANCELLED;
        if (curl_multi_perform(h->multi, &running) != CURLM_OK)
            return -2;
        if (running == 0)
            break;
        int active = 0;
        if (curl_multi_wait(h->multi, nullptr, 0, 1000, &active) != CURLM_OK)
            return -2;
        // curl_multi_wait returns at once when there is no socket to wait for, for example during
        // name lookup; the pause stops the loop from spinning. The first round skips it to start
        // quickly.
        if (active == 0 && !first)
            MsSleep(100);
        first = false;
    }
    int left = 0;
    CURLcode result = CURLE_OK;
    // The multi calls report only their own errors; the outcome of the transfer itself arrives as
    // a message in this queue.
    while (CURLMsg *msg = curl_multi_info_read(h->multi, &left)) {
        if (msg->msg == CURLMSG_DONE)
            result = msg->data.result;
    }
    if (result == CURLE_OPERATION_TIMEDOUT)
        return KITE_HTTPS_TIMEDOUT;
    if (result != CURLE_OK)
        return result;
    long status = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

const char *kiteCurlHttpsGetResponseString(KiteHttpsHandle *h)
{
    return h == nullptr || h->resp == nullptr ? "" : h->resp;
}

void kiteCurlHttpsReleaseResp(KiteHttpsHandle *h)
{
    if (h == nullptr)
        return;
    // Clearing pointer and length together lets the write callback allocate a new buffer and start
    // again at offset 0.
    free(h->resp);
    h->resp = nullptr;
    h->respLen = 0;
}

void kiteCurlHttpsReleaseHandle(KiteHttpsHandle *h)
{
    if (h == nullptr)
        return;
    // The easy handle is detached before either handle is cleaned up, the order libcurl requires.
    // The header list goes last because the easy handle refers to it until then.
    if (h->multi != nullptr && h->easy != nullptr)
        curl_multi_remove_handle(h->multi, h->easy);
    if (h->easy != nullptr)
        curl_easy_cleanup(h->easy);
    if (h->multi != nullptr)
        curl_multi_cleanup(h->multi);
    curl_slist_free_all(h->headers);
    free(h->resp);
    delete h;
}

namespace {

int oneShot(int method, const char *verb, const char *url, const char *header1, const char *header2,
            const char *body, char *resp, size_t respSize, int timeout)
{
    if (url == nullptr || resp == nullptr || respSize == 0)
        return -1;
    KiteHttpsHandle *h = nullptr;
    if (kiteCurlHttpsCreateHandle(method, url, body, timeout, &h) != 0)
        return -2;
    // Replaces only the verb in the request line; how the body is sent still follows the method
    // given at creation.
    if (verb != nullptr)
        curl_easy_setopt(h->easy, CURLOPT_CUSTOMREQUEST, verb);
    for (const char *line : {header1, header2})
        if (line != nullptr && kiteCurlHttpsAddHeader(h, line) != 0) {
            kiteCurlHttpsReleaseHandle(h);
            return -2;
        }
    int ret = kiteCurlHttpsPerform(h, nullptr);
    // Copied before the release frees the buffer, and also after a failed transfer. The text may
    // then be empty or incomplete, so the return value must be looked at first.
    snprintf(resp, respSize, "%s", kiteCurlHttpsGetResponseString(h));
    kiteCurlHttpsReleaseHandle(h);
    return ret;
}

}  // namespace

int kiteCurlHttpsGet(const char *url, const char *header1, const char *header2, char *resp, size_t respSize,
                     int timeout)
{
    return oneShot(KITE_HTTPS_GET, nullptr, url, header1, header2, nullptr, resp, respSize, timeout);
}

int kiteCurlHttpsPost(const char *url, const char *header1, const char *header2, const char *body, char *resp,
                      size_t respSize, int timeout)
{
    return oneShot(KITE_HTTPS_POST, nullptr, url, header1, header2, body, resp, respSize, timeout);
}

int kiteCurlHttpsPut(const char *url, const char *header1, const char *header2, const char *body, char *resp,
                     size_t respSize, int timeout)
{
    // PUT is a POST with its verb replaced, so the body takes the same read callback route.
    return oneShot(KITE_HTTPS_POST, "PUT", url, header1, header2, body, resp, respSize, timeout);
}

int kiteCurlHttpsDelete(const char *url, const char *header1, const char *header2, char *resp,
                        size_t respSize, int timeout)
{
    return oneShot(KITE_HTTPS_DELETE, nullptr, url, header1, header2, nullptr, resp, respSize, timeout);
}

int kiteCurlHttpsPatch(const char *url, const char *header1, const char *header2, const char *body, char *resp,
                       size_t respSize, int timeout)
{
    return oneShot(KITE_HTTPS_PATCH, nullptr, url, header1, header2, body, resp, respSize, timeout);
}
