/*
 * Gathers the sum, extremes and count of the values handed to it and starts afresh after each
 * report.
 */
#include "TKXValProfiling.h"

#include <cfloat>
#include <cstdio>

CTKXValProfiling::CTKXValProfiling(const char* name) : m_strName(name)
{
    Reset();
}

void CTKXValProfiling::Reset()
{
    m_dSum = 0;
    m_dMax = 0;
    // Starts at the largest double, so that the first ordinary value replaces it.
    m_dMin = DBL_MAX;
    m_nCount = 0;
}

int CTKXValProfiling::Add(double value)
{
    m_dSum += value;
    ++m_nCount;
    if (value > m_dMax) m_dMax = value;
    if (value < m_dMin) m_dMin = value;
    if (m_nCount < REPORT_EVERY) return 0;
    fprintf(stderr, "[ValProf:%s] avg: %.03lf, max: %lf, min: %lf, cnt: %d\n", m_strName.c_str(), m_dSum / m_nCount,
            m_dMax, m_dMin, m_nCount);
    Reset();
    return 1;
}
