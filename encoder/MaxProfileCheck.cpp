/*
 * Picks the stream limits by model class, sensor rate, pivot, first stream and video standard; a
 * model class outside 0..2 leaves maps as passed.
 */
#include "MaxProfileCheck.h"

namespace {

// Width in the upper 16 bits, height in the lower, as in the resolution words compared with them.
const int R1080 = 1920 << 16 | 1080;
const int R720 = 1280 << 16 | 720;
const int R1024 = 1280 << 16 | 1024;
const int R576 = 720 << 16 | 576;
const int R240 = 352 << 16 | 240;

} // namespace

int CMaxProfileCheck::GetMaxProfileCntS(MaxProfileCheckArg* arg, std::vector<std::map<int, int>>& maps,
                                         int modelClass, bool triple)
{
    if (!arg) return (int)maps.size();
    const int s = arg->SensorFramerate;
    const bool high = s >= 50;
    const bool standard3 = arg->NotStandard3 == 0;
    typedef std::map<int, int> M;
    if (modelClass == 0) {
        if (high)
            maps = {M{{R1024, s}}, M{{R576, s}}};
        else if (arg->Pivot)
            maps = {M{{R1024, s}}, M{{R576, s}}, M{{R240, s}}};
        else if (standard3 && !triple)
            maps = {M{{R1024, s}}, M{{R1024, s}}, M{{R1024, s}}, M{{R240, s}}};
        else
            maps = {M{{R1024, s}}, M{{R576, s}}, M{{R1024, s}}};
    } else if (modelClass == 1 || modelClass == 2) {
        // The order of the tests matters: a sensor rate of 50 or more decides before pivot, and
        // pivot before the standard. With pivot and a 1920x1080 first stream, 17 fps allows one
        // stream while 15 fps allows three.
        if (high && arg->Res0 == R1080)
            maps = {M{{R1080, s}}};
        else if (high)
            maps = {M{{R720, s}}, M{{R576, s}}};
        else if (arg->Pivot && arg->Res0 == R1080 && arg->FrameRate0 > 16)
            maps = {M{{R1080, s}}};
        else if (arg->Pivot)
            maps = {M{{R720, s}, {R1080, 15}}, M{{R720, s}}, M{{R240, s}}};
        else if (standard3 && !triple)
            maps = {M{{R1080, s}}, M{{R720, s}, {R1080, 15}}, M{{R720, s}}, M{{R240, s}}};
        else
            maps = {M{{R1080, s}}, M{{R720, s}, {R1080, 15}}, M{{R720, s}}};
    }
    return (int)maps.size();
}
