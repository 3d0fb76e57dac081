// The RTSP push client's reader of ingest-server replies over any bytes: a
// status of three digits, a session id of at most 128 characters, and a body
// length within the reply bound.
#include <cstdint>

#include "../fuzz_require.h"
#include "rtsp_push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RtspPushReply r;
    const bool ok = RtspPushParseReply(reinterpret_cast<const char *>(data), size, &r);
    require(ok || (r.status == 0 && r.session.empty()));
    require(r.status >= 0 && r.status <= 999);
    require(r.session.size() <= 128 && r.session.find_first_of("; \t") == std::string::npos);
    require(r.contentLength <= 10 * 4096 + 9);
    return 0;
}
