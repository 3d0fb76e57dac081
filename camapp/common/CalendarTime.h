// A calendar date and time of day as six ints (local time or UTC, as the
// caller says).
#pragma once

struct CalendarTime {
    int year;  // e.g. 2024
    int month; // 1..12
    int day;   // 1..31
    int hour;  // 0..23
    int minute;
    int second;
};
