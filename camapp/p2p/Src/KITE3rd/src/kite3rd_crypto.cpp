/*
 * Wraps mbedtls for hashing, Base64 text and AES-256-CBC. The Base64 calls allocate their result
 * and hand it over only on success, so the caller frees it with free() and has nothing to free
 * after an error. Both AES directions share one routine, and results are a non-negative length or
 * a negative code.
 */
#include "kite3rd_crypto.h"

#include <mbedtls/base64.h>
#include <mbedtls/cipher.h>
#include <mbedtls/sha256.h>

#include <cstdlib>

int KITE3rdSHA256(const uint8_t *data, size_t len, uint8_t *out, size_t outSize)
{
    if (outSize < 32)
        return -1;
    // The last argument 0 selects SHA-256; 1 would select SHA-224.
    return mbedtls_sha256_ret(data, len, out, 0) == 0 ? 0 : -1;
}

int KITE3rdBase64Encode(const uint8_t *data, size_t len, char **out)
{
    // Every started group of 3 bytes becomes 4 characters, plus the NUL: 5 bytes give 4 * 2 + 1 =
    // 9.
    size_t need = 4 * ((len + 2) / 3) + 1;
    auto *text = static_cast<unsigned char *>(malloc(need));
    if (text == nullptr)
        return KITE3RD_ER_NO_MEMORY;
    size_t written = 0;
    if (mbedtls_base64_encode(text, need, &written, data, len) != 0) {
        free(text);
        return KITE3RD_ER_NO_MEMORY;
    }
    // The library writes no terminator for an empty input.
    text[written] = '\0';
    *out = reinterpret_cast<char *>(text);
    return static_cast<int>(written);
}

int KITE3rdBase64Decode(const char *text, size_t len, uint8_t **out)
{
    if (text == nullptr || len % 4 != 0)
        return KITE3RD_ER_INVALID_ARG;
    // An upper bound, as '=' padding shortens the result: 8 characters reserve 7 bytes for at most
    // 6. The extra byte keeps the request above zero for empty text.
    auto *bytes = static_cast<unsigned char *>(malloc(len / 4 * 3 + 1));
    if (bytes == nullptr)
        return KITE3RD_ER_NO_MEMORY;
    size_t n = 0;
    if (mbedtls_base64_decode(bytes, len / 4 * 3 + 1, &n, reinterpret_cast<const unsigned char *>(text),
                              len) != 0) {
        free(bytes);
        return KITE3RD_ER_INVALID_ARG;
    }
    *out = bytes;
    return static_cast<int>(n);
}

static int aesCrypt(mbedtls_operation_t op, int mode, const uint8_t *in, size_t len, const uint8_t key[32],
                    const uint8_t iv[16], uint8_t *out)
{
    if (mode != 0)
        return -1;
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    size_t outLen = 0;
    int ret = mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC));
    if (ret == 0)
        ret = mbedtls_cipher_setkey(&ctx, key, 256, op);
    if (ret == 0)
        ret = mbedtls_cipher_crypt(&ctx, iv, 16, in, len, out, &outLen);
    // Reached on success and on failure alike, so the key schedule held in the context is always
    // released.
    mbedtls_cipher_free(&ctx);
    return ret == 0 ? static_cast<int>(outLen) : ret;
}

int KITE3rdAESEncrypt(int mode, const uint8_t *in, size_t len, const uint8_t key[32], const uint8_t iv[16],
                      uint8_t *out)
{
    return aesCrypt(MBEDTLS_ENCRYPT, mode, in, len, key, iv, out);
}

int KITE3rdAESDecrypt(int mode, const uint8_t *in, size_t len, const uint8_t key[32], const uint8_t iv[16],
                      uint8_t *out)
{
    return aesCrypt(MBEDTLS_DECRYPT, mode, in, len, key, iv, out);
}
