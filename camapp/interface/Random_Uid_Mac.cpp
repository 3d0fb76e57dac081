/*
 * Gives the camera a UID and a MAC address that stay the same from start to start.
 * Setting_Random_Uid_Mac reads both stored texts and checks each by itself; when either fails it
 * draws a new pair, then saves and uses only the part that was needed. The checks have to accept
 * whatever Get_Uid_Mac_Random produces, or a saved value would be replaced at the next start.
 */
#include "Random_Uid_Mac.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>

#include "app_log.h"
#include "root_path.h"
#include "shell_quote.h"
#include "whole_file.h"

// The first 16 entries double as the hex digits of the MAC, so their order matters.
static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// getrandom may deliver fewer bytes than asked, so the loop goes on behind those already there.
// After false, buf may be partly filled.
static bool FillRandom(unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// uid needs RANDOM_UID_LEN + 1 bytes and mac RANDOM_MAC_LEN + 1. After a 0, neither can be relied
// on to be complete or terminated.
int Get_Uid_Mac_Random(char *uid, char *mac)
{
    // Bytes below 252 (7 x 36) keep the 36 letters equally likely.
    unsigned char bytes[64];
    int u = 0;
    while (u < RANDOM_UID_LEN) {
        if (!FillRandom(bytes, sizeof bytes)) {
            APP_LOG_ERROR("Can not read the random source!");
            return 0;
        }
        // 251 % 36 is 35, the last letter; 252 to 255 would come out as 0 to 3 and favour those
        // digits, so they are skipped and more bytes drawn if needed.
        for (size_t i = 0; i < sizeof bytes && u < RANDOM_UID_LEN; i++)
            if (bytes[i] < 252)
                uid[u++] = kAlphabet[bytes[i] % 36];
    }
    uid[RANDOM_UID_LEN] = '\0';

    unsigned char octets[6];
    if (!FillRandom(octets, sizeof octets)) {
        APP_LOG_ERROR("Can not read the random source!");
        return 0;
    }
    // Unicast (bit 0 clear) and locally administered (bit 1 set).
    octets[0] = static_cast<unsigned char>((octets[0] & 0xFC) | 0x02);
    for (int i = 0; i < 6; i++) {
        mac[i * 3] = kAlphabet[octets[i] >> 4];
        mac[i * 3 + 1] = kAlphabet[octets[i] & 0x0F];
        if (i < 5)
            mac[i * 3 + 2] = ':';
    }
    mac[RANDOM_MAC_LEN] = '\0';
    APP_LOG_INFO("finish-- uid =%s, mac=%s.", uid, mac);
    return 1;
}

// The result is 0 on either path, so callers go by buf: it gets the first output line, cut at len
// - 1 characters, and stays untouched when popen fails.
int Env_Read_Str(const char *cmd, char *buf, int len)
{
    FILE *p = popen(cmd, "r");
    if (p == nullptr) {
        APP_LOG_ERROR("open env fail str=%s.", cmd);
        return 0;
    }
    memset(buf, 0, static_cast<size_t>(len));
    if (fgets(buf, len, p) == nullptr)
        buf[0] = '\0';
    pclose(p);
    return 0;
}

bool Uid_Text_Valid(const char *text)
{
    if (text == nullptr || strlen(text) != RANDOM_UID_LEN)
        return false;
    for (int i = 0; i < RANDOM_UID_LEN; i++)
        if (!isdigit(static_cast<unsigned char>(text[i])) && !isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Also refuses all zeros and group addresses, such as a first octet of 01 with bit 0 set.
// Lower-case digits pass, and the locally administered bit is not required.
bool Mac_Text_Valid(const char *text)
{
    if (text == nullptr || strlen(text) != RANDOM_MAC_LEN)
        return false;
    bool zero = true;
    for (int i = 0; i < RANDOM_MAC_LEN; i++) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':')
                return false;
        } else if (!isxdigit(static_cast<unsigned char>(c))) {
            return false;
        } else if (c != '0') {
            zero = false;
        }
    }
    int first = 0;
    sscanf(text, "%2x", &first);
    return !zero && (first & 0x01) == 0;
}

// The first line of a stored value, cut at max characters (drops the newline).
static std::string ReadStored(const char *path, int bufLen, int max)
{
    // Zeroed because Env_Read_Str may leave it untouched. An absent file gives an empty text,
    // which then fails the length check. bufLen may be 32 at most and max 31.
    char buf[32] = {0};
    Env_Read_Str(("cat " + ShellQuote(RootPath(path)) + " 2>/dev/null").c_str(), buf, bufLen);
    buf[max] = '\0';
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf;
}

// The value and a line end, as an echo writes it; whole, as the settings are
// written: a power cut never leaves the camera a torn UID or MAC, which the
// next start would replace with a new one.
static void Store(const char *path, const char *value, const char *errText)
{
    // A failure is only logged: the new value still serves this run, but the next start may draw
    // another.
    if (WriteFileWhole(RootPath(path), std::string(value) + "\n", 0644) != 0)
        APP_LOG_ERROR("%s", errText);
}

// Either output may be null; otherwise it receives exactly its length in characters, without a
// terminator, which the caller must provide. On -1 both are untouched.
int Setting_Random_Uid_Mac(char *uid, char *mac)
{
    std::string storedUid = ReadStored("/data/uid_mac/random_uid", 24, RANDOM_UID_LEN);
    std::string storedMac = ReadStored("/data/uid_mac/random_mac", 20, RANDOM_MAC_LEN);
    bool uidOk = Uid_Text_Valid(storedUid.c_str());
    bool macOk = Mac_Text_Valid(storedMac.c_str());
    if (!uidOk || !macOk) {
        // First use, or a file lost or spoiled: draw what is missing and keep
        // whatever is still good.
        char newUid[RANDOM_UID_LEN + 1];
        char newMac[RANDOM_MAC_LEN + 1];
        if (Get_Uid_Mac_Random(newUid, newMac) != 1) {
            APP_LOG_ERROR("Create uid mac error! ");
            return -1;
        }
        std::string folder = RootPath("/data/uid_mac");
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            APP_LOG_ERROR("make uid mac folder errorly ");
            return -1;
        }
        if (!uidOk) {
            storedUid = newUid;
            Store("/data/uid_mac/random_uid", newUid, "save uid error ");
        }
        if (!macOk) {
            storedMac = newMac;
            Store("/data/uid_mac/random_mac", newMac, "save mac error ");
        }
    }
    APP_LOG_INFO("Read-- rand uid=%s, mac=%s ", storedUid.c_str(), storedMac.c_str());
    if (uid != nullptr)
        memcpy(uid, storedUid.data(), RANDOM_UID_LEN);
    if (mac != nullptr)
        memcpy(mac, storedMac.data(), RANDOM_MAC_LEN);
    return 0;
}
