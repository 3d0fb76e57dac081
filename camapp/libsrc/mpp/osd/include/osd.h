// The OSD: date and time, camera name and logo in the main and second
// streams' pictures as regions attached to their encoder channels, the thread
// that redraws the date-time once a second, and the ONVIF-style text and
// date-time items of the main stream with their own update thread.
//
// Region handles: date-time 88 + stream, name 90 + stream, logo 92 + stream.
#pragma once
#include <cstdint>

struct VideoCfg;
struct OnvifOsdItem;

// One item handed to the osd_ operations (pixels of the stream; the name and
// logo operations write their clamped position back).
struct VideoOsdPara {
    int32_t x;
    int32_t y;
    int32_t reserved;     // -1
    int32_t streamFormat; // the stream's StreamFormat
    uint8_t dateOrder;    // 1 month-day-year, 2 day-month-year, else year-month-day
    uint8_t timeFormat;
    char text[33]; // the name (GB2312, or UTF-8 drawn in its GB2312 form), or the logo's file path
};

struct GlobalTimeValues {
    int year;
    int month;   // 1..12
    int weekday; // 0 Sunday
    int day;
    int hour;
    int minute;
    int second;
};

// 12 or 24 (hour clock of the OSD), anything else: no time shown. Set by the
// LAN time command; initially 24.
extern int timepattern;

// Creates every overlay from the settings and starts the update thread:
// 0, or -3 when the thread cannot start.
int osd_init(VideoCfg *video);
// Stops the update threads and removes the overlays: 0.
int osd_deinit(void);
// Date order of the update thread (the LAN time command): 0.
int set_osd_enformt(int order);

// Creation and removal of the three overlays of both streams: 0 or the last
// platform error.
int osd_create(int ignored, VideoCfg *video);
void osd_destroy(int ignored, VideoCfg *video);
int osd_time_create(int stream, VideoOsdPara *p);
int osd_time_destroy(int stream);
int osd_chn_create(int stream, VideoOsdPara *p);
int osd_chn_destroy(int stream);
int osd_logo_create(int stream, VideoOsdPara *p);
int osd_logo_destroy(int stream);

// Hiding (regions stay created) and showing again, redrawn from the record.
int osd_time_close(int stream);
int osd_chn_close(int stream);
int osd_logo_close(int stream);
int osd_time_set(int stream, VideoOsdPara *p);
int osd_chn_set(int stream, VideoOsdPara *p);
int osd_logo_set(int stream, VideoOsdPara *p);

// The date-time text of the OSD: date by order, two blanks, time by
// timepattern, two blanks, weekday. buf holds at least 64 bytes.
void osd_format_date_time(char *buf, int dateOrder, const GlobalTimeValues &t);
// The current local time.
GlobalTimeValues *Get_GlobalTimeValues(GlobalTimeValues *out);

// ONVIF items: the date-time text by order (0 year-month-day, 1 month-day-
// year, 2 day-month-year, other: no date) and time mode (0 12-hour, 1 24-hour,
// other: no time), without weekday; buf holds at least 64 bytes. 0, or -1 for
// a null buffer or a failed time conversion.
int stream_get_cur_date_t(char *buf, int dateOrder, int timeMode);
// The order and mode of an item's format texts (unknown texts keep them).
void DateAndTimeMode(const OnvifOsdItem *item, int *dateOrder, int *timeMode);
// Creates the items in use and starts their update thread: 0 or -3.
int ovif_osd_init(VideoCfg *video);
int ovif_osd_text_create(OnvifOsdItem *item);
int ovif_osd_time_create(OnvifOsdItem *item);
