// Address texts of the connection layer as peers and masters send them:
// numeric IPv4/IPv6 text into netaddr records and back, host lists of a
// numeric name, and the IPv4 text helpers. Input: a 16-bit port, then the
// text. Names are only looked up once they parsed as numeric (no resolver
// traffic).
#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "kcl_netaddr.h"

namespace {

bool listHas(const KclHostList *l, const netaddr &a)
{
    const KclHostNode *n = l->head;
    for (int i = 0; i < l->count; i++, n = n->next)
        if (n->addr.family == a.family && memcmp(n->addr.address, a.address, 16) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 512)
        return 0;
    const uint16_t port = uint16_t(data[0] | data[1] << 8);
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);

    netaddr a;
    if (kcl_netaddr_put_content(text.c_str(), port, &a) == 0) {
        require(a.family == NETADDR_IPV4 || a.family == NETADDR_IPV6);
        require(a.port == port);
        char printed[64];
        uint16_t p = 0;
        uint8_t family = 0xFF;
        require(kcl_netaddr_get_content(&a, sizeof printed, printed, &p, &family) == 0);
        require(p == port && family == a.family);
        netaddr b;
        require(kcl_netaddr_put_content(printed, port, &b) == 0);
        require(kcl_netaddr_equal(&a, &b) && b.family == a.family);
        uint8_t shortForm[16];
        kcl_netaddr_to_short(&a, shortForm);
        require(shortForm[0] == a.family && memcmp(shortForm + 4, a.address, 12) == 0);

        KclHostList *v4 = nullptr, *v6 = nullptr;
        if (kcl_lookup_host(text.c_str(), &v4, &v6) == 0) {
            require(listHas(a.family == NETADDR_IPV4 ? v4 : v6, a));
            kcl_free_host_list(v4);
            kcl_free_host_list(v6);
        }
    }

    sockaddr_in sa;
    make_ipv4_sockaddr(&sa, text.c_str(), port);
    require(sa.sin_port == port);
    if (sa.sin_addr.s_addr != INADDR_NONE) {
        sockaddr_in back;
        make_ipv4_sockaddr(&back, ipAddrInt2Str(sa.sin_addr.s_addr), port);
        require(back.sin_addr.s_addr == sa.sin_addr.s_addr);
        char printed[INET_ADDRSTRLEN];
        require(kcl_sockaddr_to_ip_string(&sa, sizeof printed, printed) == 0);
        require(strcmp(printed, ipAddrInt2Str(sa.sin_addr.s_addr)) == 0);
    }
    return 0;
}
