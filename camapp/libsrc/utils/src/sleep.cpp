/*
 * Pauses the calling thread; after a signal, nanosleep goes on with the time still left.
 */
#include "sleep.h"

#include <cerrno>
#include <ctime>

void UsSleep(long us)
{
    if (us <= 0)
        return;
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void MsSleep(int ms)
{
    UsSleep(static_cast<long>(ms) * 1000);
}
