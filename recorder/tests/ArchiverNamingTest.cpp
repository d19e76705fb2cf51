// File names, the 5-minute cut and the timer event, on fixed times and zones.
#include "Archiver.h"
#include "RecParse.h"
#include "TimeZone.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// A zone for the test's duration, given as a POSIX TZ text.
class CZone {
public:
    explicit CZone(const char* tz)
    {
        const char* old = getenv("TZ");
        m_fHad = old != nullptr;
        if (old) m_strOld = old;
        std::lock_guard<std::mutex> lock(CTimeZone::Lock());
        setenv("TZ", tz, 1);
        tzset();
    }
    ~CZone()
    {
        std::lock_guard<std::mutex> lock(CTimeZone::Lock());
        if (m_fHad) setenv("TZ", m_strOld.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool m_fHad;
    std::string m_strOld;
};

struct tm Utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

time_t UtcTime(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = Utc(y, mo, d, h, mi, s);
    return timegm(&t);
}

} // namespace

TEST(ArchiverNaming, CardFilesAreCutAtTheFirstFiveMinuteMarkOrHourChange)
{
    struct Case {
        struct tm now;
        int cut;
        const char* what;
    } cases[] = {
        {Utc(2024, 1, 1, 12, 3, 59), 0, "same minute band"},
        {Utc(2024, 1, 1, 12, 4, 59), 0, "before the mark"},
        {Utc(2024, 1, 1, 12, 5, 0), 1, "the 5-minute mark"},
        {Utc(2024, 1, 1, 12, 7, 0), 0, "between marks"},
        {Utc(2024, 1, 1, 13, 0, 0), 1, "hour change"},
        {Utc(2024, 1, 2, 12, 3, 10), 1, "another day"},
        {Utc(2024, 1, 1, 12, 2, 40), 1, "clock set back 30 s"},
        {Utc(2024, 1, 1, 12, 3, 9), 1, "clock set back 1 s"},
        {Utc(2024, 1, 1, 12, 3, 10), 0, "the start itself"},
    };
    const struct tm start = Utc(2024, 1, 1, 12, 3, 10);
    for (const Case& c : cases) EXPECT_EQ(CArchiver::IsFragmentTimeS(c.now, start), c.cut) << c.what;
}

TEST(ArchiverNaming, CardNamesCarryUtcTheZoneAndTheProfile)
{
    struct Case {
        const char* tz;
        time_t t;
        int profile, format;
        const char* day;
        const char* name;
    } cases[] = {
        // 00:30 on 1 February at UTC+1 lies in the day folder of 31 January.
        {"<+01>-1", UtcTime(2024, 1, 31, 23, 30, 0), 0, 0, "/mnt/sdcard/ZQE_IPCAM/20240131", "233000+03600N00O.DAT"},
        {"UTC0", UtcTime(2024, 1, 1, 12, 0, 0), 1, 1, "/mnt/sdcard/ZQE_IPCAM/20240101", "120000+00000N01O.AVI"},
        {"UTC0", UtcTime(2024, 1, 1, 12, 0, 0), 1, 0, "/mnt/sdcard/ZQE_IPCAM/20240101", "120000+00000N01O.DAT"},
        {"<-0330>3:30", UtcTime(2024, 3, 2, 4, 5, 6), 3, 0, "/mnt/sdcard/ZQE_IPCAM/20240302", "040506-12600N03O.DAT"},
        // Central Europe in July: daylight saving time, the standard offset.
        {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2024, 7, 1, 10, 0, 0), 2, 0, "/mnt/sdcard/ZQE_IPCAM/20240701",
         "100000+03600D02O.DAT"},
    };
    for (const Case& c : cases) {
        CZone zone(c.tz);
        std::string day, name;
        ASSERT_EQ(CArchiver::CardDayAndName(c.t, c.profile, c.format, &day, &name), 0);
        EXPECT_EQ(day, c.day) << c.tz;
        EXPECT_EQ(name, c.name) << c.tz;
        EXPECT_EQ(name.size(), 20u);
    }
}

TEST(ArchiverNaming, ClipAndStillNamesUseLocalTime)
{
    CZone zone("<+09>-9");
    char path[REC_PATH_SIZE];
    time_t t = UtcTime(2024, 3, 2, 1, 0, 5);   // 10:00:05 local
    ASSERT_EQ(CArchiver::StillPath(path, "cam", 0, t), 0);
    EXPECT_STREQ(path, "/tmp/cam_20240302_100005.JPG");
    ASSERT_EQ(CArchiver::StillPath(path, "cam", 1, t), 0);
    EXPECT_EQ(std::string(path), "/tmp/cam_" + std::to_string((long)t) + ".JPG");
    ASSERT_EQ(CArchiver::ClipPath(path, "frontdoor", 1, t, 0), 0);
    EXPECT_STREQ(path, "/tmp/frontdoor_01_20240302_100005.DAT");
    // A name that does not fit is no name: never a cut path.
    EXPECT_EQ(CArchiver::StillPath(path, std::string(300, 'a').c_str(), 0, t), -1);
}

TEST(ArchiverNaming, TimerEventsFollowTheTableTheIntervalAndTheServer)
{
    struct Case {
        int always;
        char mark;
        int type;
        time_t now, last;
        int interval, server, send;
    } cases[] = {
        {1, '0', 0, 1000, 0, 60, 0, 1},     // AlwaysFTP: first pass
        {1, '0', 0, 1059, 1000, 60, 0, 0},  // then once per interval
        {1, '0', 0, 1060, 1000, 60, 0, 1},
        {1, '0', 0, 1000, 0, 60, -1, 0},    // no server
        {0, '1', 2, 1000, 0, 60, 0, 1},     // time table, marked half hour
        {0, '0', 2, 1000, 0, 60, 0, 0},     // time table, unmarked
        {0, '0', 1, 1000, 0, 60, 0, 1},     // continuous
        {0, '1', 0, 1000, 0, 60, 0, 0},     // events only
        {1, '0', 0, 1000, 2000, 60, 0, 1},  // clock set back: not an hour of silence
    };
    for (const Case& c : cases)
        EXPECT_EQ(CArchiver::ShouldSendTimerEvent(c.always, c.mark, c.type, c.now, c.last, c.interval, c.server), c.send)
            << c.always << c.mark << c.type << " " << c.now;
}
