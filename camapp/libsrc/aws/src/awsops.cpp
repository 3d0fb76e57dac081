/*
 * Stores, fetches and deletes S3 objects over HTTPS, signing requests with AWS Signature Version
 * 4. aws_put_status, aws_get and aws_delete go through AwsObjectRequest, which takes one snapshot
 * of the storage token, picks the addressing form from it and calls aws_perform_op or
 * aws_perform_op_am. Both build a target and hand it to PerformSigned, which stamps the time,
 * signs and sends. Signing runs from canonical request to string to sign, then derived key,
 * signature and header. The MD5, HMAC-SHA1 and date helpers near the end stand apart from that
 * path.
 */
#include "awsops.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Cfg_System.h"
#include "app_log.h"
#include "app_md5.h"
#include "aws_put_hls.h"
#include "cloud_http.h"
#include "root_path.h"
#include "wall_clock.h"

namespace {

// Appears both in the string to sign and in the Authorization header; the two must agree or the
// store computes another signature.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Raw HMAC-SHA256; empty when the crypto library fails.
std::string HmacSha256(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len) == nullptr)
        return {};
    // The MAC is binary and may hold zero bytes, so the string is built from the length and not
    // from a terminator.
    return std::string(reinterpret_cast<char *>(out), len);
}

} // namespace

// Replaces each %V with the next argument and copies other characters as they are. Output ends at
// the first missing or empty argument: "%V/%V" with "a" and "" gives "a/". Callers must therefore
// rule out empty values beforehand, or they get a shortened text without any error.
std::string aws_sigv4_snprintf(size_t max, std::string_view fmt, std::initializer_list<std::string_view> args)
{
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size() && out.size() < max; i++) {
        if (fmt[i] != '%' || i + 1 == fmt.size() || fmt[i + 1] != 'V') {
            out += fmt[i];
            continue;
        }
        if (next == args.end() || next->empty())
            break;
        out += *next++;
        i++;
    }
    // The loop tests the size only before each step, so an argument can overshoot: with max 3,
    // "abcde" is appended whole and then cut to "abc".
    if (out.size() > max)
        out.resize(max);
    return out;
}

std::string aws_sigv4_sprintf(std::string_view fmt, std::initializer_list<std::string_view> args)
{
    return aws_sigv4_snprintf(std::string::npos, fmt, args);
}

std::string get_hexdigest(std::string_view bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned because a negative char would index before the table. 0xAF
    // gives "a" from the high four bits and "f" from the low four.
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string get_hex_sha256(std::string_view data)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
    return get_hexdigest(std::string_view(reinterpret_cast<char *>(md), sizeof md));
}

// Day, region and service joined as YYYYMMDD/region/service/aws4_request. The day is the first 8
// characters of the time stamp, the same cut aws_sigv4_sign passes to get_signing_key, so scope
// and key always name the same day.
std::string get_credential_scope(const aws_sigv4_params_t &sp)
{
    return aws_sigv4_sprintf("%V/%V/%V/aws4_request", {sp.x_amz_date.substr(0, 8), sp.region, sp.service});
}

// Names in alphabetical order, as the signature scheme requires. The list must match the lines of
// get_canonical_headers in content and order, and PerformSigned must send every header named here.
std::string get_signed_headers() { return "host;x-amz-date;x-amz-security-token;x-amz-tagging"; }

// Each line ends with a newline, the last one too; together with the newline that
// get_canonical_request adds, this gives the blank line required after the headers.
std::string get_canonical_headers(const aws_sigv4_params_t &sp)
{
    return aws_sigv4_sprintf("host:%V\nx-amz-date:%V\nx-amz-security-token:%V\nx-amz-tagging:%V\n",
                             {sp.host, sp.x_amz_date, sp.security_token, sp.tagging});
}

// UNSIGNED-PAYLOAD stands in the place of a body hash and matches the x-amz-content-sha256 header
// that PerformSigned sends, so signing never has to read the body.
std::string get_canonical_request(const aws_sigv4_params_t &sp)
{
    // The query line stays empty.
    return aws_sigv4_sprintf("%V\n%V\n\n%V\n%V\nUNSIGNED-PAYLOAD",
                             {sp.method, sp.uri, get_canonical_headers(sp), get_signed_headers()});
}

