/*
 * Translates image settings into lists of ISP register commands. The constructor loads the table
 * file through CISPCVSParser, keeps three range values for each slider register and binds each
 * setting key to a handler. ChangeISP finds the handler, the handler picks register ids, and
 * GetCmdList turns a choice index or a scaled raw value into sealed records appended to the
 * caller's list. For some registers the new field is merged with the current value, taken from
 * writes already in the list or else from CCVThr. AdjustISP instead hands out fixed sequences,
 * mostly built at construction.
 */
#include "QuendaISPCtrl.h"
#include "CVThr.h"

#include <cstring>

CQuendaISPCtrlCmdMgr* CQuendaISPCtrlCmdMgr::sm_pSelf = nullptr;

namespace {

const char kTablePath[] = "/usr/local/orvix/ImageSetting_CIS.csv";

// These are positions in the register-name table of CISPCVSParser, as are the plain numbers in the
// handlers below; a change of order there must be followed here.
enum { EVREF_0 = 65, USER_R = 79, USER_B = 80, UISHARPNESS = 115, UISATURATION_DAY = 127 };
// Rows of m_aRanges, in the order of kRangeIds. RANGE_EVREF_0 stands for four rows, 0 to 3, so the
// next one starts at 4. USER_B comes before USER_R here, the reverse of their ids.
enum { RANGE_EVREF_0, RANGE_USER_B = 4, RANGE_USER_R, RANGE_SHARPNESS, RANGE_SATURATION };

// Register ids first..last.
std::vector<int> Ids(int first, int last)
{
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// A one-register command of the calibration: bank 0x08, L = 9.
QuendaISPCtrl AdjustRecord(uint8_t op, uint16_t reg, uint8_t data)
{
    QuendaISPCtrl c;
    memset(&c, 0, sizeof(c));
    c.SetLength(9);
    // For a read, the last byte is the number of bytes wanted rather than data. Seal() comes after
    // the packet is in place, and code that edits the record later must seal it again.
    const uint8_t packet[] = {9, 0x01, 6, op, 0x08, (uint8_t)(reg >> 8), (uint8_t)reg, data};
    memcpy(c.byte + 4, packet, sizeof(packet));
    c.Seal();
    return c;
}

// The field bits lsb..msb of a 32-bit register (low eight bits of each).
uint32_t FieldMask(int lsb, int msb)
{
    unsigned lo = (unsigned)lsb & 0xFF, hi = (unsigned)msb & 0xFF;
    uint64_t mask = 0;
    // lsb 4 and msb 7 give 0xF0; an msb below the lsb gives 0.
    for (unsigned bit = lo; bit <= hi && bit < 32; ++bit) mask |= 1ull << bit;
    return (uint32_t)mask;
}

bool SameRegister(const QuendaISPCtrl& a, const QuendaISPCtrl& b)
{
    return a.byte[8] == b.byte[8] && a.byte[9] == b.byte[9] && a.byte[10] == b.byte[10];
}

} // namespace

CQuendaISPCtrlCmdMgr* CQuendaISPCtrlCmdMgr::InitInstance()
{
    // The first call reads the table file; later calls return the same object until
    // DestoryInstance.
    if (!sm_pSelf) sm_pSelf = new CQuendaISPCtrlCmdMgr();
    return sm_pSelf;
}

void CQuendaISPCtrlCmdMgr::DestoryInstance()
{
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

CQuendaISPCtrlCmdMgr::CQuendaISPCtrlCmdMgr() : m_nRejected(0)
{
    // Must precede ParseCSVFile, which fills the ranges; they stay zero when the file cannot be
    // loaded.
    memset(m_aRanges, 0, sizeof(m_aRanges));
    ParseCSVFile();
    static const struct {
        const char* key;
        Handler handler;
    } kHandlers[] = {{"IRIS", &CQuendaISPCtrlCmdMgr::ChangeIris},
                     {"BLC", &CQuendaISPCtrlCmdMgr::ChangeBLC},
                     {"DRE", &CQuendaISPCtrlCmdMgr::ChangeDRE},
                     {"AGC", &CQuendaISPCtrlCmdMgr::ChangeAGC},
                     {"EXPOSURECONTROL", &CQuendaISPCtrlCmdMgr::ChangeExpCtrl},
                     {"MINSHUTTER", &CQuendaISPCtrlCmdMgr::ChangeMinShutter},
                     {"MAXSHUTTER", &CQuendaISPCtrlCmdMgr::ChangeMaxShutter},
                     {"FLICKERLESS", &CQuendaISPCtrlCmdMgr::ChangeFlickerless},
                     {"WHITEBALANCE", &CQuendaISPCtrlCmdMgr::ChangeWB},
                     {"ATWINOUTSET", &CQuendaISPCtrlCmdMgr::ChangeATWInOut},
                     {"WBMANUAL_RED", &CQuendaISPCtrlCmdMgr::ChangeMWBR},
                     {"WBMANUAL_BLUE", &CQuendaISPCtrlCmdMgr::ChangeMWBB},
                     {"THREEDDNR", &CQuendaISPCtrlCmdMgr::Change3DNR},
                     {"SHARPNESS", &CQuendaISPCtrlCmdMgr::ChangeSharpness},
                     {"COLORSATURATION", &CQuendaISPCtrlCmdMgr::ChangeSaturation},
                     {"BRIGHTNESS", &CQuendaISPCtrlCmdMgr::ChangeBrightness},
                     {"CONTRAST", &CQuendaISPCtrlCmdMgr::ChangeContrast}};
    for (const auto& h : kHandlers) m_mHandlers.AddFunc(h.key, h.handler);
    // Writes to these registers keep the bits outside their field, see GetCmdList. The other
    // registers are written without a look at their current value.
    for (int id : {0, 1, 10, 75, 76}) m_sReadModifyWrite.m_set.insert(id);
    InitAdjustISPCmds();
}

CQuendaISPCtrlCmdMgr::~CQuendaISPCtrlCmdMgr() {}

int CQuendaISPCtrlCmdMgr::ParseCSVFile()
{
    m_mCmds.m_map.clear();
    CISPCVSParser parser;
    parser.SetGroupTable(&m_mGroups);
    int rc = parser.ParseFile(kTablePath, m_mCmds);
    m_nRejected = parser.GetRejectedLines();
    if (rc != 0) return -1;
    static const int kRangeIds[RANGES] = {EVREF_0, EVREF_0 + 1, EVREF_0 + 2, EVREF_0 + 3,
                                          USER_B,  USER_R,      UISHARPNESS, UISATURATION_DAY};
    for (int r = 0; r < RANGES; ++r) InitRangeVal(kRangeIds[r], &m_aRanges[r]);
    return 0;
}

// Turns a choice label into the index that the table-driven handlers take as their value; index is
// untouched on failure.
int CQuendaISPCtrlCmdMgr::GetVal(const char* group, const char* label, int* index) const
{
    if (!group || !label || !index) return -1;
    auto g = m_mGroups.m_map.find(group);
    if (g == m_mGroups.m_map.end()) return -1;
    auto l = g->second.m_map.find(label);
    if (l == g->second.m_map.end()) return -1;
    *index = l->second;
    return 0;
}

uint32_t CQuendaISPCtrlCmdMgr::CurrentValue(const QuendaISPCtrl& read, const std::vector<QuendaISPCtrl>& list,
                                            const std::vector<QuendaISPCtrl>& pending) const
{
    // A field written earlier in the same list is part of the register's
    // value by the time this write arrives.
    for (const std::vector<QuendaISPCtrl>* l : {&pending, &list}) {
        // The search runs backwards, and through pending before list, so the newest write to the
        // register wins over older ones and over a hardware read.
        for (auto it = l->rbegin(); it != l->rend(); ++it) {
            if (it->byte[7] != QuendaISPCtrl::OP_WRITE || !SameRegister(*it, read)) continue;
            uint32_t len = it->byte[4], v = 0;
            // Low byte first, as GetCmdList writes them. Length 9 gives one data byte, length 12
            // gives four.
            for (uint32_t i = 0; i + 8 < len && i < 4; ++i) v |= (uint32_t)it->byte[11 + i] << (8 * i);
            return v;
        }
    }
    CCVThr* cv = CCVThr::sm_pSelf;
    QuendaISPCtrl cmd = read;
    // Without a CCVThr object the current value counts as 0.
    return cv ? cv->QueryISPReg(&cmd) : 0;
}

int CQuendaISPCtrlCmdMgr::GetCmdList(const int* ids, int count, int value, std::vector<QuendaISPCtrl>& list,
                                     int raw)
{
    if (count < 1) return 0;
    if (!ids) return -1;
    // Records are collected here first, so a missing register or value halfway through leaves the
    // caller's list unchanged.
    std::vector<QuendaISPCtrl> pending;
    for (int i = 0; i < count; ++i) {
        auto it = m_mCmds.m_map.find(ids[i]);
        if (it == m_mCmds.m_map.end()) return -1;
        const CQuendaISPCtrlCmd& reg = it->second;
        QuendaISPCtrl c = reg.m_stCmd;
        uint32_t v;
        if (raw) {
            // The handlers' raw values are already in register position, because the ranges come
            // from shifted table values.
            v = (uint32_t)value;
        } else {
            // A choice the register has no value for is refused: writing
            // all ones would set the register to what no choice means.
            if (value < 0 || (size_t)value >= reg.m_vValues.size()) return -1;
            v = (uint32_t)reg.m_vValues[value];
        }
        if (m_sReadModifyWrite.m_set.count(ids[i])) {
            uint8_t bytes = reg.m_nMsb >= reg.m_nLsb ? (uint8_t)(((int64_t)reg.m_nMsb - reg.m_nLsb) / 8 + 1) : 0;
            QuendaISPCtrl read = AdjustRecord(QuendaISPCtrl::OP_READ, (uint16_t)(c.byte[9] << 8 | c.byte[10]), bytes);
            // AdjustRecord filled in bank 0x08; the register's own bank replaces it, which calls
            // for a new Seal().
            read.byte[8] = c.byte[8];
            read.Seal();
            uint32_t mask = FieldMask(reg.m_nLsb, reg.m_nMsb);
            // With mask 0xF0, a current value of 0xA5 and a new one of 0x30, the result is 0x35.
            v = (CurrentValue(read, list, pending) & ~mask) | (v & mask);
        }
        uint32_t len = c.byte[4];
        for (uint32_t b = 0; b + 8 < len && b < 4; ++b) c.byte[11 + b] = (uint8_t)(v >> (8 * b));
        c.Seal();
        pending.push_back(c);
    }
    list.insert(list.end(), pending.begin(), pending.end());
    return 0;
}

int CQuendaISPCtrlCmdMgr::ScaleToRange(const RangeVal& r, int value, int mid, int top)
{
    // 64-bit products: table values span the whole 32-bit range.
    int64_t v = value;
    // Two straight lines meet at mid, so the table's middle value is hit exactly. With a range of
    // 0, 100, 300 and a scale of mid 50, top 100, value 75 gives 100 + 25 * 200 / 50 = 200 and
    // value 25 gives 50. Values beyond the scale are held at its ends.
    if (v > mid) {
        if (mid == top || v >= top) return r.top;
        return (int)(r.middle + (v - mid) * ((int64_t)r.top - r.middle) / ((int64_t)top - mid));
    }
    if (v < mid) {
        if (mid == 0 || v <= 0) return r.bottom;
        return (int)(r.bottom + v * ((int64_t)r.middle - r.bottom) / mid);
    }
    return r.middle;
}

int CQuendaISPCtrlCmdMgr::InitRangeVal(int id, RangeVal* range)
{
    auto it = m_mCmds.m_map.find(id);
    if (it == m_mCmds.m_map.end() || !range) return -1;
    const std::vector<int32_t>& v = it->second.m_vValues;
    // A register with fewer than three values gets -1 in the missing places.
    range->bottom = v.size() > 0 ? v[0] : -1;
    range->middle = v.size() > 1 ? v[1] : -1;
    range->top = v.size() > 2 ? v[2] : -1;
    return 0;
}

int CQuendaISPCtrlCmdMgr::ChangeIris(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = 0;
    return GetCmdList(&id, 1, value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeBLC(int value, std::vector<QuendaISPCtrl>& list)
{
    // One choice index sets nine registers; if one of them is missing or has no value for that
    // choice, nothing is added.
    std::vector<int> ids = Ids(1, 9);
    return GetCmdList(ids.data(), (int)ids.size(), value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeDRE(int value, std::vector<QuendaISPCtrl>& list)
{
    std::vector<int> ids = Ids(10, 59);
    return GetCmdList(ids.data(), (int)ids.size(), value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeAGC(int value, std::vector<QuendaISPCtrl>& list)
{
    std::vector<int> ids = Ids(60, 64);
    return GetCmdList(ids.data(), (int)ids.size(), value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeExpCtrl(int value, std::vector<QuendaISPCtrl>& list)
{
    int rc = 0;
    // The one slider value is scaled separately for each EVREF register, since each has its own
    // range row.
    for (int r = 0; r < 4; ++r) {
        const int id = EVREF_0 + r;
        rc = GetCmdList(&id, 1, ScaleToRange(m_aRanges[RANGE_EVREF_0 + r], value, 50, 100), list, 1);
    }
    return rc;
}

int CQuendaISPCtrlCmdMgr::ChangeMinShutter(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = 69;
    return GetCmdList(&id, 1, value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeMaxShutter(int value, std::vector<QuendaISPCtrl>& list)
{
    std::vector<int> ids = Ids(70, 74);
    return GetCmdList(ids.data(), (int)ids.size(), value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeFlickerless(int value, std::vector<QuendaISPCtrl>& list)
{
    std::vector<int> ids = Ids(75, 76);
    return GetCmdList(ids.data(), (int)ids.size(), value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeWB(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = 77;
    return GetCmdList(&id, 1, value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeATWInOut(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = 78;
    return GetCmdList(&id, 1, value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeMWBR(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = USER_R;
    // This scale runs from 0 to 200 with its middle at 100, unlike the 0 to 100 of sharpness and
    // saturation.
    return GetCmdList(&id, 1, ScaleToRange(m_aRanges[RANGE_USER_R], value, 100, 200), list, 1);
}

int CQuendaISPCtrlCmdMgr::ChangeMWBB(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = USER_B;
    return GetCmdList(&id, 1, ScaleToRange(m_aRanges[RANGE_USER_B], value, 100, 200), list, 1);
}

int CQuendaISPCtrlCmdMgr::Change3DNR(int value, std::vector<QuendaISPCtrl>& list)
{
    std::vector<int> ids = Ids(81, 114);
    return GetCmdList(ids.data(), (int)ids.size(), value, list, 0);
}

int CQuendaISPCtrlCmdMgr::ChangeSharpness(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = UISHARPNESS;
    return GetCmdList(&id, 1, ScaleToRange(m_aRanges[RANGE_SHARPNESS], value, 50, 100), list, 1);
}

int CQuendaISPCtrlCmdMgr::ChangeSaturation(int value, std::vector<QuendaISPCtrl>& list)
{
    const int id = UISATURATION_DAY;
    return GetCmdList(&id, 1, ScaleToRange(m_aRanges[RANGE_SATURATION], value, 50, 100), list, 1);
}

int CQuendaISPCtrlCmdMgr::ChangeBrightness(int, std::vector<QuendaISPCtrl>&)
{
    // Accepted without a command, so ChangeISP knows the key and does not answer -1.
    return 0;
}

int CQuendaISPCtrlCmdMgr::ChangeContrast(int, std::vector<QuendaISPCtrl>&)
{
    return 0;
}

int CQuendaISPCtrlCmdMgr::ChangeISP(const char* key, int value, std::vector<QuendaISPCtrl>& list)
{
    if (!key) return -1;
    auto it = m_mHandlers.m_map.find(key);
    if (it == m_mHandlers.m_map.end()) return -1;
    // What value means depends on the handler: a choice index or a slider position. Commands are
    // appended, so several settings can share one list.
    return (this->*(it->second))(value, list);
}

void CQuendaISPCtrlCmdMgr::InitAdjustISPCmds()
{
    // M writes register 0x0000 and S writes 0x0001; R reads one byte of 0x0001, so the value in
    // its entries is not used.
    enum { M, S, R };
    struct Entry {
        int kind;
        uint8_t value;
    };
    static const std::vector<Entry> kSteps[4] = {
        {{M, 0}, {S, 0}, {M, 3}, {S, 1}, {R, 0}, {S, 5}, {R, 0}, {M, 0}, {S, 0}},
        {{M, 0}, {S, 0}, {M, 1}, {S, 1}, {R, 0}},
        {{S, 3}, {R, 0}, {S, 5}, {R, 0}, {M, 0}, {S, 0}},
        {{M, 0}, {S, 0}, {M, 4}, {S, 1}, {R, 0}, {S, 3}, {R, 0}, {S, 7}, {R, 0}, {S, 9}, {R, 0}, {M, 0}, {S, 0}}};
    for (int s = 0; s < 4; ++s) {
        for (const Entry& e : kSteps[s]) {
            CQuendaISPCtrlCmd cmd;
            cmd.m_strName = e.kind == M ? "ADJMODE" : "ADJSUBMODE";
            cmd.m_nMsb = 7;
            cmd.m_stCmd = e.kind == R ? AdjustRecord(QuendaISPCtrl::OP_READ, 0x0001, 1)
                                      : AdjustRecord(QuendaISPCtrl::OP_WRITE, e.kind == M ? 0x0000 : 0x0001, e.value);
            m_vAdjust[s].push_back(cmd);
        }
    }
    // The result reads go into row 4, one byte from each register.
    for (uint16_t reg : {0x003F, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009}) {
        CQuendaISPCtrlCmd cmd;
        cmd.m_strName = "GetISPAdjustResult";
        cmd.m_nMsb = 7;
        cmd.m_stCmd = AdjustRecord(QuendaISPCtrl::OP_READ, reg, 1);
        m_vAdjust[4].push_back(cmd);
    }
}

int CQuendaISPCtrlCmdMgr::AdjustISP(int step, std::vector<QuendaISPCtrl>& list) const
{
    if (step < 0 || step > 4) return -1;
    // Steps 1 to 4 use rows 0 to 3, and step 0 fetches the results through row 4.
    const std::vector<CQuendaISPCtrlCmd>& cmds = m_vAdjust[step == 0 ? 4 : step - 1];
    for (const CQuendaISPCtrlCmd& c : cmds) list.push_back(c.m_stCmd);
    if (step == 0) {
        static const uint8_t kFixed[3][10] = {{9, 0x09, 0x01, 0x06, 0x00, 0x46, 0x4C, 0x45, 0x4E, 0x35},
                                              {6, 0x06, 0x01, 0x03, 0x06, 0x01, 0x11},
                                              {9, 0x09, 0x01, 0x06, 0x00, 0x46, 0x4C, 0x44, 0x53, 0x39}};
        for (const auto& f : kFixed) {
            QuendaISPCtrl c;
            memset(&c, 0, sizeof(c));
            c.SetLength(f[0]);
            // The first number of a row is the packet length; the bytes after it are copied as
            // they stand, without Seal().
            memcpy(c.byte + 4, f + 1, f[0]);
            list.push_back(c);
        }
    }
    return 0;
}
