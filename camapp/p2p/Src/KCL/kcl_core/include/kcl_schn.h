// sCHN: DTLS 1.2 with pre-shared keys over one channel of a KCL session
// (mbedtls). DTLS records travel as session data of data type 1, so plain
// data (type 0) on the channel shows a peer that does not speak DTLS.
//
// Results: 0 or a byte count on success; KCL_SCHN_ER_NO_MEMORY,
// KCL_SCHN_ER_PLAIN_PEER, a session error (-13, -14, -22...) when the
// transport failed, or an mbedtls error e as e - 54000.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    KCL_SCHN_ER_PLAIN_PEER = -50001, // the peer sent plain data on the channel
    KCL_SCHN_ER_NO_MEMORY = -50004,
    KCL_SCHN_MBEDTLS_BASE = -54000,
    KCL_SCHN_MTU = 1388,
    KCL_SCHN_KEY_MAX = 2048,
};

struct KCL_sCHN_CTX;
struct KCL_sCHN;

// Server key lookup: (channel, identity, key buffer, its size 2048, user
// data) -> key length (0 or less: no key).
typedef int (*KCL_sCHN_psk_server_cb)(KCL_sCHN *ch, const char *identity, unsigned char *key, int keySize, void *user);
// Client key: (channel, hint, identity buffer, its size, key buffer, its
// size, user data) -> key length; the identity is a NUL-terminated text.
typedef int (*KCL_sCHN_psk_client_cb)(KCL_sCHN *ch, const char *hint, char *identity, int identitySize,
                                      unsigned char *key, int keySize, void *user);

// Module lists (made by KCL_Initialize2, freed by KCL_DeInitialize).
int KCL_sCHN_initialize();
int KCL_sCHN_deinitialize();

// A context per DTLS transport: client when isClient is not 0.
int KCL_sCHN_CTX_new(int isClient, KCL_sCHN_CTX **out);
void KCL_sCHN_CTX_free(KCL_sCHN_CTX *ctx);
// Only "PSK-AES128-CBC-SHA256" is known (suite 0x00AE); other names are
// ignored. The suite list is shared by every context.
int KCL_sCHN_CTX_set_cipher_list(KCL_sCHN_CTX *ctx, const char *names);
int KCL_sCHN_CTX_set_psk_server_callback(KCL_sCHN_CTX *ctx, KCL_sCHN_psk_server_cb cb, void *user);
int KCL_sCHN_CTX_remove_psk_server_callback(void *user);
int KCL_sCHN_CTX_remove_psk_client_callback(void *user);
// Asks the callback once, on the context's last channel, and configures
// the key and the identity (its length counted with the terminating NUL).
int KCL_sCHN_CTX_set_psk_client_callback(KCL_sCHN_CTX *ctx, KCL_sCHN_psk_client_cb cb, void *user);

// A secure channel over (sid, channel); null on failure.
KCL_sCHN *KCL_sCHN_new(KCL_sCHN_CTX *ctx, int sid, uint8_t channel);
void KCL_sCHN_free(KCL_sCHN *ch);
// Handshake time-out; a negative value means no limit.
int KCL_sCHN_set_dtls_connect_timeout_ms(KCL_sCHN *ch, int ms);
int KCL_sCHN_set_dtls_connect_timeout(KCL_sCHN *ch, int seconds);
uint32_t KCL_sCHN_get_dtls_connect_timeout_ms(const KCL_sCHN *ch);
int KCL_sCHN_accept(KCL_sCHN *ch);
int KCL_sCHN_connect(KCL_sCHN *ch);
int KCL_sCHN_read(KCL_sCHN *ch, void *buf, int size);
int KCL_sCHN_write(KCL_sCHN *ch, const void *data, int size);
// Ends waits in reads (no close-notify is sent).
int KCL_sCHN_shutdown(KCL_sCHN *ch);
int KCL_sCHN_is_server(const KCL_sCHN *ch);
const char *KCL_sCHN_show_current_cipher(const KCL_sCHN *ch);
// The context's suite list (ends with 0), for inspection.
const int *KCL_sCHN_cipher_list();
