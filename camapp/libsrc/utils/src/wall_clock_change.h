// Shared by the wall clock's readers and its setters (kept apart so that a
// program that only reads UTC takes no clock-setting call): the count of
// zone changes, odd while one is between its clock step and its zone.
#pragma once
#include <atomic>
#include <cstdint>

std::atomic<unsigned> &WallClockZoneChanges();

// The clock's shift from true UTC under a zone (zone - 8 h), in microseconds.
int64_t WallClockShiftUs(int offsetEast);
