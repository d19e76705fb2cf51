// Switchboard: the network configuration service.

#include "ProgramLifecycle.h"
#include "Switchboard.h"
#include "SysPath.h"

#include <unistd.h>

int main()
{
    CProgramLifecycle life("Switchboard");

    int status = CProgramLifecycle::EXIT_OK;
    {
        CSwitchboard board;
        if (board.Initialize() != 0) {
            status = CProgramLifecycle::EXIT_START_FAILED;
        } else {
            board.RegMsgHandler(MSG_ConfigUpdate, CSwitchboard::ConfigUpdateS);
            // Message 6 sends this process SIGINT: the same stop as a signal.
            board.RegMsgHandler(MSG_Terminate, CSwitchboard::TerminateSelfS);
            board.AddListener();
            board.SendLog(LOG_LVL_INFO, "Network Process Start.");
            // Message 7, SIGTERM and SIGINT end the loop.
            life.EndOnStop(&board);
            board.MsgLoop();
        }
        // Ordered shutdown: the dynamic-DNS thread is stopped and joined,
        // then the client, the settings and the database are freed.
    }
    return life.Exit(status);
}
