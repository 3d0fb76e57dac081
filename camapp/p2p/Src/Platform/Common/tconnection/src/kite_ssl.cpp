// TLS with pre-shared keys over mbedtls.
#include "kite_ssl.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <cstring>
#include <new>

#include "kite_error.h"

// One TLS session. The configuration, the transport and the key callback hold pointers into this
// struct, so it must keep its address from KITESSL_new to KITESSL_Delete.
struct KITESSL {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_net_context net;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    KITESSL_psk_server_cb serverCb;
    void *serverUser;
};

namespace {

// For failed mbedtls calls only: a result of 0 would come out as TERROR_TLS_FAILURE, so callers
// sort out success first.
int convert(int ret)
{
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE)
        return TERROR_TRY_AGAIN;
    return TERROR_TLS_FAILURE;
}

int newContext(int server, KITESSL_CTX **out)
{
    auto *ctx = new (std::nothrow) KITESSL_CTX{server};
    if (ctx == nullptr)
        return TERROR_NO_MEMORY;
    *out = ctx;
    return 0;
}

}  // namespace

int KITESSL_CTX_Server_New(KITESSL_CTX **out)
{
    return newContext(1, out);
}

int KITESSL_CTX_Client_New(KITESSL_CTX **out)
{
    return newContext(0, out);
}

void KITESSL_CTX_Delete(KITESSL_CTX *ctx)
{
    delete ctx;
}

// Asks the owner's callback for the key of the identity the client sent.
static int KITESSL_psk_server_lookup(void *arg, mbedtls_ssl_context *ssl, const unsigned char *identity,
                                     size_t identityLen)
{
    auto *s = static_cast<KITESSL *>(arg);
    if (s->serverCb == nullptr)
        return -1;
    // The identity comes with a length, not a guaranteed NUL. At most 256 bytes go into 257 zeroed
    // ones, so the callback gets a terminated string.
    char id[257] = {};
    memcpy(id, identity, identityLen < 256 ? identityLen : 256);
    unsigned char key[2048];
    unsigned n = s->serverCb(s->serverUser, s, id, key, sizeof key);
    // The callback's length is checked before use; a negative return makes mbedtls fail the
    // handshake.
    if (n == 0 || n > sizeof key)
        return -1;
    // Sets the key for this handshake only; mbedtls copies it, so the stack buffer may go.
    return mbedtls_ssl_set_hs_psk(ssl, key, n);
}

int KITESSL_new(KITESSL_CTX *ctx, KITESSL **out)
{
    if (ctx == nullptr)
        return TERROR_TLS_FAILURE;
    // The parentheses zero the struct, so serverCb is null until a callback is set.
    auto *s = new (std::nothrow) KITESSL();
    if (s == nullptr)
        return TERROR_TLS_FAILURE;
    // All five parts are initialised before the first call that can fail, so KITESSL_Delete can
    // free them whichever step went wrong.
    mbedtls_ssl_init(&s->ssl);
    mbedtls_ssl_config_init(&s->conf);
    mbedtls_net_init(&s->net);
    mbedtls_ctr_drbg_init(&s->drbg);
    mbedtls_entropy_init(&s->entropy);
    static const char pers[] = "ssl_client1";
    // The generator must be seeded before the handshake draws random numbers from it. The side is
    // fixed here as well, from the context's server flag; the context itself is not kept.
    if (mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy,
                              reinterpret_cast<const unsigned char *>(pers), 11) != 0 ||
        mbedtls_ssl_config_defaults(&s->conf, ctx->server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        KITESSL_Delete(s);
        return TERROR_TLS_FAILURE;
    }
    mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
    *out = s;
    return 0;
}

// mbedtls fills ssl.conf during set-up, so a non-null value marks it as done and repeated
// handshake calls skip it.
static bool sessionSetUp(KITESSL *s)
{
    // The configuration is complete once the keys are in: set up on demand.
    if (s->ssl.conf != nullptr)
        return true;
    return mbedtls_ssl_setup(&s->ssl, &s->conf) == 0;
}

void KITESSL_Delete(KITESSL *s)
{
    if (s == nullptr)
        return;
    // The session refers to conf and conf to drbg, so they are released in that order.
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->conf);
    mbedtls_ctr_drbg_free(&s->drbg);
    mbedtls_entropy_free(&s->entropy);
    delete s;  // the socket belongs to the connection
}

int KITESSL_set_fd(KITESSL *s, int fd)
{
    s->net.fd = fd;
    // On a non-blocking descriptor these two functions report WANT_READ or WANT_WRITE instead of
    // waiting, which convert turns into TERROR_TRY_AGAIN.
    mbedtls_ssl_set_bio(&s->ssl, &s->net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    return 0;
}

int KITESSL_set_psk_server_callback(KITESSL *s, KITESSL_psk_server_cb cb, void *user)
{
    s->serverCb = cb;
    s->serverUser = user;
    // The lookup runs later, inside the handshake, so user must stay valid until then.
    mbedtls_ssl_conf_psk_cb(&s->conf, KITESSL_psk_server_lookup, s);
    return 0;
}

int KITESSL_set_psk_client_callback(KITESSL *s, KITESSL_psk_client_cb cb, void *user)
{
    char identity[257] = {};
    unsigned char key[2049];
    // Unlike the server callback, this one runs at once and not during the handshake, so its hint
    // is always empty and user is not stored.
    unsigned n = cb(user, s, "", identity, sizeof identity, key, sizeof key);
    // No key is not an error here: the configuration simply stays without one.
    if (n == 0)
        return 0;
    if (n > sizeof key)
        return TERROR_TLS_FAILURE;
    identity[sizeof identity - 1] = '\0';
    // The identity goes out with its terminating NUL, as the servers expect.
    if (mbedtls_ssl_conf_psk(&s->conf, key, n, reinterpret_cast<const unsigned char *>(identity),
                             strlen(identity) + 1) != 0)
        return TERROR_TLS_FAILURE;
    return 0;
}

int KITESSL_connect(KITESSL *s)
{
    if (!sessionSetUp(s))
        return TERROR_TLS_FAILURE;
    // mbedtls keeps its place in the handshake, so after TERROR_TRY_AGAIN the same call continues
    // where it stopped.
    int ret = mbedtls_ssl_handshake(&s->ssl);
    return ret == 0 ? 0 : convert(ret);
}

int KITESSL_accept(KITESSL *s)
{
    // The side was chosen in KITESSL_new, so the same handshake call serves both.
    return KITESSL_connect(s);
}

int KITESSL_read(KITESSL *s, void *buf, size_t len)
{
    int ret = mbedtls_ssl_read(&s->ssl, static_cast<unsigned char *>(buf), len);
    if (ret >= 0)
        return ret;
    // An orderly close by the peer gives 0, the same as the end of the stream; callers must not
    // take 0 for "nothing yet", which is TERROR_TRY_AGAIN.
    if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
        return 0;
    return convert(ret);
}

size_t KITESSL_pending(KITESSL *s)
{
    return s == nullptr ? 0 : mbedtls_ssl_get_bytes_avail(&s->ssl);
}

int KITESSL_write(KITESSL *s, const void *buf, size_t len)
{
    if (s == nullptr)
        return TERROR_TLS_FAILURE;
    // May take less than len, as one call fills one record at most: with a 16384-byte record
    // limit, 20000 bytes return 16384 and the caller sends the other 3616 in a further call.
    int ret = mbedtls_ssl_write(&s->ssl, static_cast<const unsigned char *>(buf), len);
    return ret >= 0 ? ret : convert(ret);
}
