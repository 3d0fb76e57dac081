// Object-storage uploader of alarm clips and pictures. One thread, "amazon
// upload thread", takes the records of the upload queue (cloud_file_queue.h),
// PUTs their files into the object store (awsops.h) with temporary
// credentials fetched from the cloud's token address and kept fresh, and
// reports each finished clip to the cloud's post address.
//
// Times are UTC epoch seconds of the camera's clock. The credentials are one
// shared record behind a lock: the uploader and the remote command that sets
// the cloud addresses both fetch them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud_file_queue.h"

// Temporary object-storage credentials as the token reply gives them.
struct AwsStorageToken {
    std::string AccessKeyId;
    std::string AccessKeySecret;
    std::string SessionToken;
    std::string endpoint;    // the store's host (and port)
    std::string bucket_name; // also the objects' tagging value
    std::string storage;     // object-key prefix; empty: no usable credentials
    std::string Expiration;  // ISO 8601 UTC text
    std::string region;
    int32_t endTime = 0;     // end of the cloud-storage service
    int32_t bucket_mold = 0; // nonzero: virtual-host addressing
};

// File kinds of Aws_PutFile.
constexpr int AWS_PUT_PICTURE = 1;
constexpr int AWS_PUT_SEGMENT = 2;
// Size limits of an uploaded file, bytes.
constexpr long AWS_PUT_MIN = 10;
constexpr long AWS_PUT_MAX = 0x180000;
// Reply buffer of the token and report requests.
constexpr int AWS_REPLY_SIZE = 3048;

// Starts the upload thread over the cloud settings it reads on every pass
// (cloud switch, time zone index, token and post addresses): 0, -1 when the
// thread cannot be created.
int Aws_CloudInit(int *cloudEnable, int *timeZone, char *tokenUrl, char *postUrl);
// Ends the upload thread (shutdown and tests); the queue keeps its records.
void Aws_CloudStop();
// Where the alarm picture's record takes its clip id from (the clip
// recorder registers its open clip).
void Aws_SetClipIdFn(int (*clipId)());

// Saves the alarm picture and queues it with the open clip: 0, -1 when the
// picture cannot be written.
int Aws_UploadAlarmPic(const void *jpeg, int length);

// Fetches new credentials from the token address (they replace the old ones
// whatever the answer): 0 after a fetch, -1 without a token address.
int Aws_GetToken();
// Replaces the credentials with those of a token reply (JSON; members found
// at any depth, first occurrence): 0, -1 when the reply is not JSON (the
// credentials are then empty).
int Aws_ParseToken(std::string_view reply);
AwsStorageToken Aws_TokenSnapshot();

// Reads up to six numbers (year, month, day, hour, minute, second) of an
// ISO 8601 time; the count read.
int Aws_ParseAwsExpire(int out[6], const char *text);
// Seconds from now until the credentials expire (negative once expired;
// hugely negative when no expiration was given).
int64_t Aws_CompAwsExpire();
// 1 once the clock is set (year 2000 or later).
int Aws_CheckTimeAlive();
// The epoch value of a local calendar time (the camera's clock reading of
// it, as mktime gives it without summer time).
int64_t Aws_GetStamp(int year, int month, int day, int hour, int minute, int second);
// A UTC calendar time (year, month, day, hour, minute, second) to the
// camera zone's local time, in place, across day, month and year ends: 0,
// -1 for null.
int Aws_Change_UTCTime_to_RealTime(int t[6]);
// The camera's local calendar time now: year, month 1..12, weekday (0
// Sunday), day, hour, minute, second. 0, -1 for a null pointer.
int Aws_GetSysTime(int *year, int *month, int *weekday, int *day, int *hour, int *minute, int *second);

// GETs url into reply (NUL-terminated, at most size - 1 bytes): 0 success,
// 404 or 403 when the reply says so ("code": 404 / 403), -4 when the reply
// does not fit, -1 on a failed transfer, a status other than 200 or bad
// arguments (no url or reply, size <= 10).
int curl_gettoken(const char *url, char *reply, int size);
// Takes one piece of a token or report reply into token (a CurlToken of
// cloud_http.h, its buffer of nDataLen bytes): sets nCurlRet to 404 or 403
// when the piece says "code": 404 / 403, else copies the piece to the start
// of the buffer with a NUL after it and sets 0; -4 (and nothing copied) when
// the piece with its NUL does not fit. Returns the bytes taken (size x
// count), 0 when it refused the piece.
size_t TokenReplyWriteFn(const char *data, size_t size, size_t count, void *token);
// Reports a finished clip to the post address: 0 accepted, 7 otherwise.
int Aws_PushToken(int clipId, int seconds, uint64_t note);
// Result of Aws_PutFile and Aws_PutEven when the store gave no answer at
// all (down or unreachable), as opposed to 25, a refusal.
constexpr int AWS_PUT_NO_ANSWER = 26;

// PUTs a file as "<storage><clip>/ts<index>.ts" (segment) or
// "<storage><clip>/<file name>" (picture): 0 stored, 25 refused by the
// store (or its certificate failed the check, or no usable credentials),
// AWS_PUT_NO_ANSWER no answer from the store, -2 size outside 10 ..
// 0x180000 bytes, -1 unreadable.
int Aws_PutFile(const char *bucket, const char *path, int kind, int index, int clipId);
// Uploads one queue record with its retries and clip reports. A record of
// another clip than the last one's, or a clip's first segment (index 0)
// after segments were counted, begins a new clip: the one left pending is
// reported first. Result: 0 when the
// file went up (and a report it caused was accepted at once),
// AWS_PUT_NO_ANSWER when no attempt got an answer from the store (nothing
// of the record was counted: it can be handed in again), else nonzero.
int Aws_PutEven(const CloudFileInfo *info);

// The clip note of a report: bits 0..3 the number of counted segments, the
// seconds of segment i (entries 0..14) in the 4 bits at 4 * (i + 1).
uint64_t Aws_ClipNote(const int *seconds, int counted, int entries);
