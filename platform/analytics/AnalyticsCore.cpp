/*
 * Implements the ne3_cl_cpu3 and ne3_val C calls in software, so that a service can run against
 * scripted behaviour. The extern "C" functions forward to the single CAnalyticsCore, whose setters
 * arrange failures and results and whose getters show what the service did. The calls keep an
 * order: boot, open the library, open an engine, start it, then read data. Object results come
 * from the script queue first, then from the box in the moving test picture, tested against the
 * rules last set. The state is guarded by m_mutex, which the public calls take; the helpers that
 * build results run with it held and must not lock it again.
 */
#include "AnalyticsCore.h"
#include "CodecCore.h"
#include "TestPicture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/time.h>

namespace {

// Whether segment a-b meets segment c-d.
bool Crosses(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy)
{
    // The sign of the cross product tells on which side of the line p-q the point r lies, with 0
    // for a point on it.
    auto side = [](double px, double py, double qx, double qy, double rx, double ry) {
        double v = (qx - px) * (ry - py) - (qy - py) * (rx - px);
        return v > 0 ? 1 : (v < 0 ? -1 : 0);
    };
    int s1 = side(ax, ay, bx, by, cx, cy), s2 = side(ax, ay, bx, by, dx, dy);
    int s3 = side(cx, cy, dx, dy, ax, ay), s4 = side(cx, cy, dx, dy, bx, by);
    // Each segment must have the other's ends on different sides. For (0,0)-(10,0) and
    // (5,-5)-(5,5) the signs are -1, 1 and 1, -1, so they meet. An end that just touches gives 0
    // against 1 or -1 and counts too, but segments on one common line give 0 four times and do
    // not.
    return s1 != s2 && s3 != s4;
}

bool Inside(const tagNE3_VAL_OD_RULE& r, double x, double y)
{
    // Even-odd test: a ray from the point towards larger x flips the answer at each edge it
    // crosses, so an odd number of crossings means inside. With no points the loop does not run
    // and nothing is inside.
    bool in = false;
    int n = std::min<int>(r.points, NE3_VAL_OD_RULE_POINTS);
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const tagNE3_VAL_OD_POINT &a = r.point[i], &b = r.point[j];
        // The first condition also keeps the division sound, since it holds only when a.y and b.y
        // differ.
        if ((a.y > y) != (b.y > y) && x < (double)(b.x - a.x) * (y - a.y) / (double)(b.y - a.y) + a.x) in = !in;
    }
    return in;
}

} // namespace

CAnalyticsCore& CAnalyticsCore::Get()
{
    // Built on the first call from any thread; the language guarantees that this happens once.
    static CAnalyticsCore core;
    return core;
}

CAnalyticsCore::CAnalyticsCore()
{
    m_uValArea = Low(AREA_SIZE);
    m_uValBuffer = Low(AREA_SIZE);
    m_uOdArea = Low(sizeof(tagNE3_VAL_OD_AREA_DATA) + 4 * OD_BUFFER_SIZE + NE3_VAL_OD_VMFPARAM_SIZE);
    m_uFdArea = Low(AREA_SIZE);
    m_uObjects = Low(MAX_OBJECTS * sizeof(tagNE3_VAL_OD_OBJECT));
    m_uCountInfo = Low(sizeof(tagNE3_VAL_OD_COUNT_INFO));
    memset(m_aDest, 0, sizeof(m_aDest));
    // A fixed pattern of 1, 14, 27 and so on, wrapping at 256, gives the bytes a known value at
    // each offset.
    for (uint32_t i = 0; i < AREA_SIZE; ++i) ((uint8_t*)(uintptr_t)m_uValArea)[i] = (uint8_t)(i * 13 + 1);
    // Has to come after the areas are mapped, because Reset writes through m_uOdArea and stores
    // m_uValBuffer.
    Reset();
}

uint32_t CAnalyticsCore::Low(size_t size)
{
    // The interface carries addresses in 32-bit fields. MAP_32BIT keeps the mapping in the low 2
    // GB, so the cast below loses nothing; 0 stands for a failed mapping. The pages start zeroed.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? 0 : (uint32_t)(uintptr_t)p;
}

