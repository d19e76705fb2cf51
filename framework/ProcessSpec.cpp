/*
 * Gives the process its single capability record, zero until filled.
 */
#include "ProcessSpec.h"

int CProcessSpec::sm_spec[CProcessSpec::SPEC_WORDS] = {0};
