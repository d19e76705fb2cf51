#include "FrameRing.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {
const int64_t kSec = 1000000000LL;
}

// Frames follow one another, wrap to the region's start, and a frame whose
// bytes would overwrite one younger than the retention time finds no place.
TEST(FrameRing, PlacesFramesInOrderAndWraps)
{
    CFrameRing ring(10 * kSec);
    ring.Lay(1, 0x1000, 100);
    EXPECT_EQ(ring.Reserve(1, 40, 0, 0), 0x1000);
    EXPECT_EQ(ring.Reserve(1, 40, 1, 1), 0x1000 + 40);
    // 20 bytes left at the end do not take 30: the frame goes to the start,
    // over the first frame, which is still young.
    EXPECT_EQ(ring.Reserve(1, 30, 2 * kSec, 2 * kSec), -1);
    // Once the first frame is older than the retention it may be overwritten.
    EXPECT_EQ(ring.Reserve(1, 30, 11 * kSec, 11 * kSec), 0x1000);
    // The next one would overwrite the second frame (captured at 1 ns).
    EXPECT_EQ(ring.Reserve(1, 30, 11 * kSec, 11 * kSec), 0x1000 + 30);
}

TEST(FrameRing, RefusesWhatCannotFit)
{
    CFrameRing ring(kSec);
    ring.Lay(0, 0, 100);
    ring.Lay(5, 0x491C000, 0);
    EXPECT_EQ(ring.Reserve(0, 0, 0, 0), -1);
    EXPECT_EQ(ring.Reserve(0, 101, 0, 0), -1);
    EXPECT_EQ(ring.Reserve(5, 1, 0, 0), -1);
    EXPECT_EQ(ring.Reserve(6, 1, 0, 0), -1) << "a region never laid";
}

// Frames encoded ahead of their capture time are as young as it gets: a
// refusal leaves the ring as it was.
TEST(FrameRing, FutureFramesAreProtectedAndRefusalsChangeNothing)
{
    CFrameRing ring(kSec);
    ring.Lay(0, 0, 100);
    EXPECT_EQ(ring.Reserve(0, 60, 5 * kSec, 0), 0);
    EXPECT_EQ(ring.Reserve(0, 60, 5 * kSec, 4 * kSec), -1);
    EXPECT_EQ(ring.Reserve(0, 30, 5 * kSec, 4 * kSec), 60);
    EXPECT_EQ(ring.Reserve(0, 50, 7 * kSec, 7 * kSec), 0);
}

// A region laid again over the young frames of another (a new layout of the
// window) steps over them and places its frames in what is free; it finds no
// place only when nothing free is left, and never overwrites a young frame.
TEST(FrameRing, ANewLayoutStepsOverYoungFramesOfTheOld)
{
    CFrameRing ring(10 * kSec);
    ring.Lay(1, 0, 100);
    ring.Lay(2, 100, 100);
    EXPECT_EQ(ring.Reserve(1, 30, 0, 0), 0);
    EXPECT_EQ(ring.Reserve(2, 30, 0, 0), 100);
    EXPECT_EQ(ring.Reserve(2, 30, 0, 0), 130);
    // Region 1 grows over region 2's place; region 2 moves on.
    ring.Lay(1, 0, 200);
    ring.Lay(2, 200, 100);
    EXPECT_EQ(ring.Reserve(1, 40, kSec, kSec), 30);
    EXPECT_EQ(ring.Reserve(1, 40, kSec, kSec), 160) << "past region 2's young frames";
    EXPECT_EQ(ring.Reserve(1, 40, kSec, kSec), -1) << "no gap of 40 is left";
    EXPECT_EQ(ring.Reserve(1, 30, kSec, kSec), 70) << "the gap before them";
    EXPECT_EQ(ring.Reserve(2, 50, kSec, kSec), 200);
    // Once they are old their place is free again.
    EXPECT_EQ(ring.Reserve(1, 60, 11 * kSec, 11 * kSec), 100);
}

// A region too small for its stream (here twice too small) takes frames
// spread over the stream, never seconds of it and then none; and a stream
// laid in its place when the old one ends (a new codec) finds a place at
// once, where the oldest frames lie.
TEST(FrameRing, ARegionTooSmallForItsStreamLeavesFramesOutEvenly)
{
    CFrameRing ring(12 * kSec);
    const uint32_t kSize = 100 * 1000;
    const uint32_t kFrame = 1000;
    const int64_t kInterval = kSec / 20;   // 20 kB/s: 240 kB in 12 s
    ring.Lay(1, 0x1000, kSize, true);
    int64_t lastPlaced = -1, longestGap = 0;
    int placed = 0;
    int64_t t = 0;
    for (; t < 60 * kSec; t += kInterval) {
        if (ring.Reserve(1, kFrame, t, t) < 0) continue;
        if (lastPlaced >= 0) longestGap = std::max(longestGap, t - lastPlaced);
        lastPlaced = t;
        ++placed;
    }
    EXPECT_LE(longestGap, 4 * kInterval);
    EXPECT_GT(placed, 1200 * 100 / 240 * 8 / 10) << "the region kept far less than it holds";

    // The stream ends and a smaller one of the same thread takes the place.
    ring.Lay(1, 0x1000, kSize, false);
    for (int k = 0; k < 100; ++k, t += kInterval)
        EXPECT_GE(ring.Reserve(1, 200, t, t), 0) << "frame " << k;
}
