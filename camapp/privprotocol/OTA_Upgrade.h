// Downloads by URL (firmware packages and the voice files of the counting
// line and the fence regions), the firmware package check and the hand-over
// to the boot loader.
//
// A firmware package is received into "/data/update.zip", its MD5 compared
// with the server's "Content-MD5:" header (32 lower-case hexadecimal digits)
// and only then renamed to "/data/dravelpak-<md5>.zip", the name the boot
// loader installs from. A voice file is received into a temporary file and
// renamed over its target once its length is whole. http URLs are fetched
// with a plain request; https URLs over TLS with the server verified against
// the settings' CA bundle, redirects not followed.
#pragma once
#include <cstdint>
#include <string>

// Voice file OTA_Upgrade writes for a URL containing "g711a" (under
// "/data/config/"): 0 counting-line enter, 1 counting-line leave, 2 fence
// enter, 3 fence leave, 4 fence loitering.
extern int Custom_status;

enum OtaResult {
    OTA_OK = 0,
    OTA_FAILED = -1, // host unresolved, a bad URL, no memory, a broken or silent transfer, a failed rename
    OTA_NO_SOCKET = 2,
    OTA_CONNECT_FAILED = 3,
    OTA_SEND_FAILED = 4,
    OTA_HTTP_STATUS = 5, // a status other than 200 (redirects included)
    OTA_MD5_MISMATCH = 7,
};

// OtaResult of downloading url: a URL containing "g711a" is taken for a
// voice file (the voice commands' downloads), anything else for firmware.
int OTA_Upgrade(const char *url);
// OtaResult of downloading url as a firmware package whatever it names: the
// firmware command's download, which must never write a voice file.
int OTA_UpgradeFirmware(const char *url);
// Removes every firmware package from "/data", the one being received and
// the checked ones: what a failed update leaves would fill the partition.
void OTA_RemoveFirmwarePackages();
// Removes the firmware package left unfinished by a download or upload that
// the program's end cut short ("/data/update.zip"): called at start, before
// any transfer can begin. Checked packages stay: the boot loader installs
// them.
void OTA_RemoveUnfinished();
// Host (into host, at least OTA_HOST_SIZE bytes, cut to fit) and port (80
// unless the URL names one; 0 when what follows the host's ':' is not a port
// from 1 to 65535) of an "http://" or "https://" URL; the offset in url where
// the path begins.
constexpr int OTA_HOST_SIZE = 64;
int OTA_ParseUrl(const char *url, char *host, int *port);
// The plain request's response header read from sock, up to and with the
// blank line: true, or false when it did not come whole (silence, a closed
// connection, 2047 bytes without the blank line).
bool ReadHeader(int sock, std::string *header);
// The whole line of header that begins with name (names compared without
// case, "HTTP/" for the status line), without its CRLF; "" when none does.
std::string HeaderField(const std::string &header, const char *name);
// The host's address comes from get_ip_addr (rtsp_push.h), shared with the
// stream pusher and the device-shadow update.
// Receives a body of content_length bytes from sock into the target of type
// (1 voice, 0 firmware) and checks it: 0, 7 (firmware MD5 mismatch) or -1.
int OTA_DownLoad(int sock, int content_length, const char *md5_hex, int type);

// The 32-bit wrapping sum of bytes / 4 words (0 for a null pointer).
uint32_t check_sum(const uint32_t *words, unsigned bytes);
// The boot loader's upgrade request, sixteen words written little-endian
// from offset 0 of "/dev/block/misc": word 0 "UPT " (its bytes in order),
// word 9 = 2, word 2 the check_sum of the words taken with the seed there.
struct UpgradeMiscRecord {
    uint32_t word[16];
};
// Writes the boot loader's 64-byte upgrade request to "/dev/block/misc":
// 0, or -1 when it cannot be written.
int Upgrade_WriteRequest();
// Reboots into the boot loader (which installs when the request is written).
void Upgrade_Reboot();
// Upgrade_WriteRequest and, when it was written, Upgrade_Reboot: 0, or -1 (no
// reboot) when the request could not be written.
int Upgrade_Loader();
// Fills an UpgradeMiscRecord and lays it out as the device holds it.
void Upgrade_BuildRequest(uint8_t out[64]);
