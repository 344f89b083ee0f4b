// The calling engine thread's throttle bookkeeping (null on threads that are not throttled).
#pragma once

#include "engine/tarnwick.h"

ThrottleState* CurrentThrottleState();
void SetCurrentThrottleState(ThrottleState* state);
