// The alarm module's side of the maker's cloud: reply text readers, the
// request-token scrambler, the alarm push with its pictures, the AI picture
// request and the log upload. Requests go through cloud_http.h (HTTPS
// verified against the CloudCaFile setting); addresses handed out by the
// cloud (picture and log PUT addresses, the AI address) must be https on a
// host of the CloudHostAllow setting.
#pragma once
#include <cstddef>
#include <string>

#include "cloud_http.h"

// Reply readers; each stops at the end of the text it is given.
// The first quoted value after key into dst (shorter than token->nDataLen): 1,
// else 0 with nCurlRet -1 (no key), -2 (no closing quote) or -3 (too long).
int ExtractString(char *dst, const char *key, const char *text, size_t len, CurlToken *token);
// The text between the first '[' after key and the next ']': 0, or -1/-2/-3
// as above (also stored in nCurlRet).
int ExtractString2(char *dst, const char *key, const char *text, size_t len, CurlToken *token);
// The first quoted string of text into dst (512 bytes): 1, -1 empty or absent
// text, -2 no closing quote, -3 a value of 512 characters or more.
int Extract_String3(char *dst, const char *text);
// The quoted value after key (shorter than size): 1 and the text from the key
// to the closing quote is overwritten with 0xFF bytes, so the next call finds
// the next occurrence; 0 when the key or the quote is missing or it is too long.
int ParseString(char *dst, int size, const char *key, std::string *text);

// The request-token scrambler: the text wrapped in fixed digit groups of
// three, two and one digits around three base64 passes.
std::string add_salt(const char *in);

// Standard base64 with '=' padding: of a C string, of bytes, and back (the
// decoded bytes, empty for null or for a text that is not base64).
std::string ORV_base64_encode(const char *text);
std::string base64_encode3(const void *data, size_t length);
std::string ORV_base64_decode(const char *text);

// Log upload to base: 1 when every readable log file was uploaded, 0 when the
// clock is not set or a request failed.
int putLogToSer(const char *base);
// PUT of one file: libcurl's result (0 uploaded), -1 when it cannot be opened.
int putlogProc(const char *url, const char *path);

// The push-information file's first line into buf: 1, or 0 (logged) when the
// file is missing.
int Orv_GetCfgAlarmInfo(char *buf, int size);
// GET of url; the reply is read by Orv_WriteData into reply (size bytes):
// the result code of the token, -1 for bad arguments or a failed transfer.
int Orv_PushTextInfo(char *reply, int size, const char *url);
// Reads one whole alarm-push reply into the token.
int Orv_WriteData(const char *data, size_t len, CurlToken *token);
// PUT of one picture: libcurl's result (0 uploaded); -1 for an address that
// is refused.
int Orv_PushPicInfo(int length, const void *jpeg, const char *url);
// The alarm push: 1 done, 0 no push address configured, -1 the text push or
// a picture upload failed.
int Orv_AlarmPush(int event, int pictures, long eventTime);
// Takes the three snapshot pictures (1 s each) and builds the AI request
// body from them, sized from the pictures.
std::string Orv_AiPicData();
// POST of the AI body: 0 sent, -1 failed or without an allowed address.
int Orv_AiPicPush(const char *url, const std::string &body);
