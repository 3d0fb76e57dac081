// ONVIF service of the server kit (host build): SOAP 1.2 over HTTP for the
// device, media, imaging and event services, WS-UsernameToken authentication
// and WS-Discovery. The kit owns the HTTP and discovery sockets, the request
// parsing, the configuration records and the subscriptions; the program
// registers its steps (OnvifKitSteps) once, and onvif_start runs the
// program's message loop (OnvifKitSteps::task) on the kit's thread over the
// kit's message queue. The kit never reaches the program by another road.
#pragma once
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>

enum {
    ONVIF_MAX_SERVERS = 8,
    ONVIF_MAX_USERS = 8,
    ONVIF_MAX_PROFILES = 4,
    ONVIF_MAX_SCOPES = 16,
    ONVIF_MAX_OSDS = 8,
    ONVIF_MAX_ITEMS = 4, // simple or element items of one part of a message
    ONVIF_DEFAULT_PORT = 8000,
    ONVIF_DISCOVERY_PORT = 3702,
};

// User levels of the "userlevel" element.
enum OnvifUserLevel { ONVIF_USER_ADMIN = 0, ONVIF_USER_OPERATOR = 1, ONVIF_USER_USER = 2, ONVIF_USER_ANONYMOUS = 3 };

struct OnvifServerEntry {
    char ip[128];
    int port;
};

struct OnvifUser {
    char username[100];
    char password[100];
    int level;
};

struct OnvifDeviceInfo {
    char Manufacturer[64];
    char Model[64];
    char FirmwareVersion[64];
    char SerialNumber[64];
    char HardwareId[65];
};

// One media profile: its video source, encoder and stream URI suffix.
struct OnvifProfile {
    char token[32];
    char name[32];
    int source_width, source_height;
    int has_encoder;
    char encoder_token[32];
    char encoding[8]; // "H264", "H265", "MPEG4", "JPEG"
    int width, height, quality, session_timeout, framerate, encoding_interval, bitrate_limit, gov_length;
    char codec_profile[16]; // "Main", "High"...
    int has_audio_source;
    int has_audio_encoder;
    char audio_encoding[16]; // "PCMU", "MP4A-LATM"
    int audio_sample_rate, audio_bitrate, audio_session_timeout;
    char stream_uri[64]; // path after "rtsp://<address>:<port>/"
};

struct OnvifEventCfg {
    int renew_interval; // longest subscription, s
    int simulate_enable;
    int simulate_interval; // s
};

// The imaging values ONVIF clients read and set; a value counts only with
// its has_ flag.
struct OnvifImagingSettings {
    int has_brightness, has_saturation, has_contrast, has_sharpness;
    float brightness, saturation, contrast, sharpness;
    int has_backlight, has_wdr, has_wb;
    float backlight_level, wdr_level, wb_cr_gain, wb_cb_gain;
    int has_exposure;
    float min_exposure_time, max_exposure_time, min_gain, max_gain, min_iris, max_iris, exposure_time, gain, iris;
};

struct OnvifRange {
    float min, max;
};

struct OnvifImagingOptions {
    OnvifRange brightness, saturation, contrast, sharpness, backlight_level, wdr_level, wb_cr_gain, wb_cb_gain;
    OnvifRange exposure_time, gain, iris;
};

// SetImagingSettings request.
struct OnvifImagingRequest {
    char source_token[32];
    OnvifImagingSettings settings;
};

// One OSD configuration (the media service's OSD record).
struct OnvifOsd {
    char token[32];
    char source_token[32]; // VideoSourceConfigurationToken
    char type[16];         // "Text", "Image"
    char pos_type[24];     // "UpperLeft", ..., "Custom"
    float pos_x, pos_y;
    char text_type[24]; // "Plain", "Date", "Time", "DateAndTime"
    char date_format[24];
    char time_format[24];
    int font_size;
    char font_color[32];
    char background_color[32];
    char plain_text[256];
    char img_path[256];
};

// SetSystemDateAndTime request.
struct OnvifDateTimeRequest {
    int ntp;              // DateTimeType NTP
    int daylight_savings; // DaylightSavings
    char tz[128];         // TimeZone/TZ, "" when absent
    int has_utc;          // UTCDateTime present
    int year, month, day, hour, minute, second;
};

struct OnvifHostname {
    int from_dhcp;
    char name[64];
};

struct OnvifDns {
    int from_dhcp;
    char search_domain[64];
    char servers[2][64];
    int server_num;
};

struct OnvifNtp {
    int from_dhcp;
    char servers[4][64];
    int server_num;
};

struct OnvifGateway {
    char ipv4[2][64];
    int ipv4_num;
};

struct OnvifNetworkProtocols {
    int http_enabled, http_port;
    int rtsp_enabled, rtsp_port;
};

struct OnvifDiscoveryMode {
    int discoverable;
};

