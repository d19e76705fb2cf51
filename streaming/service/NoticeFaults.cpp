/*
 * Counts notice faults by kind and warns at the first of each.
 */
#include "NoticeFaults.h"

#include <cstdio>

void CNoticeFaults::CountParse(bool refused, int fault, unsigned cutMask)
{
    for (int f = 0; f < NOTICE_FAULTS; ++f)
        if (cutMask & (1u << f)) Count(f);
    if (refused) Count(fault);
}

void CNoticeFaults::Count(int fault)
{
    // The range test comes first, so a bad fault never indexes the array. The old count decides:
    // only 0 goes on to warn.
    if (fault < 0 || fault >= NOTICE_FAULTS || m_au[fault]++ != 0) return;
    char text[128];
    snprintf(text, sizeof(text), "Frame notice refused or cut: %s", CFrameNotice::FaultText(fault));
    m_warn(text);
}

unsigned CNoticeFaults::Get(int fault) const
{
    return fault >= 0 && fault < NOTICE_FAULTS ? m_au[fault] : 0;
}
