// Soft access-point library of the platform: runs hostapd with
// "/data/wifi/hostapd.conf" and a DHCP server for the given range.
// Host: the running state is the file <root>/tmp/host_wifi/softap.
#pragma once

int softap_set_ip_range(const char *ip, const char *start, const char *end);
int softap_enable();
int softap_disable();
// 0 while the access point's daemons run, non-zero otherwise.
int is_softap_already_enabled();
