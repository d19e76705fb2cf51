// The profile limit table, row by row, at its band boundaries.
#include "MaxProfileCheck.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

const int R1080 = 1920 << 16 | 1080;
const int R720 = 1280 << 16 | 720;
const int R1024 = 1280 << 16 | 1024;
const int R576 = 720 << 16 | 576;

struct LimitCase {
    int modelClass;
    int sensor;
    int pivot;
    int standard3;
    bool triple;
    int res0;
    int rate0;
    std::string expected;   // "res:rate" per stream, streams separated by '|'
};

std::string Describe(const std::vector<std::map<int, int>>& maps)
{
    std::string out;
    for (size_t i = 0; i < maps.size(); ++i) {
        if (i) out += "|";
        bool first = true;
        for (const auto& kv : maps[i]) {
            if (!first) out += ",";
            first = false;
            out += std::to_string(kv.first >> 16) + "x" + std::to_string(kv.first & 0xFFFF) + ":" +
                   std::to_string(kv.second);
        }
    }
    return out;
}

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << "class " << c.modelClass << " sensor " << c.sensor << " pivot " << c.pivot << " rate0 " << c.rate0;
}

class ProfileLimits : public ::testing::TestWithParam<LimitCase> {
};

TEST_P(ProfileLimits, Row)
{
    const LimitCase& c = GetParam();
    MaxProfileCheckArg arg = {c.sensor, 0, c.pivot, c.standard3 ? 0 : 1, c.res0, c.rate0};
    std::vector<std::map<int, int>> maps;
    int n = CMaxProfileCheck::GetMaxProfileCntS(&arg, maps, c.modelClass, c.triple);
    EXPECT_EQ(n, (int)maps.size());
    EXPECT_EQ(Describe(maps), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Class0, ProfileLimits,
    ::testing::Values(LimitCase{0, 50, 0, 0, false, R1024, 30, "1280x1024:50|720x576:50"},
                      LimitCase{0, 50, 1, 1, false, R1024, 30, "1280x1024:50|720x576:50"},
                      LimitCase{0, 49, 1, 0, false, R1024, 30, "1280x1024:49|720x576:49|352x240:49"},
                      LimitCase{0, 49, 0, 1, false, R1024, 30, "1280x1024:49|1280x1024:49|1280x1024:49|352x240:49"},
                      LimitCase{0, 30, 0, 1, true, R1024, 30, "1280x1024:30|720x576:30|1280x1024:30"},
                      LimitCase{0, 25, 0, 0, false, R1024, 30, "1280x1024:25|720x576:25|1280x1024:25"}));

INSTANTIATE_TEST_SUITE_P(
    Class1, ProfileLimits,
    ::testing::Values(LimitCase{1, 50, 0, 0, false, R1080, 30, "1920x1080:50"},
                      LimitCase{1, 50, 0, 0, false, R720, 30, "1280x720:50|720x576:50"},
                      LimitCase{1, 49, 1, 0, false, R1080, 17, "1920x1080:49"},
                      LimitCase{1, 49, 1, 0, false, R1080, 16,
                                "1280x720:49,1920x1080:15|1280x720:49|352x240:49"},
                      LimitCase{1, 30, 1, 0, false, R720, 30, "1280x720:30,1920x1080:15|1280x720:30|352x240:30"},
                      LimitCase{1, 49, 0, 1, false, R1080, 30,
                                "1920x1080:49|1280x720:49,1920x1080:15|1280x720:49|352x240:49"},
                      LimitCase{1, 30, 0, 1, true, R1080, 30, "1920x1080:30|1280x720:30,1920x1080:15|1280x720:30"},
                      LimitCase{1, 30, 0, 0, false, R1080, 30,
                                "1920x1080:30|1280x720:30,1920x1080:15|1280x720:30"}));

// The 16:9 model of class 2 runs with the limits of class 1, not without video.
INSTANTIATE_TEST_SUITE_P(
    Class2, ProfileLimits,
    ::testing::Values(LimitCase{2, 30, 0, 0, false, R1080, 30, "1920x1080:30|1280x720:30,1920x1080:15|1280x720:30"},
                      LimitCase{2, 60, 0, 0, false, R1080, 30, "1920x1080:60"},
                      LimitCase{3, 30, 0, 0, false, R1080, 30, ""}));

} // namespace
