// The camera/video thread's text overlay: the settings row, the overlay
// requests of the web front end, their deferred write-back, the full-screen
// message and the clock.
#include "CVThr.h"
#include "MonoClock.h"
#include "QuendaOSD.h"
#include "Sqlite3Wrap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

// Keeps the text drawn over the video in step with one settings record, m_textOverlayConfig, which
// m_overlayMutex guards. InitTextOverlay loads the record from VQIOverlay and must run before
// StartTextOverlay, which draws from it and starts the clock. Requests change the record and end
// in FinishOverlayRequest, which arranges the database write and calls ApplyTextOverlay. That
// method sends the codec manager what differs from the state it reports as applied. The mutex is
// not recursive, so a method that locks it must not be called by a holder of it.
const int CCVThr::m_nCols_AlignedUserTitle_CIF[6] = {18, 18, 16, 15, 11, 8};
// The index in these tables is the font size, 0 to 5, and a larger size gives a smaller column.
// AlignedTitleColumn picks the table; at 1080P with size 2 it returns 27.
const int CCVThr::m_nCols_AlignedUserTitle_D1[6] = {46, 34, 27, 22, 15, 11};
const int CCVThr::m_nCols_AlignedUserTitle_SXGA[6] = {65, 48, 38, 30, 24, 18};
const int CCVThr::m_nCols_AlignedUserTitle_720P[6] = {33, 23, 18, 14, 11, 8};
const int CCVThr::m_nCols_AlignedUserTitle_1080P[6] = {49, 35, 27, 22, 14, 10};

namespace {

// Counted from the latest change, since RescheduleOverlayWrite replaces the waiting task.
const int kOverlayWriteDelayUs = 3000000;
const int kClockPeriodUs = 1000000;
const int kFullScreenWidth = 1920;
const int kFullScreenHeight = 1080;

// A NULL cell reads as -1, unlike in the video settings code, where it reads as 0. Text that is no
// number gives 0.
int Num(const char* cell)
{
    return cell ? (int)strtol(cell, nullptr, 10) : -1;
}

std::string Text(const char* cell)
{
    return cell ? cell : "";
}

// The table holds a string's two position bytes as one number, the first byte high: {3, 5} is 3 *
// 256 + 5 = 773. SetPosition is the inverse.
int Position(const unsigned char pos[2])
{
    return pos[0] << 8 | pos[1];
}

void SetPosition(unsigned char pos[2], int value)
{
    // Bits above the low 16 are dropped. A NULL cell, read as -1, therefore becomes {255, 255},
    // which Position gives back as 65535.
    pos[0] = (unsigned char)((value >> 8) & 0xFF);
    pos[1] = (unsigned char)(value & 0xFF);
}

// The mask buffer with one area over the whole picture, in black: the
// full-screen message's background. Slot 19 is the first the areas take.
void FullScreenMask(uint8_t buf[NE3_CL_POST_MASK_SIZE])
{
    memset(buf, 0, NE3_CL_POST_MASK_SIZE);
    memcpy(buf, "MASK", 4);
    // Slots are 32 bytes long behind a 32-byte header, so slot 19 starts at byte 32 + 608 = 640.
    uint8_t* slot = buf + 32 + 32 * 19;
    const uint32_t one = 1;
    // The corners as x, y pairs, going round the picture: (0,0), (0,1080), (1920,1080), (1920,0).
    const uint16_t points[8] = {0, 0, 0, kFullScreenHeight, kFullScreenWidth, kFullScreenHeight, kFullScreenWidth, 0};
    memcpy(slot, &one, 4);
    memcpy(slot + 4, points, sizeof(points));
    memcpy(slot + 20, &one, 4);
    slot[24] = 16;
    slot[25] = 128;
    slot[26] = 128;
}

} // namespace

// Numbers are kept as text because ExecOverlayUpdate binds all values as strings. Both overloads
// append to names and values together, so one index serves both lists.
void CCVThr::OverlayColumns::Add(const char* name, int value)
{
    names.push_back(name);
    values.push_back(std::to_string(value));
}

