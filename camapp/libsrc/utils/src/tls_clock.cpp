/*
 * Makes OpenSSL check certificate dates against UtcNow() instead of the system clock, directly or
 * as a curl SSL-context callback.
 */
#include "tls_clock.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "wall_clock.h"

void TlsCheckAtTrueUtc(void *sslCtx)
{
    if (sslCtx != nullptr)
        X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(static_cast<SSL_CTX *>(sslCtx)), UtcNow());
}

CURLcode CurlCheckAtTrueUtc(CURL *, void *sslCtx, void *)
{
    TlsCheckAtTrueUtc(sslCtx);
    return CURLE_OK;
}
