// sCHN: DTLS 1.2 with pre-shared keys over a KCL session channel, on
// mbedtls. The session is the transport: records go out as data of type 1
// and come back through the channel's read queue.
#include "kcl_schn.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cookie.h>
#include <mbedtls/timing.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "app_log.h"
#include "kcl_api.h"
#include "kcl_internal.h"

struct KCL_sCHN_CTX {
    int endpoint; // MBEDTLS_SSL_IS_CLIENT or MBEDTLS_SSL_IS_SERVER
    mbedtls_ssl_config conf;
    mbedtls_ssl_cookie_ctx cookie;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    KCL_sCHN *last; // the channel created last
    // Client key and identity, kept while the configuration points at them.
    std::vector<unsigned char> clientKey;
    std::string clientIdentity;
};

// One TLS context is not safe for two threads at once, while the AV layer
// reads on its receive thread and writes from its senders. Every mbedtls call
// on a channel holds `tls`; a reader waits for the next datagram outside it
// (holding only `readers`, which orders readers among themselves) and hands
// it over in `inbox`, so a writer is never held up by a wait for input.
struct KCL_sCHN {
    mbedtls_ssl_context ssl;
    mbedtls_timing_delay_context timer;
    int sid;
    uint8_t channel;
    std::atomic<uint8_t> plainData;
    uint32_t handshakeTimeoutMs;
    uint32_t handshakeStartMs;
    uint8_t handshakeDone;
    std::atomic<uint8_t> shutDown;
    KCL_sCHN_CTX *ctx;
    std::atomic<int> recvError;
    std::atomic<int> sendError;
    std::mutex tls;
    std::mutex readers;
    std::vector<unsigned char> inbox;
    size_t inboxLen; // under `tls`; the reader fills inbox only while it is 0
};

