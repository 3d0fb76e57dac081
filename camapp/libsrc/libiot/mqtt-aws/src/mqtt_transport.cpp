/*
 * Opens, uses and closes a TLS connection to a named broker, and builds the TLS client context
 * that the session code hands to libmosquitto. Openssl_Connect gets a socket from Sockets_Connect,
 * makes a context, applies the connection's options and does the handshake. The NetworkContext it
 * fills is what the receive, send and disconnect calls work on. All calls block on the caller's
 * thread, and nothing is kept between them but the NetworkContext and OpenSSL's error queue of the
 * thread.
 */
#include "mqtt_transport.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "app_log.h"
#include "tls_clock.h"

namespace {

timeval Timeval(uint32_t ms)
{
    // 1500 ms becomes 1 s and 500000 microseconds. For the socket options 0 means no time-out at
    // all.
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
}

// Socket status to TLS connect status.
int FromSocketStatus(int status)
{
    // The two scales differ: 4 is a failed lookup there but a failed handshake here, so it becomes
    // 6. Parameter, memory and system-call errors all become 1.
    switch (status) {
    case 4: return 6;
    case 5: return 7;
    default: return 1;
    }
}

int MaxFragmentMode(size_t length)
{
    switch (length) {
    case 512: return TLSEXT_max_fragment_length_512;
    case 1024: return TLSEXT_max_fragment_length_1024;
    case 2048: return TLSEXT_max_fragment_length_2048;
    case 4096: return TLSEXT_max_fragment_length_4096;
    // Any other length leaves the extension out instead of failing the connection.
    default: return TLSEXT_max_fragment_length_DISABLED;
    }
}

// The negative TLS result of a failed read or write; 0 when it only has to
// be tried again.
ssize_t FailedIo(SSL *ssl, int result)
{
    // Must directly follow the failed call on the same thread, because it also looks at the
    // thread's error queue.
    const int e = SSL_get_error(ssl, result);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return 0;
    // Callers read 0 as "try again", so a TLS result of 0 has to be reported as -1.
    return result == 0 ? -1 : result;
}

} // namespace

SSL_CTX *MqttTlsClientContext(const char *caPath, const char *certPath, const char *keyPath)
{
    if (caPath == nullptr || certPath == nullptr || keyPath == nullptr)
        return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    // With no callback, a chain that fails the check ends the handshake. The host name is not set
    // here; whoever connects with the context must add it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Equal minimum and maximum pin the version. The certificate is loaded before the key so that
    // the two can be compared; the first failing step ends the chain.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
        SSL_CTX_load_verify_locations(ctx, caPath, nullptr) == 1 &&
        SSL_CTX_use_certificate_chain_file(ctx, certPath) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, keyPath, SSL_FILETYPE_PEM) == 1 && SSL_CTX_check_private_key(ctx) == 1)
        return ctx;
    SSL_CTX_free(ctx);
    return nullptr;
}

int Sockets_Connect(int *pSocket, const ServerInfo *server, uint32_t sendTimeoutMs, uint32_t recvTimeoutMs)
{
    if (pSocket == nullptr || server == nullptr || server->pHostName == nullptr || server->hostNameLength == 0)
        return 1;
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are looked up.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    const int looked = getaddrinfo(server->pHostName, std::to_string(server->port).c_str(), &hints, &list);
    if (looked == EAI_MEMORY)
        return 2;
    if (looked != 0 || list == nullptr) {
        APP_LOG_ERROR_LIMITED("name lookup of %s failed: %s", server->pHostName, gai_strerror(looked));
        return 4;
    }
    int fd = -1;
    // A failed address leaves fd at -1, which keeps the loop going; the first connected socket
    // ends it.
    for (addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0)
        return 5;
    const timeval snd = Timeval(sendTimeoutMs);
    const timeval rcv = Timeval(recvTimeoutMs);
    // Set only after the connect, so they bound the handshake and later traffic. *pSocket is
    // written only when both were accepted.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) {
        close(fd);
        return 3;
    }
    *pSocket = fd;
    return 0;
}

int Sockets_Disconnect(int socket)
{
    if (socket <= 0)
        return 1;
    // Ends the connection for the peer even if another descriptor still refers to the socket.
    shutdown(socket, SHUT_RDWR);
    close(socket);
    return 0;
}

