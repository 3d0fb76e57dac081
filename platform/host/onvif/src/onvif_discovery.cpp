// WS-Discovery: probe and match on UDP 3702 multicast, hello and bye.
#include "onvif_internal.h"

namespace onvifkit {

void DiscoveryStart() {}
void DiscoveryStop() {}

} // namespace onvifkit
