/*
 * Drives a camera module over a serial line through a queue of transactions, each a list of send
 * and await steps. EnqueueCmd, RunSequence and EnqueueBypass build transactions and Submit appends
 * them. GetNextMsg hands out the front transaction's frame or repeats it after a timeout, and
 * HandleResponse completes the await step when a reply arrives. WriteFrame and ReadResponse move
 * frames over the line. The mutex guards the queue but not the name tables, so names must be
 * registered before commands are queued.
 */
#include "ProtocolMgr.h"
#include "MonoClock.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// The upper-cased name, at most NAME_SIZE - 1 characters.
std::string UpperName(const char* name)
{
    std::string s(name, strnlen(name, CProtocolMgr::NAME_SIZE - 1));
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

} // namespace

CProtocolMgr::CProtocolMgr()
    : m_nPanSpeed(0), m_nTiltSpeed(0), m_nZoomSpeed(0), m_nFocusSpeed(0), m_fRelayAck(0),
      m_fVFlip(0), m_fMirror(0), m_fPivot(0), m_llQuietUntilUs(0)
{
    memset(m_szModel, 0, sizeof(m_szModel));
}

CProtocolMgr::~CProtocolMgr()
{
}

long long CProtocolMgr::NowUs()
{
    return CMonoClock::NowNs() / 1000;
}

int CProtocolMgr::OpenModuleLine()
{
    return Open(MODULE_PORT, OPEN_UNUSED, MODULE_SPEED, PARITY_NONE, MODULE_DATA_BITS, MODULE_STOP_BITS);
}

int CProtocolMgr::InitTables()
{
    RegisterSequences();
    BuildCommandTable();
    BuildOptionTables();
    return 0;
}

int CProtocolMgr::SetSpeeds(const int* speeds)
{
    if (!speeds) return -1;
    m_nPanSpeed = speeds[0];
    m_nTiltSpeed = speeds[1];
    m_nZoomSpeed = speeds[2];
    m_nFocusSpeed = speeds[3];
    return 0;
}

void CProtocolMgr::SetOrientation(int mirror, int vflip, int pivot)
{
    m_fMirror = mirror;
    m_fVFlip = vflip;
    m_fPivot = pivot;
}

int CProtocolMgr::RegisterCommand(const char* name, const unsigned char* bytes, int count, CmdEncoder encoder)
{
    if (!name || count < 0 || count > 4) return -1;
    CmdStep step;
    memset(&step, 0, sizeof(step));
    step.totalLen = FRAME_HEADER + 4 + 1;
    step.cmdBytes = count;
    memcpy(step.bytes, bytes, count);
    step.encoder = encoder;
    // EnqueueCmd searches for the upper-cased name, so one registered with lower-case letters is
    // not found. Registering a name again replaces its step.
    m_mCommands[name] = step;
    return 0;
}

int CProtocolMgr::RegisterOptionTable(const char* name, const char* const texts[], const int values[], int count)
{
    if (!name || !texts || !values) return -1;
    std::map<std::string, int>& table = m_mOptions[name];
    for (int i = 0; i < count; ++i) table[texts[i]] = values[i];
    return 0;
}

// Each template becomes a send and an await step, so two templates give four steps. If a frame
// cannot be built the sequence is not stored, but parsers added for earlier templates stay.
int CProtocolMgr::RegisterSequence(const char* name, const CmdStep* templates, int count, ReplyParser parser)
{
    if (!name || !templates) return -1;
    std::vector<TransStep> steps;
    for (int i = 0; i < count; ++i) {
        TransStep send;
        int built = InitFrame(templates[i], &send);
        EndFrame();
        if (built != 0) return -1;
        send.kind = STEP_SEND;
        // The await step keeps the sent frame, from which HandleResponse checks the echoed byte
        // and finds the parser.
        TransStep await = send;
        await.kind = STEP_AWAIT;
        steps.push_back(send);
        steps.push_back(await);
        if (parser) m_mParsers.emplace(ParserKey(send), parser);
    }
    m_mSequences[name] = steps;
    return 0;
}

