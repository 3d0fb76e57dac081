// The host platform has no ONVIF service yet: starting it is refused with a
// log line, so callers see the failure instead of a silent success.
#include "onvif_kit.h"

#include <cstdio>

int onvif_start()
{
    fprintf(stderr, "onvif: no ONVIF service on this platform\n");
    return -1;
}

int onvif_stop() { return 0; }
