#!/bin/sh
# Stand-in for a system tool on the host platform. Installed under the tool's
# name; records its argument line in <root>/tmp/standins.log, prints what the
# real tool would print and changes nothing on the machine.
#
# Tests steer it through files under <root>/tmp/standins/:
#   <tool>.out     printed instead of the built-in output
#   <tool>.status  exit status (default 0)
# With CAMAPP_EXEC_REALNET=1 (camapp-exec --real-net, inside a network
# namespace of the test's own) the network tools run the real ones.

tool=${0##*/}
root=${CAMAPP_ROOT:-/}
root=${root%/}

# This script is also "cat" in our folder: its own reads take the real one.
cat() { /bin/cat "$@"; }

# The first line of a file in $line, empty when there is none. A builtin read:
# the program reads a link state every 200 ms, and a process per file read
# was most of what each read cost.
read_line() {   # <file>
    line=
    { IFS= read -r line <"$1"; } 2>/dev/null || :
}

# A link's state follows its cable: operstate is "up" while admin is up and
# carrier is 1 (the folder of a simulated interface holds all three). The
# pair it was derived from is kept in link_seen.
derive_operstate() {   # <interface folder>
    read_line "$1/admin"
    admin=$line
    read_line "$1/carrier"
    carrier=$line
    if [ "$admin" = up ] && [ "$carrier" = 1 ]; then echo up; else echo down; fi >"$1/operstate"
    echo "$admin $carrier" >"$1/link_seen"
}

# cat reads the simulated interfaces' operstate for the program. A cable pulled
# or plugged in by writing <if>/carrier (or admin) is a new link state:
# operstate is derived again before it is read. Until admin or carrier
# change, operstate stays as written (the tests set it directly). A read
# changes nothing else and is not logged. When it reads nothing else, the
# text is printed with builtins: /bin/cat would be one more program started
# on each of the program's reads.
if [ "$tool" = cat ]; then
    only_links=$#
    for f in "$@"; do
        case $f in
        */class/net/*/operstate)
            d=${f%/operstate}
            [ -f "$d/carrier" ] && [ -r "$f" ] || { only_links=0; continue; }
            read_line "$d/admin"
            now=$line
            read_line "$d/carrier"
            now="$now $line"
            if [ ! -f "$d/link_seen" ]; then
                echo "$now" >"$d/link_seen"
            else
                read_line "$d/link_seen"
                [ "$line" = "$now" ] || derive_operstate "$d"
            fi
            ;;
        *) only_links=0 ;;
        esac
    done
    if [ "$only_links" -gt 0 ]; then
        for f in "$@"; do
            while IFS= read -r line; do printf '%s\n' "$line"; done <"$f"
            [ -z "$line" ] || printf '%s' "$line" # a last line without its newline
        done
        exit 0
    fi
    exec /bin/cat "$@"
fi

# Our own folder, which real_tool leaves out. Worked out after cat's reads,
# which do not need it: it takes a subshell, a process more on every read.
self_dir=$(cd "${0%/*}" && pwd)

mkdir -p "$root/tmp" 2>/dev/null
printf '%s\n' "$tool${*:+ $*}" >>"$root/tmp/standins.log"

# The real tool of this name, searched in PATH without our own folder.
real_tool() {
    old_ifs=$IFS
    IFS=:
    for d in $PATH /usr/sbin /sbin /usr/bin /bin; do
        [ "$d" = "$self_dir" ] && continue
        if [ -x "$d/$tool" ]; then
            IFS=$old_ifs
            echo "$d/$tool"
            return 0
        fi
    done
    IFS=$old_ifs
    return 1
}

if [ "$CAMAPP_EXEC_REALNET" = 1 ]; then
    case $tool in
    udhcpc)
        # The lease is applied by our own script, so the name server lands in
        # the sandbox root's resolv.conf and never in the machine's; discovers
        # go out every second, as a lost first one must not miss the window
        # in which the program reads the address.
        real=$(real_tool) || { echo "$tool: not found" >&2; exit 127; }
        exec "$real" -T 1 -s "$self_dir/udhcpc.script" "$@"
        ;;
    ifconfig | route | ip | udhcpd | wpa_supplicant | wpa_cli | hostapd | dnsmasq | iwlist | iwconfig | iwpriv)
        real=$(real_tool) || { echo "$tool: not found" >&2; exit 127; }
        exec "$real" "$@"
        ;;
    killall)
        # Only processes of this network namespace.
        sig=TERM
        case $1 in -[0-9]* | -[A-Z]*) sig=${1#-}; shift ;; esac
        ns=$(readlink /proc/self/ns/net)
        for name in "$@"; do
            for pid in $(pgrep -x "$name"); do
                [ "$(readlink "/proc/$pid/ns/net")" = "$ns" ] && kill "-$sig" "$pid"
            done
        done
        exit 0
        ;;
    esac
fi

ctl="$root/tmp/standins"
status=0
[ -f "$ctl/$tool.status" ] && status=$(cat "$ctl/$tool.status")
if [ -f "$ctl/$tool.out" ]; then
    cat "$ctl/$tool.out"
    exit "$status"
fi

# The program names the root's files relative to it (its working directory):
# "dev/x" -> "<root>/dev/x", so they compare with the absolute forms.
rooted() {
    case $1 in
    /* | -*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$root" "$1" ;;
    esac
}

# Simulated interfaces (shared with the platform's interface and Wi-Fi calls):
# <root>/sys/class/net/<if>/{admin,carrier,operstate,address,ipv4} and
# <root>/proc/net/route. operstate is "up" while admin is up and carrier is 1.
sim_if() { [ -n "$root" ] && [ -d "$root/sys/class/net/$1" ]; }
sim_admin() {   # <if> up|down
    echo "$2" >"$root/sys/class/net/$1/admin"
    derive_operstate "$root/sys/class/net/$1"
}
sim_route_default() {   # <gateway> <if>, or nothing to remove the default route
    rt="$root/proc/net/route"
    [ -n "$root" ] || return 0
    mkdir -p "$root/proc/net"
    printf 'Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n' >"$rt.new"
    [ -f "$rt" ] && awk -F'\t' '$1 != "Iface" && $2 != "00000000"' "$rt" >>"$rt.new"
    if [ -n "$1" ]; then
        hex=$(printf '%s' "$1" | awk -F. '{ printf "%02X%02X%02X%02X", $4, $3, $2, $1 }')
        printf '%s\t00000000\t%s\t0003\t0\t0\t0\t00000000\t0\t0\t0\n' "$2" "$hex" >>"$rt.new"
    fi
    mv "$rt.new" "$rt"
}

iface_block() {
    case $1 in
    lo)
        cat <<OUT
lo        Link encap:Local Loopback
          inet addr:127.0.0.1  Mask:255.0.0.0
          UP LOOPBACK RUNNING  MTU:65536  Metric:1

OUT
        ;;
    *)
        cat <<OUT
$1      Link encap:Ethernet  HWaddr 00:11:22:33:44:55
          inet addr:192.168.1.100  Bcast:192.168.1.255  Mask:255.255.255.0
          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1
          RX packets:1024 errors:0 dropped:0 overruns:0 frame:0
          TX packets:512 errors:0 dropped:0 overruns:0 carrier:0

OUT
        ;;
    esac
}

case $tool in
ifconfig)
    if [ $# -ge 2 ] && sim_if "$1"; then
        case $2 in
        up | down) sim_admin "$1" "$2" ;;
        hw) [ "$3" = ether ] && printf '%s\n' "$4" | tr 'A-F' 'a-f' >"$root/sys/class/net/$1/address" ;;
        esac
        exit "$status"
    fi
    case $# in
    0) iface_block eth0; iface_block lo ;;
    1) if [ "$1" = -a ]; then iface_block eth0; iface_block lo; iface_block wlan0; else iface_block "$1"; fi ;;
    esac
    ;;
route)
    case "$*" in
    "del default") sim_route_default ;;
    "add default gw "*) sim_if "$5" && sim_route_default "$4" "$5" ;;
    esac
    if [ $# -eq 0 ] || [ "$1" = -n ]; then
        cat <<OUT
Kernel IP routing table
Destination     Gateway         Genmask         Flags Metric Ref    Use Iface
0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0
192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0
OUT
    fi
    ;;
udhcpc)
    # The lease: 192.168.1.100/24 from 192.168.1.1 on the -i interface.
    ifname=""
    while [ $# -gt 0 ]; do [ "$1" = -i ] && ifname=$2; shift; done
    if [ -n "$ifname" ] && sim_if "$ifname"; then
        echo "192.168.1.100 255.255.255.0 192.168.1.255" >"$root/sys/class/net/$ifname/ipv4"
        sim_route_default 192.168.1.1 "$ifname"
    fi
    echo "udhcpc: started, v1.36.1"
    echo "udhcpc: broadcasting discover"
    echo "udhcpc: lease of 192.168.1.100 obtained from 192.168.1.1, lease time 86400"
    ;;
wpa_supplicant)
    echo "Successfully initialized wpa_supplicant"
    ;;
wpa_cli)
    case " $* " in
    *" status "*)
        # The platform's Wi-Fi station keeps the link state.
        if [ -f "$root/tmp/host_wifi/wpa_status" ]; then
            cat "$root/tmp/host_wifi/wpa_status"
            exit "$status"
        fi
        cat <<OUT
bssid=00:11:22:33:44:66
ssid=HomeNet
key_mgmt=WPA2-PSK
wpa_state=COMPLETED
ip_address=192.168.1.100
OUT
        ;;
    *) echo OK ;;
    esac
    ;;
hostapd)
    echo "wlan0: interface state UNINITIALIZED->ENABLED"
    echo "wlan0: AP-ENABLED"
    ;;
iwlist)
    cat <<OUT
wlan0     Scan completed :
          Cell 01 - Address: 00:11:22:33:44:66
                    Channel:6
                    Frequency:2.437 GHz (Channel 6)
                    Quality=60/70  Signal level=-50 dBm
                    Encryption key:on
                    ESSID:"HomeNet"
          Cell 02 - Address: 00:11:22:33:44:77
                    Channel:11
                    Frequency:2.462 GHz (Channel 11)
                    Quality=30/70  Signal level=-80 dBm
                    Encryption key:on
                    ESSID:"Neighbour"
OUT
    ;;
iwconfig)
    cat <<OUT
wlan0     IEEE 802.11  ESSID:"HomeNet"
          Mode:Managed  Frequency:2.437 GHz  Access Point: 00:11:22:33:44:66
          Bit Rate=72.2 Mb/s   Tx-Power=20 dBm
          Link Quality=60/70  Signal level=-50 dBm
OUT
    ;;
mkfs.vfat)
    # On a card node inside the sandbox root (<root>/dev/mmcblk0p1): fails
    # when the node is missing, else empties the card folder <root>/mnt/sdcard.
    dev=""
    for a in "$@"; do dev=$a; done
    dev=$(rooted "$dev")
    case $dev in
    "$root"/dev/*)
        if [ -n "$root" ] && [ ! -e "$dev" ]; then
            echo "mkfs.fat: unable to open $dev: No such file or directory" >&2
            exit 1
        fi
        [ -n "$root" ] && [ -d "$root/mnt/sdcard" ] && find "$root/mnt/sdcard" -mindepth 1 -delete
        ;;
    esac
    echo "mkfs.fat 4.2 (2021-01-31)"
    ;;
fdisk)
    # A script on standard input that ends with "w" on a card node inside the
    # sandbox root creates its partition node <node>p1; a missing node fails.
    dev=""
    for a in "$@"; do dev=$a; done
    dev=$(rooted "$dev")
    case $dev in
    "$root"/dev/*)
        if [ -n "$root" ] && [ ! -e "$dev" ]; then
            echo "fdisk: cannot open $dev: No such file or directory" >&2
            exit 1
        fi
        if [ -n "$root" ] && [ ! -t 0 ] && grep -qx 'w' && [ "$status" = 0 ]; then
            : >"${dev}p1"
        fi
        ;;
    esac
    cat <<OUT
Disk /dev/mmcblk0: 29.72 GiB, 31914983424 bytes, 62333952 sectors
Units: sectors of 1 * 512 = 512 bytes
Device         Boot Start      End  Sectors  Size Id Type
/dev/mmcblk0p1       8192 62333951 62325760 29.7G  c W95 FAT32 (LBA)
OUT
    ;;
mount)
    # mount -t TYPE DEV DIR on a node inside the sandbox root: listed in
    # <root>/proc/mounts when DEV exists (status 32 otherwise).
    if [ $# -ge 2 ] && [ -n "$root" ]; then
        eval "dir=\${$#}"
        eval "dev=\${$(($# - 1))}"
        dir=$(rooted "$dir")
        dev=$(rooted "$dev")
        case $dev in
        "$root"/dev/*)
            if [ ! -e "$dev" ]; then
                echo "mount: $dir: special device $dev does not exist." >&2
                exit 32
            fi
            [ "$status" = 0 ] || exit "$status"
            mkdir -p "$root/proc" "$dir"
            line=$(printf '%s %s vfat rw,relatime 0 0' "$(printf '%s' "$dev" | sed 's/ /\\040/g')" \
                "$(printf '%s' "$dir" | sed 's/ /\\040/g')")
            grep -qxF "$line" "$root/proc/mounts" 2>/dev/null || printf '%s\n' "$line" >>"$root/proc/mounts"
            exit 0
            ;;
        esac
    fi
    ;;
umount)
    # umount [options] DIR inside the sandbox root: drops its mount-table lines.
    if [ $# -ge 1 ] && [ -n "$root" ]; then
        eval "dir=\${$#}"
        dir=$(rooted "$dir")
        case $dir in
        "$root"/*)
            [ "$status" = 0 ] || exit "$status"
            esc=$(printf '%s' "$dir" | sed 's/ /\\040/g')
            if [ -f "$root/proc/mounts" ]; then
                awk -v d="$esc" '$2 != d' "$root/proc/mounts" >"$root/proc/mounts.new"
                mv "$root/proc/mounts.new" "$root/proc/mounts"
            fi
            exit 0
            ;;
        esac
    fi
    ;;
tar)
    # Runs for real only inside the sandbox root: the working directory and
    # every path an argument names (also -C/x, --directory=/x or a cluster
    # such as -xC/x) lie inside it, and no argument climbs with "..".
    [ "$root" = "" ] && exit "$status"
    real_root=$(realpath -m -- "$root")
    inside() {
        p=$(realpath -m -- "$1")
        case $p in "$real_root" | "$real_root"/*) return 0 ;; esac
        return 1
    }
    refuse() { echo "tar: $1 is outside the sandbox root" >&2; exit 2; }
    inside . || refuse "$PWD"
    for a in "$@"; do
        case $a in *..*) refuse "$a" ;; esac
        case $a in
        --*=*) p=${a#*=} ;;
        --*) continue ;;
        -*)
            # The value glued to -C or -f in a cluster of short options.
            p=$(printf '%s' "$a" | sed -n 's/^-[^Cf]*[Cf]//p')
            [ -n "$p" ] || continue
            ;;
        *) p=$a ;;
        esac
        inside "$p" || refuse "$a"
    done
    real=$(real_tool) || exit 127
    exec "$real" "$@"
    ;;
date)
    # Reading the clock is harmless; setting it never happens here.
    case " $* " in
    *" -s "* | *" --set"*) ;;
    *)
        for a in "$@"; do
            case $a in +* | -*) ;; *) exit "$status" ;; esac
        done
        real=$(real_tool) || exit 127
        exec "$real" "$@"
        ;;
    esac
    ;;
orvane_UpdateStart)
    # The recorder-driven updater: fetches nothing here, only names the
    # recorder it would fetch from (the address the camera wrote for it).
    printf 'orvane_UpdateStart: server %s\n' "$(tr -d '\000' <"$root/etc/serverip.txt" 2>/dev/null)"
    ;;
reboot)
    # Recorded, then camapp is asked to stop; it exits with the reboot status.
    : >"$root/tmp/reboot.request"
    echo "reboot: requested (host platform: camapp stops)" >&2
    if [ -f "$root/tmp/camapp.pid" ]; then
        pid=$(cat "$root/tmp/camapp.pid")
        case $pid in '' | *[!0-9]*) ;; *) kill -TERM "$pid" 2>/dev/null ;; esac
    fi
    ;;
esac
exit "$status"
