// Motion windows and rule detection: the engine's set-up, the coordinate
// transform and the motion poll.
#include "VCAThr.h"
#include "CVThr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Makes a pointer from the 32-bit addresses the engine library uses. Nothing is checked here;
// callers test for 0 first.
template <class T> T* At(uint32_t address)
{
    return reinterpret_cast<T*>((uintptr_t)address);
}

// round(a / b) as the engine set-up computes it: (a + b/2) / b in double precision, truncated.
int RoundDiv(double a, double b)
{
    // 7 / 2 gives (7 + 1) / 2 = 4. The cast cuts towards zero, so a negative half goes the same
    // way: -7 / 2 gives -3. b must not be 0.
    return (int)((a + b / 2) / b);
}

// Swaps 0 and 1; any other value becomes 0.
int Invert(int v)
{
    return v == 0 || v == 1 ? 1 - v : 0;
}

// memcpy lets the value land at any offset without regard to alignment.
void PutU16(uint32_t buffer, size_t at, uint16_t v)
{
    memcpy(At<uint8_t>(buffer) + at, &v, sizeof(v));
}

void PutU32(uint32_t buffer, size_t at, uint32_t v)
{
    memcpy(At<uint8_t>(buffer) + at, &v, sizeof(v));
}

// Bytes the set-up writes into each buffer that has a size.
enum { A_BYTES = 4, B_BYTES = 12 };

} // namespace

// Maps points from the source to the destination rectangle: quarter turn first, then mirror and
// flip, then scaling. Unturned, (264,180) of 528x360 becomes (640,360) in a 1279x719 destination.
// With direction 1 and a vertical offset the caller's input array is changed too.
int CVCAThr::TransformCoordinate(tagNE3_VAL_OD_POINT* out, StApex* in, int count, const StMapRefInfo* info)
{
    if (!out || !in || !info) return -1;
    int mirror = info->mirror, flip = info->flip;
    bool turn = info->rotation == 1 && info->pivot == 1;
    // The way back from a quarter turn is the same turn plus half a turn, which is what inverting
    // both mirror and flip adds. When exactly one of them is set, the turn with that mirroring
    // undoes itself, so nothing is inverted.
    if (info->direction == 1 && turn && mirror == flip) {
        mirror = Invert(mirror);
        flip = Invert(flip);
    }
    const double W = info->srcWidth, H = info->srcHeight, Dw = info->dstWidth, Dh = info->dstHeight;
    for (int i = 0; i < count; ++i) {
        // The engine frame's offset comes off before scaling. The floor of 0 keeps the unsigned
        // value from wrapping: y = 100 with an offset of 152 gives 0.
        if (info->direction == 1 && info->vOffset > 0) in[i].y = (uint16_t)std::max((int)in[i].y - info->vOffset, 0);
        int x = in[i].x, y = in[i].y;
        if (turn) {
            // The turned point is rescaled to stay within the source rectangle: in 528x360,
            // (264,90) becomes x = 528 - 132 = 396 and y = 180.
            int tx = (int)W - RoundDiv(y * W, H);
            int ty = RoundDiv(x * H, W);
            x = tx;
            y = ty;
        }
        // Mirrored values are measured from the far edge, and a point on or past that edge gives 0
        // rather than a negative. The division waits for RoundDiv, so scaling rounds only once.
        double sx = mirror ? (x < W ? (W - x) * Dw : 0) : x * Dw;
        double sy = flip ? (y < H ? (H - y) * Dh : 0) : y * Dh;
        out[i].x = RoundDiv(sx, W);
        out[i].y = RoundDiv(sy, H);
        if (info->direction == 0 && info->vOffset > 0) {
            // The offset may push a point down, but not past this limit. A height of 719 with an
            // offset of 152 allows up to 1023; any other height stops at its last row.
            int limit = info->dstHeight == 719 ? 719 + 2 * info->vOffset : info->dstHeight - 1;
            out[i].y = std::min(out[i].y + info->vOffset, limit);
        }
    }
    return 0;
}

