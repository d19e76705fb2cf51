/*
 * Lets a parser be written as straight-line reads over input that arrives asynchronously. When
 * bytes are missing, a read is started and PARSE_SUSPENDED is thrown, which abandons the parse.
 * Once data has come, the position goes back to the last SaveParserState and the client's continue
 * procedure parses again from there. The client therefore saves after each finished unit and must
 * be able to repeat whatever it did since. Unparsed bytes move between two banks when the current
 * one runs out of room.
 */
#include "StreamParser.h"

#include <cstring>

// m_pCurBank is set from m_pBank[0], and members are initialised in the order of their
// declaration, so m_pBank has to be declared first.
StreamParser::StreamParser(FramedSource* inputSource, OnCloseProc* onInputCloseProc, void* onInputCloseData,
                           ClientContinueProc* clientContinueProc, void* clientContinueData)
    : m_pInputSource(inputSource), m_pOnInputCloseProc(onInputCloseProc), m_pOnInputCloseData(onInputCloseData),
      m_pClientContinueProc(clientContinueProc), m_pClientContinueData(clientContinueData),
      m_pBank{new unsigned char[BANK_SIZE], new unsigned char[BANK_SIZE]}, m_uCurBankNum(0),
      m_pCurBank(m_pBank[0]), m_uSavedParserIndex(0), m_uSavedRemainingUnparsedBits(0), m_uCurParserIndex(0),
      m_uRemainingUnparsedBits(0), m_uTotNumValidBytes(0), m_fInputEnded(false), m_fInputExhausted(false),
      m_fStartingRead(false), m_fResumeNow(false)
{
}

// Frees the banks only; the input source is neither closed nor deleted here.
StreamParser::~StreamParser()
{
    delete[] m_pBank[0];
    delete[] m_pBank[1];
}

void StreamParser::Flush()
{
    m_uCurParserIndex = m_uSavedParserIndex = 0;
    m_uRemainingUnparsedBits = m_uSavedRemainingUnparsedBits = 0;
    // The old bytes stay in the bank, but with a valid count of 0 they no longer count as input.
    m_uTotNumValidBytes = 0;
    m_fInputEnded = m_fInputExhausted = false;
    m_fResumeNow = false;
}

void StreamParser::SaveParserState()
{
    m_uSavedParserIndex = m_uCurParserIndex;
    m_uSavedRemainingUnparsedBits = m_uRemainingUnparsedBits;
}

void StreamParser::RestoreSavedParserState()
{
    m_uCurParserIndex = m_uSavedParserIndex;
    m_uRemainingUnparsedBits = m_uSavedRemainingUnparsedBits;
}

// Does nothing here. EnsureValidBytes1 calls it after dropping the buffered bytes and before
// asking for more.
void StreamParser::OnBankOverflow()
{
}

// To be asked after catching PARSE_SUSPENDED: true means the input has already answered and the
// client should parse again now, since no continue call follows for that answer. The flag is
// cleared, so each such answer counts once.
bool StreamParser::ResumeNow()
{
    if (!m_fResumeNow) return false;
    m_fResumeNow = false;
    RestoreSavedParserState();
    return true;
}

void StreamParser::ReportInputClosure()
{
    if (m_pOnInputCloseProc != nullptr) m_pOnInputCloseProc(m_pOnInputCloseData);
}

uint32_t StreamParser::Get4Bytes()
{
    uint32_t result = Test4Bytes();
    m_uCurParserIndex += 4;
    // Drops the unread bits of a partly read byte; the four bytes come from the next whole byte
    // on.
    m_uRemainingUnparsedBits = 0;
    return result;
}

