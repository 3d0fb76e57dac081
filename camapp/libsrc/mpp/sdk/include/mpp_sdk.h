// Media bring-up and tear-down: stream rings, video, audio, overlays, image
// settings and the detectors' frame fan-out, in a fixed order.
#pragma once

struct VideoCfg;
struct AlarmCfg;

// 0, or -1 when video or audio cannot start (the later steps are not run);
// a failing overlay is logged and the bring-up goes on.
int Mpp_Init(VideoCfg *video, AlarmCfg *alarm);
// 0, or -1 at the first failing step.
int Mpp_DeInit(VideoCfg *video);
