/*
 * Simulates the Wi-Fi station and the soft access point with files under the sandbox root. A
 * worker thread, started by sta_enable, polls the supplicant configuration, looks the wanted
 * network up in the scripted air, writes the link state and reports the outcome to the callback.
 * Scans run on the caller's thread and share the callback, the results and the running flag with
 * the worker under one mutex. The access point has no thread, only a state file. Both sides write
 * the same wlan0 files, so the last to act decides what they show.
 */
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "root_path.h"
#include "softap.h"
#include "wifi_sta.h"

namespace fs = std::filesystem;

namespace {

struct AirNetwork {
    std::string ssid, psk;
    int channel = 1, dbm = -60;
};

std::string StateDir() { return RootPath("/tmp/host_wifi"); }

void WriteFile(const std::string &path, const std::string &text)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::trunc) << text;
}

std::vector<AirNetwork> ReadAir()
{
    std::vector<AirNetwork> air;
    std::ifstream f(StateDir() + "/networks");
    if (!f) {
        // A quiet default neighbourhood.
        air.push_back({"CamLab", "camlab-pass", 6, -55});
        air.push_back({"Neighbour", "neighbour-secret", 11, -82});
        return air;
    }
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        AirNetwork n;
        std::string ch, dbm;
        // Only the SSID is required: a line with just a name and a pass phrase keeps channel 1 and
        // -60 dBm.
        if (!std::getline(in, n.ssid, '\t') || n.ssid.empty())
            continue;
        std::getline(in, n.psk, '\t');
        if (std::getline(in, ch, '\t'))
            n.channel = atoi(ch.c_str());
        if (std::getline(in, dbm, '\t'))
            n.dbm = atoi(dbm.c_str());
        air.push_back(n);
    }
    return air;
}

// The quoted value of key="..." in a supplicant configuration.
// A value of a network block: key="text", or the unquoted form the
// supplicant also takes (hex bytes for an SSID, a 64-digit raw key for psk).
std::string ConfValue(const std::string &conf, const std::string &key)
{
    // The newline in the search keeps "ssid" from matching inside "scan_ssid" or "bssid". It also
    // means that a key must start its line, without indent, and cannot stand on the file's first
    // line.
    size_t p = conf.find("\n" + key + "=");
    if (p == std::string::npos)
        return {};
    // Steps over the newline, the key and "=": 4 + 2 = 6 characters for "ssid".
    p += key.size() + 2;
    size_t e = conf.find('\n', p);
    std::string v = conf.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return v.substr(1, v.size() - 2);
    return v;
}

// "4c6162" gives "Lab"; an odd length or a character that is no hex digit gives an empty string,
// which Join takes as no network.
std::string FromHex(const std::string &hex)
{
    std::string out;
    if (hex.size() % 2 != 0)
        return {};
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return {};
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ConfValue strips the quotes, so Join needs this to tell a quoted name that looks like hex from
// real hex bytes.
bool Quoted(const std::string &conf, const std::string &key)
{
    return conf.find("\n" + key + "=\"") != std::string::npos;
}

// The raw key a pass phrase gives on a network (PBKDF2-SHA1, 4096 rounds), in hex.
std::string RawPsk(const std::string &passphrase, const std::string &ssid)
{
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                           reinterpret_cast<const unsigned char *>(ssid.data()), static_cast<int>(ssid.size()), 4096,
                           sizeof key, key);
    std::string hex;
    char b[3];
    for (unsigned char c : key) {
        // Two lower-case digits a byte, 64 in all, because Join compares the key as text.
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

// The radio's carrier; joining or starting the access point also brings the
// interface up, as the supplicant and hostapd do.
void SetWlanCarrier(bool on)
{
    // WriteFile creates missing folders, so without this test a root that has no wlan0 would gain
    // one.
    const std::string dir = RootPath("/sys/class/net/wlan0");
    if (!fs::is_directory(dir))
        return;
    // Losing the carrier leaves admin as it was and takes only operstate down.
    WriteFile(dir + "/carrier", on ? "1\n" : "0\n");
    if (on)
        WriteFile(dir + "/admin", "up\n");
    std::ifstream admin(dir + "/admin");
    std::string state;
    std::getline(admin, state);
    WriteFile(dir + "/operstate", on && state == "up" ? "up\n" : "down\n");
}

void SetWlanState(bool up, const std::string &wpaStatus)
{
    SetWlanCarrier(up);
    WriteFile(StateDir() + "/wpa_status", wpaStatus);
}

class Station {
public:
    // A call while the station runs returns 0 and keeps the first callback.
    int Enable(sta_event_cb cb)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (running_)
            return 0;
        cb_ = cb;
        running_ = true;
        // Makes a configuration that is already there count as changed, so it is joined again
        // after a disable.
        lastConf_.clear();
        worker_ = std::thread([this] { Run(); });
        return 0;
    }

    // The thread is joined without holding mu_, which Run needs to see the flag and leave. The
    // disconnected state is written after that, so a join still under way cannot overwrite it. A
    // callback running on the worker must not call this, as the thread would wait for itself.
    int Disable()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!running_)
                return 0;
            running_ = false;
        }
        cv_.notify_all();
        worker_.join();
        SetWlanState(false, "wpa_state=DISCONNECTED\n");
        return 0;
    }

    int Scan()
    {
        sta_event_cb cb;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!running_)
                return -1;
            results_.clear();
            for (const AirNetwork &n : ReadAir()) {
                scan_entry e{};
                e.channel = n.channel;
                e.signal = n.dbm;
                snprintf(e.ssid, sizeof e.ssid, "%s", n.ssid.c_str());
                results_.push_back(e);
            }
            // Copied so that the call below happens without mu_; the callback can then fetch the
            // results, which takes the same mutex.
            cb = cb_;
        }
        if (cb)
            cb(1, 0);
        return 0;
    }

    int Results(scan_info *out)
    {
        if (out == nullptr)
            return -1;
        // The lock covers only the hand-over: the caller gets a pointer into results_ itself and
        // must not read it while another thread scans.
        std::lock_guard<std::mutex> g(mu_);
        out->num = static_cast<int>(results_.size());
        out->entries = results_.data();
        return 0;
    }

