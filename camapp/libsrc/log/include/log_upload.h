// Upload of the system-logger files (those OpenLog set up) to the cloud's log
// endpoint: an upload URL from "<cloud>/log/getUploadUrl", then an HTTP PUT.
#pragma once
#include <cstddef>
#include <cstdint>

// Base URL of the cloud API ("scheme://host[:port]"); the build's default
// unless set.
void LogUploadSetCloudBase(const char *base);

int PostLogFile(void);
int FindLogFile(const char *dir);
int ReadLogFile(const char *path);
int PostHttpReq(const char *text);

// Fills buf with the upload URL for the UID. Returns 0 when taken, 403/404
// as the server says, a negative code for a bad reply (-1 on bad arguments,
// also when len is 10 or less), or libcurl's error when the transfer failed.
int GetUploadUrl(char *buf, int len, const char *uid);
int get_upload_url(char *buf, int len, const char *uid);
// libcurl body handler of GetUploadUrl; userdata is a LogUrlReply.
struct LogUrlReply {
    char *buf;
    size_t len;
    int code;
};
size_t write_Data(void *ptr, size_t size, size_t nmemb, void *userdata);
// Copies the quoted value after key in src into out: 0, -1 key missing,
// -2 no closing quote, -3 value longer than out (truncated copy made).
int Extract_String(const char *src, size_t srcLen, const char *key, char *out, size_t outLen);

// HTTP PUT of data to url. Returns 0 (a failed transfer is printed on
// standard error), 1 when its state cannot be allocated.
int UpLoad(size_t len, const char *data, const char *url);
int up_load(size_t len, const char *data, const char *url);
size_t up_load_callback(char *buffer, size_t size, size_t nitems, void *userdata);

// Token of a UID: four random printable characters around its Base64 form,
// Base64 again. text holds the UID and gets the token; size is its capacity.
// Returns 0, or -1 when the token does not fit.
int encodeuid(char *text, size_t size);
// Base64 (RFC 4648, '=' fill) of text written back over it; -1 when it does not fit.
int b64encode(char *text, size_t size);
char encode(unsigned value);

// UTF-8 helpers: ASCII kept, each multi-byte character written as prefix,
// decimal code point, suffix. Returns the output length, -1 when out is full.
int utf_8_uri_encoded(char *out, size_t outSize, const char *text, const char *prefix, const char *suffix);
int utf_8_encoded_size(unsigned char lead);
uint32_t utf_8_get_code_point(const unsigned char *s, int size);
uint32_t utf_8_code_point(const char *s);
// Decimal digits of a number's integer part; each returns the digit count.
int numStr(char *out, size_t outSize, double value);
int convertToString(char *out, size_t outSize, double value);
int doNumConvert(char *out, size_t outSize, uint64_t value);