// Returns the script, failures, counts and control blocks to their starting values, for use
// between tests. The mapped areas stay where they are, so addresses handed out before remain the
// same.
void CAnalyticsCore::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts = Counts();
    m_nMemoryErr = 0;
    m_nMemoryErrCount = 0;
    m_aCapacity[0] = FIRST_CAPACITY;
    m_aCapacity[1] = SECOND_CAPACITY;
    m_aCapacity[2] = MODEL_CAPACITY;
    m_bBooted = false;
    m_sFail.clear();
    m_sOpen.clear();
    m_sStarted.clear();
    m_uOdAreas = 1;
    m_uFdAreas = 1;
    m_dScript.clear();
    m_nFaces = 0;
    m_bCovered = false;
    m_uBacklog = 0;
    m_bPicture = true;
    m_uLastHits = 0;
    m_nOdSets = 0;
    memset(&m_valCtrl, 0, sizeof(m_valCtrl));
    m_valCtrl.word[2] = AREA_SIZE;
    m_valCtrl.word[3] = m_uValBuffer;
    memset(&m_odCtrl, 0, sizeof(m_odCtrl));
    m_odCtrl.frameWidth = FRAME_WIDTH;
    m_odCtrl.frameHeight = FRAME_HEIGHT;
    m_odCtrl.procWidth = PROC_WIDTH;
    m_odCtrl.procHeight = PROC_HEIGHT;
    memset(&m_taCtrl, 0, sizeof(m_taCtrl));
    memset(&m_fdCtrl, 0, sizeof(m_fdCtrl));
    m_fdCtrl.b10 = 7;
    memset(&m_rules, 0, sizeof(m_rules));
    // The engine's own buffers, which the control block names until the
    // service points it elsewhere.
    tagNE3_VAL_OD_AREA_DATA* area = (tagNE3_VAL_OD_AREA_DATA*)(uintptr_t)m_uOdArea;
    // One mapping holds the descriptor, four buffers of OD_BUFFER_SIZE and then the rule block.
    // Clearing it whole also removes rules that an earlier test wrote there.
    memset(area, 0, sizeof(*area) + 4 * OD_BUFFER_SIZE + NE3_VAL_OD_VMFPARAM_SIZE);
    uint32_t next = m_uOdArea + sizeof(*area);
    area->aAddress = next;
    area->aSize = OD_BUFFER_SIZE;
    area->bAddress = next + OD_BUFFER_SIZE;
    area->bSize = OD_BUFFER_SIZE;
    area->cAddress = next + 2 * OD_BUFFER_SIZE;
    area->dAddress = next + 3 * OD_BUFFER_SIZE;
    area->ruleAddress = next + 4 * OD_BUFFER_SIZE;
    area->ruleSize = NE3_VAL_OD_VMFPARAM_SIZE;
    // The order is what matters here: the control block names its buffers by index, with the rule
    // block last.
    const uint32_t buffers[5] = {area->aAddress, area->bAddress, area->cAddress, area->dAddress, area->ruleAddress};
    memcpy(m_odCtrl.buffer, buffers, sizeof(buffers));
}

// The next n queries fail with err in errno, after which they succeed again; this lets a test
// exercise a retry.
void CAnalyticsCore::FailMemoryQuery(int err, int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nMemoryErr = err;
    m_nMemoryErrCount = n;
}

void CAnalyticsCore::SetCapacities(uint32_t first, uint32_t second, uint32_t model)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aCapacity[0] = first;
    m_aCapacity[1] = second;
    m_aCapacity[2] = model;
}

// The name is the one the call passes to Failing: "boot" or "get_ctrl" for the library itself, and
// engine, underscore, call for an engine, such as "od_start". The failure lasts until it is turned
// off or Reset is called.
void CAnalyticsCore::FailCall(const std::string& name, bool fail)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fail)
        m_sFail.insert(name);
    else
        m_sFail.erase(name);
}

void CAnalyticsCore::SetAreaCounts(uint16_t od, uint16_t fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uOdAreas = od;
    m_uFdAreas = fd;
}

void CAnalyticsCore::QueueResult(const Scripted& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dScript.push_back(result);
}

// Adds to the results still pending: 2 and then 3 make the next five FdData calls report a face.
void CAnalyticsCore::QueueFaces(int results)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nFaces += results;
}

void CAnalyticsCore::SetCovered(bool covered)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCovered = covered;
}

void CAnalyticsCore::SetPictureResults(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bPicture = on;
}

void CAnalyticsCore::SetBacklog(uint32_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uBacklog = n;
}

CAnalyticsCore::Counts CAnalyticsCore::GetCounts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

