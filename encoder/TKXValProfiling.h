#ifndef TKXVALPROFILING_H
#define TKXVALPROFILING_H

#include <string>

// Running statistics of a value, printed to the standard error stream and
// restarted every 100 values.
// Thread: one user thread (the playback thread for "FrameLen").
class CTKXValProfiling {
public:
    enum { REPORT_EVERY = 100 };

    explicit CTKXValProfiling(const char* name);
    virtual ~CTKXValProfiling() {}

    // Adds a value; 1 when a report line was printed.
    int Add(double value);

private:
    void Reset();

    std::string m_strName;
    double m_dSum;
    double m_dMax;
    double m_dMin;
    int m_nCount;
};

#endif
