#include "FrameRing.h"

#include <gtest/gtest.h>

namespace {
const int64_t kSec = 1000000000LL;
}

// Frames follow one another, wrap to the region's start, and a frame whose
// bytes would overwrite one younger than the retention time finds no place.
TEST(FrameRing, PlacesFramesInOrderAndWraps)
{
    CFrameRing ring(0x1000, 100, 10 * kSec);
    EXPECT_EQ(ring.Reserve(40, 0, 0), 0x1000);
    EXPECT_EQ(ring.Reserve(40, 1, 1), 0x1000 + 40);
    // 20 bytes left at the end do not take 30: the frame goes to the start,
    // over the first frame, which is still young.
    EXPECT_EQ(ring.Reserve(30, 2 * kSec, 2 * kSec), -1);
    // Once the first frame is older than the retention it may be overwritten.
    EXPECT_EQ(ring.Reserve(30, 11 * kSec, 11 * kSec), 0x1000);
    // The next one would overwrite the second frame (captured at 1 ns).
    EXPECT_EQ(ring.Reserve(30, 11 * kSec, 11 * kSec), 0x1000 + 30);
}

TEST(FrameRing, RefusesWhatCannotFit)
{
    CFrameRing ring(0, 100, kSec);
    EXPECT_EQ(ring.Reserve(0, 0, 0), -1);
    EXPECT_EQ(ring.Reserve(101, 0, 0), -1);
    CFrameRing empty(0x491C000, 0, kSec);
    EXPECT_EQ(empty.Reserve(1, 0, 0), -1);
}

// Frames encoded ahead of their capture time are as young as it gets: a
// refusal leaves the ring as it was.
TEST(FrameRing, FutureFramesAreProtectedAndRefusalsChangeNothing)
{
    CFrameRing ring(0, 100, kSec);
    EXPECT_EQ(ring.Reserve(60, 5 * kSec, 0), 0);
    EXPECT_EQ(ring.Reserve(60, 5 * kSec, 4 * kSec), -1);
    EXPECT_EQ(ring.Reserve(30, 5 * kSec, 4 * kSec), 60);
    EXPECT_EQ(ring.Reserve(50, 7 * kSec, 7 * kSec), 0);
}