// Copies out what was written to a destination of the latest memory query: 0 and 1 are the two
// images, 2 is the model. The vector has the full capacity, not the length loaded. It is empty for
// another index or when there is no destination.
std::vector<uint8_t> CAnalyticsCore::Loaded(int which)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (which < 0 || which > 2 || !m_aDest[which]) return {};
    const uint8_t* p = (const uint8_t*)(uintptr_t)m_aDest[which];
    return std::vector<uint8_t>(p, p + m_aCapacity[which]);
}

bool CAnalyticsCore::IsBooted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bBooted;
}

// The library itself is listed as "val", beside the engines "od", "ta", "fd" and "dis".
bool CAnalyticsCore::IsOpen(const std::string& engine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sOpen.count(engine) != 0;
}

bool CAnalyticsCore::IsRunning(const std::string& engine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sStarted.count(engine) != 0;
}

tagNE3_VAL_OD_CTRL CAnalyticsCore::LastOdCtrl()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_odCtrl;
}

tagNE3_VAL_OD_CTRL_VMFPARAM CAnalyticsCore::LastRules()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rules;
}

tagNE3_VAL_TA_CTRL CAnalyticsCore::LastTaCtrl()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taCtrl;
}

tagNE3_VAL_FD_CTRL CAnalyticsCore::LastFdCtrl()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fdCtrl;
}

int CAnalyticsCore::OdSetCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nOdSets;
}

// Gives the corners of the box in the test picture at this moment, both inclusive, after the
// codec's mirroring. It takes no lock, since PictureResult calls it with m_mutex held.
void CAnalyticsCore::BoxNow(int box[4])
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    int x, y, side;
    CTestPicture::BoxAt(FRAME_WIDTH, FRAME_HEIGHT, now, &x, &y, &side);
    CCodecCore* core = CCodecCore::Instance();
    int invert = core ? core->InvertMode() : 0;
    int x1 = x + side - 1, y1 = y + side - 1;
    // Mirroring swaps the roles of the two edges, so the new left edge is held in m until the old
    // one has been used. In a frame 100 wide, a box from 10 to 29 becomes 99 - 29 = 70 to 99 - 10
    // = 89. Bit 0 mirrors x and bit 1 mirrors y, and both may be set.
    if (invert & 1) {
        int m = FRAME_WIDTH - 1 - x1;
        x1 = FRAME_WIDTH - 1 - x;
        x = m;
    }
    if (invert & 2) {
        int m = FRAME_HEIGHT - 1 - y1;
        y1 = FRAME_HEIGHT - 1 - y;
        y = m;
    }
    box[0] = x;
    box[1] = y;
    box[2] = x1;
    box[3] = y1;
}

// ---- the library side ----

int CAnalyticsCore::MemoryInfo(tagNE3_CL_CPU3_MEMORY_INFO* info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the checks, so failed queries are included.
    ++m_counts.memoryQueries;
    if (!info) return -1;
    if (m_nMemoryErrCount > 0) {
        --m_nMemoryErrCount;
        errno = m_nMemoryErr;
        return -1;
    }
    // A destination is made anew for every query, of its capacity.
    for (int i = 0; i < 3; ++i) m_aDest[i] = m_aCapacity[i] ? Low(m_aCapacity[i]) : 0;
    memset(info, 0, sizeof(*info));
    info->firstImage = m_aDest[0];
    info->secondImage = m_aDest[1];
    info->model = m_aDest[2];
    info->firstCapacity = m_aCapacity[0];
    info->secondCapacity = m_aCapacity[1];
    info->modelCapacity = m_aCapacity[2];
    return 0;
}

// Attempts are counted even when the call is set to fail. A failing boot leaves the core unbooted,
// while a shutdown clears the booted state whatever it returns.
int CAnalyticsCore::Core(const char* call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!strcmp(call, "shutdown")) {
        ++m_counts.shutdowns;
        m_bBooted = false;
    } else if (!strcmp(call, "xfer_cancel")) {
        ++m_counts.cancels;
    } else if (!strcmp(call, "xfer_complete")) {
        ++m_counts.completes;
    } else if (!strcmp(call, "boot")) {
        ++m_counts.boots;
        if (!Failing(call)) m_bBooted = true;
    }
    return Failing(call) ? -1 : 0;
}

