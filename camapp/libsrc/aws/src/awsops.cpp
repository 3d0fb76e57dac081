#include "awsops.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Cfg_System.h"
#include "app_log.h"
#include "aws_put_hls.h"
#include "cloud_http.h"
#include "root_path.h"
#include "wall_clock.h"

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Raw HMAC-SHA256; empty when the crypto library fails.
std::string HmacSha256(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len) == nullptr)
        return {};
    return std::string(reinterpret_cast<char *>(out), len);
}

} // namespace

std::string get_hexdigest(std::string_view bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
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

std::string get_credential_scope(const aws_sigv4_params_t &sp)
{
    std::string scope(sp.x_amz_date.substr(0, 8));
    scope += '/';
    scope += sp.region;
    scope += '/';
    scope += sp.service;
    scope += "/aws4_request";
    return scope;
}

std::string get_signed_headers() { return "host;x-amz-date;x-amz-security-token;x-amz-tagging"; }

std::string get_canonical_headers(const aws_sigv4_params_t &sp)
{
    std::string h = "host:";
    h += sp.host;
    h += "\nx-amz-date:";
    h += sp.x_amz_date;
    h += "\nx-amz-security-token:";
    h += sp.security_token;
    h += "\nx-amz-tagging:";
    h += sp.tagging;
    h += '\n';
    return h;
}

std::string get_canonical_request(const aws_sigv4_params_t &sp)
{
    std::string r(sp.method);
    r += '\n';
    r += sp.uri;
    r += "\n\n"; // no query
    r += get_canonical_headers(sp);
    r += '\n';
    r += get_signed_headers();
    r += "\nUNSIGNED-PAYLOAD";
    return r;
}

std::string get_string_to_sign(std::string_view requestTime, std::string_view scope, std::string_view canonicalRequest)
{
    std::string s(kAlgorithm);
    s += '\n';
    s += requestTime;
    s += '\n';
    s += scope;
    s += '\n';
    s += get_hex_sha256(canonicalRequest);
    return s;
}

std::string get_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service)
{
    std::string key = HmacSha256("AWS4" + std::string(secret), date);
    for (std::string_view step : {region, service, std::string_view("aws4_request")}) {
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

int aws_sigv4_sign(const aws_sigv4_params_t &sp, aws_sigv4_header_t *auth)
{
    for (std::string_view v : {sp.secret_access_key, sp.access_key_id, sp.method, sp.uri, sp.host, sp.service,
                               sp.region, sp.security_token, sp.tagging})
        if (v.empty())
            return -1;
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
    auth->value = std::string(kAlgorithm) + " Credential=" + std::string(sp.access_key_id) + "/" + scope +
                  ", SignedHeaders=" + get_signed_headers() + ", Signature=" + signature;
    return 0;
}

aws_t *aws_init(const char *accessKeyId, const char *secret, const char *endpoint)
{
    auto fits = [](const char *s, size_t cap) { return s != nullptr && *s != '\0' && strnlen(s, cap + 1) <= cap; };
    if (!fits(accessKeyId, 128) || !fits(secret, 128) || !fits(endpoint, 255))
        return nullptr;
    return new aws_t{accessKeyId, secret, endpoint};
}

void aws_free(aws_t *aws) { delete aws; }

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

int aws_put(aws_t *aws, const char *bucket, const char *key, const char *, const void *body, int length)
{
    return aws_put_status(aws, bucket, key, body, length) == 200 ? 0 : 25;
}

long aws_put_status(aws_t *aws, const char *bucket, const char *key, const void *body, int length)
{
    if (aws == nullptr || bucket == nullptr || key == nullptr || (body == nullptr && length != 0) || length < 0)
        return -1;
    const AwsStorageToken cred = Aws_TokenSnapshot();
    const AwsObjectTarget target = aws_object_target(cred.bucket_mold != 0, bucket, aws->endpoint, key);
    char stamp[17];
    getTime(stamp, nullptr);
    aws_sigv4_params_t sp;
    sp.secret_access_key = aws->secret_access_key;
    sp.access_key_id = aws->access_key_id;
    sp.method = "PUT";
    sp.uri = target.uri;
    sp.host = target.host;
    sp.x_amz_date = stamp;
    sp.service = "s3";
    sp.region = cred.region;
    sp.security_token = cred.SessionToken;
    sp.tagging = cred.bucket_name;
    aws_sigv4_header_t auth;
    const int signedOk = aws_sigv4_sign(sp, &auth);
    if (signedOk != 0) {
        APP_LOG_ERROR_LIMITED("object PUT of %s not signed (%d): credentials incomplete", key, signedOk);
        return -1;
    }
    CloudHttpRequest req;
    req.url = target.url;
    req.method = "PUT";
    req.body = std::string_view(static_cast<const char *>(body), static_cast<size_t>(length));
    req.caFile = RootPath(runSystemCfg.CloudAlexa.CloudCaFile);
    req.timeoutS = 10;
    req.connectTimeoutS = 10;
    req.lowSpeedLimit = 128;
    req.lowSpeedTimeS = 15;
    req.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD", "host: " + target.host,
                   std::string("x-amz-date: ") + stamp,      "x-amz-security-token: " + cred.SessionToken,
                   "x-amz-tagging: " + cred.bucket_name,     auth.name + ": " + auth.value};
    const CloudHttpResult r = CloudHttpPerform(req);
    // The object is stored once the store said 200, whatever happened to the
    // rest of its answer.
    if (r.httpStatus == 200)
        return 200;
    APP_LOG_ERROR_LIMITED("put file failed!! ret =%d (%s), status=%ld, object %s", r.curlCode,
                          CloudHttpError(r.curlCode), r.httpStatus, key);
    // A store whose certificate fails the check refuses every try alike.
    if (CloudHttpUntrusted(r.curlCode))
        return -2;
    // An interim 100 Continue before the connection went is no answer.
    return r.httpStatus >= 200 ? r.httpStatus : 0;
}