// A higher sensitivity gives a lower threshold. The two ranges meet without a jump: 255 gives 8,
// 128 and 127 both give 50, and 0 gives 119.
int CVCAThr::MotionThreshold(int s)
{
    if (s >= 128 && s <= 255) return (int)(8 + (255 - s) / 127.0 * 42);
    if (s >= 0 && s <= 127) return (int)((255 - s) * 0.0078125 * 70 - 20);
    // Absent (or any value outside 0..255): above every difference.
    return 256;
}

// Packs the usable rules, in ESVARule order, into the first slots of the engine's table and
// returns how many there are. Three fit; enabled rules after the third are left out.
int CVCAThr::SetVMFParam(tagNE3_VAL_OD_CTRL_VMFPARAM* rules, QuendaVCAConfig* cfg, StApex proc, StApex apex)
{
    if (!rules || !cfg) return 0;
    // Indexed by ESVARule. Crossing line and object counting share kind 1, so the kind alone
    // cannot tell which rule a slot holds; ActiveKind records that.
    static const uint16_t kKind[SVA_RULES] = {0, 1, 3, 2, 1};
    cfg->ActiveRules = 0;
    StMapRefInfo map = {0, cfg->Rotation, cfg->Pivot, cfg->Mirror, cfg->VFlip, 528, 360, apex.x, apex.y, cfg->VOffset};
    for (int r = 0; r < SVA_RULES && cfg->ActiveRules < SVA_ACTIVE_RULES; ++r) {
        _StSVAZoneConfig& zone = cfg->Rule[r];
        if (!zone.enable || zone.points <= 1) continue;
        int n = cfg->ActiveRules;
        tagNE3_VAL_OD_RULE& rec = rules->rule[n];
        memset(&rec, 0, sizeof(rec));
        rec.kind = kKind[r];
        bool line = r == SVA_CROSSINGLINE || r == SVA_OBJECTCOUNTING;
        // Line rules stop at two points because the third holds the direction, which must not be
        // transformed as a coordinate.
        int points = std::min<int>(zone.points, line ? 2 : SVA_ZONE_POINTS);
        if (line) {
            int32_t direction;
            memcpy(&direction, &zone.point[2], sizeof(direction));
            rec.direction = (uint32_t)direction;
        }
        // Each set-up with an active counting rule restarts the total at 0.
        if (r == SVA_OBJECTCOUNTING) m_stResult.countingTotal = 0;
        rec.points = (uint16_t)points;
        // Works on a copy, so the stored rule stays in 528x360 space and can be transformed afresh
        // at the next set-up.
        StApex in[SVA_ZONE_POINTS];
        memcpy(in, zone.point, sizeof(StApex) * points);
        TransformCoordinate(rec.point, in, points, &map);
        rec.c68 = 3;
        rec.procWidth = proc.x;
        rec.c72 = 3;
        rec.procHeight = proc.y;
        rec.c76 = 0;
        rec.c78 = 4096;
        // ReadMD uses this to turn hit bit n back into its rule.
        cfg->ActiveKind[n] = r;
        ++cfg->ActiveRules;
    }
    return cfg->ActiveRules;
}