// Only the hash of the canonical request goes in, so the text stays short however long the URI or
// the token is.
std::string get_string_to_sign(std::string_view requestTime, std::string_view scope, std::string_view canonicalRequest)
{
    return aws_sigv4_sprintf("%V\n%V\n%V\n%V", {kAlgorithm, requestTime, scope, get_hex_sha256(canonicalRequest)});
}

// Chains HMACs: the secret with its "AWS4" prefix keys the day, and each result keys the next step
// through region, service and the closing literal. The order is fixed by the scheme and is the
// same as in the credential scope.
std::string get_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service)
{
    std::string key = HmacSha256("AWS4" + std::string(secret), date);
    for (std::string_view step : {region, service, std::string_view("aws4_request")}) {
        // An empty key means that the previous HMAC failed; going on would derive a well-formed
        // but wrong key.
        if (key.empty())
            return {};
        key = HmacSha256(key, step);
    }
    return key;
}

std::string get_signature(std::string_view signingKey, std::string_view stringToSign)
{
    return get_hexdigest(HmacSha256(signingKey, stringToSign));
}

// Fills auth and returns 0, or returns -1 for unusable input and -2 when the crypto library fails.
// auth is written only on success.
int aws_sigv4_sign(const aws_sigv4_params_t &sp, aws_sigv4_header_t *auth)
{
    // The formatter stops at an empty argument, so one blank field would cut the canonical request
    // short and still yield a signature. Checking here turns that into an error.
    for (std::string_view v : {sp.secret_access_key, sp.access_key_id, sp.method, sp.uri, sp.host, sp.service,
                               sp.region, sp.security_token, sp.tagging})
        if (v.empty())
            return -1;
    // 16 is the length of YYYYMMDDTHHMMSSZ, the form getTime writes.
    if (sp.x_amz_date.size() != 16 || auth == nullptr)
        return -1;
    const std::string scope = get_credential_scope(sp);
    const std::string key = get_signing_key(sp.secret_access_key, sp.x_amz_date.substr(0, 8), sp.region, sp.service);
    if (key.empty())
        return -2;
    const std::string signature =
        get_signature(key, get_string_to_sign(sp.x_amz_date, scope, get_canonical_request(sp)));
    if (signature.empty())
        return -2;
    auth->name = "Authorization";
    auth->value = aws_sigv4_sprintf("%V Credential=%V/%V, SignedHeaders=%V, Signature=%V",
                                    {kAlgorithm, sp.access_key_id, scope, get_signed_headers(), signature});
    return 0;
}

aws_t *aws_init(const char *accessKeyId, const char *secret, const char *endpoint)
{
    // Looks at no more than cap + 1 bytes, so an overlong string is refused without being read to
    // its end: with cap 128, 128 characters pass and 129 do not.
    auto fits = [](const char *s, size_t cap) { return s != nullptr && *s != '\0' && strnlen(s, cap + 1) <= cap; };
    if (!fits(accessKeyId, 128) || !fits(secret, 128) || !fits(endpoint, 255))
        return nullptr;
    // The caller owns the result and releases it with aws_free.
    return new aws_t{accessKeyId, secret, endpoint};
}

void aws_free(aws_t *aws) { delete aws; }

// For bucket b, endpoint e and key k/1.ts, the virtual-host form gives host b.e and URI /k/1.ts,
// the path form host e and URI /b/k/1.ts. Host and URI are what gets signed, and the URL is joined
// from the same two strings, so they cannot drift apart.
AwsObjectTarget aws_object_target(bool virtualHost, std::string_view bucket, std::string_view endpoint,
                                  std::string_view key)
{
    AwsObjectTarget t;
    if (virtualHost) {
        t.host = std::string(bucket) + "." + std::string(endpoint);
        t.uri = "/" + std::string(key);
    } else {
        t.host = std::string(endpoint);
        t.uri = "/" + std::string(bucket) + "/" + std::string(key);
    }
    t.url = "https://" + t.host + t.uri;
    return t;
}

// stamp needs room for 17 bytes and day, which may be null, for 9, terminators included. The time
// is UTC, as the closing Z states.
int getTime(char *stamp, char *day)
{
    const time_t now = UtcNow();
    struct tm t {};
    gmtime_r(&now, &t);
    strftime(stamp, 17, "%Y%m%dT%H%M%SZ", &t);
    if (day != nullptr)
        strftime(day, 9, "%Y%m%d", &t);
    return 0;
}

