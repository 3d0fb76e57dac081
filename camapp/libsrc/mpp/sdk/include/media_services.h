// Overlay and image services the media bring-up calls. Until the box overlay,
// OSD, privacy-cover and image-control modules land, these are their least
// forms (src/media_services.cpp): they log, and the image call applies mirror
// and flip only.
#pragma once

struct VideoCfg;

int DrawBoxSvcInit(void);
int ovif_osd_init(VideoCfg *video);
int osd_init(VideoCfg *video);
int cover_init(VideoCfg *video);
int osd_deinit(void);
int cover_deinit(void);
// cmd 6: mirror and flip of scaler channels 0..2 (0 both, 1 mirror, 2 flip,
// 3 neither); other commands do nothing here. Result 0 or -1.
int Ez_Isp_SetlmgParam(int dev, unsigned cmd, int value);
