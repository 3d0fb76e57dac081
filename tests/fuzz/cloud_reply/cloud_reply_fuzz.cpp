// The readers of the cloud's replies over any bytes: the alarm-push reply,
// the text readers of the certificate and log-upload replies, the UID
// unwrapping. Each must stay inside the reply and its output buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "AlarmCloud.h"
#include "AwsIot.h"
#include "libuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    // The size byte picks a small buffer so the too-long paths run too.
    const int cap = size > 0 ? 8 + data[0] % 120 : 8;
    std::string buf(static_cast<size_t>(cap), '\0');
    CurlToken token{buf.data(), cap, 0};
    Orv_WriteData(text, size, &token);
    require(strnlen(buf.data(), buf.size()) < buf.size());

    token.nCurlRet = 0;
    ExtractString2(buf.data(), "\"img_url_list\"", text, size, &token);
    const std::string list(buf.c_str());
    char address[512];
    if (Extract_String3(address, list.c_str()) == 1)
        require(strlen(address) < sizeof address);

    std::string reply(text, size);
    std::string work;
    string_n_clear(reply.c_str(), &work);
    char value[64];
    for (int i = 0; i < 4 && ParseString(value, sizeof value, "\"put_url\"", &work) == 1; ++i)
        require(strlen(value) < sizeof value);

    char uid[33];
    if (SyslinkExtractString(uid, sizeof uid, "\"uid\"", text, size) == 1)
        require(strlen(uid) < sizeof uid);
    unbase642(reply.c_str());
    return 0;
}
