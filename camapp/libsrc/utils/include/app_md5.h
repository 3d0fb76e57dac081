// MD5 message digest (RFC 1321), used to check downloaded firmware and voice
// files. These functions have C++ linkage on purpose: the crypto library
// exports C functions of the same names whose final step takes the digest
// first, and the two must not bind to each other.
#pragma once
#include <cstdint>
#include <string>

struct MD5_CTX {
    uint32_t count[2];  // message length in bits, low word first
    uint32_t state[4];
    unsigned char buffer[64];
};

void MD5_Init(MD5_CTX *ctx);
void MD5_Update(MD5_CTX *ctx, const void *data, unsigned int len);
void MD5_Final(MD5_CTX *ctx, unsigned char digest[16]);
// MD5_Final as 32 lower-case hexadecimal digits, the form packages are named
// and checked by.
std::string MD5_FinalHex(MD5_CTX *ctx);

// Internal steps, shown for the record's sake.
void MD5_Transform(uint32_t state[4], const unsigned char block[64]);
void MD5_Encode(unsigned char *out, const uint32_t *in, unsigned int len);
void MD5_Decode(uint32_t *out, const unsigned char *in, unsigned int len);