int Openssl_Connect(NetworkContext *ctx, const ServerInfo *server, const OpensslCredentials *creds,
                    uint32_t sendTimeoutMs, uint32_t recvTimeoutMs)
{
    if (ctx == nullptr || server == nullptr || creds == nullptr)
        return 1;
    // Overwritten without closing, so the context must not hold an open connection on entry. From
    // here each failure leaves it empty.
    ctx->socket = -1;
    ctx->ssl = nullptr;
    const int tcp = Sockets_Connect(&ctx->socket, server, sendTimeoutMs, recvTimeoutMs);
    if (tcp != 0)
        return FromSocketStatus(tcp);
    SSL_CTX *sslCtx = MqttTlsClientContext(creds->pRootCaPath, creds->pClientCertPath, creds->pPrivateKeyPath);
    int status = 0;
    if (sslCtx == nullptr) {
        APP_LOG_ERROR("TLS credentials refused");
        status = 3;
    } else {
        // SSL_write may now return after one record: of 20000 bytes it can report 16384, and the
        // sender must go on from there.
        SSL_CTX_set_mode(sslCtx, SSL_MODE_ENABLE_PARTIAL_WRITE);
        // Has to come before SSL_new, which copies the verification settings from the context.
        TlsCheckAtTrueUtc(sslCtx);
        ctx->ssl = SSL_new(sslCtx);
        // The first step that fails sets the status and skips the rest. SSL_set_alpn_protos
        // returns 0 on success, unlike its neighbours.
        if (ctx->ssl == nullptr || SSL_set1_host(ctx->ssl, server->pHostName) != 1 ||
            SSL_set_fd(ctx->ssl, ctx->socket) != 1)
            status = 5;
        else if (creds->pAlpnProtos != nullptr && creds->alpnProtosLen > 0 &&
                 (creds->alpnProtosLen > UINT_MAX ||
                  SSL_set_alpn_protos(ctx->ssl, reinterpret_cast<const unsigned char *>(creds->pAlpnProtos),
                                      static_cast<unsigned>(creds->alpnProtosLen)) != 0))
            status = 5;
        else if (creds->maxFragmentLength > 0 &&
                 SSL_set_tlsext_max_fragment_length(ctx->ssl, MaxFragmentMode(creds->maxFragmentLength)) != 1)
            status = 5;
        else if (creds->sniHostName != nullptr && SSL_set_tlsext_host_name(ctx->ssl, creds->sniHostName) != 1)
            status = 5;
        else if (SSL_connect(ctx->ssl) != 1 || SSL_get_verify_result(ctx->ssl) != X509_V_OK) {
            APP_LOG_ERROR_LIMITED("TLS handshake with %s failed: %s", server->pHostName,
                                  ERR_reason_error_string(ERR_peek_last_error()));
            status = 4;
        }
        // The connection holds its own reference.
        SSL_CTX_free(sslCtx);
    }
    // Errors left in the queue would mislead SSL_get_error after a later read or write on this
    // thread.
    ERR_clear_error();
    if (status != 0) {
        // SSL_set_fd does not hand the socket over, so it is closed separately. SSL_free accepts
        // null.
        SSL_free(ctx->ssl);
        ctx->ssl = nullptr;
        Sockets_Disconnect(ctx->socket);
        ctx->socket = -1;
    }
    return status;
}

int Openssl_Disconnect(NetworkContext *ctx)
{
    if (ctx == nullptr) {
        APP_LOG_ERROR(" pNetworkContext == NULL  ");
        return 1;
    }
    // TLS is closed first because the close notify still needs the socket.
    if (ctx->ssl != nullptr) {
        // A second call when the first only sent our close notify.
        if (SSL_shutdown(ctx->ssl) == 0)
            SSL_shutdown(ctx->ssl);
        SSL_free(ctx->ssl);
        ctx->ssl = nullptr;
    }
    const int status = ctx->socket >= 0 ? Sockets_Disconnect(ctx->socket) : 0;
    // With both members cleared, a repeated call finds nothing to close and returns 0.
    ctx->socket = -1;
    return status;
}

ssize_t Openssl_Recv(NetworkContext *ctx, void *buffer, size_t length)
{
    if (ctx == nullptr || ctx->ssl == nullptr || buffer == nullptr)
        return 0;
    // SSL_read takes an int, so larger buffers are filled only up to INT_MAX.
    const int n = SSL_read(ctx->ssl, buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    return n > 0 ? n : FailedIo(ctx->ssl, n);
}

ssize_t Openssl_Send(NetworkContext *ctx, const void *buffer, size_t length)
{
    if (ctx == nullptr || ctx->ssl == nullptr || buffer == nullptr)
        return 0;
    // After a return of 0 for a pending write, OpenSSL expects the same buffer and length again.
    const int n = SSL_write(ctx->ssl, buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    return n > 0 ? n : FailedIo(ctx->ssl, n);
}