unsigned int CProtocolMgr::ParserKey(const TransStep& step)
{
    unsigned int key = 0;
    int n = step.cmdBytes < 4 ? step.cmdBytes : 4;
    // The first command byte lands in the lowest 8 bits: bytes 09 04 give the key 0x0409.
    for (int i = 0; i < n; ++i) key |= (unsigned int)step.frame.data[FRAME_HEADER + i] << (8 * i);
    return key;
}

// Makes a command wait for a status reply. HandleResponse judges a five-byte reply by its status
// alone and does not compare it with this frame.
void CProtocolMgr::AddAckStep(CmdTransaction* trans)
{
    TransStep await;
    memset(&await, 0, sizeof(await));
    await.kind = STEP_AWAIT;
    await.cmdBytes = 1;
    const unsigned char ack[] = {FRAME_START, 0x01, 0x00, 0x80};
    memcpy(await.frame.data, ack, sizeof(ack));
    await.frame.len = sizeof(ack);
    trans->steps.push_back(await);
}

// Resets the sending state; a zero length in lastSent means that nothing has gone out yet. The
// queue stores a copy, so the caller's transaction may be a local.
int CProtocolMgr::Submit(CmdTransaction* trans, long long pauseUs)
{
    memset(trans->text, 0, sizeof(trans->text));
    memset(&trans->lastSent, 0, sizeof(trans->lastSent));
    trans->resends = 0;
    trans->lastSentUs = 0;
    trans->pauseUs = pauseUs;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_dqTransactions.push_back(*trans);
    return 0;
}

int CProtocolMgr::EnqueueCmd(const char* name, const char* arg, int)
{
    if (!name) return ERR_UNKNOWN;
    std::string upper = UpperName(name);
    auto it = m_mCommands.find(upper);
    if (it == m_mCommands.end()) return ERR_UNKNOWN;

    CmdTransaction trans;
    trans.name = upper;
    TransStep send;
    if (InitFrame(it->second, &send) != 0) return ERR_UNKNOWN;
    send.kind = STEP_SEND;
    // The encoder appends argument bytes to the frame InitFrame opened, so it must run before
    // EndFrame, and the step is copied only after that.
    int encoded = it->second.encoder ? (this->*(it->second.encoder))(upper.c_str(), arg ? arg : "") : 0;
    EndFrame();
    if (encoded != 0) return ERR_ARGUMENT;
    trans.steps.push_back(send);
    // Without this step the transaction is finished as soon as its frame is handed out.
    // FACTORYRESET does not wait even when acknowledgement is on.
    if (m_fRelayAck == 1 && upper != "FACTORYRESET") AddAckStep(&trans);
    return Submit(&trans);
}

int CProtocolMgr::EnqueueCmdText(const char* text, int startFlag)
{
    if (!text) return -1;
    // strtok_r writes into its text, hence the copy. From "ZOOM:IN;FOCUS:FAR" only ZOOM and IN are
    // used.
    std::string copy(text);
    char* save = nullptr;
    char* name = strtok_r(&copy[0], ":;", &save);
    if (!name) return ERR_UNKNOWN;
    char* arg = strtok_r(nullptr, ":;", &save);
    return EnqueueCmd(name, arg, startFlag);
}

int CProtocolMgr::RunSequence(const char* text, int)
{
    if (!text) return ERR_UNKNOWN;
    std::string name(text);
    // Cuts the text at its last underscore: "GET_INFO_1" looks up "GET_INFO". Letter case must
    // match the registered name here.
    size_t us = name.rfind('_');
    if (us != std::string::npos) name.erase(us);
    auto it = m_mSequences.find(name);
    if (it == m_mSequences.end()) return ERR_UNKNOWN;

    CmdTransaction trans;
    trans.name = name;
    // Copied because steps are removed as they complete, while the registered sequence must stay
    // whole for the next run.
    trans.steps.assign(it->second.begin(), it->second.end());
    return Submit(&trans);
}

int CProtocolMgr::EnqueueBypass(const unsigned char* bytes, int count, int, int pauseMs)
{
    CmdTransaction trans;
    trans.name = "BYPASS";
    TransStep send;
    int built = bytes ? InitBypassFrame(bytes, &send, count) : -1;
    EndFrame();
    if (built != 0) return -1;
    send.kind = STEP_SEND;
    trans.steps.push_back(send);
    if (m_fRelayAck == 1) AddAckStep(&trans);
    return Submit(&trans, pauseMs > 0 ? pauseMs * 1000LL : 0);
}