void CCVThr::OverlayColumns::Add(const char* name, const std::string& value)
{
    names.push_back(name);
    values.push_back(value);
}

// Gives the column for title forms 5 and 6, or -1 for a font size outside the tables or an
// unlisted resolution code. The resolution is that of encoder 0, which DBVidConfigRead leaves in
// m_nPrimaryRes; code 4 stands for two picture sizes, told apart by the capture mode.
int CCVThr::AlignedTitleColumn(int fontSize) const
{
    if (!CQuendaTextOverlayConfig::ValidFontSize(fontSize)) return -1;
    switch (m_nPrimaryRes) {
    case 0: return m_nCols_AlignedUserTitle_D1[fontSize];
    case 2: return m_nCols_AlignedUserTitle_CIF[fontSize];
    case 4:
        return m_stCapConfig.CapTureMode == 1 ? m_nCols_AlignedUserTitle_SXGA[fontSize]
                                               : m_nCols_AlignedUserTitle_720P[fontSize];
    case 5: return m_nCols_AlignedUserTitle_1080P[fontSize];
    default: return -1;
    }
}

// Fills cfg from the first row of VQIOverlay. On failure it returns -1 before touching cfg, so the
// caller's record keeps its earlier values.
int CCVThr::DBTextOverlayConfigRead(CQuendaTextOverlayConfig* cfg)
{
    if (!m_pDB || !cfg) return -1;
    CSqlite3Wrap q;
    // The cells below are taken by position, so this depends on the column order of the table: a
    // column inserted before the last one read would shift the fields after it.
    q.SetSQL("select * from VQIOverlay");
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) return -1;
    cfg->m_nEnableDateTime = Num(q.Cell(0, 0));
    cfg->m_nEnableUserTitle = Num(q.Cell(0, 1));
    cfg->m_nEnableUserString1 = Num(q.Cell(0, 2));
    cfg->m_nEnableUserString2 = Num(q.Cell(0, 3));
    // Form 5's blank after the title is added where it is drawn, once.
    cfg->m_strUserTitle = Text(q.Cell(0, 6));
    cfg->m_strUserString1 = Text(q.Cell(0, 7));
    cfg->m_strUserString2 = Text(q.Cell(0, 8));
    cfg->m_nUserTextFontColor = Num(q.Cell(0, 11));
    int size = Num(q.Cell(0, 12));
    // An invalid size must not reach the record, because the size serves as an index into the
    // column tables. The correction is made in cfg alone; the row is not written here.
    if (!CQuendaTextOverlayConfig::ValidFontSize(size)) {
        SendLogF(LOG_LVL_WARNING, "Overlay font size %d is not 0..5: %d used", size,
                 CQuendaTextOverlayConfig::sm_nDefaultFontSize);
        size = CQuendaTextOverlayConfig::sm_nDefaultFontSize;
    }
    cfg->m_nUserTextFontSize = size;
    SetPosition(cfg->m_aUserStringPos1, Num(q.Cell(0, 13)));
    SetPosition(cfg->m_aUserStringPos2, Num(q.Cell(0, 14)));
    cfg->m_strUserText = Text(q.Cell(0, 17));
    cfg->m_nTextMode = Num(q.Cell(0, 18));
    return 0;
}

// A failed read is reported but does not stop the start: the record then stays as it was
// constructed.
void CCVThr::InitTextOverlay()
{
    std::lock_guard<std::mutex> lock(m_overlayMutex);
    if (DBTextOverlayConfigRead(&m_textOverlayConfig) != 0) {
        struct timespec ts;
        CMonoClock::Now(&ts);
        fprintf(stderr, "\033[31m[%s@%d %ld.%09ld] Fail to read text overlay\n\033[0m", __func__, __LINE__,
                (long)ts.tv_sec, ts.tv_nsec);
    }
}