uint32_t StreamParser::Test4Bytes()
{
    EnsureValidBytes(4);
    const unsigned char* p = &m_pCurBank[m_uCurParserIndex];
    // Most significant byte first: 00 00 01 BA gives 0x000001BA.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint8_t StreamParser::Get1Byte()
{
    EnsureValidBytes(1);
    m_uRemainingUnparsedBits = 0;
    return m_pCurBank[m_uCurParserIndex++];
}

void StreamParser::SkipBytes(unsigned numBytes)
{
    // The whole count has to be buffered before the position moves, so a suspended skip has
    // skipped nothing.
    EnsureValidBytes(numBytes);
    m_uCurParserIndex += numBytes;
    m_uRemainingUnparsedBits = 0;
}

uint32_t StreamParser::GetBits(unsigned numBits)
{
    if (numBits > 32) numBits = 32;
    uint32_t result = 0;
    while (numBits > 0) {
        if (m_uRemainingUnparsedBits == 0) {
            EnsureValidBytes(1);
            ++m_uCurParserIndex;
            m_uRemainingUnparsedBits = 8;
        }
        // The bits left over are the low ones of the byte just consumed.
        unsigned char lastByte = m_pCurBank[m_uCurParserIndex - 1];
        unsigned take = numBits < m_uRemainingUnparsedBits ? numBits : m_uRemainingUnparsedBits;
        // With bytes B5 C0, GetBits(3) gives 5 and leaves 5 bits. GetBits(7) then takes those 5
        // (21), loads C0 and takes its top 2 bits (3), giving 21 * 4 + 3 = 87.
        unsigned shift = m_uRemainingUnparsedBits - take;
        result = (uint32_t)((uint64_t)result << take) | ((lastByte >> shift) & ((1u << take) - 1));
        m_uRemainingUnparsedBits = (unsigned char)(m_uRemainingUnparsedBits - take);
        numBits -= take;
    }
    return result;
}

unsigned char* StreamParser::BytesSinceSave(unsigned& numBytes)
{
    numBytes = m_uCurParserIndex - m_uSavedParserIndex;
    // Points into the current bank, so it holds only until more input is requested, which may
    // switch banks.
    return &m_pCurBank[m_uSavedParserIndex];
}

// Never returns normally: each path ends in the throw, even when the bytes arrived during the
// call.
void StreamParser::EnsureValidBytes1(unsigned numBytesNeeded)
{
    if (m_fInputEnded || m_pInputSource == nullptr) {
        m_fInputExhausted = true;
        throw PARSE_SUSPENDED;
    }

    // Room for a whole input frame when the input says how large one may be.
    unsigned numBytesWanted = numBytesNeeded;
    unsigned frameSizeLimit = m_pInputSource->FrameSizeLimit();
    if (frameSizeLimit > numBytesWanted) numBytesWanted = frameSizeLimit;
    if (numBytesWanted > BANK_SIZE) numBytesWanted = BANK_SIZE;

    if (m_uCurParserIndex + numBytesWanted > BANK_SIZE) {
        // Carry what is not parsed yet (from the saved position on, with the
        // byte whose bits are partly read) to the start of the other bank.
        unsigned keepFrom = m_uSavedParserIndex - (m_uSavedRemainingUnparsedBits > 0 ? 1 : 0);
        unsigned numBytesToSave = m_uTotNumValidBytes - keepFrom;
        const unsigned char* from = &m_pCurBank[keepFrom];
        m_uCurBankNum ^= 1;
        m_pCurBank = m_pBank[m_uCurBankNum];
        // The two banks are separate blocks, so source and target cannot overlap.
        memcpy(m_pCurBank, from, numBytesToSave);
        m_uCurParserIndex -= keepFrom;
        m_uSavedParserIndex -= keepFrom;
        m_uTotNumValidBytes = numBytesToSave;
    }
    if (m_uCurParserIndex + numBytesWanted > BANK_SIZE) {
        // A unit larger than a bank: it can never be parsed. Drop what is
        // buffered and go on with what comes next rather than end the process.
        Env() << "StreamParser internal error (" << m_uCurParserIndex << "+ " << numBytesWanted << " > "
              << (unsigned)BANK_SIZE << ")\n";
        m_uCurParserIndex = m_uSavedParserIndex = 0;
        m_uRemainingUnparsedBits = m_uSavedRemainingUnparsedBits = 0;
        m_uTotNumValidBytes = 0;
        OnBankOverflow();
    }

    // Tells both callbacks that they run inside getNextFrame, where calling the client would start
    // a second parse before this one has unwound.
    m_fStartingRead = true;
    // New bytes are appended to the valid ones. If they are still too few, the repeated parse ends
    // up here again and asks for more.
    m_pInputSource->getNextFrame(&m_pCurBank[m_uTotNumValidBytes], BANK_SIZE - m_uTotNumValidBytes,
                                 AfterGettingBytesS, this, OnInputClosureS, this);
    m_fStartingRead = false;
    throw PARSE_SUSPENDED;
}

void StreamParser::AfterGettingBytesS(void* clientData, unsigned numBytesRead, unsigned,
                                      struct timeval presentationTime, unsigned)
{
    static_cast<StreamParser*>(clientData)->AfterGettingBytes(numBytesRead, presentationTime);
}

void StreamParser::AfterGettingBytes(unsigned numBytesRead, struct timeval presentationTime)
{
    unsigned freeSpace = BANK_SIZE - m_uTotNumValidBytes;
    if (numBytesRead > freeSpace) {
        Env() << "StreamParser::afterGettingBytes() warning: read " << numBytesRead
              << " bytes; expected no more than " << freeSpace << "\n";
        // Only what fits in the bank is valid.
        numBytesRead = freeSpace;
    }
    // Taken before the count grows, so the client gets the start of the new bytes.
    unsigned char* ptr = &m_pCurBank[m_uTotNumValidBytes];
    m_uTotNumValidBytes += numBytesRead;
    if (m_fStartingRead) {
        // Delivered inside getNextFrame: the abandoned parse runs again as
        // soon as it has unwound.
        m_fResumeNow = true;
        return;
    }
    RestoreSavedParserState();
    m_pClientContinueProc(m_pClientContinueData, ptr, numBytesRead, presentationTime);
}

void StreamParser::OnInputClosureS(void* clientData)
{
    StreamParser* self = static_cast<StreamParser*>(clientData);
    // Set before the client runs, so the next shortage ends at the top of EnsureValidBytes1 and
    // does not read from the closed input.
    self->m_fInputEnded = true;
    if (self->m_fStartingRead) {
        self->m_fResumeNow = true;
        return;
    }
    // Parse what is still buffered; the client reports the closure once the
    // parse has run dry.
    self->RestoreSavedParserState();
    struct timeval none = {0, 0};
    self->m_pClientContinueProc(self->m_pClientContinueData, nullptr, 0, none);
}
