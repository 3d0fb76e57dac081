// Interface control of the platform: the SIOC*IF* socket ioctls (addresses,
// masks, flags, hardware address, ethtool link) on an AF_INET datagram socket.
//
// Host: interfaces "eth0" and "wlan0" are simulated by files under the sandbox
// root (<root>/sys/class/net/<if>/{operstate,address,ipv4}) that the stand-ins
// of ifconfig, udhcpc and route also read and write. With CAMAPP_REAL_NET=1
// (tests inside a network namespace of their own) the real ioctls run.
#pragma once
#include <net/if.h>

int netif_ioctl(unsigned long request, struct ifreq *ifr);