struct OnvifNetworkInterface {
    char token[32];
    char name[32];
    char mac[18];
    char ipv4[64];
    int prefix_length;
    int from_dhcp;
    int mtu;
};

struct OnvifNetworkInterfaces {
    OnvifNetworkInterface items[4];
    int num;
};

struct OnvifScopes {
    char items[ONVIF_MAX_SCOPES][128];
    int num;
};

struct OnvifCapabilities {
    char device[160], media[160], imaging[160], events[160];
};

struct OnvifOsdList {
    OnvifOsd items[ONVIF_MAX_OSDS];
    int num;
};

// OSD options of GetOSDOptions.
struct OnvifOsdOptions {
    int max_osds;
    int max_plain_text;
};

// The table of handlers the kit calls at the points the operations name. A
// handler takes the operation's request or reply record and returns 0 for
// success; what a failure does is said per operation in the kit's services.
struct OnvifHandlers {
    int (*SetSystemDateAndTime)(OnvifDateTimeRequest *);
    int (*GetDeviceInformation)(OnvifDeviceInfo *);
    int (*GetScopes)(OnvifScopes *);
    int (*GetCapabilities)(OnvifCapabilities *);
    int (*GetOSDOptions)(OnvifOsdOptions *);
    int (*GetOSDs)(OnvifOsdList *);
    int (*SynOSDsInfo)(OnvifOsdList *);
    int (*CreateOSD)(OnvifOsd *);
    int (*SetOSD)(OnvifOsd *);
    int (*DeleteOSD)(OnvifOsd *);
    int (*GetImagingSettings)(OnvifImagingSettings *);
    int (*GetOptions)(OnvifImagingOptions *);
    int (*SetImagingSettings)(OnvifImagingRequest *);
    int (*GetHostname)(OnvifHostname *);
    int (*SetHostname)(OnvifHostname *);
    int (*GetDNS)(OnvifDns *);
    int (*SetDNS)(OnvifDns *);
    int (*GetNTP)(OnvifNtp *);
    int (*SetNTP)(OnvifNtp *);
    int (*GetNetworkDefaultGateway)(OnvifGateway *);
    int (*SetNetworkDefaultGateway)(OnvifGateway *);
    int (*GetNetworkProtocols)(OnvifNetworkProtocols *);
    int (*SetNetworkProtocols)(OnvifNetworkProtocols *);
    int (*GetDiscoveryMode)(OnvifDiscoveryMode *);
    int (*SetDiscoveryMode)(OnvifDiscoveryMode *);
    int (*GetNetworkInterfaces)(OnvifNetworkInterfaces *);
    int (*SetNetworkInterfaces)(OnvifNetworkInterfaces *);
};

// The kit's settings: defaults, the UUID, "onvif_config.xml" and the
// program's overlay (OnvifKitSteps::configure).
struct OnvifConfig {
    OnvifServerEntry servers[ONVIF_MAX_SERVERS];
    int server_num;
    int http_max_users;
    int need_auth;
    int log_enable, log_level;
    OnvifDeviceInfo information;
    OnvifUser users[ONVIF_MAX_USERS];
    int user_num;
    OnvifProfile profiles[ONVIF_MAX_PROFILES];
    int profile_num;
    OnvifScopes scopes;
    OnvifEventCfg event;
    char uuid[64];
    int rtsp_port;          // of the stream URIs
    char snapshot_path[64]; // HTTP path of the snapshot, "" for none
    // Clock settings as last set by a client.
    int datetime_ntp;
    int daylight_savings;
    char tz[128];
    OnvifHostname hostname;
    int discoverable;
    OnvifImagingSettings imaging;
    OnvifImagingOptions imaging_options;
    OnvifOsdList osds;
};

// One event message: its time, topic and the items of its three parts.
struct OnvifItem {
    char name[64];
    char value[128]; // "" for an element item without content
};
struct OnvifNotifyMessage {
    char topic[128];
    time_t utc;
    int has_property_operation;
    char property_operation[16]; // "Initialized", "Changed", "Deleted"
    int has_source, has_key, has_data;
    OnvifItem source_elements[ONVIF_MAX_ITEMS];
    int source_element_num;
    OnvifItem key_simple[ONVIF_MAX_ITEMS];
    int key_simple_num;
    OnvifItem key_elements[ONVIF_MAX_ITEMS];
    int key_element_num;
    OnvifItem data_simple[ONVIF_MAX_ITEMS];
    int data_simple_num;
    OnvifItem data_elements[ONVIF_MAX_ITEMS];
    int data_element_num;
};

// Messages of the service's queue, as the program's loop takes them.
enum OnvifMsgType { ONVIF_MSG_HTTP = 1, ONVIF_MSG_TIMER = 2, ONVIF_MSG_RELEASE = 3, ONVIF_MSG_STOP = 4 };
struct OnvifClient; // one accepted HTTP connection
struct OnvifMsg {
    int type;
    OnvifClient *client;
};

