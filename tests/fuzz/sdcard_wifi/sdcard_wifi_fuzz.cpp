// The card's "wifi.txt" (anyone with the card in a PC can write it): the
// input is the file, written under a private sandbox root and read by
// Get_Sdcard_Wifi. The pending network and pass phrase must be words of the
// file (no pass phrase left from before when the file names none), and the
// result must say whether a network is pending.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../fuzz_require.h"
#include "Net_Thread.h"
#include "net_state.h"

namespace {

std::string gFile;

// A word of the file: whitespace-free text found in it (a reader may cut a
// word to fit, never make one up).
bool WordOf(const std::string &text, const char *word)
{
    return text.find(word) != std::string::npos && strpbrk(word, " \t\n\v\f\r") == nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char shm[] = "/dev/shm/cam-fuzz-wifi-XXXXXX";
    char tmp[] = "/tmp/cam-fuzz-wifi-XXXXXX";
    char *dir = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
    if (dir == nullptr)
        abort();
    const std::string root = dir;
    std::filesystem::create_directories(root + "/mnt/sdcard");
    gFile = root + "/mnt/sdcard/wifi.txt";
    setenv("CAMAPP_ROOT", dir, 1);
    static std::string keep = root;
    atexit([] { std::filesystem::remove_all(keep); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    FILE *out = fopen(gFile.c_str(), "wb");
    require(out != nullptr);
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "%s", "");
    snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "%s", "stale-pass");
    const int r = Get_Sdcard_Wifi();
    require(r == (Ap_Qr_Ssid[0] != '\0' ? 0 : -1));
    require(Ap_Qr_Ssid[0] == '\0' || WordOf(text, Ap_Qr_Ssid));
    require(Ap_Qr_Passwd[0] == '\0' || WordOf(text, Ap_Qr_Passwd));
    return 0;
}