int CCVThr::StartTextOverlay()
{
    {
        // The lock ends with this block because ApplyTextOverlay and ShowDateTime both take the
        // same mutex and would otherwise wait for ever.
        std::lock_guard<std::mutex> lock(m_overlayMutex);
        m_codecMgr.SetTextFontColor(m_textOverlayConfig.m_nUserTextFontColor, -1);
        m_codecMgr.SetTextFontSize(m_textOverlayConfig.m_nUserTextFontSize, -1);
    }
    ApplyTextOverlay();
    // Call this once: each run of ShowDateTime queues the next, so a second call would start a
    // second chain of clock tasks.
    ShowDateTime();
    return 0;
}

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// record.
CQuendaTextOverlayConfig CCVThr::GetTextOverlayConfig()
{
    std::lock_guard<std::mutex> lock(m_overlayMutex);
    return m_textOverlayConfig;
}

// Brings the drawn overlay to the state of the record. What to redraw is decided completely before
// the first setter runs, so that a setter which alters the applied state cannot influence a later
// comparison.
int CCVThr::ApplyTextOverlay()
{
    std::lock_guard<std::mutex> lock(m_overlayMutex);
    CQuendaTextOverlayConfig& o = m_textOverlayConfig;
    if (GetPivot()) {
        // A turned picture shows neither user strings nor user text.
        o.m_nTextMode = 1;
        o.m_strUserText.clear();
    }
    const CQuendaTextOverlayConfig& a = m_codecMgr.Applied();
    const bool textMode = o.m_nTextMode != 0;
    // Only zero against nonzero counts as a change of mode; a step from 1 to 2 does not.
    const bool modeChanged = textMode != (a.m_nTextMode != 0);
    // After a change of mode, a colour other than the default is set again even if the applied
    // record already shows it; the size follows the same rule. Either one forces the date, title
    // and strings to be redrawn through restyle.
    const bool colour = a.m_nUserTextFontColor != o.m_nUserTextFontColor ||
                        (modeChanged && (o.m_nUserTextFontColor & 0xFFFFFF) != CQuendaTextOverlayConfig::DEFAULT_FONT_COLOR);
    const bool size = a.m_nUserTextFontSize != o.m_nUserTextFontSize ||
                      (modeChanged && o.m_nUserTextFontSize != CQuendaTextOverlayConfig::sm_nDefaultFontSize);
    const bool restyle = colour || size;
    const bool dateTime = o.m_nEnableDateTime != a.m_nEnableDateTime || restyle;
    const bool title = modeChanged || o.m_nEnableUserTitle != a.m_nEnableUserTitle ||
                       o.m_strUserTitle != a.m_strUserTitle || restyle;
    const bool string1 = modeChanged || o.m_nEnableUserString1 != a.m_nEnableUserString1 ||
                         o.m_strUserString1 != a.m_strUserString1 ||
                         Position(o.m_aUserStringPos1) != Position(a.m_aUserStringPos1) || restyle;
    const bool string2 = modeChanged || o.m_nEnableUserString2 != a.m_nEnableUserString2 ||
                         o.m_strUserString2 != a.m_strUserString2 ||
                         Position(o.m_aUserStringPos2) != Position(a.m_aUserStringPos2) || restyle;

    // The mode goes first and the style next, before the texts that are to be drawn with them.
    if (modeChanged) m_codecMgr.SetMode(o.m_nTextMode);
    if (dateTime) m_codecMgr.SetDateTime(nullptr, o.m_nEnableDateTime);
    if (colour) m_codecMgr.SetTextFontColor(o.m_nUserTextFontColor, -1);
    if (size) {
        m_codecMgr.SetTextFontSize(o.m_nUserTextFontSize, -1);
        if (textMode) m_codecMgr.ResetMultilineModeFlags();
    }
    if (title) {
        // The column depends on the font size, which is one reason why a new size also redraws an
        // unchanged title.
        const int c = AlignedTitleColumn(o.m_nUserTextFontSize);
        const char* t = o.m_strUserTitle.c_str();
        switch (o.m_nEnableUserTitle) {
        case 2: m_codecMgr.SetString(1, 0, -1, t, -1); break;
        case 5: m_codecMgr.SetString(1, -1, c, (o.m_strUserTitle + " ").c_str(), -1); break;
        case 6: m_codecMgr.SetString(1, 1, c, t, -1); break;
        default: m_codecMgr.SetUserTitle(t, -1); break;
        }
    }
    if (textMode) {
        // A non-empty text that is already applied is not sent again. An empty one goes on to
        // SetText each time, so that the text area is cleared.
        if (!o.m_strUserText.empty() && o.m_strUserText == m_codecMgr.Applied().m_strUserText) return 0;
        m_codecMgr.SetTextFontColor(o.m_nUserTextFontColor, -1);
        m_codecMgr.SetTextFontSize(o.m_nUserTextFontSize, -1);
        m_codecMgr.SetText(o.m_strUserText.c_str(), -1);
        return 0;
    }
    // Normal mode holds no user text in memory. The stored UserText stays, since
    // ApplyOSDConfigToDB does not compare that column.
    o.m_strUserText.clear();
    if (string1)
        m_codecMgr.SetString(2, o.m_aUserStringPos1[0], o.m_aUserStringPos1[1], o.m_strUserString1.c_str(), -1);
    if (string2)
        m_codecMgr.SetString(3, o.m_aUserStringPos2[0], o.m_aUserStringPos2[1], o.m_strUserString2.c_str(), -1);
    return 0;
}

