// Addresses of the connection layer: the 20-byte netaddr record (IPv4 and
// IPv6 alike), host lookup into address lists, and small conversions.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "ttk_mutex.h"

class TConnection;

enum : uint8_t { NETADDR_IPV4 = 0, NETADDR_IPV6 = 1 };

struct netaddr {
    uint8_t family;       // NETADDR_IPV4 / NETADDR_IPV6
    uint16_t port;        // as the caller passed it (network order in this layer)
    uint8_t address[16];  // IPv4 in the first 4 bytes, the rest zero
};
static_assert(sizeof(netaddr) == 20);

// Equal when ports and the 16 address bytes are equal (family not compared).
bool kcl_netaddr_equal(const netaddr *a, const netaddr *b);
// The 16-byte short form: family, 0, port as stored, first 12 address bytes.
void kcl_netaddr_to_short(const netaddr *a, uint8_t out[16]);

struct KclHostNode {
    netaddr addr;  // port 0
    KclHostNode *next;
    KclHostNode *prev;
};

// Counted circular doubly linked list with its own mutex.
struct KclHostList {
    TtkMutex lock;
    int count;
    KclHostNode *head;
};

// -> 0, -2 when the name cannot be resolved, -58 out of memory. Either out
// may be null; the caller frees the lists it got with kcl_free_host_list.
int kcl_lookup_host(const char *host, KclHostList **ipv4, KclHostList **ipv6);
int kcl_free_host_list(KclHostList *list);

// Numeric text only. -> 0 or -46.
int kcl_netaddr_put_content(const char *text, uint16_t port, netaddr *out);
// IPv6 prints as eight 4-digit lower-case groups. -> 0 or -46.
int kcl_netaddr_get_content(const netaddr *a, size_t size, char *text, uint16_t *port, uint8_t *family);
int kcl_sockaddr_to_ip_string(const struct sockaddr_in *addr, size_t size, char *out);
// An IPv6 answer (NAT64) gives family 1 with the synthesised address.
int kcl_sockaddr_to_ip_addr(const struct sockaddr_in *addr, int unused, netaddr *out);
// Whether an address text names a NAT64 address: it holds ':' and
// "64:ff9b" (the well-known prefix 64:ff9b::/96, and the local-use
// 64:ff9b:1::/48).
bool kcl_is_nat64_text(const char *text);
// The IPv6 form of an IPv4 socket address behind a NAT64 translator: the
// 12 bytes of the translator's /96 prefix, then the IPv4 address; the port
// kept. -> 0, -1 for a null argument.
int kcl_netaddr_nat64(const uint8_t prefix[12], const struct sockaddr_in *addr, netaddr *out);
// -> 0: no conversion (callers use the text as it is).
int kcl_convert_to_IPv4_addr(const char *text);
struct sockaddr_in *make_ipv4_sockaddr(struct sockaddr_in *out, const char *text, uint16_t port);
// Text in one static buffer, overwritten by each call.
const char *ipAddrInt2Str(uint32_t addr);

// Sends msg to the broadcast address of every local interface; port in
// network order. -> the last send result, or the interface count (0) when
// there is none.
int Broadcast_Message_By_Netmask(TConnection *conn, uint8_t *msg, int len, uint16_t port, int flag);
// Broadcasts sent so far.
uint32_t kcl_BroadcastCount();
