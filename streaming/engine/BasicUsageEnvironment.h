/*
 * Splits the usage environment into two layers: the base stores the result message, and the
 * derived class adds the error number and the console output. SetErrorText in the base relies on
 * the derived LastErrno.
 */
#ifndef ENGINE_BASICUSAGEENVIRONMENT_H
#define ENGINE_BASICUSAGEENVIRONMENT_H

#include "UsageEnvironment.h"

// The result message: a 1000-byte buffer, always terminated; text beyond
// 999 bytes in all is dropped.
class BasicUsageEnvironment0 : public UsageEnvironment {
public:
    enum { RESULT_BUFFER_SIZE = 1000 };

    // Points into the live buffer, so a later set or append changes the text the caller sees.
    const char* ResultText() const override { return m_szResult; }
    void SetResultText(const char* text) override;
    void SetResultText(const char* text1, const char* text2) override;
    void SetResultText(const char* text1, const char* text2, const char* text3) override;
    void SetErrorText(const char* text) override;
    void AppendResultText(const char* text) override;
    void PrintResultText() override;

protected:
    explicit BasicUsageEnvironment0(TaskScheduler& scheduler);
    ~BasicUsageEnvironment0() override;

private:
    char m_szResult[RESULT_BUFFER_SIZE];
    // Length without the terminator, 0 to 999; the next append starts here.
    int m_nCurLen;
    int m_nBufSize;
};

class BasicUsageEnvironment : public BasicUsageEnvironment0 {
public:
    // Allocates with new; the protected destructor keeps callers from deleting the object through
    // this type.
    static BasicUsageEnvironment* createNew(TaskScheduler& scheduler);

    int LastErrno() const override;

    UsageEnvironment& operator<<(const char* text) override;
    UsageEnvironment& operator<<(int value) override;
    UsageEnvironment& operator<<(unsigned value) override;
    UsageEnvironment& operator<<(double value) override;
    UsageEnvironment& operator<<(const void* pointer) override;

protected:
    explicit BasicUsageEnvironment(TaskScheduler& scheduler);
    ~BasicUsageEnvironment() override;
};

#endif
