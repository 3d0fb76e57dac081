// Image controls over the ISP and the scaler: the exposure level and the raw
// YUV frame grab of QR-code provisioning.
#pragma once

// Exposure level 1..100 (stored as level / 10); 0 or the platform's error.
int ORV_ISP_SetAeAttr(int level);
// One frame of scaler channel (0, scalerChannel) written to path (a device
// path, under the sandbox root) plane by plane: 0, -3 no frame, -4 the file cannot be
// created or written.
int EZ_MID_MPP_CAP_YUV_Frame(int scalerChannel, const char *path);
