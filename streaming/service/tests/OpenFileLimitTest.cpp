#include "Broadcaster.h"
#include "OpenFileLimit.h"

#include <gtest/gtest.h>

TEST(OpenFileLimit, SoftLimitCoversTheViewersAsFarAsTheHardLimitAllows)
{
    const rlim_t kInf = RLIM_INFINITY;
    struct Case {
        rlim_t wanted, soft, hard, expected;
    } cases[] = {
        {1320, 1024, 524288, 1320},   // raised to what is needed
        {1320, 1024, 1100, 1100},     // as far as the hard limit goes
        {1320, 1024, kInf, 1320},
        {500, 1024, 524288, 1024},    // never lowered
        {1320, kInf, kInf, kInf},
        {1320, 1320, 1320, 1320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wanted) + " " + std::to_string(c.soft) + " " + std::to_string(c.hard));
        EXPECT_EQ(COpenFileLimit::SoftLimitFor(c.wanted, c.soft, c.hard), c.expected);
    }
}

TEST(OpenFileLimit, MaxViewerOfAThousandNeedsMoreThanADefaultSoftLimit)
{
    // Every viewer's connection, the headroom and what the service holds besides.
    EXPECT_EQ(COpenFileLimit::NeededFor(CBroadcaster::ConnectionBoundFor(1000)), 1000u + 64 + 256);
    EXPECT_EQ(COpenFileLimit::NeededFor(CBroadcaster::ConnectionBoundFor(10)), 256u + 256);
}
