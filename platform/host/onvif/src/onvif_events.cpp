// Event service: subscriptions (base notification and pull points), their
// message queues and expiry.
#include "onvif_internal.h"

namespace onvifkit {

const Operation kEventOps[] = {
    {nullptr, nullptr, nullptr, 0},
};

void EventsReset() { Subscribe = 0; }

void EventsTimer(time_t) {}

bool EventsPark(OnvifClient *, const OpContext &) { return false; }

} // namespace onvifkit

void onvif_kit_motion_template(OnvifNotifyMessage *msg) { *msg = OnvifNotifyMessage{}; }

int onvif_kit_notify(const OnvifNotifyMessage *) { return Subscribe ? 0 : -1; }
