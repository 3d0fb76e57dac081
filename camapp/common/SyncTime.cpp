#include "SyncTime.h"

#include "app_log.h"

// NTP is not part of this build yet.
int SyncTime_Init()
{
    APP_LOG_INFO("NTP thread: not in this build");
    return 0;
}
