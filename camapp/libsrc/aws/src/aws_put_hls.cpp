#include "aws_put_hls.h"

#include "app_log.h"

namespace {
int *g_cloudEnable = nullptr;
int *g_timeZone = nullptr;
char *g_tokenUrl = nullptr;
char *g_postUrl = nullptr;
} // namespace

// Uploads are not part of this build yet: the settings are only kept.
int Aws_CloudInit(int *cloudEnable, int *timeZone, char *tokenUrl, char *postUrl)
{
    g_cloudEnable = cloudEnable;
    g_timeZone = timeZone;
    g_tokenUrl = tokenUrl;
    g_postUrl = postUrl;
    APP_LOG_INFO("object-storage uploader: not in this build; cloud %s",
                 cloudEnable != nullptr && *cloudEnable ? "on" : "off");
    return 0;
}

// Pictures are not uploaded in this build: the picture is dropped.
int Aws_UploadAlarmPic(const void *jpeg, int length)
{
    APP_LOG_INFO("alarm picture upload: not in this build; %d bytes dropped", jpeg != nullptr ? length : 0);
    return 0;
}

int Aws_GetToken()
{
    APP_LOG_INFO("upload token: no token client in this build");
    return -1;
}