int CAnalyticsCore::Val(const char* call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing(call)) return -1;
    if (!strcmp(call, "open")) {
        // The library opens only on a booted core, so a service that skips or fails the boot gets
        // its error here.
        if (!m_bBooted) return -1;
        m_sOpen.insert("val");
    } else if (!strcmp(call, "close") || !strcmp(call, "exit")) {
        // Closing the library takes its engines with it, so they must be opened and started again
        // after the next open.
        m_sOpen.clear();
        m_sStarted.clear();
    }
    return 0;
}

int CAnalyticsCore::AreaData(uint32_t* address, uint32_t* size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("get_area_data_mem") || !m_sOpen.count("val") || !address || !size) return -1;
    *address = m_uValArea;
    *size = AREA_SIZE;
    return 0;
}

int CAnalyticsCore::GetCtrl(tagNE3_VAL_CTRL* ctrl)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("get_ctrl") || !m_sOpen.count("val") || !ctrl) return -1;
    *ctrl = m_valCtrl;
    return 0;
}

int CAnalyticsCore::SetCtrl(const tagNE3_VAL_CTRL* ctrl)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("set_ctrl") || !m_sOpen.count("val") || !ctrl) return -1;
    m_valCtrl = *ctrl;
    // The block names the library's buffer again once it took the settings.
    m_valCtrl.word[2] = AREA_SIZE;
    m_valCtrl.word[3] = m_uValBuffer;
    return 0;
}

int CAnalyticsCore::Engine(const char* engine, const char* call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Joins the parts into the name FailCall uses: "od" and "start" give "od_start".
    std::string name = std::string(engine) + "_" + call;
    if (Failing(name.c_str()) || !m_sOpen.count("val")) return -1;
    if (!strcmp(call, "open")) {
        m_sOpen.insert(engine);
    } else if (!strcmp(call, "close")) {
        m_sOpen.erase(engine);
        m_sStarted.erase(engine);
    } else if (!m_sOpen.count(engine)) {
        return -1;
    } else if (!strcmp(call, "start")) {
        m_sStarted.insert(engine);
    } else if (!strcmp(call, "stop")) {
        m_sStarted.erase(engine);
    }
    return 0;
}

int CAnalyticsCore::OdGetCtrl(tagNE3_VAL_OD_CTRL* ctrl)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("od_get_ctrl") || !m_sOpen.count("od") || !ctrl) return -1;
    *ctrl = m_odCtrl;
    return 0;
}

int CAnalyticsCore::OdSetCtrl(const tagNE3_VAL_OD_CTRL* ctrl)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("od_set_ctrl") || !m_sOpen.count("od") || !ctrl) return -1;
    m_odCtrl = *ctrl;
    ++m_nOdSets;
    // The rules are copied now, so later writes to the buffer have no effect until the next set.
    // The buffer must be readable for the full size of m_rules. Clearing first means that an
    // address of 0 leaves no rules.
    memset(&m_rules, 0, sizeof(m_rules));
    if (ctrl->buffer[NE3_VAL_OD_BUF_RULE])
        memcpy(&m_rules, (const void*)(uintptr_t)ctrl->buffer[NE3_VAL_OD_BUF_RULE], sizeof(m_rules));
    // Forgets which rules were hit, so a line the box already touches counts once more under the
    // new settings.
    m_uLastHits = 0;
    return 0;
}

int CAnalyticsCore::OdArea(uint16_t* count, uint32_t* address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("od_get_area_data_mem") || !m_sOpen.count("od") || !count || !address) return -1;
    *count = m_uOdAreas;
    *address = m_uOdArea;
    return 0;
}

int CAnalyticsCore::OdStatus(uint32_t* waiting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("od_get_data_status") || !Started("od") || !waiting) return -1;
    // The picture always has its newest result waiting.
    *waiting = (m_dScript.empty() ? 1 : (uint32_t)m_dScript.size()) + m_uBacklog;
    return 0;
}

// Takes one waiting result, or drops it when discard is set. A discard leaves the result
// untouched, though the pointer must still be given.
int CAnalyticsCore::OdData(int discard, tagNE3_VAL_OD_RESULT* result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("od_get_data") || !Started("od") || !result) return -1;
    // Backlog entries stand for stale results ahead of the real ones. With a backlog of 2 and one
    // scripted result, OdStatus reports 3; two discards use up the backlog and the next read
    // returns the scripted result. A read without discard also takes one off the backlog but still
    // delivers the next real result.
    if (m_uBacklog > 0) {
        --m_uBacklog;
        if (discard) return 0;
    }
    if (discard) {
        if (!m_dScript.empty()) m_dScript.pop_front();
        return 0;
    }
    if (!m_dScript.empty()) {
        Scripted s = m_dScript.front();
        m_dScript.pop_front();
        FillResult(s, result);
        return 0;
    }
    if (m_bPicture)
        PictureResult(result);
    else
        FillResult(Scripted(), result);
    return 0;
}

