// Start-up glue of the cloud clip recorder (its frame source) and the cloud
// upload settings.
#pragma once
#include <cstdint>

int Orv_TsRecInit();
// The recorder's frame source: copies of the main stream's frames (valid
// until the next call; MID_STREAM_Copy_OneFrame) from its newest key frame on.
int Orv_TsGetOneFrame(uint8_t **data, uint32_t *len, int *type, uint64_t *ptsMs);
int Orv_AwsCloudInit();