namespace {

constexpr int kCipherSlots = 10;
constexpr int kSuitePskAes128CbcSha256 = 0x00AE;
constexpr uint32_t kPollMs = 20;
// A datagram holds one full record and its overhead.
constexpr size_t kInboxSize = MBEDTLS_SSL_IN_CONTENT_LEN + 1024;
const char kPersonalisation[] = "KCL_sCHN_mbedtls";

struct PskEntry {
    void *user;
    KCL_sCHN_psk_server_cb cb;
    KCL_sCHN_CTX *ctx;
};

// The server key callbacks. The lookup runs on the handshake's thread while
// the application may add or remove entries, so every walk holds the lock.
std::mutex gPskLock;
std::vector<PskEntry> *gServerPsk;
std::vector<PskEntry> *gClientPsk;

int gCipherList[kCipherSlots + 1];

int mapError(const KCL_sCHN *ch, int e)
{
    if (e >= 0)
        return e;
    if (ch != nullptr && ch->plainData)
        return KCL_SCHN_ER_PLAIN_PEER;
    if (e == MBEDTLS_ERR_NET_RECV_FAILED && ch != nullptr)
        return ch->recvError;
    if (e == MBEDTLS_ERR_NET_SEND_FAILED && ch != nullptr)
        return ch->sendError;
    char text[128];
    mbedtls_strerror(e, text, sizeof text);
    APP_LOG_INFO("kcl: DTLS error %d (%s)", e, text);
    return e + KCL_SCHN_MBEDTLS_BASE;
}

// The transport's send: a record goes out as session data of type 1. Runs
// under the channel's `tls` lock.
int KCL_sCHN_bio_send(void *p, const unsigned char *buf, size_t len)
{
    auto *ch = static_cast<KCL_sCHN *>(p);
    int r = KCL_Session_Write_DTLS(ch->sid, buf, static_cast<int>(len), ch->channel);
    if (r >= 0)
        return r;
    ch->sendError = r;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// The transport's receive, under the channel's `tls` lock: hands out the
// datagram the reader waited for, if any.
int KCL_sCHN_bio_recv(void *p, unsigned char *buf, size_t len)
{
    auto *ch = static_cast<KCL_sCHN *>(p);
    if (ch->inboxLen == 0)
        return MBEDTLS_ERR_SSL_WANT_READ;
    size_t n = std::min(len, ch->inboxLen);
    memcpy(buf, ch->inbox.data(), n);
    ch->inboxLen = 0;
    return static_cast<int>(n);
}

// The transport's timed receive. mbedtls is given none: it would wait under
// the `tls` lock and hold writers up. Instead the reader waits here once,
// outside that lock, for the next datagram of the channel and puts it in the
// inbox; -> 0 (also when none came: the step runs again
// and mbedtls resends on its handshake timer), or the mbedtls code that ends
// the step: the handshake time-out, a shut-down, plain data or a session
// failure.
int KCL_sCHN_bio_recv_timeout(KCL_sCHN *ch)
{
    int type = 0;
    int n = KCL_Session_Read_Data_And_Datatype(ch->sid, ch->inbox.data(), static_cast<int>(ch->inbox.size()), kPollMs,
                                               ch->channel, &type);
    if (n > 0 && type == 0) {
        ch->plainData = 1;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    if (n < 0 && n != KCL_ER_TIMEOUT) {
        ch->recvError = n;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    if (!ch->handshakeDone && kcl_NowMs() - ch->handshakeStartMs >= ch->handshakeTimeoutMs) {
        ch->recvError = KCL_ER_TIMEOUT;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    if (n == KCL_ER_TIMEOUT)
        return ch->shutDown ? MBEDTLS_ERR_SSL_TIMEOUT : 0;
    std::lock_guard<std::mutex> lock(ch->tls);
    ch->inboxLen = static_cast<size_t>(n);
    return 0;
}

// Runs an mbedtls step (handshake or read) until it needs no more input,
// waiting for each datagram between tries.
template <class Step>
int drive(KCL_sCHN *ch, Step step)
{
    std::lock_guard<std::mutex> reading(ch->readers);
    for (;;) {
        int r;
        bool needInput;
        {
            std::lock_guard<std::mutex> lock(ch->tls);
            r = step();
            needInput = ch->inboxLen == 0;
        }
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            return r;
        if (needInput && (r = KCL_sCHN_bio_recv_timeout(ch)) != 0)
            return r;
    }
}

// The server's key callback: asks every entry of this context with the
// client's identity; the last answer is the key.
int KCL_sCHN_psk_lookup(void *p, mbedtls_ssl_context *ssl, const unsigned char *identity, size_t len)
{
    auto *ctx = static_cast<KCL_sCHN_CTX *>(p);
    auto *ch = static_cast<KCL_sCHN *>(ssl->p_bio);
    std::string id(reinterpret_cast<const char *>(identity), len);
    unsigned char key[KCL_SCHN_KEY_MAX] = {};
    int keyLen = 0;
    {
        std::lock_guard<std::mutex> lock(gPskLock);
        if (gServerPsk != nullptr)
            for (const PskEntry &e : *gServerPsk)
                if (e.ctx == ctx)
                    keyLen = e.cb(ch, id.c_str(), key, KCL_SCHN_KEY_MAX, e.user);
    }
    int r =
        keyLen > 0 && keyLen <= KCL_SCHN_KEY_MAX ? mbedtls_ssl_set_hs_psk(ssl, key, static_cast<size_t>(keyLen)) : -1;
    mbedtls_platform_zeroize(key, sizeof key);
    return r;
}

int handshake(KCL_sCHN *ch)
{
    if (ch == nullptr)
        return KCL_ER_INVALID_ARG;
    ch->handshakeStartMs = kcl_NowMs();
    int r = drive(ch, [ch] { return mbedtls_ssl_handshake(&ch->ssl); });
    if (r != 0)
        return mapError(ch, r);
    ch->handshakeDone = 1;
    return 0;
}

} // namespace

int KCL_sCHN_initialize()
{
    std::lock_guard<std::mutex> lock(gPskLock);
    if (gServerPsk == nullptr)
        gServerPsk = new (std::nothrow) std::vector<PskEntry>;
    if (gClientPsk == nullptr)
        gClientPsk = new (std::nothrow) std::vector<PskEntry>;
    return gServerPsk != nullptr && gClientPsk != nullptr ? 0 : KCL_ER_FAIL_MALLOC;
}

int KCL_sCHN_deinitialize()
{
    std::lock_guard<std::mutex> lock(gPskLock);
    delete gServerPsk;
    delete gClientPsk;
    gServerPsk = nullptr;
    gClientPsk = nullptr;
    return 0;
}

int KCL_sCHN_CTX_new(int isClient, KCL_sCHN_CTX **out)
{
    if (out == nullptr)
        return KCL_ER_INVALID_ARG;
    *out = nullptr;
    auto *ctx = new (std::nothrow) KCL_sCHN_CTX();
    if (ctx == nullptr)
        return KCL_SCHN_ER_NO_MEMORY;
    ctx->endpoint = isClient ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER;
    mbedtls_ssl_cookie_init(&ctx->cookie);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_ssl_config_init(&ctx->conf);
    int r = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy,
                                  reinterpret_cast<const unsigned char *>(kPersonalisation), sizeof kPersonalisation);
    if (r == 0)
        r = mbedtls_ssl_config_defaults(&ctx->conf, ctx->endpoint, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if (r == 0) {
        mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
        mbedtls_ssl_conf_rng(&ctx->conf, mbedtls_ctr_drbg_random, &ctx->drbg);
        r = mbedtls_ssl_cookie_setup(&ctx->cookie, mbedtls_ctr_drbg_random, &ctx->drbg);
    }
    if (r != 0) {
        KCL_sCHN_CTX_free(ctx);
        return mapError(nullptr, r);
    }
    // No cookie exchange: a server answers the first ClientHello at once.
    mbedtls_ssl_conf_dtls_cookies(&ctx->conf, nullptr, nullptr, nullptr);
    *out = ctx;
    return 0;
}

void KCL_sCHN_CTX_free(KCL_sCHN_CTX *ctx)
{
    if (ctx == nullptr)
        return;
    mbedtls_ssl_config_free(&ctx->conf);
    mbedtls_ctr_drbg_free(&ctx->drbg);
    mbedtls_entropy_free(&ctx->entropy);
    mbedtls_ssl_cookie_free(&ctx->cookie);
    mbedtls_platform_zeroize(ctx->clientKey.data(), ctx->clientKey.size());
    delete ctx;
}

int KCL_sCHN_CTX_set_cipher_list(KCL_sCHN_CTX *ctx, const char *names)
{
    if (ctx == nullptr || names == nullptr)
        return KCL_ER_INVALID_ARG;
    int n = 0;
    std::string text(names);
    size_t start = 0;
    while (start <= text.size() && n < kCipherSlots) {
        size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, "PSK-AES128-CBC-SHA256") == 0)
            gCipherList[n++] = kSuitePskAes128CbcSha256;
        start = end + 1;
    }
    gCipherList[n] = 0;
    mbedtls_ssl_conf_ciphersuites(&ctx->conf, gCipherList);
    return 0;
}

const int *KCL_sCHN_cipher_list() { return gCipherList; }

int KCL_sCHN_CTX_set_psk_server_callback(KCL_sCHN_CTX *ctx, KCL_sCHN_psk_server_cb cb, void *user)
{
    if (ctx == nullptr || cb == nullptr)
        return KCL_ER_INVALID_ARG;
    {
        std::lock_guard<std::mutex> lock(gPskLock);
        if (gServerPsk == nullptr)
            return KCL_ER_NOT_INITIALIZED;
        try {
            gServerPsk->push_back(PskEntry{user, cb, ctx});
        } catch (const std::bad_alloc &) {
            return KCL_ER_FAIL_MALLOC;
        }
    }
    mbedtls_ssl_conf_psk_cb(&ctx->conf, KCL_sCHN_psk_lookup, ctx);
    return 0;
}

int KCL_sCHN_CTX_remove_psk_server_callback(void *user)
{
    std::lock_guard<std::mutex> lock(gPskLock);
    if (gServerPsk == nullptr)
        return KCL_ER_NOT_INITIALIZED;
    std::erase_if(*gServerPsk, [&](const PskEntry &e) { return e.user == user; });
    return 0;
}

int KCL_sCHN_CTX_remove_psk_client_callback(void *) { return 0; }

int KCL_sCHN_CTX_set_psk_client_callback(KCL_sCHN_CTX *ctx, KCL_sCHN_psk_client_cb cb, void *user)
{
    if (ctx == nullptr || cb == nullptr)
        return KCL_ER_INVALID_ARG;
    char identity[257] = {};
    unsigned char key[KCL_SCHN_KEY_MAX + 1] = {};
    int keyLen = cb(ctx->last, "", identity, sizeof identity, key, sizeof key, user);
    identity[sizeof identity - 1] = '\0';
    if (keyLen <= 0 || keyLen > KCL_SCHN_KEY_MAX) {
        mbedtls_platform_zeroize(key, sizeof key);
        return mapError(nullptr, MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    }
    mbedtls_platform_zeroize(ctx->clientKey.data(), ctx->clientKey.size());
    ctx->clientKey.assign(key, key + keyLen);
    mbedtls_platform_zeroize(key, sizeof key);
    // The identity goes with its terminating NUL, as peers expect it.
    ctx->clientIdentity.assign(identity, strlen(identity) + 1);
    int r = mbedtls_ssl_conf_psk(&ctx->conf, ctx->clientKey.data(), ctx->clientKey.size(),
                                 reinterpret_cast<const unsigned char *>(ctx->clientIdentity.data()),
                                 ctx->clientIdentity.size());
    return mapError(nullptr, r);
}

KCL_sCHN *KCL_sCHN_new(KCL_sCHN_CTX *ctx, int sid, uint8_t channel)
{
    if (ctx == nullptr)
        return nullptr;
    auto *ch = new (std::nothrow) KCL_sCHN();
    if (ch == nullptr)
        return nullptr;
    try {
        ch->inbox.resize(kInboxSize);
    } catch (const std::bad_alloc &) {
        delete ch;
        return nullptr;
    }
    mbedtls_ssl_init(&ch->ssl);
    if (mbedtls_ssl_setup(&ch->ssl, &ctx->conf) != 0) {
        mbedtls_ssl_free(&ch->ssl);
        delete ch;
        return nullptr;
    }
    mbedtls_ssl_set_bio(&ch->ssl, ch, KCL_sCHN_bio_send, KCL_sCHN_bio_recv, nullptr);
    mbedtls_ssl_set_mtu(&ch->ssl, KCL_SCHN_MTU);
    mbedtls_ssl_set_timer_cb(&ch->ssl, &ch->timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    ch->sid = sid;
    ch->channel = channel;
    ch->ctx = ctx;
    ctx->last = ch;
    return ch;
}

void KCL_sCHN_free(KCL_sCHN *ch)
{
    if (ch == nullptr)
        return;
    if (ch->ctx != nullptr && ch->ctx->last == ch)
        ch->ctx->last = nullptr;
    mbedtls_ssl_free(&ch->ssl);
    delete ch;
}

int KCL_sCHN_set_dtls_connect_timeout_ms(KCL_sCHN *ch, int ms)
{
    if (ch == nullptr)
        return KCL_ER_INVALID_ARG;
    ch->handshakeTimeoutMs = ms < 0 ? static_cast<uint32_t>(INT_MAX) : static_cast<uint32_t>(ms);
    return 0;
}

int KCL_sCHN_set_dtls_connect_timeout(KCL_sCHN *ch, int seconds)
{
    return KCL_sCHN_set_dtls_connect_timeout_ms(ch, seconds < 0 ? -1 : seconds * 1000);
}

uint32_t KCL_sCHN_get_dtls_connect_timeout_ms(const KCL_sCHN *ch) { return ch != nullptr ? ch->handshakeTimeoutMs : 0; }

int KCL_sCHN_accept(KCL_sCHN *ch) { return handshake(ch); }

int KCL_sCHN_connect(KCL_sCHN *ch) { return handshake(ch); }

int KCL_sCHN_read(KCL_sCHN *ch, void *buf, int size)
{
    if (ch == nullptr || buf == nullptr || size < 0)
        return KCL_ER_INVALID_ARG;
    int r = drive(
        ch, [&] { return mbedtls_ssl_read(&ch->ssl, static_cast<unsigned char *>(buf), static_cast<size_t>(size)); });
    return mapError(ch, r);
}

int KCL_sCHN_write(KCL_sCHN *ch, const void *data, int size)
{
    if (ch == nullptr || data == nullptr || size < 0)
        return KCL_ER_INVALID_ARG;
    std::lock_guard<std::mutex> lock(ch->tls);
    int r;
    do {
        r = mbedtls_ssl_write(&ch->ssl, static_cast<const unsigned char *>(data), static_cast<size_t>(size));
    } while (r == MBEDTLS_ERR_SSL_WANT_WRITE);
    return mapError(ch, r);
}

int KCL_sCHN_shutdown(KCL_sCHN *ch)
{
    if (ch != nullptr)
        ch->shutDown = 1;
    return 0;
}

int KCL_sCHN_is_server(const KCL_sCHN *ch)
{
    return ch != nullptr && ch->ctx != nullptr && ch->ctx->endpoint == MBEDTLS_SSL_IS_SERVER ? 1 : 0;
}

const char *KCL_sCHN_show_current_cipher(const KCL_sCHN *ch)
{
    return ch != nullptr ? mbedtls_ssl_get_ciphersuite(&ch->ssl) : nullptr;
}
