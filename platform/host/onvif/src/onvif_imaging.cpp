// Imaging service: the settings of the video source and their ranges.
#include "onvif_internal.h"

namespace onvifkit {

const Operation kImagingOps[] = {
    {nullptr, nullptr, nullptr, 0},
};

} // namespace onvifkit
