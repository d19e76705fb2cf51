/*
 * Keeps a result message in a fixed buffer and writes log output to stderr. The setters empty the
 * buffer and pass their text to AppendResultText, whose clipping therefore covers them all. The
 * derived class supplies errno and the stream operators, which return the environment so that
 * calls can be chained.
 */
#include "BasicUsageEnvironment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

BasicUsageEnvironment0::BasicUsageEnvironment0(TaskScheduler& scheduler)
    : UsageEnvironment(scheduler), m_nCurLen(0), m_nBufSize(RESULT_BUFFER_SIZE)
{
    // Makes the message a valid empty string before anything is set.
    m_szResult[0] = '\0';
}

BasicUsageEnvironment0::~BasicUsageEnvironment0()
{
}

void BasicUsageEnvironment0::SetResultText(const char* text)
{
    m_szResult[0] = '\0';
    m_nCurLen = 0;
    AppendResultText(text);
}

void BasicUsageEnvironment0::SetResultText(const char* text1, const char* text2)
{
    SetResultText(text1);
    AppendResultText(text2);
}

void BasicUsageEnvironment0::SetResultText(const char* text1, const char* text2, const char* text3)
{
    SetResultText(text1);
    AppendResultText(text2);
    AppendResultText(text3);
}

void BasicUsageEnvironment0::SetErrorText(const char* text)
{
    // Taken first: building the message must not change what is reported.
    int err = LastErrno();
    SetResultText(text);
    // Nothing is put between the two parts, so the caller's text must end with its own separator.
    AppendResultText(strerror(err));
}

void BasicUsageEnvironment0::AppendResultText(const char* text)
{
    // Null adds nothing; through SetResultText it leaves the message empty.
    if (text == nullptr) return;
    // One byte is held back for the terminator: with 990 bytes stored the room is 9, so a 20-byte
    // text loses its last 11.
    size_t room = (size_t)(m_nBufSize - m_nCurLen - 1);
    size_t len = strlen(text);
    if (len > room) len = room;
    memmove(m_szResult + m_nCurLen, text, len);
    m_nCurLen += (int)len;
    m_szResult[m_nCurLen] = '\0';
}

void BasicUsageEnvironment0::PrintResultText()
{
    fputs(m_szResult, stderr);
}

BasicUsageEnvironment::BasicUsageEnvironment(TaskScheduler& scheduler)
    : BasicUsageEnvironment0(scheduler)
{
}

BasicUsageEnvironment::~BasicUsageEnvironment()
{
}

BasicUsageEnvironment* BasicUsageEnvironment::createNew(TaskScheduler& scheduler)
{
    return new BasicUsageEnvironment(scheduler);
}

// Any library call in between may change errno, so read it straight after the failure.
int BasicUsageEnvironment::LastErrno() const
{
    return errno;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(const char* text)
{
    if (text == nullptr) text = "(NULL)";
    fputs(text, stderr);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(int value)
{
    fprintf(stderr, "%d", value);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(unsigned value)
{
    fprintf(stderr, "%u", value);
    return *this;
}

// Prints six decimals: 2.5 appears as 2.500000.
UsageEnvironment& BasicUsageEnvironment::operator<<(double value)
{
    fprintf(stderr, "%f", value);
    return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(const void* pointer)
{
    fprintf(stderr, "%p", pointer);
    return *this;
}