// Writes the objects to the one shared list at m_uObjects and the count to m_uCountInfo. The
// result only points at them, so the next result overwrites what this one refers to.
void CAnalyticsCore::FillResult(const Scripted& s, tagNE3_VAL_OD_RESULT* result)
{
    memset(result, 0, sizeof(*result));
    size_t n = std::min<size_t>(s.objects.size(), MAX_OBJECTS);
    if (n) memcpy((void*)(uintptr_t)m_uObjects, s.objects.data(), n * sizeof(tagNE3_VAL_OD_OBJECT));
    result->objectList = n ? m_uObjects : 0;
    // A negative length or count means the true one. A value of 0 or more is passed on as it is,
    // so a test can make a result claim more or less than its list holds.
    result->listLength = s.listLength >= 0 ? (uint32_t)s.listLength : (uint32_t)(n * sizeof(tagNE3_VAL_OD_OBJECT));
    result->objectCount = s.objectCount >= 0 ? (uint32_t)s.objectCount : (uint32_t)n;
    result->hitMask = s.hitMask;
    ((tagNE3_VAL_OD_COUNT_INFO*)(uintptr_t)m_uCountInfo)->counted = s.counted;
    result->countInfo = m_uCountInfo;
}

// Returns a mask with bit r set when rule r is hit: hits on rules 0 and 2 give 5. It uses the
// rules copied by the last OdSetCtrl.
uint32_t CAnalyticsCore::RuleHits(const int box[4])
{
    uint32_t hits = 0;
    double cx = (box[0] + box[2]) / 2.0, cy = (box[1] + box[3]) / 2.0;
    for (int r = 0; r < std::min<int>(m_rules.rules, NE3_VAL_OD_RULES); ++r) {
        const tagNE3_VAL_OD_RULE& rule = m_rules.rule[r];
        bool hit;
        // A line is tested against the four sides of the box, so one lying wholly inside the box
        // is not a hit. Other kinds are areas, hit when the centre of the box is inside; a box
        // from 10 to 29 has its centre at 19.5.
        if (rule.kind == 1) {
            const tagNE3_VAL_OD_POINT &a = rule.point[0], &b = rule.point[1];
            const double e[4][4] = {{(double)box[0], (double)box[1], (double)box[2], (double)box[1]},
                                    {(double)box[2], (double)box[1], (double)box[2], (double)box[3]},
                                    {(double)box[2], (double)box[3], (double)box[0], (double)box[3]},
                                    {(double)box[0], (double)box[3], (double)box[0], (double)box[1]}};
            hit = false;
            for (const auto& s : e) hit = hit || Crosses(a.x, a.y, b.x, b.y, s[0], s[1], s[2], s[3]);
        } else {
            hit = Inside(rule, cx, cy);
        }
        if (hit) hits |= 1u << r;
    }
    return hits;
}

void CAnalyticsCore::PictureResult(tagNE3_VAL_OD_RESULT* result)
{
    int box[4];
    BoxNow(box);
    Scripted s;
    tagNE3_VAL_OD_OBJECT o;
    memset(&o, 0, sizeof(o));
    o.kind = 3;
    o.state = 2;
    o.id = 1;
    o.x0 = (uint16_t)box[0];
    o.y0 = (uint16_t)box[1];
    o.x1 = (uint16_t)box[2];
    o.y1 = (uint16_t)box[3];
    o.valid = 1;
    s.objects.push_back(o);
    s.hitMask = RuleHits(box);
    // A line counts the box once, when it starts touching it.
    for (int r = 0; r < std::min<int>(m_rules.rules, NE3_VAL_OD_RULES); ++r)
        if (m_rules.rule[r].kind == 1 && (s.hitMask & ~m_uLastHits & (1u << r))) s.counted = 1;
    m_uLastHits = s.hitMask;
    FillResult(s, result);
}

// Drops the scripted results and the backlog. The picture's own result remains available, so
// OdStatus then reports 1.
int CAnalyticsCore::OdClear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Started("od")) return -1;
    m_dScript.clear();
    m_uBacklog = 0;
    return 0;
}