private:
    // Follows the supplicant configuration: a changed file is a new join.
    void Run()
    {
        std::unique_lock<std::mutex> lk(mu_);
        while (running_) {
            // File access and key derivation happen unlocked, so they do not hold up a scan or a
            // disable.
            lk.unlock();
            std::ifstream f(RootPath("/data/wifi/wpa_supplicant.conf"));
            std::string conf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            int event = -1;
            // A missing file reads as empty text, equal to the cleared lastConf_, so nothing
            // happens until a configuration appears. Removing it later is a change and leads to
            // INACTIVE. An edit of the networks file alone starts no new join.
            if (conf != lastConf_) {
                lastConf_ = conf;
                event = Join(conf);
            }
            lk.lock();
            sta_event_cb cb = cb_;
            if (event >= 0 && cb) {
                lk.unlock();
                cb(event, 0);
                lk.lock();
            }
            // Disable's notify cuts this wait short; one sent while the lock is released is
            // missed, and the flag is then seen after at most 300 ms.
            cv_.wait_for(lk, std::chrono::milliseconds(300));
        }
    }

    // Returns the event for the callback, or -1 for none. The state files are written first, so
    // they already show the outcome when the callback runs.
    int Join(const std::string &conf)
    {
        std::string ssid = ConfValue(conf, "ssid");
        if (!Quoted(conf, "ssid"))
            ssid = FromHex(ssid);
        if (ssid.empty()) {
            SetWlanState(false, "wpa_state=INACTIVE\n");
            return -1;
        }
        std::string psk = ConfValue(conf, "psk");
        const bool rawPsk = !Quoted(conf, "psk");
        // The first line with the SSID decides; a later one with the same name and another pass
        // phrase is not tried.
        for (const AirNetwork &n : ReadAir()) {
            if (n.ssid != ssid)
                continue;
            // An unquoted psk is the derived key, so the scripted pass phrase goes through the
            // same derivation, salted with the SSID, before the comparison.
            if ((rawPsk ? RawPsk(n.psk, n.ssid) : n.psk) != psk) {
                SetWlanState(false, "wpa_state=DISCONNECTED\nssid=" + ssid + "\n");
                return 4;
            }
            SetWlanState(true, "wpa_state=COMPLETED\nssid=" + ssid + "\nkey_mgmt=WPA2-PSK\n");
            return 2;
        }
        SetWlanState(false, "wpa_state=SCANNING\n");
        return 3;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread worker_;
    bool running_ = false;
    sta_event_cb cb_ = nullptr;
    std::string lastConf_;
    std::vector<scan_entry> results_;
};

Station &TheStation()
{
    static Station s;
    return s;
}

std::string SoftApFile() { return StateDir() + "/softap"; }

} // namespace

int sta_enable(sta_event_cb cb) { return TheStation().Enable(cb); }
int sta_disable() { return TheStation().Disable(); }
int sta_scan() { return TheStation().Scan(); }
int sta_scan_results(scan_info *out) { return TheStation().Results(out); }

static std::string g_apRange;

int softap_set_ip_range(const char *ip, const char *start, const char *end)
{
    if (ip == nullptr || start == nullptr || end == nullptr)
        return -1;
    // Only remembered here; it reaches the state file at the next softap_enable, so the range has
    // to be set before that.
    g_apRange = std::string(ip) + " " + start + " " + end;
    return 0;
}

int softap_enable()
{
    std::ifstream conf(RootPath("/data/wifi/hostapd.conf"));
    std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    // Accepts "ssid=" only at the start of a line; rfind from position 0 covers the file's first
    // line. A missing file reads as empty and is refused.
    if (text.find("\nssid=") == std::string::npos && text.rfind("ssid=", 0) != 0)
        return -1;
    WriteFile(SoftApFile(), "running " + g_apRange + "\n");
    SetWlanCarrier(true);
    return 0;
}

int softap_disable()
{
    // A missing state file is no error, so disabling twice still returns 0.
    std::error_code ec;
    fs::remove(SoftApFile(), ec);
    SetWlanCarrier(false);
    return 0;
}

int is_softap_already_enabled()
{
    // With an error code, a failed lookup does not throw and counts as not running.
    std::error_code ec;
    return fs::exists(SoftApFile(), ec) ? 0 : 1;
}
