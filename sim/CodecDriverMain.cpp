// codec-standin: configures the simulated camera's codec core from the
// database until the encoding service does. Ends on message 7 to "CNV" or
// on SIGTERM/SIGINT, closing every encoder it opened.
#include "CodecDriver.h"
#include "ProgramLifecycle.h"
#include "SysPath.h"

#include <unistd.h>

int main()
{
    CProgramLifecycle life("codec-standin", false);
    int status = CProgramLifecycle::EXIT_OK;
    {
        CCodecDriver driver;
        if (driver.Initialize() != 0) {
            status = CProgramLifecycle::EXIT_START_FAILED;
        } else {
            life.EndOnStop(&driver);
            driver.MsgLoop();
        }
    }
    unlink(CSysPath(EP_CAMVIDEO));
    return life.Exit(status);
}
