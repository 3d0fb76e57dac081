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

// A host and port as an address names them: a name or IPv4 address
// (letters, digits, '-', '.', '_') or an IPv6 address in brackets, then at
// most ":" and five digits.
bool HostAndPort(std::string_view t)
{
    size_t end = 0;
    if (t.starts_with('[')) {
        end = t.find(']');
        if (end == std::string_view::npos || end == 1)
            return false;
        for (char c : t.substr(1, end - 1))
            if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
        end++;
    } else {
        end = std::min(t.find(':'), t.size());
        if (end == 0)
            return false;
        for (char c : t.substr(0, end))
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
                return false;
    }
    const std::string_view port = t.substr(end);
    if (port.empty())
        return true;
    return port[0] == ':' && port.size() >= 2 && port.size() <= 6 &&
           std::all_of(port.begin() + 1, port.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
}

// "user:password" with a password that is not a port: the form of user
// information, which no host has.
bool UserAndPassword(std::string_view t)
{
    const size_t colon = t.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == t.size())
        return false;
    const std::string_view user = t.substr(0, colon), password = t.substr(colon + 1);
    return user.find_first_of("[]") == std::string_view::npos &&
           !std::all_of(password.begin(), password.end(),
                        [](char c) { return isdigit(static_cast<unsigned char>(c)); });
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
    const std::string_view u(url);
    // A scheme only at the start: a "://" further on belongs to a path or a
    // query ("?next=https://...").
    size_t schemeLen = 0;
    if (!u.empty() && isalpha(static_cast<unsigned char>(u[0]))) {
        size_t i = 1;
        while (i < u.size() && (isalnum(static_cast<unsigned char>(u[i])) || strchr("+-.", u[i]) != nullptr))
            i++;
        if (u.substr(i).starts_with("://"))
            schemeLen = i + 3;
    }
    // Text without a scheme may be anything the app or the cloud sent in an
    // address's place: a bare token, a key, "name:secret". None of it is
    // shown.
    if (schemeLen == 0)
        return u.empty() ? "" : "...";
    const std::string_view rest = u.substr(schemeLen);
    // The host starts at the beginning or after an '@'. Which '@' ends the
    // user information is unknowable when a password holds '/', '?', '#' or
    // '@' of its own ("user:pa/ss@host"), and an '@' may as well sit in a
    // path or a query ("/?mail=a@b.example"): each place may be the host or
    // a secret. So a host is written only when exactly one of them has the
    // form of a host and port; with none or several, none is. The place the
    // text names as its host (after the last '@' before the first '/', '?',
    // '#') is one of them whatever its form, unless it may be the start of a
    // password holding '/', '?', '#' ("user:pa"): a host the check does not
    // take ("h.example:", "müller.example") leaves an '@' further on a query
    // or a path, never the host.
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const size_t lastAt = rest.substr(0, authorityEnd).rfind('@');
    const size_t named = lastAt == std::string_view::npos ? 0 : lastAt + 1;
    std::string_view host;
    int hosts = 0;
    for (size_t start = 0;;) {
        const std::string_view candidate = rest.substr(start, rest.find_first_of("/?#", start) - start);
        if (HostAndPort(candidate)) {
            host = candidate;
            hosts++;
        } else if (start == named && !UserAndPassword(candidate)) {
            hosts = -1; // no host can be told apart from a secret
            break;
        }
        const size_t at = rest.find('@', start);
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }
    std::string out(u.substr(0, schemeLen));
    if (hosts != 1)
        return rest.empty() ? out : out + "...";
    out.append(host);
    // Whatever follows the host may be a secret: a token in the path
    // (webhooks, bots, stream keys), a bare query, a signature.
    const std::string_view after = rest.substr(static_cast<size_t>(host.data() - rest.data()) + host.size());
    if (!after.empty())
        out += after == "/" ? "/" : "/...";
    return out;
}
