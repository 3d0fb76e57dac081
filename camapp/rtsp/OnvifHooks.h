// The program's side of the ONVIF service of the server kit: the message
// loop that also pushes motion notifications, the event message body, the
// camera-name OSD as ONVIF sees and sets it, the device information and UUID,
// the clock with its zone table, the imaging settings applied to the camera,
// and the hook table with its forwarders.
#pragma once
#include <pugixml.hpp>

#include "onvif_kit.h"

// The hook table: one slot per forwarder, in the kit's handler order.
typedef OnvifHandlers onvif_callback_t;

// Registers the program's steps with the kit and the camera's hook table;
// called once before the first onvif_start.
void Onvif_Init();

// The service's message loop (kit thread): returns 0 after the stop message.
// Every timer message seen while motion is flagged and a subscription exists
// queues the motion notification twice, 2 s apart (no request is handled
// meanwhile).
int onvif_task();

// Event message body: the length written (at most size - 1, NUL-terminated).
int build_Message_xml(char *out, int size, const OnvifNotifyMessage *msg);
// The motion item of the event messages, "true" while the motion flag read
// at the last message is 1: the length written (at most size - 1).
int build_SimpleItem_xml(char *out, int size);
// The camera-name OSD (whatever OSD is asked for): the length written.
int build_OSD_xml(char *out, int size, const OnvifOsd *osd);
// Fills the OSD record from a SetOSD/CreateOSD request node; a PlainText
// renames the camera on both streams and in the video settings. 0, or -8
// when the request holds no OSD element.
int parse_OSDConfiguration(pugi::xml_node request, OnvifOsd *osd);
// The snapshot of either profile: a JPEG of its own from the snapshot
// encoder (the second stream's size) in a malloc'd *jpeg the caller frees;
// its length, or -1.
int onvif_snapshot(int stream, unsigned char **jpeg);
// The camera's identity as the LAN search and the settings give it: maker
// "Orvane", the device name as the model, the software version, the serial
// number (the UID while the camera has none) and the hardware version.
void OnvifDeviceIdentity(OnvifDeviceInfo *info);
// The "information" element of "/app/onvif_config.xml".
void onvif_parse_information_cfg(pugi::xml_node node);

// The device UUID in "/data/uuid.txt" under the root (the text only):
// 1 read, 0 none (missing, empty, or 63 bytes or more).
int onvif_read_device_uuid(char *out, int size);
// 1 saved, 0 not (logged).
int onvif_save_device_uuid(const char *uuid);

// SetSystemDateAndTime: 0 done, -9 invalid date or time, -10 a zone that
// maps to none of the camera's zones, -1 the clock refused the time. A
// mapped zone becomes the camera's TimeZone; a manual time switches NTP off
// and sets the clock by the camera's clock rule (UTC + zone - 8 h).
int onvif_tds_SetSystemDateAndTime(OnvifDateTimeRequest *req);
// Makes a POSIX zone text (a row of the ONVIF table or any text the service
// reads) the camera's zone, keeping true UTC where it is: the local time
// moves by the change of offset and the zone is saved. 0 done (also when it
// already was the camera's), -10 for an empty or unreadable text or one whose
// offset none of the camera's zones has, -1 for NULL or a clock that
// refused the change.
int onvif_set_timezone(const char *zone);
// UTC now: the clock less the shift of the clock rule, with the zone's
// offset east of UTC and its POSIX TZ text (both may be NULL).
time_t onvif_utc_now(int *offsetEast, const char **tz);
// Sets the clock from UTC text "%Y/%m/%d %H:%M:%S": 0, or -1 for a text that
// is not a valid time.
int onvif_time_set_current_time(const char *text, const char *zone);
// Sets the clock from UTC seconds by the clock rule with the camera's zone
// (the request's zone has become it when the camera has it): 0, or -1 for a
// time before the monotonic clock's seconds.
int onvif_time_set_current_time_by_seconds(long long seconds, const char *zone);
// Offset east of UTC in seconds of a zone of the ONVIF table, 0 for a name
// not in it.
int get_diff_secondswest(const char *zone);
// Index of the camera's zone (TimeZone.h) with those hours and minutes, 100
// when there is none (for -4 and -3 any non-zero minutes select the half
// hour).
int ConvertTimeZone_Time2DMS(int hours, int minutes);

