/*
 * Defines the shared clock source; null at start selects CLOCK_MONOTONIC.
 */
#include "MonoClock.h"

CMonoClock::Source CMonoClock::sm_pfnSource = nullptr;