// Decodes one web request and hands it to the overload for its record type. A record that fails to
// parse leaves the switch and is logged with its section; an unknown section returns -1 without a
// line.
int CCVThr::HandleOverlayMessage(int section, const uint8_t* payload, size_t len)
{
    switch (section) {
    case CFG_OSDString: {
        OSDString r;
        if (CQuendaTextOverlayConfig::ParseOSDString(payload, len, &r) != 0) break;
        return HandleOverlayRequest(&r);
    }
    case CFG_OSDText: {
        OSDText r;
        if (CQuendaTextOverlayConfig::ParseOSDText(payload, len, &r) != 0) break;
        return HandleOverlayRequest(&r);
    }
    case CFG_OSDTextConfig: {
        OSDTextConfig r;
        if (CQuendaTextOverlayConfig::ParseOSDTextConfig(payload, len, &r) != 0) break;
        return HandleOverlayRequest(&r);
    }
    default: return -1;
    }
    SendLogF(LOG_LVL_WARNING, "Overlay request %d refused: its record is short or its text has no end", section);
    return -1;
}

// Item 1 is the date and time, 3 the title, and 2 one of the two user strings, picked by number. A
// change goes to the record and to cols alike, so that the write names just the columns that
// changed.
int CCVThr::HandleOverlayRequest(const OSDString* r)
{
    std::unique_lock<std::mutex> lock(m_overlayMutex);
    CQuendaTextOverlayConfig& o = m_textOverlayConfig;
    const int oldMode = o.m_nTextMode;
    OverlayColumns cols;
    // Such a request brings the overlay back from text mode to normal mode. The old mode is kept
    // for the unknown request below, which must leave the record as it found it.
    if (o.m_nTextMode != 0) {
        o.m_nTextMode = 0;
        cols.Add("TextMode", 0);
    }
    const OSDStringHead& h = r->head;
    const std::string text = r->text;
    const int n = h.number;
    if (h.item == 1) {
        if (h.value != o.m_nEnableDateTime) {
            o.m_nEnableDateTime = h.value;
            cols.Add("EnableDateTime", h.value);
        }
    } else if (h.item == 3) {
        if (h.value != o.m_nEnableUserTitle || text != o.m_strUserTitle) {
            o.m_nEnableUserTitle = h.value;
            o.m_strUserTitle = text;
            cols.Add("EnableUserTitle", h.value);
            cols.Add("UserTitle", text);
        }
    } else if (h.item == 2 && (n == 1 || n == 2)) {
        int& enable = n == 1 ? o.m_nEnableUserString1 : o.m_nEnableUserString2;
        std::string& str = n == 1 ? o.m_strUserString1 : o.m_strUserString2;
        unsigned char* pos = n == 1 ? o.m_aUserStringPos1 : o.m_aUserStringPos2;
        // The stored position has 16 bits, so the requested one is cut to 16 bits before
        // comparing. Otherwise a request of -1 would differ from the stored 65535 for ever.
        if (h.value != enable || text != str || (h.position & 0xFFFF) != Position(pos)) {
            enable = h.value;
            str = text;
            SetPosition(pos, h.position);
            cols.Add(n == 1 ? "EnableUserString1" : "EnableUserString2", h.value);
            cols.Add(n == 1 ? "UserString1" : "UserString2", text);
            cols.Add(n == 1 ? "UserStringPos1" : "UserStringPos2", Position(pos));
        }
    } else {
        // A request the service does not know changes nothing, text mode included.
        o.m_nTextMode = oldMode;
        return -1;
    }
    // An unchanged date or title request in normal mode ends here with -1. An unchanged user
    // string still goes on, which applies the overlay again without any write.
    if (cols.names.empty() && h.item != 2) return -1;
    return FinishOverlayRequest(lock, cols, false);
}

