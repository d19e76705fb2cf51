#ifndef ENGINE_TIMECODE_H
#define ENGINE_TIMECODE_H

// The time code of a group of pictures, with the days the framer counts
// when the hours go back past midnight.
class TimeCode {
public:
    TimeCode();
    virtual ~TimeCode();

    bool operator==(const TimeCode& other) const;
    bool operator!=(const TimeCode& other) const { return !(*this == other); }

    unsigned m_uDays;
    unsigned m_uHours;
    unsigned m_uMinutes;
    unsigned m_uSeconds;
    unsigned m_uPictures;
};

#endif
