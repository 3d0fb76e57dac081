// The object-storage token reply (a cloud answer) over any bytes: the piece
// taker copies only what fits its buffer, the credentials it leaves are
// whole texts of the reply, and the expiration reader stops at six numbers.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "../fuzz_require.h"
#include "aws_put_hls.h"
#include "cloud_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view reply(reinterpret_cast<const char *>(data), size);
    // A buffer of the first byte's size, exactly (a write past it is caught).
    const int cap = size > 0 ? data[0] : 0;
    std::string buf(static_cast<size_t>(cap), '#');
    CurlToken token{buf.data(), cap, 1};
    const size_t taken = TokenReplyWriteFn(reply.data(), 1, size, &token);
    require(taken == 0 || taken == size);
    require(token.nCurlRet == 0 || token.nCurlRet == 403 || token.nCurlRet == 404 || token.nCurlRet == -4);
    require((taken == size && size > 0) == (token.nCurlRet == 0 && size > 0));
    require(taken == 0 || (memcmp(buf.data(), reply.data(), size) == 0 && buf[size] == '\0'));
    const int r = Aws_ParseToken(reply);
    require(r == 0 || r == -1);
    const AwsStorageToken t = Aws_TokenSnapshot();
    require(r == 0 || (t.storage.empty() && t.SessionToken.empty() && t.endTime == 0));
    require(t.SessionToken.size() <= size && t.Expiration.size() <= size);
    int when[6] = {};
    const std::string text(reply);
    const int n = Aws_ParseAwsExpire(when, text.c_str());
    require(n >= 0 && n <= 6);
    Aws_CompAwsExpire();
    return 0;
}