// Action 0 shows a text and any other action leaves text mode. Leaving clears the text in memory
// but adds no UserText column, so the table keeps the last text.
int CCVThr::HandleOverlayRequest(const OSDText* r)
{
    std::unique_lock<std::mutex> lock(m_overlayMutex);
    CQuendaTextOverlayConfig& o = m_textOverlayConfig;
    OverlayColumns cols;
    if (r->action != 0) {
        if (o.m_nTextMode != 0) {
            o.m_nTextMode = 0;
            cols.Add("TextMode", 0);
        }
        o.m_strUserText.clear();
    } else {
        if (o.m_nTextMode == 0) {
            m_codecMgr.ResetNormalModeFlags();
            o.m_nTextMode = 1;
            cols.Add("TextMode", 1);
        }
        // A single blank is the request for an empty text.
        const std::string text = strcmp(r->text, " ") == 0 ? "" : r->text;
        if (text != o.m_strUserText) {
            o.m_strUserText = text;
            // The deferred write compares no UserText, so a text not stored by this request would
            // not be stored by it later either.
            cols.Add("UserText", text);
        }
    }
    // A text is stored at once, never waiting for the deferred write.
    return FinishOverlayRequest(lock, cols, true);
}

// The mask tells which fields count: 1 the colour, 2 the size, 4 the mode. A mask of 3 changes
// colour and size and ignores the mode field. With nothing changed the overlay is still applied
// and 0 returned.
int CCVThr::HandleOverlayRequest(const OSDTextConfig* r)
{
    std::unique_lock<std::mutex> lock(m_overlayMutex);
    CQuendaTextOverlayConfig& o = m_textOverlayConfig;
    // A size outside the tables is refused whole, before anything changes.
    if ((r->mask & 2) && !CQuendaTextOverlayConfig::ValidFontSize(r->size)) {
        lock.unlock();
        SendLogF(LOG_LVL_WARNING, "Overlay font size %d refused: not 0..5", r->size);
        return -1;
    }
    OverlayColumns cols;
    if ((r->mask & 1) && r->colour != o.m_nUserTextFontColor) {
        o.m_nUserTextFontColor = r->colour;
        cols.Add("UserTextFontColor", r->colour);
    }
    if ((r->mask & 2) && r->size != o.m_nUserTextFontSize) {
        o.m_nUserTextFontSize = r->size;
        cols.Add("UserTextFontSize", r->size);
    }
    if ((r->mask & 4) && r->mode != o.m_nTextMode) {
        o.m_nTextMode = r->mode;
        cols.Add("TextMode", r->mode);
    }
    return FinishOverlayRequest(lock, cols, false);
}

