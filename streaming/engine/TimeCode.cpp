/*
 * Starts a time code at zero and compares two by all five fields, the day count included.
 */
#include "TimeCode.h"

TimeCode::TimeCode() : m_uDays(0), m_uHours(0), m_uMinutes(0), m_uSeconds(0), m_uPictures(0)
{
}

TimeCode::~TimeCode()
{
}

bool TimeCode::operator==(const TimeCode& other) const
{
    return m_uDays == other.m_uDays && m_uHours == other.m_uHours && m_uMinutes == other.m_uMinutes &&
           m_uSeconds == other.m_uSeconds && m_uPictures == other.m_uPictures;
}
