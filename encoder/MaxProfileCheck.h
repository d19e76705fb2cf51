#ifndef MAXPROFILECHECK_H
#define MAXPROFILECHECK_H

#include <cstdint>
#include <map>
#include <vector>

// What the codec core can carry: the stream count and, per stream, the
// highest frame rate at each resolution word.
struct MaxProfileCheckArg {
    int32_t SensorFramerate;
    int32_t WDR;
    int32_t Pivot;
    int32_t NotStandard3;   // 1 when the video standard is not 3
    int32_t Res0;           // resolution word of stream 0
    int32_t FrameRate0;
};
static_assert(sizeof(MaxProfileCheckArg) == 24, "MaxProfileCheckArg layout");

// The profile limit table.
// Thread: any (no state).
class CMaxProfileCheck {
public:
    // Fills maps (passed empty) with one map per stream; the number of maps.
    // triple: the capture preset is "TRIPLE". Model class 2 has the
    // limits of class 1: its sensor gives the same 16:9 sizes.
    static int GetMaxProfileCntS(MaxProfileCheckArg* arg, std::vector<std::map<int, int>>& maps, int modelClass,
                                 bool triple);
};

#endif