// Common end of the requests. It must be entered with the lock held, as it may write and marks the
// time of the change, and it returns with the lock released.
int CCVThr::FinishOverlayRequest(std::unique_lock<std::mutex>& lock, const OverlayColumns& cols, bool atOnce)
{
    // A zero time means that no burst is open. With changes at 0, 1 and 2 s, the first is written
    // at 0 s and the deferred write follows at 5 s, storing what is still different.
    if (!cols.names.empty()) {
        // The first change of a burst is stored at once, the rest by the
        // deferred write 3 s after the burst's last change.
        if (atOnce || (m_tsLastOverlayChange.tv_sec == 0 && m_tsLastOverlayChange.tv_nsec == 0))
            ExecOverlayUpdate(cols);
        CMonoClock::Now(&m_tsLastOverlayChange);
    }
    // Released here because ApplyTextOverlay locks the mutex itself.
    lock.unlock();
    if (!cols.names.empty()) RescheduleOverlayWrite();
    ApplyTextOverlay();
    return 0;
}

// Removing the waiting task first keeps one write pending at most and restarts its 3 s.
void CCVThr::RescheduleOverlayWrite()
{
    m_delayQueue.EraseTask(ApplyOSDConfigToDBS);
    m_delayQueue.AddTask(ApplyOSDConfigToDBS, this, 0, kOverlayWriteDelayUs);
}

// Builds a statement such as "update VQIOverlay set TextMode=?, UserText=?" with the values bound,
// so quotes in a title need no escaping. It has no where clause and so sets the columns in all
// rows.
int CCVThr::ExecOverlayUpdate(const OverlayColumns& cols)
{
    if (!m_pDB || cols.names.empty()) return -1;
    std::string sql = "update VQIOverlay set ";
    std::vector<const char*> params;
    for (size_t i = 0; i < cols.names.size(); ++i) {
        sql += std::string(i ? ", " : "") + cols.names[i] + "=?";
        // These pointers reach into cols, which must stay unchanged until ExecBound returns.
        params.push_back(cols.values[i].c_str());
    }
    return ExecBound(sql.c_str(), params);
}

int CCVThr::ApplyOSDConfigToDBS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CCVThr*>(obj)->ReadSettings(READ_OVERLAY);
}

