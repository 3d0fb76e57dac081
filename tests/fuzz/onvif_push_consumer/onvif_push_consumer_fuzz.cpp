// The consumer address a Subscribe request names, as the event service reads
// it before it POSTs notifications there: an address it takes must give a
// numeric IPv4 destination with a real port and a path that keeps the POST's
// request line one line of three words.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "onvif_internal.h"

using namespace onvifkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string address(reinterpret_cast<const char *>(data), size);
    PushTarget t;
    if (!ParsePushTarget(address, &t))
        return 0;
    require(t.to.sin_family == AF_INET && t.to.sin_port != 0);
    require(address == "http://" + t.host + (t.path == "/" && address.size() == 7 + t.host.size() ? "" : t.path));
    require(!t.path.empty() && t.path[0] == '/');
    for (unsigned char ch : t.path + t.host)
        require(ch > ' ' && ch != 0x7f);
    char text[INET_ADDRSTRLEN];
    require(inet_ntop(AF_INET, &t.to.sin_addr, text, sizeof text) != nullptr);
    require(t.host.compare(0, strlen(text), text) == 0);
    return 0;
}