// The caller must hold the queue mutex, also while using the returned pointer. A finished
// transaction is removed here and gives null, so the next one starts only at the following call.
CmdTransaction* CProtocolMgr::ActiveHead()
{
    if (m_dqTransactions.empty()) return nullptr;
    if (m_dqTransactions.front().steps.empty()) {
        m_dqTransactions.pop_front();
        return nullptr;
    }
    return &m_dqTransactions.front();
}

// Returns 0 with a frame to write, or -1 when nothing is due. The flags are written only on some
// paths, so the caller must preset them.
int CProtocolMgr::GetNextMsg(MsgFrame* out, int* dropped, int* idle, std::string* droppedName)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    CmdTransaction* active = ActiveHead();
    if (!active) return -1;
    CmdTransaction& head = *active;
    long long now = NowUs();
    TransStep& step = head.steps.front();
    if (step.kind == STEP_SEND) {
        // The pause applies to the whole queue: the next transaction's send step waits for it as
        // well.
        if (now < m_llQuietUntilUs) {
            if (idle) *idle = 0;
            return -1;
        }
        *out = step.frame;
        head.lastSent = step.frame;
        head.lastSentUs = now;
        head.steps.pop_front();
        if (head.pauseUs > 0) m_llQuietUntilUs = now + head.pauseUs;
        return 0;
    }
    // Awaiting the reply to the frame sent last.
    if (now - head.lastSentUs <= RESEND_US) return -1;
    // The resend count belongs to the transaction and is not reset by a reply, so its steps share
    // it. It is tested before being raised, which allows MAX_RESENDS + 1 repeats before the drop.
    if (head.resends > MAX_RESENDS || head.lastSent.len == 0) {
        if (head.lastSent.len != 0) {
            if (dropped) *dropped = 1;
            if (droppedName) *droppedName = head.name;
        }
        m_dqTransactions.pop_front();
        if (idle) *idle = m_dqTransactions.empty() ? 1 : 0;
        return -1;
    }
    *out = head.lastSent;
    head.lastSentUs = now;
    ++head.resends;
    if (head.pauseUs > 0) m_llQuietUntilUs = now + head.pauseUs;
    return 0;
}

// Returns 0 while steps remain, then the length of the reply text, or 1 if the last reply was a
// bare status. A result of -1 leaves the transaction waiting after a busy or unrelated reply, but
// removes it after a refusal or a parser failure.
int CProtocolMgr::HandleResponse(const MsgFrame& frame, char* text, int size)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    CmdTransaction* active = ActiveHead();
    if (!active) return -1;
    CmdTransaction& head = *active;
    const TransStep& step = head.steps.front();
    if (step.kind == STEP_SEND) return -1;

    int result;
    if (frame.len == 5) {
        unsigned char status = frame.data[3];
        if (status == 0x02) return -1;     // busy: resent when its time has passed
        result = (status == 0x80 || status == 0x03) ? 1 : -1;
    } else {
        if (frame.len < 5 || frame.data[3] != step.frame.data[4]) return -1;
        int offset = 3 + step.cmdBytes;
        // Leaves out the checksum in the last byte: a 12-byte frame with two command bytes has its
        // data at offset 5 and 6 bytes of it.
        int dataLen = frame.len - 1 - offset;
        result = dataLen >= 0 && CallParser(ParserKey(step), frame.data + offset, dataLen, head.text) == 0 ? 0 : -1;
    }
    if (result < 0) {
        m_dqTransactions.pop_front();
        return -1;
    }

    head.steps.pop_front();
    head.lastSentUs = NowUs();
    if (!head.steps.empty()) return 0;

    if (result == 0) {
        if (text && size > 0) {
            text[0] = '\0';
            // The parsers of all steps share head.text, so it is formatted after the last step and
            // before pop_front destroys head.
            FormatReplyText(head.name.c_str(), head.text, text, size);
            result = (int)strlen(text);
        }
    }
    m_dqTransactions.pop_front();
    return result;
}