// The deferred write. It reads the row afresh and writes the columns in which the record differs,
// so it also catches up on an immediate write that failed. It returns READ_BUSY if the database
// was locked, and -1 if the row cannot be read or nothing differs.
int CCVThr::ApplyOSDConfigToDB()
{
    CQuendaTextOverlayConfig row;
    row.m_nUserTextFontSize = CQuendaTextOverlayConfig::sm_nDefaultFontSize;
    std::lock_guard<std::mutex> lock(m_overlayMutex);
    // Cleared before anything can fail, so that the next change opens a new burst and is written
    // at once.
    m_tsLastOverlayChange.tv_sec = 0;
    m_tsLastOverlayChange.tv_nsec = 0;
    if (DBTextOverlayConfigRead(&row) != 0) return CSqlite3::Busy(m_pDB) ? CBusyReads::READ_BUSY : -1;
    const CQuendaTextOverlayConfig& o = m_textOverlayConfig;
    OverlayColumns cols;
    if (o.m_nUserTextFontColor != row.m_nUserTextFontColor) cols.Add("UserTextFontColor", o.m_nUserTextFontColor);
    if (o.m_nUserTextFontSize != row.m_nUserTextFontSize) cols.Add("UserTextFontSize", o.m_nUserTextFontSize);
    if (o.m_nTextMode != row.m_nTextMode) cols.Add("TextMode", o.m_nTextMode);
    if (o.m_nEnableDateTime != row.m_nEnableDateTime) cols.Add("EnableDateTime", o.m_nEnableDateTime);
    if (o.m_nEnableUserTitle != row.m_nEnableUserTitle) cols.Add("EnableUserTitle", o.m_nEnableUserTitle);
    if (o.m_strUserTitle != row.m_strUserTitle) cols.Add("UserTitle", o.m_strUserTitle);
    if (o.m_nEnableUserString1 != row.m_nEnableUserString1) cols.Add("EnableUserString1", o.m_nEnableUserString1);
    if (o.m_strUserString1 != row.m_strUserString1) cols.Add("UserString1", o.m_strUserString1);
    if (Position(o.m_aUserStringPos1) != Position(row.m_aUserStringPos1))
        cols.Add("UserStringPos1", Position(o.m_aUserStringPos1));
    if (o.m_nEnableUserString2 != row.m_nEnableUserString2) cols.Add("EnableUserString2", o.m_nEnableUserString2);
    if (o.m_strUserString2 != row.m_strUserString2) cols.Add("UserString2", o.m_strUserString2);
    if (Position(o.m_aUserStringPos2) != Position(row.m_aUserStringPos2))
        cols.Add("UserStringPos2", Position(o.m_aUserStringPos2));
    if (cols.names.empty()) return -1;
    if (ExecOverlayUpdate(cols) != 0 && CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
    return 0;
}

// The length of the received datagram goes along, because GotShowOSD must not trust the length
// field inside the message.
int CCVThr::GotShowOSDS(void* obj, MsgHeader* msg)
{
    CCVThr* self = static_cast<CCVThr*>(obj);
    return self->GotShowOSD((MsgStr*)msg, (size_t)self->GetMsgLen());
}

// A nonzero len field shows the message over a black picture; zero takes it away and restores
// overlay and privacy mask.
int CCVThr::GotShowOSD(MsgStr* m, size_t len)
{
    const size_t head = offsetof(MsgStr, text);
    if (!m || len < head) return -1;
    if (m->len != 0) {
        // The text must end within the datagram.
        if (len <= head || !memchr(m->text, '\0', len - head)) return -1;
        uint8_t mask[NE3_CL_POST_MASK_SIZE];
        FullScreenMask(mask);
        tagNE3_CL_POST_MASK_MEM mem;
        memset(&mem, 0, sizeof(mem));
        // The mask is set before the text, and a failure up to the flag below leaves the text
        // overlay untouched.
        if (ne3_cl_post_get_mask_mem(&mem) < 0 || !mem.address) return -1;
        memcpy(mem.address, mask, sizeof(mask));
        if (ne3_cl_post_set_mask() < 0) return -1;
        m_fScreenMasked = true;
        {
            std::lock_guard<std::mutex> lock(m_overlayMutex);
            // The message borrows the title's line and font size 3 without changing the record,
            // which is what lets ApplyTextOverlay restore both later.
            m_codecMgr.SetTextFontSize(3, -1);
            m_codecMgr.SetString(1, -1, -1, m->text, -1);
        }
        printf("Received '%s', len: %d\n", m->text, m->len);
        return 0;
    }
    // The overlay as the settings have it, in the mode in force: the
    // message changed only what was drawn, and the next comparison finds it.
    ApplyTextOverlay();
    m_fScreenMasked = false;
    ApplyPrivacyMask();
    return 0;
}

int CCVThr::ShowDateTimeS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CCVThr*>(obj)->ShowDateTime();
}

// One tick of the clock. Each path queues the next tick, also while the clock is off or when
// drawing fails; a return without AddTask would stop the clock for good.
int CCVThr::ShowDateTime()
{
    int mode;
    {
        std::lock_guard<std::mutex> lock(m_overlayMutex);
        mode = m_textOverlayConfig.m_nEnableDateTime;
    }
    // While switched off it looks again every second, so a later request to enable it needs no
    // task of its own.
    if (mode == 0) {
        m_delayQueue.AddTask(ShowDateTimeS, this, 0, kClockPeriodUs);
        return -1;
    }
    struct timeval t1, t2;
    gettimeofday(&t1, nullptr);
    int rc;
    {
        std::lock_guard<std::mutex> lock(m_overlayMutex);
        long seconds = (long)t1.tv_sec;
        rc = m_codecMgr.SetDateTime(&seconds, mode);
    }
    gettimeofday(&t2, nullptr);
    int delay = 0;
    // Aims at the start of the next second: drawn at x.250000, the next tick comes after 750000
    // us. If drawing ran into another second the delay is 0, so the clock catches up at once.
    if (t2.tv_sec == t1.tv_sec) delay = kClockPeriodUs - (int)t2.tv_usec;
    if (delay < 0) delay = 0;
    if (delay > kClockPeriodUs) delay = kClockPeriodUs;
    m_delayQueue.AddTask(ShowDateTimeS, this, 0, delay);
    return rc;
}