// Serves both directions: the pointer that is given selects the action and the name under which it
// can be made to fail. With neither it returns -1.
int CAnalyticsCore::TaCtrl(tagNE3_VAL_TA_CTRL* get, const tagNE3_VAL_TA_CTRL* set)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing(get ? "ta_get_ctrl" : "ta_set_ctrl") || !m_sOpen.count("ta")) return -1;
    if (get) *get = m_taCtrl;
    if (set) m_taCtrl = *set;
    return get || set ? 0 : -1;
}

int CAnalyticsCore::TaStatus(uint32_t* waiting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Started("ta") || !waiting) return -1;
    *waiting = 1;
    return 0;
}

// The covered state is a level and not an event: reading does not use it up, and it holds until
// SetCovered or Reset changes it.
int CAnalyticsCore::TaData(tagNE3_VAL_TA_RESULT* result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("ta_get_data") || !Started("ta") || !result) return -1;
    result->covered = m_bCovered ? 1 : 0;
    return 0;
}

int CAnalyticsCore::FdCtrl(tagNE3_VAL_FD_CTRL* get, const tagNE3_VAL_FD_CTRL* set)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing(get ? "fd_get_ctrl" : "fd_set_ctrl") || !m_sOpen.count("fd")) return -1;
    if (get) *get = m_fdCtrl;
    if (set) m_fdCtrl = *set;
    return get || set ? 0 : -1;
}

int CAnalyticsCore::FdArea(uint16_t* count, uint32_t* address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("fd_get_area_data_mem") || !m_sOpen.count("fd") || !count || !address) return -1;
    *count = m_uFdAreas;
    *address = m_uFdArea;
    return 0;
}

int CAnalyticsCore::FdStatus(uint32_t* waiting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Started("fd") || !waiting) return -1;
    *waiting = 1;
    return 0;
}

int CAnalyticsCore::FdData(tagNE3_VAL_FD_RESULT* result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failing("fd_get_data") || !Started("fd") || !result) return -1;
    // Each queued face is used by one read. With none queued the result is not written at all, so
    // the caller's own starting value for faces stands.
    if (m_nFaces > 0) {
        --m_nFaces;
        result->faces = 1;
    }
    return 0;
}

// There is nothing to give back, since the data calls lend no buffer; it just checks that the
// engine is running.
int CAnalyticsCore::Release(const char* engine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Started(engine) ? 0 : -1;
}

// ---- the C interface ----

