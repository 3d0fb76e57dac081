// Handlers of the settings port's commands (Private_CmdTable.cpp dispatches).
// Each answers rq.to and returns 1 when its reply was sent (or, for commands
// without a reply, when it was carried out), else 0.
#pragma once
#include <bit>

#include "Private_Protocol.h"

// Device identity, network and clock.
int UDP_GetTimeInfo(const PrivRequest &rq);
int UDP_GetNetParam(const PrivRequest &rq);
int UDP_GetDeviceInfo(const PrivRequest &rq);
int UDP_SetDeviceInfo(const PrivRequest &rq);
int UDP_GetWifiRssi(const PrivRequest &rq);

// Video streams and colours.
int UDP_GetColorInfo(const PrivRequest &rq);
int UDP_SetCOLORParam(const PrivRequest &rq);
int UDP_GetVideoParam(const PrivRequest &rq);
int UDP_SetVideoParam(const PrivRequest &rq);
int UDP_GetCapabilities(const PrivRequest &rq);
int UDP_GetSceneMode(const PrivRequest &rq);
int UDP_SetSceneMode(const PrivRequest &rq);
int UDP_GetShelTer_Info(const PrivRequest &rq);
int UDP_SetShelTer_Info(const PrivRequest &rq);

// Detections and the alarm.
int UDP_GetMotionStatus(const PrivRequest &rq);
int UDP_SetMotionParam(const PrivRequest &rq);
int UDP_get_ivp_Param(const PrivRequest &rq);
int UDP_Set_ivp_Param(const PrivRequest &rq);
int UDP_get_ALARMSOUND_Param(const PrivRequest &rq);
int UDP_Set_ALARMSOUND_Param(const PrivRequest &rq);

// Maintenance, provisioning, talk-back, pan/tilt and tracking.
// 1 while a recorder holds the speaker open for its talk-back: from its start
// (30) to its stop (31), or until PRIV_TALK_SILENCE_MS passed without its talk
// (29) or a start, so a recorder gone without the stop leaves the speaker to
// the prompts.
extern std::atomic<uint8_t> trumpet;
constexpr int PRIV_TALK_SILENCE_MS = 5000;
extern int Priv_PTZ_cmd; // the last pan/tilt command
int UDP_ResetDevice(const PrivRequest &rq);
int UDP_CleanConfig(const PrivRequest &rq);
int UDP_Test_IR(const PrivRequest &rq);
int UDP_Format_SD(const PrivRequest &rq);
int UDP_GET_SERIAL_NUMBER(const PrivRequest &rq);
int UDP_SET_SERIAL_NUMBER(const PrivRequest &rq);
// 1 or 0 as the reply was sent, -1 when the release time cannot be written.
int UDP_Clean_UID(const PrivRequest &rq);
int UDP_GET_LANGUAGE(const PrivRequest &rq);
int UDP_SET_LANGUAGE(const PrivRequest &rq);
// Plays the request's A-law audio (no reply); 1 played, 0 refused.
int UDP_AudioTalk(const PrivRequest &rq);
int UDP_SpeakStart(const PrivRequest &rq);
int UDP_SpeakStop(const PrivRequest &rq);
int UDP_SetPtz_Control(const PrivRequest &rq);
int UDP_Get_HunmanTrac(const PrivRequest &rq);
int UDP_Set_HunmanTrac(const PrivRequest &rq);

// Firmware and logo upload (23) and the recorder's update (18).
int UDP_PCUpdateDevice(const PrivRequest &rq);
int UDP_NvrUpdateDevice(const PrivRequest &rq);
// Installs the logo images of a gzip-compressed tar package: regular members
// named tulm.png or tulm_sub.png (in any folder, no "..") that are PNG files
// of at most 1 MiB replace "/data/tulm.png" and "/data/tulm_sub.png"; every
// other member is left out and nothing in the package is run. The number of
// images installed, or -1 when the package cannot be opened.
int Logo_InstallPackage(const char *tgzPath);

// On-screen display.
int UDP_GetOSDInfo(const PrivRequest &rq);
int UDP_SetOSDParam(const PrivRequest &rq);
int UDP_Get_OsdPosiTion(const PrivRequest &rq);
int UDP_Set_OsdPosiTion(const PrivRequest &rq);

