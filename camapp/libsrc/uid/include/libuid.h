// Device registration with the maker's cloud: region discovery (the API base
// address and the region id), UID attach when the camera has none, UID detach
// on request. Its request function also serves the log upload and the IoT
// certificate request.
//
// Every request is HTTPS verified against the CloudCaFile setting; replies are
// gathered whole (up to CLOUD_REPLY_CAP) and must carry "\"result_code\": 0".
#pragma once
#include <cstddef>
#include <string>

#include "cloud_http.h"

// Starts the detached registration thread "Start Send Cret" (every 3 s: find
// the API base, attach when the camera has no UID; ends after an attach); 0.
int start_task_send_cret();
// Called after an attach stored a new UID in "/data/random_UID" (the P2P
// service restarts with it); set by the start-up code.
void Uid_SetChangedHook(int (*hook)());
// Asked before every attach: nonzero while a UID reset that the remote app
// asked for is pending (the device is about to reset and must not take a new
// UID first); set by the start-up code.
void Uid_SetResetPendingFn(int (*pending)());

// Tries the region-confirm addresses in order; 1 with the API base copied into
// out (at most size - 1 characters), else 0. A base that is not https on a
// host of the CloudHostAllow setting is refused like a failed reply. Each
// reply also refreshes the region id.
int Get_Server_URL(char *out, int size);
// The API base found so far ("" before), as the cloud gave it (ends in '/').
std::string Uid_ApiBase();

// UID attach: 1 when the request succeeded (the UID is then stored).
int Dev_Get_Uid_thread();
// UID detach: 1 when the request succeeded, else 0.
int Dev_Clean_Uid();

// Request bodies: 0 with the body, -1 when it may not be sent (clock before
// 2020, no serial number; for the attach also a detach less than 30 minutes ago
// or a pending UID reset).
int uid_post_data(std::string *body);
int post_clean_uid(std::string *body);
int Dev_Post_Domain(std::string *body);

// The domain query, to the API base (found first when not yet known) like
// the other registration requests: 1 with the cloud's reply text, 0 when it
// could not be sent or the cloud refused it.
int Dev_Get_Domain(std::string *reply);

// A cloud request: POST of body (GET without one) to url; the reply lands in
// reply (size bytes, zeroed first) through Orv_WriteData_2. Returns -1 for a
// missing url or reply or size <= 10; else the reply's result (0 success, -1
// no "result_code": 0 / UID not taken, -4 too large for reply), or libcurl's
// error when the transfer failed.
int Orv_PushTextInfo_2(char *reply, int size, const char *url, const char *body);
// Reads one whole reply into the token: the region id, the UID, or the text.
int Orv_WriteData_2(const char *data, size_t len, CurlToken *token);

// The request to "<url>V2?serial_number=<serial>" (POST of body, GET without
// one): 1 with the cloud's reply text, 0 when it failed or was refused.
int Orv_IotCret_Get(std::string *reply, const char *url, const char *body);

// Copies the quoted value after key in text (len bytes) into dst with a
// terminating NUL: 1, or 0 when the key or the closing quote is missing or
// the value has size characters or more.
int SyslinkExtractString(char *dst, int size, const char *key, const char *text, size_t len);
// Stores the UID (at most 32 characters) and saves the system settings.
int set_uid_handle(const char *uid);

// The UID scrambler of the cloud: random pads of three, two and one
// characters around successive base64 passes, and its inverse ("" when the
// text does not unwrap).
std::string base643(const char *text);
// Pads of one, two and three such random characters: an upper-case letter,
// a lower-case letter, a digit or one of 32 punctuation characters, each
// class with equal chance.
std::string GenRandomString1();
std::string GenRandomString2();
std::string GenRandomString3();
// Standard base64 (the scrambler's passes): encode; decode into *out, false
// for a text that is not base64.
std::string base64_encode2(const char *text);
bool base64_decode2(const char *text, std::string *out);
std::string unbase642(const char *text);
