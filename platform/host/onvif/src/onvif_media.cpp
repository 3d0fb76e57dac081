// Media service: profiles, video sources, stream and snapshot URIs, OSDs.
#include "onvif_internal.h"

namespace onvifkit {

const Operation kMediaOps[] = {
    {nullptr, nullptr, nullptr, 0},
};

} // namespace onvifkit
