// codec-standin: configures the simulated camera's codec core from the
// database until the encoding service does. Ends on message 7 to "CNV" or
// on SIGTERM/SIGINT, closing every encoder it opened.
#include "CodecDriver.h"
#include "LoopSignals.h"

#include <unistd.h>

int main()
{
    CCodecDriver driver;
    CLoopSignals::Install(&driver);
    if (driver.Initialize() != 0) return 1;
    driver.MsgLoop();
    CLoopSignals::Remove();
    unlink(EP_CAMVIDEO);
    return 0;
}