// Takes the engine's control block, moves it over to the buffers of the reported area, fills in
// rules, windows and threshold in engine coordinates, and hands it back. The geometry is kept in
// m_stConfig and m_aWinBox, which ReadMD relies on to read the results.
int CVCAThr::ApplyMD()
{
    if (!m_fOD) return -1;
    tagNE3_VAL_OD_CTRL ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    if (ne3_val_od_get_ctrl(&ctrl) < 0) return -1;
    // Cleared before the area checks, so that a failure there leaves ReadMD judging neither
    // windows nor rules.
    m_fMDActive = 0;
    m_fRulesActive = 0;

    uint16_t count = 0;
    uint32_t address = 0;
    if (ne3_val_od_get_area_data_mem(&count, &address) < 0 || count < 1 || count > AREA_COUNT_MAX || !address)
        return -1;
    // Taken by value: writes into the engine's buffers below cannot alter the addresses and sizes
    // just checked.
    const tagNE3_VAL_OD_AREA_DATA area = *At<tagNE3_VAL_OD_AREA_DATA>(address);
    // Every buffer written is at least as large as what goes into it.
    if ((area.aAddress && area.aSize < A_BYTES) || (area.bAddress && area.bSize < B_BYTES) ||
        (area.ruleAddress && area.ruleSize < sizeof(tagNE3_VAL_OD_CTRL_VMFPARAM)))
        return -1;
    // What the present buffers hold is carried to the new ones before the block is pointed at
    // them. Pairs with a missing address, or already the same buffer, are skipped.
    const uint32_t copies[3][3] = {{ctrl.buffer[NE3_VAL_OD_BUF_A], area.aAddress, area.aSize},
                                   {ctrl.buffer[NE3_VAL_OD_BUF_B], area.bAddress, area.bSize},
                                   {ctrl.buffer[NE3_VAL_OD_BUF_RULE], area.ruleAddress, area.ruleSize}};
    for (const auto& c : copies)
        if (c[0] && c[1] && c[0] != c[1]) memmove(At<void>(c[1]), At<void>(c[0]), c[2]);
    ctrl.buffer[NE3_VAL_OD_BUF_A] = area.aAddress;
    ctrl.buffer[NE3_VAL_OD_BUF_B] = area.bAddress;
    ctrl.buffer[NE3_VAL_OD_BUF_C] = area.cAddress;
    ctrl.buffer[NE3_VAL_OD_BUF_D] = area.dAddress;
    ctrl.buffer[NE3_VAL_OD_BUF_RULE] = area.ruleAddress;
    ctrl.word12 = 0;
    ctrl.word36 = 0;

    uint16_t kindMask = 0;
    int threshold = 0;
    if (area.ruleAddress) {
        VidEncConf enc;
        memset(&enc, 0, sizeof(enc));
        GetVidEncConfigure(&enc);
        int pivot = CCVThr::sm_pSelf ? CCVThr::sm_pSelf->GetPivot() : 0;
        // Without the camera/video thread there is no pivot to ask for, and the frame counts as
        // unrotated.
        m_stConfig.Rotation = CCVThr::sm_pSelf ? DoesNeedToTransform(pivot, enc) : 0;
        StApex apex = {(uint16_t)(ctrl.frameWidth - 1 + 2 * ctrl.hOffset), (uint16_t)(ctrl.frameHeight - 1)};
        int vOffset = ctrl.vOffset;
        // The first stream decides if it is enabled and has a resolution, else the second if
        // enabled; -1 means neither, and the special heights below are passed over.
        int inUse = enc.enable[0] && enc.resolution[0] != -1 ? 0 : (enc.enable[1] ? 1 : -1);
        if (inUse >= 0 && enc.resolution[inUse] == 4 && m_stConfig.ModelGrade == 3) {
            if (m_stConfig.CaptureMode == 1) {
                apex.y = (uint16_t)(ctrl.frameHeight - 1 + 2 * vOffset);
                vOffset = 0;
            } else if (m_stConfig.CaptureMode == 2) {
                // For a frame height of 1024 and no offset from the engine this gives 719, and
                // TransformCoordinate then lets points reach 719 + 2 * 152 = 1023.
                apex.y = (uint16_t)(ctrl.frameHeight - 305 + 2 * vOffset);
                vOffset = 152;
            }
        }
        // Kept for ReadMD, which must map objects back with the same geometry the engine was set
        // up with.
        m_stConfig.Apex = apex;
        m_stConfig.VOffset = vOffset;

        tagNE3_VAL_OD_CTRL_VMFPARAM* rules = At<tagNE3_VAL_OD_CTRL_VMFPARAM>(area.ruleAddress);
        StApex proc = {ctrl.procWidth, ctrl.procHeight};
        int n = SetVMFParam(rules, &m_stConfig, proc, apex);
        rules->rules = (uint16_t)n;
        if (n > 0) {
            // Any rule sets 4; kinds 0 and 1 add 1, kinds 2 and 3 add 2. A crossing line together
            // with an object removal gives 7.
            kindMask |= 4;
            m_fRulesActive = 1;
        }
        for (int i = 0; i < n; ++i) {
            if (rules->rule[i].kind <= 1) kindMask |= 1;
            if (rules->rule[i].kind == 2 || rules->rule[i].kind == 3) kindMask |= 2;
        }
        rules->c2 = 5;
        rules->word304 = 0;
        rules->word580 = 0;

        // Motion windows need bit 1 of the mask even when no rule is active.
        for (const MotionWindow& w : m_stMotion.window)
            if (w.defined == 1) {
                kindMask |= 1;
                m_fMDActive = 1;
            }

        // An all-zero box marks a window as not in use; ReadMD skips it.
        memset(m_aWinBox, 0, sizeof(m_aWinBox));
        StMapRefInfo map = {0, m_stConfig.Rotation, m_stConfig.Pivot, m_stConfig.Mirror, m_stConfig.VFlip,
                            352, 240, apex.x, apex.y, vOffset};
        for (int i = 0; i < MOTION_WINDOWS; ++i) {
            const MotionWindow& w = m_stMotion.window[i];
            if (w.defined != 1) continue;
            StApex in[2] = {{(uint16_t)w.x, (uint16_t)w.y}, {(uint16_t)(w.x + w.width), (uint16_t)(w.y + w.height)}};
            tagNE3_VAL_OD_POINT out[2];
            TransformCoordinate(out, in, 2, &map);
            if (m_stConfig.Mirror) std::swap(out[0].x, out[1].x);
            if (m_stConfig.VFlip) std::swap(out[0].y, out[1].y);
            // Turning and mirroring can exchange the corners, so minimum and maximum restore the
            // order left, top, right, bottom that ReadMD's overlap test expects.
            m_aWinBox[i][0] = std::min(out[0].x, out[1].x);
            m_aWinBox[i][1] = std::min(out[0].y, out[1].y);
            m_aWinBox[i][2] = std::max(out[0].x, out[1].x);
            m_aWinBox[i][3] = std::max(out[0].y, out[1].y);
        }
        threshold = MotionThreshold(m_stConfig.MDSensitivity);
    }

    ctrl.kindMask = kindMask;
    ctrl.mode = 2;
    // Division by 15 rounded up: 30 frames give 2, 31 give 3, and an absent rate (-1) gives 0.
    ctrl.rateDivider = (uint8_t)((m_stConfig.SensorFramerate + 14) / 15);
    ctrl.word8 = 15;
    // Last column and row of the processing frame, since coordinates start at 0.
    uint16_t pw = (uint16_t)(ctrl.procWidth - 1), ph = (uint16_t)(ctrl.procHeight - 1);
    if (area.aAddress) PutU32(area.aAddress, 0, 36);
    if (area.bAddress) {
        PutU32(area.bAddress, 0, (uint32_t)threshold);
        PutU16(area.bAddress, 4, pw);
        PutU16(area.bAddress, 6, ph);
        PutU16(area.bAddress, 8, 3);
        PutU16(area.bAddress, 10, 3);
    }
    if (area.cAddress) PutU32(area.cAddress, 0, 36);
    if (area.dAddress) {
        PutU32(area.dAddress, 0, 10000);
        PutU16(area.dAddress, 4, pw);
        PutU16(area.dAddress, 6, ph);
        PutU16(area.dAddress, 8, 3);
        PutU16(area.dAddress, 10, 3);
    }
    // With neither rule nor window the block is not sent; both active flags are 0 then, so ReadMD
    // ignores whatever the engine finds. Motion is reset in either case.
    if (kindMask && ne3_val_od_set_ctrl(&ctrl) < 0) return -1;
    ResetMotion();
    return 0;
}