// The program's steps, given once with onvif_kit_set_steps; every member set.
struct OnvifKitSteps {
    // The service's message loop, run on the kit's thread by onvif_start;
    // returns 0 when it took the stop message.
    int (*task)();
    // Reads the stored device UUID into out: 1 read, 0 none.
    int (*read_uuid)(char *out, int size);
    // Stores a new device UUID: 1 stored, 0 not.
    int (*save_uuid)(const char *uuid);
    // The device's own identity (maker, model, firmware, serial number,
    // hardware), which GetDeviceInformation gives unless the configuration
    // file's "information" element says otherwise: filled in over the
    // kit's defaults before the file is read.
    void (*device_information)(OnvifDeviceInfo *info);
    // The "information" element of the configuration file.
    void (*parse_information)(pugi::xml_node node);
    // Applies the program's settings over the loaded configuration.
    void (*configure)(OnvifConfig *cfg);
    // The clock: UTC seconds now, with the zone's offset east of UTC and its
    // POSIX TZ text (NULL when the program has none to report).
    time_t (*utc_now)(int *offset_east_s, const char **tz);
    // SetSystemDateAndTime: 0, -9 (invalid date or time), -10 (invalid zone).
    int (*set_date_time)(OnvifDateTimeRequest *req);
    // SetImagingSettings: 0, -33 (no such source), -35 (out of range), -1.
    int (*set_imaging)(OnvifImagingRequest *req);
    // The OSD of a GetOSDs/GetOSD reply (inner XML) into out; its length.
    int (*build_osd)(char *out, int size, const OnvifOsd *osd);
    // Fills the OSD record from a SetOSD/CreateOSD request: 0, -8 (no OSD).
    int (*parse_osd)(pugi::xml_node request, OnvifOsd *osd);
    // The body of one event message into out; its length.
    int (*build_message)(char *out, int size, const OnvifNotifyMessage *msg);
    // JPEG snapshot of a profile's stream (0 main, 1 sub) into a malloc'd
    // buffer the caller frees: its length, or -1.
    int (*snapshot)(int stream, unsigned char **jpeg);
    // The handler table (forwarders) the services call.
    const OnvifHandlers *handlers;
};

// Registers the program's steps (copied). -1 when a member is missing.
int onvif_kit_set_steps(const OnvifKitSteps *steps);

// Initialises the configuration (defaults, UUID, "/app/onvif_config.xml"
// under the sandbox root, the program's overlay), opens the HTTP listeners
// and the discovery socket, says Hello and runs the program's loop on the
// kit's thread. 0 started, -1 failed (no steps, running already, no port).
int onvif_start();
// Says Bye, stops the loop (stop message) and closes every socket; the
// subscriptions end. 0, or -1 when nothing ran.
int onvif_stop();
// Port of the first HTTP listener (0 when not running).
int onvif_kit_port();

// The running configuration (valid after onvif_start began; the program
// changes it from its steps and its loop only).
OnvifConfig *onvif_kit_config();

// --- For the program's loop ---
// Waits for the next message: its type, with msg filled.
int onvif_kit_msg_wait(OnvifMsg *msg);
// The loop's backlog, for a watch on the loop: the messages of the type that
// wait in the queue, and the timer's ticks (one a second) since the start. A
// tick queues a timer message only when none waits, so ticks that run ahead
// of the timer messages the loop took tell that it is held up.
int onvif_kit_queued(int type);
int onvif_kit_timer_ticks();
// Answers the HTTP request of a type-1 message.
void onvif_kit_http_handle(OnvifMsg *msg);
// Releases the message's client (closes its connection).
void onvif_kit_client_free(OnvifMsg *msg);
// The kit's timer work: expiring subscriptions, answering due pulls, the
// event simulation when enabled.
void onvif_kit_timer();
// Marks the service stopped (after the stop message).
void onvif_kit_mark_stopped();
// The notification template of the motion rule (topic, source, key and
// data parts as the motion detector's messages carry them).
void onvif_kit_motion_template(OnvifNotifyMessage *msg);
// Queues a notification for every subscription (only while Subscribe is
// set); the program's build_message writes its body. 0, -1 when not queued.
int onvif_kit_notify(const OnvifNotifyMessage *msg);
// Set to 1 by the kit with a subscription (Subscribe or
// CreatePullPointSubscription), back to 0 when the last one ends.
extern volatile int Subscribe;

// The kit's zone check: 1 when tz is a well-formed POSIX TZ text, with its
// standard time's offset east of UTC in *east_s (the negated POSIX offset:
// "CET-1" is 3600); 0 otherwise.
int onvif_kit_tz_offset(const char *tz, int *east_s);
void onvif_kit_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
