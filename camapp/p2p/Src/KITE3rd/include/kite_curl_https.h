// HTTPS client of the P2P stack's push and cloud-recording requests (libcurl).
// Every request verifies the server's certificate chain and host name.
#pragma once
#include <cstddef>

enum KiteHttpsMethod { KITE_HTTPS_GET = 0, KITE_HTTPS_POST = 1, KITE_HTTPS_PLAIN = 2, KITE_HTTPS_DELETE = 3,
                       KITE_HTTPS_PATCH = 4 };
enum { KITE_HTTPS_RESPONSE_CAPACITY = 1024 };
enum { KITE_HTTPS_CANCELLED = -3, KITE_HTTPS_TIMEDOUT = -4 };

struct KiteHttpsHandle;

int kiteCurlHttpsInit();
void kiteCurlHttpsUnInit();
// CA bundle for verification (null: the system's bundle).
void kiteCurlHttpsSetCAFile(const char *path);

// timeout in seconds, 0 = none. -> 0, -1 bad method or no URL, -2 curl failure.
int kiteCurlHttpsCreateHandle(int method, const char *url, const char *body, int timeout,
                              KiteHttpsHandle **out);
int kiteCurlHttpsAddHeader(KiteHttpsHandle *h, const char *line);
// -> HTTP status, a curl error code (also when the response was longer than
// the buffer takes), -3 cancelled (*cancel became 1), -4 timed out.
int kiteCurlHttpsPerform(KiteHttpsHandle *h, volatile int *cancel);
// Response text (at most 1023 bytes), owned by the handle.
const char *kiteCurlHttpsGetResponseString(KiteHttpsHandle *h);
void kiteCurlHttpsReleaseResp(KiteHttpsHandle *h);
void kiteCurlHttpsReleaseHandle(KiteHttpsHandle *h);

// Curl callbacks: request body upload and response collection.
size_t kiteCurlHttpsReadCallback(char *buf, size_t size, size_t n, void *handle);
size_t kiteCurlHttpsWriteCallback(char *data, size_t size, size_t n, void *handle);

// One-shot requests: header2 and body may be null; the response text is
// copied into resp (NUL-terminated, at most respSize - 1 bytes).
// -> HTTP status or curl error, -1 missing URL or buffer, -2 curl failure.
int kiteCurlHttpsGet(const char *url, const char *header1, const char *header2, char *resp, size_t respSize,
                     int timeout);
int kiteCurlHttpsPost(const char *url, const char *header1, const char *header2, const char *body, char *resp,
                      size_t respSize, int timeout);
int kiteCurlHttpsPut(const char *url, const char *header1, const char *header2, const char *body, char *resp,
                     size_t respSize, int timeout);
int kiteCurlHttpsDelete(const char *url, const char *header1, const char *header2, char *resp,
                        size_t respSize, int timeout);
int kiteCurlHttpsPatch(const char *url, const char *header1, const char *header2, const char *body, char *resp,
                       size_t respSize, int timeout);