extern "C" {

int ne3_cl_cpu3_get_memory_info(tagNE3_CL_CPU3_MEMORY_INFO* info) { return CAnalyticsCore::Get().MemoryInfo(info); }
int ne3_cl_cpu3_xfer_complete(void) { return CAnalyticsCore::Get().Core("xfer_complete"); }
int ne3_cl_cpu3_xfer_cancel(void) { return CAnalyticsCore::Get().Core("xfer_cancel"); }
int ne3_cl_cpu3_boot(void) { return CAnalyticsCore::Get().Core("boot"); }
int ne3_cl_cpu3_shutdown(void) { return CAnalyticsCore::Get().Core("shutdown"); }

int ne3_val_init(void) { return CAnalyticsCore::Get().Val("init"); }
int ne3_val_exit(void) { return CAnalyticsCore::Get().Val("exit"); }
int ne3_val_open(void) { return CAnalyticsCore::Get().Val("open"); }
int ne3_val_close(void) { return CAnalyticsCore::Get().Val("close"); }
int ne3_val_get_area_data_mem(uint32_t* address, uint32_t* size) { return CAnalyticsCore::Get().AreaData(address, size); }
int ne3_val_get_ctrl(tagNE3_VAL_CTRL* ctrl) { return CAnalyticsCore::Get().GetCtrl(ctrl); }
int ne3_val_set_ctrl(const tagNE3_VAL_CTRL* ctrl) { return CAnalyticsCore::Get().SetCtrl(ctrl); }

// The parameter block must be present, but its contents are not looked at. The same goes for the
// other engines that take one.
int ne3_val_od_open(const tagNE3_VAL_OD_OPEN_PARAM* param)
{
    return param ? CAnalyticsCore::Get().Engine("od", "open") : -1;
}
int ne3_val_od_start(void) { return CAnalyticsCore::Get().Engine("od", "start"); }
int ne3_val_od_stop(void) { return CAnalyticsCore::Get().Engine("od", "stop"); }
int ne3_val_od_close(void) { return CAnalyticsCore::Get().Engine("od", "close"); }
int ne3_val_od_get_ctrl(tagNE3_VAL_OD_CTRL* ctrl) { return CAnalyticsCore::Get().OdGetCtrl(ctrl); }
int ne3_val_od_set_ctrl(const tagNE3_VAL_OD_CTRL* ctrl) { return CAnalyticsCore::Get().OdSetCtrl(ctrl); }
int ne3_val_od_get_area_data_mem(uint16_t* count, uint32_t* address) { return CAnalyticsCore::Get().OdArea(count, address); }
int ne3_val_od_get_data_status(uint32_t* waiting) { return CAnalyticsCore::Get().OdStatus(waiting); }
int ne3_val_od_get_data(int discard, tagNE3_VAL_OD_RESULT* result) { return CAnalyticsCore::Get().OdData(discard, result); }
// The argument is ignored: one call clears the whole queue.
int ne3_val_od_clear_info(int) { return CAnalyticsCore::Get().OdClear(); }

int ne3_val_ta_open(const tagNE3_VAL_OPEN_PARAM* param) { return param ? CAnalyticsCore::Get().Engine("ta", "open") : -1; }
int ne3_val_ta_start(void) { return CAnalyticsCore::Get().Engine("ta", "start"); }
int ne3_val_ta_stop(void) { return CAnalyticsCore::Get().Engine("ta", "stop"); }
int ne3_val_ta_close(void) { return CAnalyticsCore::Get().Engine("ta", "close"); }
// Null is turned away here, because TaCtrl reads a null pointer as the other direction. The fd
// pair below does the same.
int ne3_val_ta_get_ctrl(tagNE3_VAL_TA_CTRL* ctrl) { return ctrl ? CAnalyticsCore::Get().TaCtrl(ctrl, nullptr) : -1; }
int ne3_val_ta_set_ctrl(const tagNE3_VAL_TA_CTRL* ctrl) { return ctrl ? CAnalyticsCore::Get().TaCtrl(nullptr, ctrl) : -1; }
int ne3_val_ta_get_data_status(uint32_t* waiting) { return CAnalyticsCore::Get().TaStatus(waiting); }
int ne3_val_ta_get_data(int, tagNE3_VAL_TA_RESULT* result) { return CAnalyticsCore::Get().TaData(result); }
int ne3_val_ta_release_data(void) { return CAnalyticsCore::Get().Release("ta"); }

int ne3_val_fd_open(const tagNE3_VAL_OPEN_PARAM* param) { return param ? CAnalyticsCore::Get().Engine("fd", "open") : -1; }
int ne3_val_fd_start(void) { return CAnalyticsCore::Get().Engine("fd", "start"); }
int ne3_val_fd_stop(void) { return CAnalyticsCore::Get().Engine("fd", "stop"); }
int ne3_val_fd_close(void) { return CAnalyticsCore::Get().Engine("fd", "close"); }
int ne3_val_fd_get_ctrl(tagNE3_VAL_FD_CTRL* ctrl) { return ctrl ? CAnalyticsCore::Get().FdCtrl(ctrl, nullptr) : -1; }
int ne3_val_fd_set_ctrl(const tagNE3_VAL_FD_CTRL* ctrl) { return ctrl ? CAnalyticsCore::Get().FdCtrl(nullptr, ctrl) : -1; }
int ne3_val_fd_get_area_data_mem(uint16_t* count, uint32_t* address) { return CAnalyticsCore::Get().FdArea(count, address); }
int ne3_val_fd_get_data_status(uint32_t* waiting) { return CAnalyticsCore::Get().FdStatus(waiting); }
int ne3_val_fd_get_data(int, tagNE3_VAL_FD_RESULT* result) { return CAnalyticsCore::Get().FdData(result); }
int ne3_val_fd_release_data(void) { return CAnalyticsCore::Get().Release("fd"); }

// This engine has just the four state calls; it delivers no data and has no control block here.
int ne3_val_dis_open(void) { return CAnalyticsCore::Get().Engine("dis", "open"); }
int ne3_val_dis_start(void) { return CAnalyticsCore::Get().Engine("dis", "start"); }
int ne3_val_dis_stop(void) { return CAnalyticsCore::Get().Engine("dis", "stop"); }
int ne3_val_dis_close(void) { return CAnalyticsCore::Get().Engine("dis", "close"); }

} // extern "C"
