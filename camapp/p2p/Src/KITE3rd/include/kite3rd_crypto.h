// SHA-256, Base64 and AES-256-CBC helpers of the P2P stack (over mbedtls).
#pragma once
#include <cstddef>
#include <cstdint>

enum { KITE3RD_ER_INVALID_ARG = -1002, KITE3RD_ER_NO_MEMORY = -1003 };

// -> 0, or -1 when outSize is below 32.
int KITE3rdSHA256(const uint8_t *data, size_t len, uint8_t *out, size_t outSize);
// *out is allocated (malloc) for the caller, NUL-terminated. -> text length
// without the NUL, or -1003.
int KITE3rdBase64Encode(const uint8_t *data, size_t len, char **out);
// *out is allocated for the caller. -> byte count, -1002 when the length is
// not a multiple of 4 or the text is not Base64, -1003 no memory.
int KITE3rdBase64Decode(const char *text, size_t len, uint8_t **out);
// AES-256-CBC with PKCS#7 padding; mode must be 0 (else -1). out needs room
// for len + 16 bytes. -> output length or the library's negative error.
int KITE3rdAESEncrypt(int mode, const uint8_t *in, size_t len, const uint8_t key[32], const uint8_t iv[16],
                      uint8_t *out);
int KITE3rdAESDecrypt(int mode, const uint8_t *in, size_t len, const uint8_t key[32], const uint8_t iv[16],
                      uint8_t *out);
