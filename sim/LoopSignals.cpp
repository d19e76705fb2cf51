/*
 * Turns SIGTERM and SIGINT into a normal end of the message loop through one static pointer;
 * Remove clears it but leaves the handlers installed.
 */
#include "LoopSignals.h"
#include "BasicMsgSvr.h"

#include <csignal>

CBasicMsgSvr* volatile CLoopSignals::sm_pLoop = nullptr;

void CLoopSignals::Install(CBasicMsgSvr* loop)
{
    sm_pLoop = loop;
    signal(SIGTERM, StopS);
    signal(SIGINT, StopS);
}

void CLoopSignals::Remove()
{
    sm_pLoop = nullptr;
}

void CLoopSignals::StopS(int)
{
    // ExitLoop only clears the loop's running flag.
    if (sm_pLoop) sm_pLoop->ExitLoop();
}
