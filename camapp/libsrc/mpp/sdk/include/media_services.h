// Overlay services the media bring-up calls. Until the box overlay, OSD and
// privacy-cover modules land, these are their least forms
// (src/media_services.cpp): they log.
#pragma once

struct VideoCfg;

int DrawBoxSvcInit(void);
int ovif_osd_init(VideoCfg *video);
int osd_init(VideoCfg *video);
int cover_init(VideoCfg *video);
int osd_deinit(void);
int cover_deinit(void);
