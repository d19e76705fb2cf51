/*
 * Checks that IsZoneName accepts plain area paths and refuses empty, absolute and dot-dot names,
 * names with a blank or newline, and one of 64 characters.
 */
#include "TimeZone.h"

#include <gtest/gtest.h>

TEST(TimeZone, ZoneNamesStayBelowTheZoneFolder)
{
    for (const char* good : {"UTC", "Asia/Seoul", "America/Argentina/Buenos_Aires", "Etc/GMT+9", "Etc/GMT-14"})
        EXPECT_TRUE(CTimeZone::IsZoneName(good)) << good;
    for (const char* bad : {"", "/etc/passwd", "../../etc/passwd", "Asia/../../x", "..", "Asia/Seoul\n",
                            "Zone name", "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_FALSE(CTimeZone::IsZoneName(bad)) << bad;
}

