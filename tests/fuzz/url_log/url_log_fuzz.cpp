// An address the app or the cloud sent, as a log line shows it: whatever the
// text, nothing when it has no leading scheme, else only that scheme and a
// host with its port, taken whole from where a host may start (just after
// the scheme or an '@') up to where a path, a query or a fragment starts;
// never a user, a password or anything after the host. The host is the one the text names (after the last '@'
// before the first '/', '?', '#'), or one after a later '@' only where the
// named one is a user and a password's start.
#include <algorithm>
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
    // Text without a leading scheme is never shown, whatever it holds.
    if (schemeEnd == std::string::npos) {
        require(out == (in.empty() ? "" : "..."));
        return 0;
    }
    const size_t p = schemeEnd + 3;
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
    // The host the text names: after the last '@' of the authority (up to
    // the first '/', '?', '#' after the scheme).
    const size_t authorityEnd = std::min(in.find_first_of("/?#", p), in.size());
    const size_t lastAt = in.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    const size_t named = lastAt == std::string::npos || lastAt < p ? p : lastAt + 1;
    if (in.compare(named, authorityEnd - named, host) == 0)
        return 0;
    // A host from further on only where the named one is a user and the
    // start of a password that holds a '/', '?' or '#' ("user:pa/ss@host"):
    // something other than a port after its colon, no bracket before it.
    const std::string user = in.substr(named, authorityEnd - named);
    const size_t colon = user.find(':');
    require(colon != std::string::npos && colon > 0 && user.find_first_of("[]") > colon &&
            user.find_first_not_of("0123456789", colon + 1) != std::string::npos);
    bool whole = false;
    for (size_t at = in.find('@', authorityEnd); at != std::string::npos; at = in.find('@', at + 1)) {
        const size_t q = at + 1;
        if (in.compare(q, host.size(), host) == 0 &&
            (q + host.size() == in.size() || strchr("/?#", in[q + host.size()]) != nullptr))
            whole = true;
    }
    require(whole);
    return 0;
}
