#include "libuid.h"

#include <pthread.h>

#include "app_log.h"

namespace {
// Registration is not part of this build yet: the thread says so and ends.
void *sendmsg_start_send_cret(void *)
{
    pthread_setname_np(pthread_self(), "Start Send Cret");
    APP_LOG_INFO("device registration: not in this build");
    return nullptr;
}
} // namespace

int start_task_send_cret()
{
    pthread_t tid;
    if (pthread_create(&tid, nullptr, sendmsg_start_send_cret, nullptr) == 0)
        pthread_detach(tid);
    return 0;
}

int Dev_Clean_Uid()
{
    APP_LOG_ERROR("UID detach: no cloud registration in this build");
    return 0;
}
