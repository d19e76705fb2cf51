/*
 * Plays the device end of a framed byte protocol, with zoom, focus, settings and firmware flash
 * held in memory. Feed cuts the incoming stream into checksummed frames and the start byte picks
 * the handler: E5 for ordinary commands, 01 for the boot loader. Replies are only appended to the
 * caller's list with a delay in milliseconds; nothing here sends or waits. m_fBootMode links the
 * two handlers: a D9 command sets it, after which ordinary commands go unanswered until boot
 * command 08 clears it. An update runs D9, then for each page 05, four 06 blocks and 0B, and last
 * 08.
 */
#include "CameraModule.h"

#include <algorithm>
#include <cstdio>

namespace {

// The sum is kept modulo 256: E5 01 00 80 adds up to 0x166, so the check byte is 66, as in ACK.
uint8_t Sum(const std::vector<uint8_t>& bytes, size_t n)
{
    unsigned int sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return (uint8_t)sum;
}

std::vector<uint8_t> WithSum(std::vector<uint8_t> bytes)
{
    bytes.push_back(Sum(bytes, bytes.size()));
    return bytes;
}

const std::vector<uint8_t> ACK = {0xE5, 0x01, 0x00, 0x80, 0x66};
const std::vector<uint8_t> BUSY = {0xE5, 0x01, 0x00, 0x02, 0xE8};

} // namespace

CCameraModule::CCameraModule()
    : m_nWarmUpPolls(0), m_nWarmUpEnd(0), m_abVersion{14, 6, 10, 1}, m_abFlashVersion{14, 6, 10, 1},
      m_bFeatures(0x01), m_fAnswerBoot(1), m_nBadFrames(0), m_nZoom(0), m_nFocus(0), m_nWarmUpQueries(0),
      m_fBootMode(0), m_fUpdated(0), m_vFlash(IMAGE_SIZE, 0xFF), m_nBootBlocks(0), m_nPage(-1), m_nBlock(0),
      m_vPage(PAGE_SIZE, 0)
{
}

// The prefix is matched from the fourth frame byte, the command byte, so it must leave out the
// three header bytes.
void CCameraModule::AddFault(const std::vector<uint8_t>& prefix, EFault fault, int count, int delayMs)
{
    m_vFaults.push_back(Fault{prefix, fault, count, delayMs});
}

// Blocks are counted from 1 over the whole life of the object, not per page.
void CCameraModule::FailBootBlock(int nth, uint8_t status)
{
    m_mBootBlockFaults[nth] = status;
}

// Input may be split anywhere: an incomplete frame stays in m_vInput for the next call, and one
// call may yield several replies.
void CCameraModule::Feed(const uint8_t* bytes, size_t n, std::vector<Reply>& out)
{
    m_vInput.insert(m_vInput.end(), bytes, bytes + n);
    for (;;) {
        // Find the start of a frame: E5 for a protocol frame, 01 for the boot loader's.
        size_t skip = 0;
        while (skip < m_vInput.size() && m_vInput[skip] != 0xE5 && !(m_fBootMode && m_vInput[skip] == 0x01)) ++skip;
        m_vInput.erase(m_vInput.begin(), m_vInput.begin() + skip);
        // The length is worked out from bytes 3 and 4, so five bytes must be present first.
        if (m_vInput.size() < 5) return;

        size_t total;
        // A C6 frame carries its payload length in byte 4; five bytes before the payload and the
        // checksum after it make the 6. With 3 payload bytes the frame is 9 long.
        if (m_vInput[0] == 0xE5) total = m_vInput[3] == 0xC6 ? (size_t)m_vInput[4] + 6 : 8;
        else total = 3 + ((size_t)m_vInput[1] << 8 | m_vInput[2]);
        if (total < 5 || total > MAX_FRAME) {
            // No frame is that long: the start byte was noise.
            m_vInput.erase(m_vInput.begin());
            continue;
        }
        if (m_vInput.size() < total) return;

        std::vector<uint8_t> frame(m_vInput.begin(), m_vInput.begin() + total);
        m_vInput.erase(m_vInput.begin(), m_vInput.begin() + total);
        if (frame.back() != Sum(frame, total - 1)) {
            ++m_nBadFrames;
            continue;
        }
        m_vFrames.push_back(frame);
        if (frame[0] == 0xE5) HandleCommand(frame, out);
        else HandleBoot(frame, out);
    }
}

