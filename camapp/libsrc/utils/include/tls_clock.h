// The time a TLS peer's certificate is checked at. OpenSSL reads the clock,
// which holds UTC + zone - 8 h (wall_clock.h): a certificate within the
// zone's shift of either end of its validity would be taken as not yet or
// no longer valid. These set the check to true UTC now; the time is fixed
// once set, so each connection sets it afresh.
#pragma once
#include <curl/curl.h>

// Sets an OpenSSL SSL_CTX's certificate check to true UTC now.
void TlsCheckAtTrueUtc(void *sslCtx);

// The same as a libcurl CURLOPT_SSL_CTX_FUNCTION (the OpenSSL back end),
// which libcurl calls before each TLS connection: CURLE_OK.
CURLcode CurlCheckAtTrueUtc(CURL *curl, void *sslCtx, void *userdata);
