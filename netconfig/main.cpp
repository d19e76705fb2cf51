// Switchboard: the network configuration service.

#include "Switchboard.h"
#include "SysPath.h"
#include "TKXLibrary.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main()
{
    CTKXSystem::WritePIDFile("Switchboard");

    struct sigaction sa = {};
    sa.sa_handler = CSwitchboard::SignalHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // Ends the process with status 1 when the service cannot start.
    CSwitchboard* board = new CSwitchboard;
    board->RegMsgHandler(MSG_ConfigUpdate, CSwitchboard::ConfigUpdateS);
    board->RegMsgHandler(MSG_Terminate, CSwitchboard::TerminateSelfS);
    board->AddListener();
    board->SendLog(LOG_LVL_INFO, "Network Process Start.");
    if (!CSwitchboard::sm_fStopRequested) board->MsgLoop();

    // Message 7, SIGTERM, SIGINT and message 6 all end here, in one order.
    delete board;
    unlink(CSysPath(EP_NETWORK));
    return 0;
}
