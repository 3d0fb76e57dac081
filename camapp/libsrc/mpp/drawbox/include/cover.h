// Privacy covers: up to five filled rectangles per stream (main and, when it
// is encoded, second) from the video settings' ShelterInfo, as fractions of
// the stream's size.
#pragma once

struct VideoCfg;

// Creates and attaches the covers: the platform's result of the last step.
int cover_init(VideoCfg *video);
// Re-applies the covers from the current ShelterInfo (after a settings
// change): the platform's result of the last cover.
int cover_set_attr(VideoCfg *video);
// Destroys the covers: 0 or the platform's result of the last failure.
int cover_deinit(VideoCfg *video);
