// Switchboard: the network configuration service.

#include "ProgramLifecycle.h"
#include "Sqlite3Wrap.h"
#include "Switchboard.h"
#include "SysPath.h"

#include <memory>
#include <unistd.h>

int main()
{
    CProgramLifecycle life("Switchboard");

    int status = CProgramLifecycle::EXIT_OK;
    {
        // The settings come first: while another process holds the database
        // the start waits for it, and a stop meanwhile ends the program.
        std::unique_ptr<CSwitchboard> owner;
        const int started = life.StartWithDatabase(
            CSwitchboard::DATABASE,
            [&] {
                owner.reset(new CSwitchboard);
                return owner->Initialize();
            },
            [&] { owner.reset(); }, EP_NETWORK, {{MSG_Terminate, -1}});
        if (started != CProgramLifecycle::STARTED) {
            if (started != CProgramLifecycle::START_STOPPED) status = CProgramLifecycle::EXIT_START_FAILED;
        } else {
            CSwitchboard& board = *owner;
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
