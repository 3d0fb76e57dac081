// Object-storage client: PUTs alarm-clip segments and pictures into an
// S3-compatible store with the temporary credentials of the uploader
// (aws_put_hls.h). Requests are HTTPS through the cloud HTTPS engine (the
// server is verified against the cloud CA bundle) and signed with AWS
// Signature Version 4: service "s3", "AWS4-HMAC-SHA256", unsigned payload,
// and exactly four signed headers (host, x-amz-date, x-amz-security-token,
// x-amz-tagging).
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "aws_put_hls.h"
#include "cloud_http.h"

// What one signature covers. The request time is "YYYYMMDDTHHMMSSZ" (UTC).
struct aws_sigv4_params_t {
    std::string_view secret_access_key;
    std::string_view access_key_id;
    std::string_view method;
    std::string_view uri; // the path as sent, not encoded again
    std::string_view host;
    std::string_view x_amz_date;
    std::string_view service;
    std::string_view region;
    std::string_view security_token;
    std::string_view tagging;
};

// The header a signature produces: "Authorization" and its value.
struct aws_sigv4_header_t {
    std::string name;
    std::string value;
};

// The signature's texts are formatted with these: each "%V" of fmt takes
// the next of args; an empty or missing argument ends the text there; every
// other character (a lone '%' too) is copied. The bounded form gives at most
// max characters.
std::string aws_sigv4_sprintf(std::string_view fmt, std::initializer_list<std::string_view> args);
std::string aws_sigv4_snprintf(size_t max, std::string_view fmt, std::initializer_list<std::string_view> args);

// Signs: 0, -1 when a parameter is empty or the request time is not 16
// characters (no header written), -2 when the crypto library fails.
int aws_sigv4_sign(const aws_sigv4_params_t &sp, aws_sigv4_header_t *auth);

// The steps of the signature, each as AWS publishes it.
// "<date>/<region>/<service>/aws4_request".
std::string get_credential_scope(const aws_sigv4_params_t &sp);
// "host;x-amz-date;x-amz-security-token;x-amz-tagging".
std::string get_signed_headers();
std::string get_canonical_headers(const aws_sigv4_params_t &sp);
std::string get_canonical_request(const aws_sigv4_params_t &sp);
// "AWS4-HMAC-SHA256\n<time>\n<scope>\n<hex SHA-256 of the canonical request>".
std::string get_string_to_sign(std::string_view requestTime, std::string_view scope, std::string_view canonicalRequest);
// The raw 32-byte key of the HMAC chain "AWS4"+secret, date, region,
// service, "aws4_request"; empty when the crypto library fails.
std::string get_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);
// Lower-case hex of the HMAC-SHA256 of the string to sign under the key.
std::string get_signature(std::string_view signingKey, std::string_view stringToSign);
std::string get_hex_sha256(std::string_view data);
// Lower-case hex of raw bytes.
std::string get_hexdigest(std::string_view bytes);

// A client: the credentials' key pair and the store's host (with its port
// when it names one). aws_init returns null when a value is missing or
// longer than its field (128, 128, 255 bytes).
struct aws_t {
    std::string access_key_id;
    std::string secret_access_key;
    std::string endpoint;
};
aws_t *aws_init(const char *accessKeyId, const char *secret, const char *endpoint);
void aws_free(aws_t *aws);

// Where an object goes: virtual-host addressing puts the bucket in the host
// name ("https://B.E/K", URI "/K", host "B.E"), path style in the path
// ("https://E/B/K", URI "/B/K", host "E").
struct AwsObjectTarget {
    std::string url;
    std::string uri;
    std::string host;
};
AwsObjectTarget aws_object_target(bool virtualHost, std::string_view bucket, std::string_view endpoint,
                                  std::string_view key);

// One operation on an object: what to send, and what came back.
struct AwsOp {
    const char *method = "PUT"; // "PUT", "GET" or "DELETE"
    std::string_view body;
    size_t replyCap = CLOUD_REPLY_CAP;
    AwsStorageToken credentials; // session token, region and tagging (bucket_name) of the signature
    CloudHttpResult result;      // the transfer and the store's status
};
// The signed request of op on key of bucket, path style (aws_perform_op) or
// virtual-host style (aws_perform_op_am): libcurl's result (0 when the
// transfer completed, also when it failed after the store answered 200),
// negative when it was not sent (-1 a missing argument or credential, -2
// the crypto library failed). The store's status is op->result.httpStatus.
int aws_perform_op(aws_t *aws, const char *bucket, const char *key, AwsOp *op);
int aws_perform_op_am(aws_t *aws, const char *bucket, const char *key, AwsOp *op);

// PUTs body as object key of bucket with the session token, region and
// addressing of the current credentials: 0 when the store answered 200, 25
// otherwise (signing refused, transfer failed, any other status). The
// content type is not sent (the store keeps its default).
int aws_put(aws_t *aws, const char *bucket, const char *key, const char *contentType, const void *body, int length);
// The same PUT, for callers that tell a refusal from a store that cannot be
// reached: the store's final HTTP status (200 stored), 0 when none came (no
// connection, the transfer cut off), -1 when the request could not be made
// (bad arguments, signing refused), -2 when the store's certificate failed
// the check (a refusal: no later try can pass while the settings stand).
long aws_put_status(aws_t *aws, const char *bucket, const char *key, const void *body, int length);

// Objects read back and taken away, signed as the PUT is. aws_get: 0 with
// the object's bytes in *object, 25 when the store did not answer 200 with
// the whole object (an object above AWS_GET_MAX bytes is not taken).
// aws_delete: 0 when the store answered 204 or 200 (S3 answers 204 also for
// a key it never held), 25 otherwise.
constexpr size_t AWS_GET_MAX = 4 << 20;
int aws_get(aws_t *aws, const char *bucket, const char *key, std::string *object);
int aws_delete(aws_t *aws, const char *bucket, const char *key);

// Base64 of the MD5 of a file's bytes (the form of a Content-MD5 header);
// empty when the file cannot be read.
std::string aws_md5_file_sum(const char *path);
// Base64 of the HMAC-SHA1 of text under key; empty when the crypto library
// fails.
std::string aws_hmac_sign(std::string_view key, std::string_view text);
// Rewinds f and reads it whole into *out: 0, or -1 for a null argument or a
// read error (*out is then left as it was).
int read_data(FILE *f, std::string *out);
// Now in true UTC as an HTTP date: "Thu, 17 Dec 2026 09:30:00 GMT".
std::string aws_make_date();

// The request time of now, in UTC: stamp "%04d%02d%02dT%02d%02d%02dZ" (17
// bytes with the NUL) and, when day is not null, "%04d%02d%02d" (9). 0.
int getTime(char *stamp, char *day);