std::vector<uint8_t> CCameraModule::DataReply(uint8_t code, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> reply = {0xE5, 0x01, 0x00, code, (uint8_t)data.size()};
    reply.insert(reply.end(), data.begin(), data.end());
    return WithSum(reply);
}

// Only the first matching fault acts, and it is used up by one. Callers change their state before
// coming here, so a command whose reply is dropped has still taken effect.
void CCameraModule::Answer(const std::vector<uint8_t>& frame, std::vector<uint8_t> reply, std::vector<Reply>& out)
{
    int delayMs = 0;
    for (auto it = m_vFaults.begin(); it != m_vFaults.end(); ++it) {
        if (frame.size() < 3 + it->prefix.size() || !std::equal(it->prefix.begin(), it->prefix.end(), frame.begin() + 3))
            continue;
        EFault fault = it->fault;
        delayMs = it->delayMs;
        // Erasing invalidates the iterator, so the fault and delay are copied out beforehand and
        // the loop is left right after.
        if (--it->count <= 0) m_vFaults.erase(it);
        switch (fault) {
        case FAULT_DROP: return;
        case FAULT_BAD_CHECKSUM: reply.back() ^= 0xFF; break;
        case FAULT_BUSY: reply = BUSY; break;
        // Announces 240 data bytes that never follow, which tests a reader's length handling.
        case FAULT_OVERLONG: reply = {0xE5, 0x01, 0x00, 0x10, 0xF0}; break;
        case FAULT_LATE: break;
        }
        break;
    }
    out.push_back(Reply{delayMs, reply});
}

void CCameraModule::HandleCommand(const std::vector<uint8_t>& frame, std::vector<Reply>& out)
{
    uint8_t cmd = frame[3];
    if (cmd == 0xD9) {
        // The boot loader answers the enter frame with the frame itself.
        if (!m_fAnswerBoot) return;
        m_fBootMode = 1;
        m_nPage = -1;
        out.push_back(Reply{0, frame});
        return;
    }
    // The boot loader does not speak the protocol.
    if (m_fBootMode) return;

    if (cmd == 0xE0) {
        switch (frame[4]) {
        case 0x80:
            Answer(frame, DataReply(0x80, {m_abVersion[0], m_abVersion[1], m_abVersion[2], m_abVersion[3]}), out);
            return;
        case 0xFD:
            Answer(frame, DataReply(0xFD, {m_bFeatures}), out);
            return;
        case 0xFE: {
            // A negative poll count warms up for ever. With 2, the first two queries answer 1 and
            // the third gives m_nWarmUpEnd.
            bool warming = m_nWarmUpPolls < 0 || m_nWarmUpQueries < m_nWarmUpPolls;
            ++m_nWarmUpQueries;
            Answer(frame, DataReply(0xFE, {(uint8_t)(warming ? 1 : m_nWarmUpEnd)}), out);
            return;
        }
        default:
            Answer(frame, {0xE5, 0x01, 0x00, 0x03, 0xE9}, out);
            return;
        }
    }
    if (cmd == 0xC6) m_vRelayed.emplace_back(frame.begin() + 5, frame.end() - 1);
    else ApplyCommand(frame);
    Answer(frame, ACK, out);
}