void CVCAThr::ResetMotion()
{
    bool changed;
    {
        // The one nesting: the analytics mutex, then the camera/video thread's.
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        // The mask spares bit 6 of the top byte: 0x42 becomes 0x40.
        uint32_t srm = m_uSRM & ~(0xBFu << 24);   // the audio-detection bit is not motion
        changed = srm != m_uSRM;
        m_uSRM = srm;
        PublishMotion((uint8_t)(srm >> 24));
        if (changed) WriteSRMStatus();
    }
    // The flag carries the outcome out of the locked block, because these sends must not run under
    // the mutex.
    if (changed) {
        SendSensorEventStatus();
        SendMDEvent(0);
    }
}

// One poll: fetches the newest result, maps its objects for the status block, turns rule hits into
// status bits and window overlaps into motion bits, then publishes and queues the next poll.
// Shared words change under the mutex, and events go out after it is released.
int CVCAThr::ReadMD()
{
    if (!m_fOD) return -1;
    tagNE3_VAL_OD_RESULT res;
    memset(&res, 0, sizeof(res));
    bool ok = false;
    uint32_t waiting = 0;
    // With more than 10 results waiting the backlog is cleared instead of read, and this poll ends
    // as one without a result.
    if (ne3_val_od_get_data_status(&waiting) == 0 && waiting > MAX_WAITING) {
        ne3_val_od_clear_info(1);
    } else {
        waiting = 0;
        if (ne3_val_od_get_data_status(&waiting) == 0)
            for (uint32_t i = 1; i < waiting; ++i)
                if (ne3_val_od_get_data(1, &res) < 0) break;
        memset(&res, 0, sizeof(res));
        ok = ne3_val_od_get_data(0, &res) >= 0;
    }
    // No result means no fresh objects, so that bit is withdrawn; the poll still queues its
    // successor.
    if (!ok) {
        if (ChangeStatus(0, 1u << STATUS_FRESH)) PublishVCAStatus(GetVCAStatus());
        m_delayQueue.AddTask(ReadMDS, this, 0, MD_POLL_US);
        return -1;
    }

    const QuendaVCAConfig& cfg = m_stConfig;
    const tagNE3_VAL_OD_OBJECT* list = res.objectList ? At<tagNE3_VAL_OD_OBJECT>(res.objectList) : nullptr;
    // Never beyond the list's byte length, nor beyond the result's 72 entries.
    const uint32_t listed = list ? res.listLength / sizeof(tagNE3_VAL_OD_OBJECT) : 0;
    const bool objects = list && res.objectCount;
    bool fresh = false;
    if (objects && m_fRulesActive) {
        uint32_t n = std::min<uint32_t>(res.objectCount, SVA_RESULT_ENTRIES);
        // The count is the engine's own, capped at 72 so that it fits the byte; the entries filled
        // are limited further by what the list holds.
        m_stResult.objects = (uint8_t)n;
        n = std::min(n, listed);
        StMapRefInfo map = {1, cfg.Rotation, cfg.Pivot, cfg.Mirror, cfg.VFlip, cfg.Apex.x, cfg.Apex.y,
                            SVA_RESULT_WIDTH, SVA_RESULT_HEIGHT, cfg.VOffset};
        for (uint32_t i = 0; i < n; ++i) {
            const tagNE3_VAL_OD_OBJECT& o = list[i];
            // Entry i belongs to list item i, so an object passed over leaves its slot untouched
            // instead of moving the later ones up.
            if (!(o.kind == 3 || o.kind == 19 || o.state == 0 || o.state == 1)) continue;
            StApex in[2] = {{o.x0, o.y0}, {o.x1, o.y1}};
            tagNE3_VAL_OD_POINT out[2];
            TransformCoordinate(out, in, 2, &map);
            SVAResultEntry& e = m_stResult.entry[i];
            e.id = o.id;
            // The transform may have exchanged the corners, hence the minimum for the origin and
            // absolute differences for the size.
            e.x = (uint16_t)std::min(out[0].x, out[1].x);
            e.y = (uint16_t)std::min(out[0].y, out[1].y);
            e.width = (uint16_t)std::abs(out[1].x - out[0].x);
            e.height = (uint16_t)std::abs(out[1].y - out[0].y);
        }
        fresh = true;
    }

    uint32_t s0, s1;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        // The word before and after is kept in s0 and s1, so the events can be worked out once the
        // mutex is free.
        s0 = m_uStatus;
        if (m_fRulesActive) {
            for (int r = 0; r < cfg.ActiveRules && r < SVA_ACTIVE_RULES; ++r) {
                bool hit = (res.hitMask >> r) & 1;
                // Hit bits count slots, not rules: with slots holding rules 0, 2 and 4, a hit mask
                // of 2 means rule 2 and sets status bit 8 + 2 = 10.
                int k = cfg.ActiveKind[r];
                if (k == SVA_OBJECTCOUNTING) {
                    if (!hit) {
                        m_uStatus &= ~(1u << STATUS_COUNTING);
                        continue;
                    }
                    m_uStatus |= 1u << STATUS_COUNTING;
                    // A further count matters even while the bit is already set, so it marks the
                    // status as changed and the new total gets written. The total is 16 bits wide
                    // and returns to 0 after 65535.
                    if (res.countInfo && At<tagNE3_VAL_OD_COUNT_INFO>(res.countInfo)->counted) {
                        ++m_stResult.countingTotal;
                        m_uObjectCount = m_stResult.countingTotal;
                        changed = true;
                    }
                } else if (hit) {
                    m_uStatus |= 1u << (STATUS_RULE + k);
                } else {
                    m_uStatus &= ~(1u << (STATUS_RULE + k));
                }
            }
        }
        changed = changed || m_uStatus != s0;
        s1 = m_uStatus;
    }

    // Bit w stands for window w. In the motion byte it sits one place higher: windows 0 and 2 give
    // mask 5 and byte 0x0A, or 0x4A while the audio bit is set.
    uint8_t mask = 0;
    bool motionChanged = false;
    uint8_t motion = 0;
    if (m_fMDActive) {
        int apexY = cfg.Apex.y, off = cfg.VOffset;
        for (int w = 0; objects && w < MOTION_WINDOWS; ++w) {
            const int32_t* b = m_aWinBox[w];
            if (!b[0] && !b[1] && !b[2] && !b[3]) continue;
            for (uint32_t i = 0; i < listed; ++i) {
                const tagNE3_VAL_OD_OBJECT& o = list[i];
                if (o.kind != 3 || !o.valid) continue;
                // The window boxes already include the vertical offset, so the object's rows get
                // it here, capped at the frame's last row. The comparisons are strict: touching
                // edges are no overlap.
                if (o.x0 < b[2] && b[0] < o.x1 && b[1] < std::min(o.y1 + off, apexY) &&
                    std::min(o.y0 + off, apexY) < b[3]) {
                    mask |= (uint8_t)(1u << w);
                    break;
                }
            }
        }
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        // The audio input thread's bit 6 stays as it set it.
        motion = (uint8_t)(((mask << 1) & 0xFE) | ((m_uSRM >> 24) & MOTION_AUDIO_BIT));
        motionChanged = motion != (uint8_t)(m_uSRM >> 24);
        m_uSRM = (m_uSRM & 0x00FFFFFFu) | ((uint32_t)motion << 24);
    }

    // The fresh bit says whether this very poll mapped objects under an active rule.
    bool freshChanged = fresh ? ChangeStatus(1u << STATUS_FRESH, 0) : ChangeStatus(0, 1u << STATUS_FRESH);
    if (freshChanged) PublishVCAStatus(GetVCAStatus());

    if (fresh || changed) {
        QUENDA_SVAResult copy;
        memcpy(&copy, &m_stResult, sizeof(copy));
        PublishResult(&copy);
        // Objects are cleared once copied, so the next poll starts empty; the counting total
        // stays.
        m_stResult.objects = 0;
        memset(m_stResult.entry, 0, sizeof(m_stResult.entry));
        PublishVCAStatus(GetVCAStatus());
        if (changed) {
            {
                std::lock_guard<std::mutex> lock(m_vcaMutex);
                WriteVCAStatus();
            }
            SendSensorEventStatus();
            // Pairs of status bit and event. Bits 8 to 11 are STATUS_RULE plus rules 0 to 3;
            // counting has its own bit 6. An event goes out when its bit rises and when it falls,
            // so a further count with the bit already set raises none.
            static const int kEvents[][2] = {{STATUS_COUNTING, 15}, {8, 20}, {9, 21}, {10, 22}, {11, 23}};
            for (const auto& ev : kEvents)
                if (((s0 ^ s1) >> ev[0]) & 1) SendVAEvent(ev[1]);
        }
    }
    // The motion event is offered at every poll with an overlap, whereas the motion byte, file and
    // notice follow only a change.
    if (mask) SendMDEvent(mask);
    if (motionChanged) {
        PublishMotion(motion);
        {
            std::lock_guard<std::mutex> lock(m_vcaMutex);
            WriteSRMStatus();
        }
        SendSensorEventStatus();
    }
    m_delayQueue.AddTask(ReadMDS, this, 0, MD_POLL_US);
    return 0;
}
