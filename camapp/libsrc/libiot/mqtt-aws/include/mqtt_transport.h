// The transport of the cloud command channel as an MQTT library takes it: a
// TCP connection (Sockets_*) under a TLS client with the device's
// certificate (Openssl_*), and receive and send calls over the connection.
// The broker is verified against the CA file and its certificate must name
// the host connected to (at true UTC, tls_clock.h). The session itself
// (mqtt_aws.h) lets libmosquitto connect; the TLS client context is made
// once, here, for both.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// A connection: the socket and the TLS connection over it (-1 and null when
// none).
struct NetworkContext {
    int socket = -1;
    SSL *ssl = nullptr;
};

// The broker: host name (C string, length only tested for nonzero) and port.
struct ServerInfo {
    const char *pHostName = nullptr;
    size_t hostNameLength = 0;
    uint16_t port = 8883;
};

// What the TLS client shows and checks. ALPN protocols in wire form (length
// bytes and names) and a maximum fragment length (512, 1024, 2048 or 4096)
// are sent when given; the SNI name when not null.
struct OpensslCredentials {
    const char *pAlpnProtos = nullptr;
    size_t alpnProtosLen = 0;
    const char *sniHostName = nullptr;
    size_t maxFragmentLength = 0;
    const char *pRootCaPath = nullptr;
    const char *pClientCertPath = nullptr;
    const char *pPrivateKeyPath = nullptr;
};

// The TLS 1.2 client context of the cloud command channel: peers checked
// against the CA file, the client certificate chain and its PEM key loaded
// and matched. Null when a file is missing or unusable.
SSL_CTX *MqttTlsClientContext(const char *caPath, const char *certPath, const char *keyPath);

// TCP connection to the server's host and port: each address of the name
// in turn until one connects, then the send and receive time-outs (ms) set.
// 0 success (*pSocket the socket), 1 invalid parameter, 2 out of memory,
// 3 system-call error, 4 name lookup failed, 5 no address took the
// connection.
int Sockets_Connect(int *pSocket, const ServerInfo *server, uint32_t sendTimeoutMs, uint32_t recvTimeoutMs);
// Shuts both directions down and closes: 0, 1 for a socket <= 0.
int Sockets_Disconnect(int socket);

// TCP then TLS connection to the server, the broker's name checked against
// the host name: 0 success, 1 invalid parameter (also a socket-level memory
// or system-call error), 3 invalid credentials, 4 handshake failed (also
// when the broker's certificate fails the check), 5 TLS library error,
// 6 name lookup failed, 7 no address took the connection. On failure the
// context holds no connection.
int Openssl_Connect(NetworkContext *ctx, const ServerInfo *server, const OpensslCredentials *creds,
                    uint32_t sendTimeoutMs, uint32_t recvTimeoutMs);
// Closes the TLS connection and the socket: 0, 1 without a context.
int Openssl_Disconnect(NetworkContext *ctx);

// Bytes read (at most length); 0 when TLS wants more input (nothing came
// within the receive time-out) or there is no connection; otherwise the
// negative TLS result (-1 for a result of 0, the peer gone).
ssize_t Openssl_Recv(NetworkContext *ctx, void *buffer, size_t length);
// Bytes written; 0 when TLS wants to write later or there is no connection;
// otherwise the negative TLS result (-1 for a result of 0).
ssize_t Openssl_Send(NetworkContext *ctx, const void *buffer, size_t length);
