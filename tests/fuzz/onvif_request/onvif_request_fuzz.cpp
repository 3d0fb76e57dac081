// The ONVIF kit's request road as a client drives it: the HTTP request is cut
// from the bytes, its SOAP envelope checked, the WS-UsernameToken verified
// and the operation run against a stub program that accepts everything
// (subscriptions start afresh with each input).
#include <cstdint>
#include <string>

#include "../fuzz_require.h"
#include "onvif_internal.h"
#include "onvif_peer.h"

using namespace onvifkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        const OnvifKitSteps steps = StubOnvifSteps();
        return onvif_kit_set_steps(&steps) == 0;
    }();
    require(ready);
    ConfigDefaults(&g_cfg);
    EventsReset();
    g_cfg.need_auth = 1;
    g_cfg.user_num = 1;
    snprintf(g_cfg.users[0].username, sizeof g_cfg.users[0].username, "admin");
    snprintf(g_cfg.users[0].password, sizeof g_cfg.users[0].password, "s3cret");
    std::string wire(reinterpret_cast<const char *>(data), size);
    HttpRequest req;
    size_t used = 0;
    int r = ParseHttp(wire, &req, &used);
    require(r == 0 || r == 1 || (r >= 400 && r < 600));
    if (r != 1)
        return 0;
    require(used <= wire.size() && req.body.size() <= kMaxBodyBytes);
    OpContext parked;
    bool park = false;
    HttpReply reply = ProcessRequest(req, "127.0.0.1", 8000, &parked, &park);
    require(park || (reply.code >= 200 && reply.code < 600 && !reply.body.empty()));
    return 0;
}