// Reduces the status to 0 or 25; any status but 200 counts as failure, other 2xx codes included.
// The unnamed fourth argument is ignored.
int aws_put(aws_t *aws, const char *bucket, const char *key, const char *, const void *body, int length)
{
    return aws_put_status(aws, bucket, key, body, length) == 200 ? 0 : 25;
}

namespace {

// The signed request of an operation for one addressing form (the engine of
// aws_perform_op and aws_perform_op_am).
int PerformSigned(aws_t *aws, const AwsObjectTarget &target, AwsOp *op)
{
    if (aws == nullptr || op == nullptr)
        return -1;
    const AwsStorageToken &cred = op->credentials;
    char stamp[17];
    getTime(stamp, nullptr);
    aws_sigv4_params_t sp;
    sp.secret_access_key = aws->secret_access_key;
    sp.access_key_id = aws->access_key_id;
    sp.method = op->method;
    sp.uri = target.uri;
    sp.host = target.host;
    // The same stamp is signed here and sent as x-amz-date below; reading the clock a second time
    // could make them differ.
    sp.x_amz_date = stamp;
    sp.service = "s3";
    sp.region = cred.region;
    sp.security_token = cred.SessionToken;
    sp.tagging = cred.bucket_name;
    aws_sigv4_header_t auth;
    const int signedOk = aws_sigv4_sign(sp, &auth);
    if (signedOk != 0) {
        APP_LOG_ERROR_LIMITED("object %s of %s not signed (%d): credentials incomplete", op->method, target.uri.c_str(),
                              signedOk);
        // Signing errors are negative, which lets AwsObjectRequest tell a request that was never
        // sent from a curl code.
        return signedOk;
    }
    CloudHttpRequest req;
    req.url = target.url;
    req.method = op->method;
    req.body = op->body;
    req.caFile = RootPath(runSystemCfg.CloudAlexa.CloudCaFile);
    req.timeoutS = 10;
    req.connectTimeoutS = 10;
    req.lowSpeedLimit = 128;
    req.lowSpeedTimeS = 15;
    req.replyCap = op->replyCap;
    // The signed headers must carry exactly the values put into sp above, or the store's own
    // calculation will not match.
    req.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD", "host: " + target.host,
                   std::string("x-amz-date: ") + stamp,      "x-amz-security-token: " + cred.SessionToken,
                   "x-amz-tagging: " + cred.bucket_name,     auth.name + ": " + auth.value};
    op->result = CloudHttpPerform(req);
    // The request is done once the store gave its final answer, whatever
    // happened to the rest of the transfer.
    if (op->result.curlCode != 0 && op->result.httpStatus == 200)
        return 0;
    return op->result.curlCode;
}

// One signed object request in the addressing form of the credentials: the
// store's final HTTP status, 0 when none came, -1 when the request could not
// be made, -2 when the store's certificate failed the check. The store's
// reply (up to replyCap bytes) goes to *reply when it is not null.
long AwsObjectRequest(aws_t *aws, const char *method, const char *bucket, const char *key, std::string_view body,
                      size_t replyCap, std::string *reply)
{
    AwsOp op;
    op.method = method;
    op.body = body;
    op.replyCap = replyCap;
    // One copy of the token serves the whole request, so addressing form, region, session token
    // and tagging belong together even if the token is renewed meanwhile.
    op.credentials = Aws_TokenSnapshot();
    const int rc = op.credentials.bucket_mold != 0 ? aws_perform_op_am(aws, bucket, key, &op)
                                                   : aws_perform_op(aws, bucket, key, &op);
    if (rc < 0)
        return -1;
    CloudHttpResult &r = op.result;
    // A reply cut at its cap is not the object.
    if (reply != nullptr && r.tooLarge) {
        APP_LOG_ERROR_LIMITED("object %s of %s: reply larger than %zu bytes", method, key, replyCap);
        return 0;
    }
    // The reply is handed over only for a 2xx status, so an error document never reaches the
    // caller as an object.
    if (r.httpStatus >= 200 && r.httpStatus < 300) {
        if (reply != nullptr)
            *reply = std::move(r.reply);
        return r.httpStatus;
    }
    // "put file failed" is the line the README tells a user to look for.
    const char *what = method == std::string_view("PUT") ? "put" : method == std::string_view("GET") ? "get" : "delete";
    APP_LOG_ERROR_LIMITED("%s file failed!! ret =%d (%s), status=%ld, object %s", what, r.curlCode,
                          CloudHttpError(r.curlCode), r.httpStatus, key);
    // A store whose certificate fails the check refuses every try alike.
    if (CloudHttpUntrusted(r.curlCode))
        return -2;
    // An interim 100 Continue before the connection went is no answer.
    return r.httpStatus >= 200 ? r.httpStatus : 0;
}

} // namespace

