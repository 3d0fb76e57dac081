// Thin TLS wrapper (pre-shared keys) over mbedtls, used under TCP connections
// that carry flag 0x8.
#pragma once
#include <cstddef>

struct KITESSL_CTX {
    int server;  // 1 server side, 0 client side
};
struct KITESSL;

// -> key length, 0 = no key.
typedef unsigned (*KITESSL_psk_server_cb)(void *user, KITESSL *ssl, const char *identity,
                                          unsigned char *psk, unsigned maxPsk);
typedef unsigned (*KITESSL_psk_client_cb)(void *user, KITESSL *ssl, const char *hint,
                                          char *identity, unsigned maxIdentity, unsigned char *psk,
                                          unsigned maxPsk);

int KITESSL_CTX_Server_New(KITESSL_CTX **out);
int KITESSL_CTX_Client_New(KITESSL_CTX **out);
void KITESSL_CTX_Delete(KITESSL_CTX *ctx);

// -> 0 or TERROR_TLS_FAILURE.
int KITESSL_new(KITESSL_CTX *ctx, KITESSL **out);
void KITESSL_Delete(KITESSL *ssl);
int KITESSL_set_fd(KITESSL *ssl, int fd);
int KITESSL_set_psk_server_callback(KITESSL *ssl, KITESSL_psk_server_cb cb, void *user);
int KITESSL_set_psk_client_callback(KITESSL *ssl, KITESSL_psk_client_cb cb, void *user);
// -> 0 done, TERROR_TRY_AGAIN waiting for the socket, TERROR_TLS_FAILURE.
int KITESSL_connect(KITESSL *ssl);
int KITESSL_accept(KITESSL *ssl);
// -> bytes, TERROR_TRY_AGAIN or TERROR_TLS_FAILURE.
int KITESSL_read(KITESSL *ssl, void *buf, size_t len);
// Never waits: -> bytes taken (one record at most), TERROR_TRY_AGAIN when
// the socket takes nothing now (call again later with the same bytes: the
// session may hold a record in part), or TERROR_TLS_FAILURE.
int KITESSL_write(KITESSL *ssl, const void *buf, size_t len);
// Decrypted bytes held inside the session, not visible to poll.
size_t KITESSL_pending(KITESSL *ssl);
