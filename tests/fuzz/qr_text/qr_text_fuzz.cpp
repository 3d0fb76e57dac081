// The text the QR decoder read off a phone's screen (anyone can show the
// camera a code): a network it takes must come from the text itself and fit
// the pending credentials; a text it refuses leaves them as they were.
#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "Net_Thread.h"
#include "net_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The decoder's first line, as Orv_Scan_QRcode hands it over.
    const std::string text(reinterpret_cast<const char *>(data), size < 255 ? size : 255);
    snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "before");
    snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "before-pass");
    const int r = Orv_Parse_QRText(text.c_str());
    require(memchr(Ap_Qr_Ssid, '\0', sizeof Ap_Qr_Ssid) != nullptr);
    require(memchr(Ap_Qr_Passwd, '\0', sizeof Ap_Qr_Passwd) != nullptr);
    if (r != 0) {
        require(r == -1 && strcmp(Ap_Qr_Ssid, "before") == 0 && strcmp(Ap_Qr_Passwd, "before-pass") == 0);
        return 0;
    }
    const char *line = text.c_str();
    if (strstr(line, "111A") != nullptr) {
        // A recorder's pairing network: its 20-character UID from the text.
        require(strlen(Ap_Qr_Ssid) == 26 && strncmp(Ap_Qr_Ssid, "LINKRX", 6) == 0);
        require(strstr(line, Ap_Qr_Ssid + 6) != nullptr);
        return 0;
    }
    const std::string quoted = std::string("sid=\"") + Ap_Qr_Ssid;
    require(strstr(line, quoted.c_str()) != nullptr);
    require(strstr(line, Ap_Qr_Passwd) != nullptr && strpbrk(Ap_Qr_Passwd, " \t") == nullptr);
    return 0;
}