int CProtocolMgr::WriteFrame(const MsgFrame& frame, int tries)
{
    if (frame.len <= 0 || frame.len > FRAME_SIZE) return -1;
    int attempts = tries + 1 > 100 ? 100 : tries + 1;
    int written = -1;
    for (int i = 0; i < attempts; ++i) {
        {
            // Held for one attempt only, so the queue stays usable during the sleep between
            // attempts.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            written = Write(frame.data, frame.len, 100);
        }
        if (written > 0 || GetFd() < 0) break;
        if (i + 1 < attempts) usleep(20000);
    }
    return written;
}

// READ_PROBE looks for a start byte alone, and READ_AFTER_START reads the rest of that frame
// without expecting it again. READ_FAILED reports a read error, -1 a missing, cut, overlong or
// damaged reply.
int CProtocolMgr::ReadResponse(MsgFrame* out, int size, int wait, int mode)
{
    unsigned char b;
    if (mode == READ_PROBE) {
        int n = Read(&b, 1, wait);
        out->len = 0;
        if (n < 0) return READ_FAILED;
        if (n == 1 && b == FRAME_START) {
            out->data[0] = b;
            out->len = 1;
            return 1;
        }
        return 0;
    }

    CReplyFrame reply;
    reply.Begin(out, mode == READ_AFTER_START ? CReplyFrame::ST_HEADER1 : CReplyFrame::ST_START);
    int cap = size < FRAME_SIZE ? size : FRAME_SIZE;
    int budget = cap + 6 + wait;
    int misses = 0;
    int done = 0;
    for (int attempt = 0; attempt < budget && !done; ++attempt) {
        int n = Read(&b, 1, wait);
        if (n < 0) {
            out->len = -1;
            return READ_FAILED;
        }
        if (n == 0) {
            ++misses;
            usleep(20000);
            continue;
        }
        int state = reply.State();
        // Empty reads use up attempts, so those spent waiting are given back when the frame
        // begins: a budget of 32 with 5 misses becomes 37 at the start byte. The byte read in
        // ST_HEADER1 adds the misses so far once more.
        if ((state == CReplyFrame::ST_START && b == FRAME_START) || state == CReplyFrame::ST_HEADER1)
            budget += misses;
        done = reply.Feed(b);
        if (done < 0) {
            printf("Reply length %d does not fit a frame\n", b);
            out->len = -1;
            return -1;
        }
        if (state == CReplyFrame::ST_START && b != FRAME_START) usleep(20000);
    }
    if (reply.State() == CReplyFrame::ST_START) {
        out->len = -1;
        return -1;
    }
    if (!done || out->len > cap) {
        // A frame cut short is no reply, whatever its last byte.
        return -1;
    }
    unsigned char computed;
    if (CReplyFrame::Verify(*out, &computed) != 0) {
        printf("CheckSum Error: %02X <> %02X\n", out->data[out->len - 1], computed);
        CReplyFrame::PrintDump(*out, computed);
        return -1;
    }
    return out->len;
}

int CProtocolMgr::CallParser(unsigned int key, const unsigned char* data, int len, char* text)
{
    auto it = m_mParsers.find(key);
    if (it == m_mParsers.end()) return -1;
    return (this->*(it->second))(data, len, text) < 0 ? -1 : 0;
}

int CProtocolMgr::EncodeOption(const char* name, const char* arg)
{
    // Tables are found by command name, so an option table must be registered under the name of
    // the command it serves. Option texts must match in letter case too.
    auto table = m_mOptions.find(name);
    if (table == m_mOptions.end()) return -1;
    auto it = table->second.find(arg);
    if (it == table->second.end()) return -1;
    return AddByte((unsigned char)it->second);
}

int CProtocolMgr::EncodeNumber(const char*, const char* arg)
{
    // Text that is no number is sent as 0, and only the low 8 bits are kept: 300 goes out as 44.
    AddByte((unsigned char)strtol(arg, nullptr, 10));
    return 0;
}

// A transaction whose steps are all done still counts until ActiveHead removes it.
size_t CProtocolMgr::QueueLength()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_dqTransactions.size();
}
