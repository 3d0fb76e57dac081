// Wi-Fi station library of the platform. It runs the supplicant for the
// network described by "/data/wifi/wpa_supplicant.conf" and reports events to
// the call-back: 0 disconnected, 1 scan results ready, 2 start DHCP,
// 3 network does not exist, 4 wrong password, 5 rejected, 6 aborted, 7 unknown.
//
// Host: the air is scripted by <root>/tmp/host_wifi/networks, one access point
// a line: "ssid<TAB>passphrase<TAB>channel<TAB>dBm". A join succeeds when the
// configured SSID and pass phrase match a line; wlan0's state files under the
// root and the wpa_cli stand-in's status then show the link.
#pragma once

typedef void (*sta_event_cb)(int event, int value);

struct scan_entry {          // 64 bytes, the library's layout
    int channel;             // byte 0
    int signal;              // byte 4, dBm
    char resv[22];
    char ssid[34];           // byte 30
};
static_assert(sizeof(scan_entry) == 64, "scan entry is 64 bytes");

struct scan_info {
    int num;                 // hotspots
    scan_entry *entries;     // owned by the library, valid until the next scan
};

int sta_enable(sta_event_cb cb);
int sta_disable();
int sta_scan();
int sta_scan_results(scan_info *out);
