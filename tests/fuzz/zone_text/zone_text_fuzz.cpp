// The phone app's zone texts as they come off the network, ended where the
// request ends: each names a zone of the table or none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TimeProcess.h"
#include "../fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int zone = TimeZoneOfText(text.c_str());
    require(zone >= -1 && zone < TIME_ZONE_COUNT);
    int hours = 0, minutes = 0;
    if (zone >= 0) {
        Dev_Get_System_TimezoneFromPara(&hours, &minutes, unsigned(zone));
        require(hours >= -12 && hours <= 14 && (minutes == 0 || minutes == 30 || minutes == 45));
    }
    return 0;
}
