#include "OTA_Upgrade.h"

#include "app_log.h"

int Custom_status = 0;

int OTA_Upgrade(const char *url)
{
    APP_ELOG_ERROR("download of %s refused: no download client in this build", url);
    return -1;
}

void Upgrade_Loader() { APP_ELOG_ERROR("no firmware package staged: upgrade request not written"); }
