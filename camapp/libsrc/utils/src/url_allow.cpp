#include "url_allow.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

bool Matches(const std::string &host, std::string_view pattern)
{
    if (pattern.starts_with("*."))
        pattern.remove_prefix(1);
    const std::string p = Lower(pattern);
    if (p.empty())
        return false;
    if (p[0] != '.')
        return host == p;
    return host.size() > p.size() && host.compare(host.size() - p.size(), p.size(), p) == 0;
}

// The lower-case host of url and the text after a colon in its authority
// (*hasPort: there is a colon); false when the scheme differs or the host is
// not acceptable.
bool ParseHost(const char *url, const char *scheme, std::string *host, std::string_view *port, bool *hasPort)
{
    if (url == nullptr || scheme == nullptr)
        return false;
    std::string_view u(url);
    const std::string prefix = Lower(scheme) + "://";
    if (u.size() < prefix.size() || Lower(u.substr(0, prefix.size())) != prefix)
        return false;
    u.remove_prefix(prefix.size());
    const std::string_view authority = u.substr(0, u.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return false;
    const size_t colon = authority.find(':');
    *host = Lower(authority.substr(0, colon));
    *hasPort = colon != std::string_view::npos;
    *port = *hasPort ? authority.substr(colon + 1) : std::string_view();
    if (host->empty() || host->front() == '.' || host->back() == '.')
        return false;
    for (char c : *host)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

} // namespace

int UrlWellFormed(const char *url, const char *scheme)
{
    std::string host;
    std::string_view port;
    bool hasPort = false;
    if (!ParseHost(url, scheme, &host, &port, &hasPort))
        return 0;
    for (const char *p = url; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '`')
            return 0;
    }
    if (hasPort) {
        if (port.empty() || port.size() > 5)
            return 0;
        unsigned value = 0;
        for (char c : port) {
            if (!isdigit(static_cast<unsigned char>(c)))
                return 0;
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535)
            return 0;
    }
    return 1;
}

int UrlHostAllowed(const char *url, const char *scheme, const char *patterns)
{
    std::string host;
    std::string_view port;
    bool hasPort = false;
    // The address also goes onto request lines (the RTSP push): it must be
    // well-formed as well as allowed.
    if (patterns == nullptr || !UrlWellFormed(url, scheme) || !ParseHost(url, scheme, &host, &port, &hasPort))
        return 0;
    std::string_view rest(patterns);
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(" ,\t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(" ,\t");
        if (Matches(host, rest.substr(0, end)))
            return 1;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return 0;
}

std::string UrlForLog(const char *url)
{
    if (url == nullptr)
        return "";
    std::string_view u(url);
    const size_t schemeEnd = u.find("://");
    const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const size_t authorityEnd = std::min(u.find_first_of("/?#", authorityStart), u.size());
    const std::string_view authority = u.substr(authorityStart, authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    std::string out(u.substr(0, authorityStart));
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    // Whatever follows the authority may be a secret: a token in the path
    // (webhooks, bots, stream keys), a bare query, a signature.
    const std::string_view rest = u.substr(authorityEnd);
    if (!rest.empty())
        out += rest == "/" ? "/" : "/...";
    return out;
}
