#include "libSDCardManage.h"

#include <pthread.h>
#include <unistd.h>

#include "app_log.h"

namespace {
pthread_mutex_t g_cardLock;
SDCardInfo g_card{};
SDCardWriteProtectFn g_writeProtect = nullptr;
SDCardExecCmdFn g_execCmd = nullptr;

// Card handling (detection, mount, format) is not part of this build yet:
// the thread keeps the record at "no card".
void *SDCard_ManageThread(void *)
{
    pthread_setname_np(pthread_self(), "SDCard_Manage");
    APP_LOG_INFO("SD-card manager: no card handling in this build, state stays %u", g_card.state);
    for (;;)
        sleep(1);
    return nullptr;
}
} // namespace

int SDCard_Init(SDCardWriteProtectFn writeProtect, SDCardExecCmdFn execCmd)
{
    APP_LOG_INFO("SDCard_Init");
    int ret = pthread_mutex_init(&g_cardLock, nullptr);
    if (ret != 0)
        return -ret;
    g_writeProtect = writeProtect;
    g_execCmd = execCmd;
    g_card.state = 0;
    pthread_t tid;
    ret = pthread_create(&tid, nullptr, SDCard_ManageThread, &g_card);
    if (ret == 0)
        pthread_detach(tid);
    return ret;
}

int SDCard_GetSDCardInfo(SDCardInfo *out)
{
    pthread_mutex_lock(&g_cardLock);
    *out = g_card;
    pthread_mutex_unlock(&g_cardLock);
    return 1;
}

int SDCard_CardFormat(void *, int)
{
    pthread_mutex_lock(&g_cardLock);
    g_card.state |= SDCARD_FORMAT_REQ;
    pthread_mutex_unlock(&g_cardLock);
    return 1;
}