// Hours and minutes of the camera's zone index (both negative west of
// Greenwich: index 8 is -4 and -30): 0, or -1 with 0 and 0 for an index
// outside the table.
int ConvertTimeZone_DMS2Time(int index, int *hours, int *minutes);
// Minutes west of UTC of a zone of the ONVIF table, -1 for a name not in it.
int get_tz_minuteswest(const char *zone);
// Hours and minutes east of UTC of a POSIX zone text ("CST-8" 8 and 0,
// "NST3:30" -3 and -30) or of a common abbreviation ("PST" -8): 0; -1 for
// something between '-' and the number, -2 for minutes of 60 or more, -3 for
// no digit after ':', -4 for a text without a number that names no zone.
int ParseTimeZone(const char *text, int *hours, int *minutes);
// UTC seconds of a time text read whole with format: 0, or -1 for a text
// that does not match, names no real time (30 February) or lies before 1970.
int onvif_time_str_to_second(const char *text, const char *format, long long *seconds);

// SetImagingSettings: 0, -33 (no such source), -35 (a value out of range;
// nothing stored), -1 (the hook refused). Values absent from the request
// keep the camera's stored ones.
int onvif_img_SetImagingSettings(OnvifImagingRequest *req);

// -1 for NULL, else 0 with the table stored.
int register_onvif_callback(onvif_callback_t *table);
void unregister_onvif_callback();
onvif_callback_t *get_onvif_callback();

// Forwarders: each passes its argument to its slot of the registered table
// and returns the hook's result, -1 with no table or an empty slot.
int onvif_tds_SetSystemDateAndTimeHandle(OnvifDateTimeRequest *);
int onvif_tds_GetDeviceInformationHandler(OnvifDeviceInfo *);
int onvif_tds_GetScopesHandler(OnvifScopes *);
int onvif_tds_GetCapabilitiesHandler(OnvifCapabilities *);
int onvif_trt_GetOSDOptionsHandler(OnvifOsdOptions *);
int onvif_trt_GetOSDsHandler(OnvifOsdList *);
int onvf_trt_SynOSDsInfoHandler(OnvifOsdList *);
int onvif_trt_CreateOSDHandler(OnvifOsd *);
int onvif_trt_SetOSDHandler(OnvifOsd *);
int onvif_trt_DeleteOSDHandler(OnvifOsd *);
int onvif_img_GetImagingSettingsHandler(OnvifImagingSettings *);
int onvif_img_GetOptionsHandler(OnvifImagingOptions *);
int onvif_img_SetImagingSettingsHandler(OnvifImagingRequest *);
int onvif_tds_GetHostnameHandler(OnvifHostname *);
int onvif_tds_SetHostnameHandler(OnvifHostname *);
int onvif_tds_GetDNSHandler(OnvifDns *);
int onvif_tds_SetDNSHandler(OnvifDns *);
int onvif_tds_GetNTPHandler(OnvifNtp *);
int onvif_tds_SetNTPHandler(OnvifNtp *);
int onvif_tds_GetNetworkDefaultGatewayHandler(OnvifGateway *);
int onvif_tds_SetNetworkDefaultGatewayHandler(OnvifGateway *);
int onvif_tds_GetNetworkProtocolsHandler(OnvifNetworkProtocols *);
int onvif_tds_SetNetworkProtocolsHandler(OnvifNetworkProtocols *);
int onvif_tds_GetDiscoveryModeHandler(OnvifDiscoveryMode *);
int onvif_tds_SetDiscoveryModeHandler(OnvifDiscoveryMode *);
int onvif_tds_GetNetworkInterfacesHandler(OnvifNetworkInterfaces *);
int onvif_tds_SetNetworkInterfacesHandler(OnvifNetworkInterfaces *);