void CCameraModule::ApplyCommand(const std::vector<uint8_t>& frame)
{
    const uint8_t a = frame[3], b = frame[4], c = frame[5], d = frame[6];
    const int steps = c << 8 | d;
    if (a == 0x25 || a == 0xF4) {
        // Zoom 08 tele, 04 wide; focus 02 near, 01 far; a step count or a free run.
        int delta = a == 0xF4 || c != 0x80 ? (steps ? steps : 1) : 10;
        if (b == 0x08) m_nZoom += delta;
        if (b == 0x04) m_nZoom -= delta;
        if (b == 0x01) m_nFocus += delta;
        if (b == 0x02) m_nFocus -= delta;
    } else if (a == 0xC5) {
        // The key joins command and two bytes, so C5 12 34 is stored under 0xC51234 and a later
        // value replaces the earlier one.
        m_mSettings[(uint32_t)a << 16 | b << 8 | c] = d;
    }
}

void CCameraModule::HandleBoot(const std::vector<uint8_t>& frame, std::vector<Reply>& out)
{
    uint8_t cmd = frame[3];
    uint8_t status = 0;
    switch (cmd) {
    case 0x05:
        m_nPage = frame[4];
        m_nBlock = 0;
        break;
    case 0x06: {
        // Counted before any check, so refused blocks also advance the number that FailBootBlock
        // refers to.
        ++m_nBootBlocks;
        auto fault = m_mBootBlockFaults.find(m_nBootBlocks);
        if (fault != m_mBootBlockFaults.end()) {
            // The block is not stored and m_nBlock stays put, so the sender must repeat it before
            // the page can be written.
            status = fault->second;
            break;
        }
        if (m_nPage < 0 || m_nBlock >= 4 || frame.size() != 4 + BLOCK_SIZE + 1) {
            status = 1;
            break;
        }
        std::copy(frame.begin() + 4, frame.begin() + 4 + BLOCK_SIZE, m_vPage.begin() + m_nBlock * BLOCK_SIZE);
        ++m_nBlock;
        break;
    }
    case 0x0B:
        // A page reaches flash only when it is the selected one, holds exactly four blocks and
        // lies inside the image; 05 itself accepts any page number.
        if (m_nPage != frame[4] || m_nBlock != 4 || m_nPage >= IMAGE_SIZE / PAGE_SIZE) {
            status = 1;
            break;
        }
        std::copy(m_vPage.begin(), m_vPage.end(), m_vFlash.begin() + m_nPage * PAGE_SIZE);
        m_vPagesWritten.push_back(m_nPage);
        m_nBlock = 0;
        break;
    case 0x08:
        m_fBootMode = 0;
        m_fUpdated = 1;
        // The new version comes from m_abFlashVersion, not from the bytes written to flash.
        std::copy(m_abFlashVersion, m_abFlashVersion + 4, m_abVersion);
        break;
    default:
        status = 1;
        break;
    }
    out.push_back(Reply{0, WithSum({0x01, 0x00, 0x02, cmd, status})});
}

std::string CCameraModule::Describe(const std::vector<uint8_t>& frame)
{
    std::string text;
    char hex[4];
    for (size_t i = 0; i < frame.size() && i < 16; ++i) {
        snprintf(hex, sizeof(hex), "%02X ", frame[i]);
        text += hex;
    }
    if (frame.size() > 16) text += "... ";
    if (frame.size() < 8 || frame[0] != 0xE5) return text;
    const uint8_t a = frame[3], b = frame[4];
    if (a == 0x25 || a == 0xF4) {
        const char* what = b == 0x08 ? "zoom tele" : b == 0x04 ? "zoom wide" : b == 0x02 ? "focus near"
                         : b == 0x01 ? "focus far" : "move";
        text += std::string(a == 0xF4 ? "step " : "") + what;
    } else if (a == 0x00) {
        text += "move or stop";
    } else if (a == 0xC5) {
        text += "setting";
    } else if (a == 0xC6) {
        text += "relay to the RS-485 bus";
    } else if (a == 0xC7) {
        text += "RS-485 line settings";
    } else if (a == 0xE0) {
        text += "query";
    } else if (a == 0xD9) {
        text += "enter boot loader";
    }
    return text;
}