// Engines shared by the settings-port commands and the older settings loops.
// Motion detection on at level 0..7 (sensitivity 70 - 10 x level) over a
// grid of width columns (up to 24: the 54-byte form, else the 216-byte one;
// grid holds MD_AREA44_SIZE bytes), with the detector's widened mask; false
// (nothing changed) for a level above 7. Nothing is saved.
bool Priv_SetMotionArea(uint8_t level, uint16_t width, const uint8_t *grid);
// Saves the alarm and video settings under cfg_priv_setting_mutex.
void Priv_SaveAlarmAndVideo();
// Whether the settings file can hold the scene mode and video standard.
bool Priv_SceneFits(uint8_t scene, uint8_t standard);
// Scene mode and video standard into the settings and the scene to the ISP.
void Priv_SetScene(uint8_t scene, uint8_t standard);
// The camera name of a request's 32-byte text field, its bytes as they came
// (the PC tool's GB2312, or UTF-8): into name (PRIV_OSD_NAME_LEN bytes, zero
// padded), cut to 31 bytes (between characters for UTF-8 text). The command
// stores them in both name fields, so a name read back can be written again;
// the overlay draws them as far as its font goes (Gb2312ForFont). false, and
// nothing written, for a name with a control character.
constexpr size_t PRIV_OSD_NAME_LEN = 32;
bool Priv_TakeOsdName(const uint8_t *field, char *name);
// With names shown, the name overlays of both streams rebuilt from info
// (whose name and position setOsdInfo stores); else nothing.
void Priv_RebuildNameOsd(const OsdInfoCfg &info);
// Marks whether the recorder is reached over the wire and writes ip (16
// bytes, NUL padded) to "/etc/serverip.txt"; 0, or -1 when it cannot be written.
int Priv_RecordRecorder(const char *ip);
// After a second, runs the recorder's updater.
void Priv_StartRecorderUpdater();
// True when a request names this camera by its own MAC or address text:
// requested equals own, and own is not empty (a camera without a Wi-Fi MAC is
// not every request that leaves the MAC out).
bool Priv_TargetIs(const char *requested, const char *own);
// True when every requested text can be stored as it stands: the address,
// mask, gateway and name server each empty (the stored one stays) or a
// dotted IPv4 address of at most 15 characters, the mask a run of leading
// ones; the Wi-Fi name any bytes but control characters (C0 and DEL), the
// pass phrase printable ASCII (a WPA pass phrase's characters). The network
// commands check this before they change anything: the texts end up in the
// settings file and the supplicant's (which gets a name that is not plain
// ASCII in its hex form).
bool Priv_NetRequestValid(const PrivNetInfo &rq);
// Copies each non-empty requested address that differs into the record's
// field (16 bytes each; dns dnsSize).
void Priv_CopyAddresses(const PrivNetInfo &rq, char *ip, char *mask, char *gw, char *dns, size_t dnsSize);
// The pending network to join (Ap_Qr_Ssid, Ap_Qr_Passwd): an empty requested
// pass phrase keeps the stored one, so a tool that echoes the (blanked)
// block back does not wipe it.
void Priv_SetPendingWifi(const PrivNetInfo &rq);
// Priv_SetPendingWifi, then the network's name, pass phrase and the
// request's address, mask and gateway into the Wi-Fi settings.
void Priv_TakeWifiRequest(const PrivNetInfo &rq);
// Gives wlan0 the stored Wi-Fi address and mask at once.
void Priv_SetWlan0Address();

// Reply helpers. Priv_Reply sends under the send lock (a failure logs "Set
// net info cmd error!"); Priv_ReplyAck sends a PrivAck (the request's command
// unless cmd is given; a failure logs failLog); Priv_PlainSend sends outside
// the lock, as some commands do. The first two give 1 sent, else 0; the last
// the sendto result.
int Priv_Reply(const PrivRequest &rq, const uint8_t *data, size_t len);
int Priv_ReplyAck(const PrivRequest &rq, bool ok, uint32_t cmd = 0,
                  const char *failLog = "[%s %d] Set device info cmd error!\n");
int Priv_PlainSend(const PrivRequest &rq, const uint8_t *data, size_t len);

// A float32 field of a request.
inline float PrivGetF32(LeReader &r) { return std::bit_cast<float>(r.u32()); }
