// An address the app or the cloud sent, as a log line shows it: whatever the
// text, only its leading scheme and a host with its port, taken whole from
// where a host may start (the beginning or just after an '@') up to where a
// path, a query or a fragment starts; never a user, a password or anything
// after the host.
#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "url_allow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A C string, as the handlers hand it over.
    const std::string in(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const std::string out = UrlForLog(in.c_str());
    require(out.find('@') == std::string::npos);
    const size_t schemeEnd = out.find("://");
    const size_t p = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    require(in.compare(0, p, out, 0, p) == 0);
    std::string host = out.substr(p);
    if (host.empty()) {
        require(in.size() == p);
        return 0;
    }
    if (host == "...")
        return 0;
    for (const char *suffix : {"/...", "/"})
        if (host.size() > strlen(suffix) && host.ends_with(suffix)) {
            host.resize(host.size() - strlen(suffix));
            break;
        }
    require(!host.empty() && host.find_first_of("/?#") == std::string::npos);
    bool whole = false;
    for (size_t q = p;;) {
        if (in.compare(q, host.size(), host) == 0 &&
            (q + host.size() == in.size() || strchr("/?#", in[q + host.size()]) != nullptr))
            whole = true;
        const size_t at = in.find('@', q);
        if (at == std::string::npos)
            break;
        q = at + 1;
    }
    require(whole);
    return 0;
}
