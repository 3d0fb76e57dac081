#include "url_allow.h"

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

} // namespace

int UrlHostAllowed(const char *url, const char *scheme, const char *patterns)
{
    if (url == nullptr || scheme == nullptr || patterns == nullptr)
        return 0;
    std::string_view u(url);
    const std::string prefix = Lower(scheme) + "://";
    if (u.size() < prefix.size() || Lower(u.substr(0, prefix.size())) != prefix)
        return 0;
    u.remove_prefix(prefix.size());
    const std::string_view authority = u.substr(0, u.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return 0;
    const std::string host = Lower(authority.substr(0, authority.find(':')));
    if (host.empty() || host.front() == '.' || host.back() == '.')
        return 0;
    for (char c : host)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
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