int aws_perform_op(aws_t *aws, const char *bucket, const char *key, AwsOp *op)
{
    // Must come before aws->endpoint is read; op is checked later, in PerformSigned.
    if (aws == nullptr || bucket == nullptr || key == nullptr)
        return -1;
    return PerformSigned(aws, aws_object_target(false, bucket, aws->endpoint, key), op);
}

int aws_perform_op_am(aws_t *aws, const char *bucket, const char *key, AwsOp *op)
{
    if (aws == nullptr || bucket == nullptr || key == nullptr)
        return -1;
    return PerformSigned(aws, aws_object_target(true, bucket, aws->endpoint, key), op);
}

long aws_put_status(aws_t *aws, const char *bucket, const char *key, const void *body, int length)
{
    // A null body is accepted with length 0, which uploads an empty object. A negative length
    // would turn into a huge size_t in the cast below.
    if ((body == nullptr && length != 0) || length < 0)
        return -1;
    return AwsObjectRequest(aws, "PUT", bucket, key,
                            std::string_view(static_cast<const char *>(body), static_cast<size_t>(length)),
                            CLOUD_REPLY_CAP, nullptr);
}

// Returns 0 or 25. The download goes to a local string first, so *object keeps its old content on
// failure.
int aws_get(aws_t *aws, const char *bucket, const char *key, std::string *object)
{
    if (object == nullptr)
        return 25;
    std::string got;
    if (AwsObjectRequest(aws, "GET", bucket, key, {}, AWS_GET_MAX, &got) != 200)
        return 25;
    *object = std::move(got);
    return 0;
}

int aws_delete(aws_t *aws, const char *bucket, const char *key)
{
    const long status = AwsObjectRequest(aws, "DELETE", bucket, key, {}, CLOUD_REPLY_CAP, nullptr);
    // S3 answers a successful delete with 204 No Content; 200 is accepted as well.
    return status == 204 || status == 200 ? 0 : 25;
}

// Base64 of the 16 raw digest bytes, not of their hex text. An empty result means the file could
// not be opened or read; an empty file still has a digest.
std::string aws_md5_file_sum(const char *path)
{
    std::string data;
    FILE *f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr)
        return {};
    const int got = read_data(f, &data);
    fclose(f);
    if (got != 0)
        return {};
    MD5_CTX ctx;
    MD5_Init(&ctx);
    unsigned char digest[16];
    // MD5_Update takes at most 4 GiB a call; a file here is far smaller.
    MD5_Update(&ctx, data.data(), static_cast<unsigned>(data.size()));
    MD5_Final(&ctx, digest);
    return Base64Encode(std::string_view(reinterpret_cast<char *>(digest), sizeof digest));
}

// Uses HMAC-SHA1 and returns base64, unlike the SHA-256 chain above; empty when the crypto library
// fails.
std::string aws_hmac_sign(std::string_view key, std::string_view text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
             text.size(), out, &len) == nullptr)
        return {};
    return Base64Encode(std::string_view(reinterpret_cast<char *>(out), len));
}

// Reads from the start whatever the current position, and leaves the file open for the caller to
// close. *out is replaced only after a complete read.
int read_data(FILE *f, std::string *out)
{
    if (f == nullptr || out == nullptr)
        return -1;
    rewind(f);
    std::string data;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (ferror(f))
        return -1;
    *out = std::move(data);
    return 0;
}

// Current UTC time in the HTTP date form; GMT is literal text, which holds because gmtime_r made
// the fields.
std::string aws_make_date()
{
    const time_t now = UtcNow();
    struct tm t {};
    gmtime_r(&now, &t);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    return text;
}
