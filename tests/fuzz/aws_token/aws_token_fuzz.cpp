// The object-storage token reply (a cloud answer) over any bytes: the
// credentials it leaves are whole texts of the reply, and the expiration
// reader stops at six numbers.
#include <cstdint>
#include <string>
#include <string_view>

#include "../fuzz_require.h"
#include "aws_put_hls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view reply(reinterpret_cast<const char *>(data), size);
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
