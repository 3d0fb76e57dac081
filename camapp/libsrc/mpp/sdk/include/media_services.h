// Overlay services the media bring-up calls. Until the box overlay and
// privacy-cover modules land, these are their least forms
// (src/media_services.cpp): they log.
#pragma once

struct VideoCfg;

int DrawBoxSvcInit(void);
int cover_init(VideoCfg *video);
int cover_deinit(void);
