/*
 * Checks, through the decimal separator snprintf prints, that a Locale object changes number
 * formatting while it lives and restores it afterwards.
 */
#include "rtsp/Locale.h"
#include "TestLocale.h"

#include <clocale>
#include <cstdio>
#include <gtest/gtest.h>

TEST(Locale, SwitchesOneCategoryOfThisThreadForItsLifetime)
{
    const char* comma = CommaLocale();
    if (!comma || !setlocale(LC_NUMERIC, comma)) GTEST_SKIP() << "no locale with a decimal comma can be made here";
    char buf[16];
    snprintf(buf, sizeof(buf), "%.1f", 1.5);
    EXPECT_STREQ(buf, "1,5");
    {
        Locale numeric("C", LC_NUMERIC);
        snprintf(buf, sizeof(buf), "%.1f", 1.5);
        EXPECT_STREQ(buf, "1.5");
    }
    snprintf(buf, sizeof(buf), "%.1f", 1.5);
    EXPECT_STREQ(buf, "1,5");
    // The setlocale call above changed the whole process, so later tests need "C" back.
    setlocale(LC_NUMERIC, "C");
}

TEST(Locale, AnUnknownLocaleChangesNothing)
{
    Locale bogus("xx_NOWHERE.UTF-8", LC_NUMERIC);
    char buf[16];
    snprintf(buf, sizeof(buf), "%.1f", 1.5);
    EXPECT_STREQ(buf, "1.5");
}
