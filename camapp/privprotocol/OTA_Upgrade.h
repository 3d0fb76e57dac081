// Downloads by URL: firmware packages and the voice files of the counting
// line and the fence regions, and the hand-over of a firmware package to the
// boot loader. This build has no download client yet: every download fails
// (-1) and nothing is written, which callers answer as a failed download.
#pragma once

// Voice file OTA_Upgrade writes for a URL containing "g711a" (under
// "/data/config/"): 0 counting-line enter, 1 counting-line leave, 2 fence
// enter, 3 fence leave, 4 fence loitering.
extern int Custom_status;

// 0 done; -1, 2, 3, 4, 5 failures; 7 firmware MD5 mismatch.
int OTA_Upgrade(const char *url);
// Writes the boot loader's upgrade request and reboots.
void Upgrade_Loader();
