// The analytics thread against the analytics stand-in: configuration reads,
// the coordinate transform, engine set-up, scripted results, status words,
// files, notices and events. Each test has its own root, database and peers.
#include "AnalyticsCore.h"
#include "DatagramPeer.h"
#include "ProcessSpec.h"
#include "TestDatabase.h"
#include "TestRoot.h"
#include "VCAThr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Wall clock that the tests set by hand. Events are limited per second of this clock, so a test
// opens a new second by adding 1 to tv_sec instead of sleeping. It is shared by the whole file, so
// VCAFixture puts it back to 1000 s.
struct timeval g_now = {1000, 0};

void FakeClock(struct timeval* now)
{
    *now = g_now;
}

// The thread with what it hands the status block recorded (read by the
// test once the thread that wrote it is quiet).
class CTestVCAThr : public CVCAThr {
public:
    std::vector<uint32_t> statuses;
    std::vector<uint8_t> motions;
    std::vector<SVAResultRecord> results;

protected:
    // Recorded instead of passed on: the base class version is not called, so these tests look at
    // the vectors and not at the status block.
    void PublishVCAStatus(uint32_t status) override
    {
        // PollsWhileOtherThreadsChangeTheStatus publishes from more than one thread, and push_back
        // on a shared vector needs the lock.
        std::lock_guard<std::mutex> lock(m_recordMutex);
        statuses.push_back(status);
    }
    void PublishMotion(uint8_t motion) override
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        motions.push_back(motion);
    }
    void PublishResult(const QUENDA_SVAResult* result) override
    {
        SVAResultRecord r;
        // Copied as raw bytes between two different types, so SVAResultRecord has to keep the
        // layout of QUENDA_SVAResult and must not be larger than it. The caller's buffer need not
        // outlive the call.
        memcpy(&r, result, sizeof(r));
        std::lock_guard<std::mutex> lock(m_recordMutex);
        results.push_back(r);
    }

private:
    std::mutex m_recordMutex;
};

// Binary mode keeps firmware images byte for byte. A file that cannot be opened gives an empty
// string and no error, so a wrong path shows up only in the comparison that follows.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Msg {
    uint16_t id;
    uint16_t flag;
    // The whole datagram, header included, so that a test can copy the full message struct out of
    // it.
    std::vector<unsigned char> bytes;
};

// Reads until the peer has been quiet for ms; the wait starts anew with each datagram. Many calls
// ignore the result: they empty the socket so that the next Collect sees only what the step under
// test sent.
std::vector<Msg> Collect(CDatagramPeer& peer, int ms = 100)
{
    std::vector<Msg> out;
    for (;;) {
        std::vector<unsigned char> d = peer.Receive(ms);
        // A timeout ends the collection here, and so would a datagram too short for a header; what
        // follows such a datagram stays queued.
        if (d.size() < sizeof(MsgHeader)) return out;
        MsgHeader h;
        memcpy(&h, d.data(), sizeof(h));
        out.push_back({h.id, h.flag, d});
    }
}

// Flags of the messages with this id, in order of arrival. Analytics events carry their type in
// the flag, so one comparison checks number, kinds and order; motion events carry 0 there and
// their window mask in the code.
std::vector<int> Flags(const std::vector<Msg>& msgs, uint16_t id)
{
    std::vector<int> f;
    for (const Msg& m : msgs)
        if (m.id == id) f.push_back(m.flag);
    return f;
}

// Intrusion is the one rule enabled by default, so switching it off leaves motion windows without
// any rule.
const char kNoRules[] = "UPDATE SVAConfig SET Value = '0' WHERE Key = 'Intrusion';";

// Surroundings of one analytics thread. Start boots and initializes it and Started also applies
// the settings to the engines; neither starts a thread. Most tests then call ReadMD, ReadTA or
// ReadFD themselves, so results arrive in a fixed order.
struct VCAFixture {
    CTestRoot root;
    std::unique_ptr<CDatagramPeer> evt, str, web, mai, log;
    std::unique_ptr<CTestVCAThr> thr;
    // One core object serves the whole process. Whatever a test scripts or makes fail stays in it
    // until the next fixture calls Reset.
    CAnalyticsCore& core = CAnalyticsCore::Get();

    // The SQL goes into the database before the thread exists, so its first read already sees it.
    // With firmware false the firmware directory exists but is empty.
    explicit VCAFixture(const std::string& sql = "", bool firmware = true)
    {
        core.Reset();
        // Results are to come from QueueResult, not from the moving test picture.
        core.SetPictureResults(false);
        g_now = {1000, 0};
        root.MakeDirs("/tmp");
        root.MakeDirs("/mnt/ubifs_fw/vanafw");
        if (firmware)
            for (const char* f : {"vanafw.bin", "vabi_1920x1080.dat", "vabi_1280x1024.dat"})
                root.WriteFile(std::string("/mnt/ubifs_fw/vanafw/") + f, ReadAll(std::string(VANAFW_DIR "/") + f));
        MakeTestDatabase("vuzedi.db", true, sql);
        // The peers are bound before the thread is made, so that messages from construction and
        // Initialize already find a receiver.
        evt.reset(new CDatagramPeer(EP_EVENT));
        str.reset(new CDatagramPeer(EP_STREAMER));
        web.reset(new CDatagramPeer(EP_WEB));
        mai.reset(new CDatagramPeer(EP_MAIN));
        log.reset(new CDatagramPeer(EP_LOG));
    }
    // The thread goes first: its destructor still shuts the core down, while peers, database and
    // root are there.
    ~VCAFixture() { thr.reset(); }

    // Construction (boot) and Initialize("EVA").
    int Start()
    {
        // Construction boots the core, so failures and capacities have to be scripted before this
        // call.
        thr.reset(new CTestVCAThr());
        // Set before Initialize, so that events sent from there on are limited by g_now.
        thr->SetWallClock(FakeClock);
        return thr->Initialize(EP_ANALYTICS);
    }
    // The engines get their settings in DoInitTask, not in Start, so checks of what the core was
    // last given need this variant. The return code is that of Initialize alone.
    int Started()
    {
        int rc = Start();
        thr->DoInitTask();
        return rc;
    }
    std::string File(const char* path) { return root.ReadFile(path); }
};

// An object in engine coordinates, 0..639 by 0..359, with left top and right bottom corners. The
// defaults of kind 3, state 2 and valid 1 make one that counts as window motion and is published
// with its id; tests change one of them to get an object that does not.
tagNE3_VAL_OD_OBJECT Object(uint32_t id, int x0, int y0, int x1, int y1, uint16_t kind = 3)
{
    tagNE3_VAL_OD_OBJECT o;
    memset(&o, 0, sizeof(o));
    o.kind = kind;
    o.state = 2;
    o.id = id;
    o.x0 = (uint16_t)x0;
    o.y0 = (uint16_t)y0;
    o.x1 = (uint16_t)x1;
    o.y1 = (uint16_t)y1;
    o.valid = 1;
    return o;
}

} // namespace

// ---- pure computations ----

TEST(VCATransform, FollowsTheTable)
{
    struct Case {
        const char* name;
        StMapRefInfo map;
        std::vector<StApex> in;
        std::vector<std::pair<int, int>> out;
    };
    // The two corners show swapped or mirrored axes, the inner point shows scaling and rounding:
    // 100 * 639 / 352 = 181.5 gives 182 and 50 * 359 / 240 = 74.8 gives 75.
    const std::vector<StApex> pts = {{0, 0}, {352, 240}, {100, 50}};
    // Map fields in order: back out, rotation, pivot, mirror, flip, source width and height,
    // target width and height, offset. Rotation swaps the axes: (100, 50) becomes x = 639 - 50 *
    // 639 / 240 = 506 and y = 100 * 359 / 352 = 102. On the way in the offset is added after
    // scaling, and 359 + 20 is held to 358. On the way out it is subtracted first and stops at 0:
    // y 200 gives (200 - 20) * 192 / 359 = 96, and y 10 gives 0.
    const std::vector<Case> cases = {
        {"identity", {0, 0, 0, 0, 0, 352, 240, 639, 359, 0}, pts, {{0, 0}, {639, 359}, {182, 75}}},
        {"mirror", {0, 0, 0, 1, 0, 352, 240, 639, 359, 0}, pts, {{639, 0}, {0, 359}, {457, 75}}},
        {"flip", {0, 0, 0, 0, 1, 352, 240, 639, 359, 0}, pts, {{0, 359}, {639, 0}, {182, 284}}},
        {"pivot with rotation", {0, 1, 1, 0, 0, 352, 240, 639, 359, 0}, pts, {{639, 0}, {0, 359}, {506, 102}}},
        {"pivot without rotation", {0, 0, 1, 0, 0, 352, 240, 639, 359, 0}, pts, {{0, 0}, {639, 359}, {182, 75}}},
        {"offset into a 719 frame", {0, 0, 0, 0, 0, 352, 240, 1279, 719, 20}, pts, {{0, 20}, {1279, 739}, {363, 170}}},
        {"offset capped at the frame", {0, 0, 0, 0, 0, 352, 240, 639, 359, 20}, pts, {{0, 20}, {639, 358}, {182, 95}}},
        {"offset back out", {1, 0, 0, 0, 0, 639, 359, 320, 192, 20}, {{0, 10}, {639, 359}, {100, 200}},
         {{0, 0}, {320, 181}, {50, 96}}},
        {"back out turned, mirror equal to flip", {1, 1, 1, 0, 0, 639, 359, 320, 192, 0},
         {{0, 0}, {639, 359}, {100, 200}}, {{0, 192}, {320, 0}, {178, 162}}},
        {"back out turned, mirror only", {1, 1, 1, 1, 0, 639, 359, 320, 192, 0}, {{0, 0}, {639, 359}, {100, 200}},
         {{0, 0}, {320, 192}, {178, 30}}},
        {"flip without pivot: a top window to the bottom quarter", {0, 0, 0, 0, 1, 352, 240, 639, 359, 0},
         {{0, 0}, {352, 60}}, {{0, 359}, {639, 269}}},
    };
    for (const Case& c : cases) {
        std::vector<StApex> in = c.in;
        std::vector<tagNE3_VAL_OD_POINT> out(in.size());
        ASSERT_EQ(CVCAThr::TransformCoordinate(out.data(), in.data(), (int)in.size(), &c.map), 0) << c.name;
        for (size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(out[i].x, c.out[i].first) << c.name << " point " << i;
            EXPECT_EQ(out[i].y, c.out[i].second) << c.name << " point " << i;
        }
    }
    StApex p = {1, 1};
    tagNE3_VAL_OD_POINT o;
    // Each pointer is checked on its own; one null of the three is enough for -1.
    EXPECT_EQ(CVCAThr::TransformCoordinate(nullptr, &p, 1, &cases[0].map), -1);
    EXPECT_EQ(CVCAThr::TransformCoordinate(&o, nullptr, 1, &cases[0].map), -1);
    EXPECT_EQ(CVCAThr::TransformCoordinate(&o, &p, 1, nullptr), -1);
}

TEST(VCAConfig, ThresholdFaceSensitivityAndDirection)
{
    // A higher sensitivity gives a lower threshold, so less change counts as motion. 127 and 128
    // share 50, and a value outside 0..255 gives 256, above every threshold listed for a valid
    // one.
    const int thresholds[][2] = {{255, 8}, {128, 50}, {127, 50}, {0, 119}, {200, 26}, {-1, 256}, {300, 256}};
    for (const auto& t : thresholds) EXPECT_EQ(CVCAThr::MotionThreshold(t[0]), t[1]) << t[0];
    // Each level takes 11 off the one before: 64 - 11 * (5 - 1) = 20 for level 5. A level outside
    // 1..5 gives 42, the value of level 3.
    const int faces[][2] = {{1, 64}, {2, 53}, {3, 42}, {4, 31}, {5, 20}, {0, 42}, {6, 42}, {-1, 42}};
    for (const auto& f : faces) EXPECT_EQ(CVCAThr::ReMapFDSensitivity(f[0]), f[1]) << f[0];
    // value, mirror, flip -> stored
    const int directions[][4] = {{1, 1, 0, 2}, {1, 1, 1, 1}, {1, 0, 0, 1}, {2, 0, 1, 1}, {0, 1, 0, 1},
                                 {3, 0, 0, 0}, {3, 1, 0, 0}, {2, 1, 1, 2}};
    // Mirror or flip alone swaps directions 1 and 2, since the picture is then reversed; both
    // together cancel out, so 1 stays 1 and 2 stays 2. Direction 3 becomes 0 with or without
    // mirror.
    for (const auto& d : directions)
        EXPECT_EQ(CVCAThr::MapDirection(d[0], d[1], d[2]), d[3]) << d[0] << " " << d[1] << " " << d[2];
}

TEST(VCAConfig, RotationNeedsPivotAndAnH264Encoder)
{
    const struct {
        int pivot;
        VidEncConf conf;
        int expect;
    } cases[] = {
        {1, {{1, 1}, {1, 0}, {4, 2}}, 1},  {1, {{1, 1}, {0, 1}, {4, 2}}, 0}, {1, {{0, 1}, {0, 2}, {4, 2}}, 1},
        {0, {{1, 1}, {1, 1}, {4, 2}}, 0},  {1, {{0, 0}, {1, 1}, {4, 2}}, 0},
    };
    // Pivot is needed but does not suffice: the fourth row has none and gives 0, while the second
    // and fifth have it and give 0 because of their encoder settings.
    for (const auto& c : cases) EXPECT_EQ(CVCAThr::DoesNeedToTransform(c.pivot, c.conf), c.expect);
}

TEST(VCAConfig, GetROIParsesZonesAndLines)
{
    // The text is a number of areas, then for each a number of points and its x and y values,
    // joined by "&". Points are clamped to 528x360: (-5, 400) becomes (0, 360) and (600, -1)
    // becomes (528, 0).
    struct Case {
        const char* text;
        // 8 for zones, 2 for lines. More points than this are cut, not refused: nine give eight.
        int maxPoints;
        // Refused are no area, more areas than the caller allows, a single point, fewer values
        // than the point count promises, and empty text. Values after the last promised point are
        // ignored.
        int rc;
        int points;
        // Leading points to compare; a row may list fewer than it has.
        std::vector<std::pair<int, int>> first;
    };
    const std::vector<Case> cases = {
        {"1&4&0&0&528&0&528&360&0&360", 8, 0, 4, {{0, 0}, {528, 0}, {528, 360}, {0, 360}}},
        {"1&2&-5&400&600&-1", 2, 0, 2, {{0, 360}, {528, 0}}},
        {"1&9&1&1&2&2&3&3&4&4&5&5&6&6&7&7&8&8&9&9", 8, 0, 8, {{1, 1}, {8, 8}}},
        {"1&3&10&10&20&20&30&30", 2, 0, 2, {{10, 10}, {20, 20}}},
        {"1&4&0&0&528&0&528&360&0&360&99&99", 8, 0, 4, {{0, 0}}},
        {"0&2&1&1&2&2", 8, -1, 0, {}},
        {"2&2&1&1&2&2&2&3&3&4&4", 8, -1, 0, {}},
        {"1&1&5&5", 8, -1, 0, {}},
        {"1&3&1&1&2&2", 8, -1, 0, {}},
        {"", 8, -1, 0, {}},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that no point of the row before can satisfy a check.
        _StSVAZoneConfig z;
        memset(&z, 0, sizeof(z));
        EXPECT_EQ(CVCAThr::GetROI(c.text, &z, 1, c.maxPoints), c.rc) << c.text;
        if (c.rc != 0) continue;
        EXPECT_EQ(z.points, c.points) << c.text;
        // Only the nine-point row matches here. Its pairs are the first and the eighth point
        // rather than neighbours, so the last kept point is checked by its x instead of running
        // the loop below.
        if (c.first.size() == 2 && c.points == 8) {
            EXPECT_EQ(z.point[7].x, 8) << c.text;
            continue;
        }
        for (size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(z.point[i].x, c.first[i].first) << c.text << " " << i;
            EXPECT_EQ(z.point[i].y, c.first[i].second) << c.text << " " << i;
        }
    }
    _StSVAZoneConfig z;
    EXPECT_EQ(CVCAThr::GetROI(nullptr, &z, 1, 8), -1);
    // With several areas the last one stays.
    memset(&z, 0, sizeof(z));
    // Two areas are allowed here, while the same kind of text is refused in the table, where the
    // limit is 1. The second area overwrites the first: three points, starting at (7, 7).
    EXPECT_EQ(CVCAThr::GetROI("2&2&1&1&2&2&3&7&7&8&8&9&9", &z, 2, 8), 0);
    EXPECT_EQ(z.points, 3);
    EXPECT_EQ(z.point[0].x, 7);
}

// ---- configuration from the database ----

TEST(VCAThr, ReadsTheDefaultsAndSetsTheEngineUp)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    const QuendaVCAConfig& c = f.thr->GetConfig();
    EXPECT_EQ(c.MDSensitivity, 128);
    EXPECT_EQ(c.TAEnable, 1);
    EXPECT_EQ(c.FDEnable, 1);
    // The level from the database is already mapped here: 42 is what ReMapFDSensitivity gives for
    // level 3.
    EXPECT_EQ(c.FDSensitivity, 42);
    EXPECT_EQ(c.SensorFramerate, 30);
    EXPECT_EQ(c.Rule[SVA_INTRUSION].enable, 1);
    EXPECT_EQ(c.Rule[SVA_INTRUSION].points, 4);
    EXPECT_EQ(c.Rule[SVA_CROSSINGLINE].enable, 0);
    EXPECT_EQ(c.ActiveRules, 1);
    // Apex holds the last valid coordinate, not the size, which is why the transforms scale to 639
    // and 359.
    EXPECT_EQ(c.Apex.x, CAnalyticsCore::FRAME_WIDTH - 1);
    EXPECT_EQ(c.Apex.y, CAnalyticsCore::FRAME_HEIGHT - 1);
    EXPECT_TRUE(f.thr->IsMotionActive());
    EXPECT_TRUE(f.thr->IsRulesActive());
    EXPECT_EQ(f.thr->GetMotionConfig().window[0].defined, 1);
    EXPECT_EQ(f.thr->GetMotionConfig().window[1].defined, 0);
    // Left, top, right and bottom in engine coordinates. The object tests rely on these numbers: a
    // box from 320 to 380 lies inside, one starting at 500 lies to the right of 418.
    const int32_t* box = f.thr->GetWindowBox(0);
    EXPECT_EQ(box[0], 218);
    EXPECT_EQ(box[1], 60);
    EXPECT_EQ(box[2], 418);
    EXPECT_EQ(box[3], 180);

    tagNE3_VAL_OD_CTRL ctrl = f.core.LastOdCtrl();
    // 1 is what remains with motion windows alone, as SetsTheFirstThreeValidRules checks with
    // kNoRules; the active Intrusion rule brings in the 4.
    EXPECT_EQ(ctrl.kindMask, 4 | 1);
    EXPECT_EQ(ctrl.mode, 2);
    EXPECT_EQ(ctrl.rateDivider, 2);
    EXPECT_EQ(ctrl.word8, 15u);
    tagNE3_VAL_OD_CTRL_VMFPARAM rules = f.core.LastRules();
    EXPECT_EQ(rules.rules, 1);
    EXPECT_EQ(rules.c2, 5);
    EXPECT_EQ(rules.rule[0].kind, 0);
    EXPECT_EQ(rules.rule[0].points, 4);
    // Rule points are scaled from the 528x360 space of the stored text to the engine frame: an x
    // of 300 becomes 300 * 639 / 528 = 363, and a y of 200 becomes 200 * 359 / 360 = 199.
    EXPECT_EQ(rules.rule[0].point[0].x, 363);
    EXPECT_EQ(rules.rule[0].point[2].y, 199);
    EXPECT_EQ(rules.rule[0].c78, 4096);
    EXPECT_EQ(rules.rule[0].procWidth, CAnalyticsCore::PROC_WIDTH);
    uint32_t b[3];
    // The control block holds the buffer's address as an integer. The core runs in this process,
    // so the address can be read directly.
    memcpy(b, (const void*)(uintptr_t)ctrl.buffer[NE3_VAL_OD_BUF_B], sizeof(b));
    // The threshold MotionThreshold gives for the default sensitivity of 128.
    EXPECT_EQ(b[0], 50u);
    // Right and bottom limits packed into one word, x in the low half and y in the high half.
    EXPECT_EQ(b[1], (uint32_t)(CAnalyticsCore::PROC_WIDTH - 1) | (uint32_t)(CAnalyticsCore::PROC_HEIGHT - 1) << 16);
    EXPECT_EQ(f.core.LastTaCtrl().period, 300);
    EXPECT_EQ(f.core.LastFdCtrl().sensitivity, 42);
    EXPECT_EQ(f.core.LastFdCtrl().b10, 7) << "byte 10 keeps what the engine had";
    EXPECT_EQ(f.core.LastFdCtrl().b8, 32);
}

// The motion threshold the engine is given, from its B buffer.
uint32_t EngineThreshold(CAnalyticsCore& core)
{
    tagNE3_VAL_OD_CTRL ctrl = core.LastOdCtrl();
    uint32_t threshold = 0;
    // The first word of the buffer is the threshold. LastOdCtrl hands over only the buffer's
    // address, so the thread whose settings it shows must still exist.
    memcpy(&threshold, (const void*)(uintptr_t)ctrl.buffer[NE3_VAL_OD_BUF_B], sizeof(threshold));
    return threshold;
}

// A sensitivity that is no number in 0..255, NULL included, is refused
// with a line naming it and the one in force kept: the engine's threshold
// stays that of 128. Each value refused in turn has its line; the same
// value read again adds none. A good one is taken.
TEST(VCAThr, SensitivityThatIsNoNumberIn0To255KeepsTheOneInForce)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    ASSERT_EQ(EngineThreshold(f.core), 50u);
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    m.id = MSG_ConfigUpdate;
    m.flag = CFG_VCA;
    // 4294967296 and 4294967301 would be 0 and 5 once cut to 32 bits, so they pass any range check
    // made after narrowing. The last two rows tell a real NULL, named without quotes, from the
    // text 'NULL'.
    const struct {
        const char* sql;    // the value as SQL
        const char* text;   // as the line names it
    } cases[] = {{"300", "\"300\""},
                 {"-1", "\"-1\""},
                 {"256", "\"256\""},
                 {"4294967296", "\"4294967296\""},
                 {"4294967301", "\"4294967301\""},
                 {"'abc'", "\"abc\""},
                 {"''", "\"\""},
                 {"'12x'", "\"12x\""},
                 {"1.5", "\"1.5\""},
                 {"NULL", "NULL"},
                 {"'NULL'", "\"NULL\""}};
    for (const auto& c : cases) {
        // Drops the lines of set-up and of the case before, so that the comparison below sees this
        // value's lines only.
        Collect(*f.log);
        RunSql("vuzedi.db", std::string("UPDATE QuendaSVAConfig SET MDSensitivity = ") + c.sql);
        EXPECT_EQ(f.thr->ConfigUpdate(&m), 0) << c.sql;
        // The second read of the same bad value must add no line: the list below expects exactly
        // one for both calls.
        EXPECT_EQ(f.thr->ConfigUpdate(&m), 0) << c.sql;
        EXPECT_EQ(f.thr->GetConfig().MDSensitivity, 128) << c.sql;
        EXPECT_EQ(EngineThreshold(f.core), 50u) << c.sql;
        std::vector<std::string> lines;
        for (const Msg& l : Collect(*f.log)) {
            // The text of a log message starts at byte 12 and is read up to its terminating zero.
            std::string line((const char*)l.bytes.data() + 12);
            if (line.find("MDSensitivity") != std::string::npos) lines.push_back(line);
        }
        EXPECT_EQ(lines, std::vector<std::string>{std::string("QuendaSVAConfig MDSensitivity ") + c.text +
                                                  " is out of 0..255: 128 kept"})
            << c.sql;
    }
    // The motion windows read the same column and refuse it alike.
    RunSql("vuzedi.db", "UPDATE QuendaSVAConfig SET MDSensitivity = NULL");
    m.flag = CFG_MotionWindow;
    // The result is not checked: the refused value leaves the windows as they were, and
    // ConfigurationMessages expects -1 for unchanged windows.
    f.thr->ConfigUpdate(&m);
    EXPECT_EQ(f.thr->GetMotionConfig().window[0].sensitivity, 128);
    m.flag = CFG_VCA;
    RunSql("vuzedi.db", "UPDATE QuendaSVAConfig SET MDSensitivity = 200");
    EXPECT_EQ(f.thr->ConfigUpdate(&m), 0);
    EXPECT_EQ(f.thr->GetConfig().MDSensitivity, 200);
    // Shows that the value went through to the engine: MotionThreshold(200) is 26.
    EXPECT_EQ(EngineThreshold(f.core), 26u);
}

// Motion windows and analytics settings sent while another process holds
// the database: the engine keeps what it has, the reads are owed (the
// second message for the same table adds none), and once the lock is gone
// the thread's own timer reads them and sets the engine up.
TEST(VCAThr, SettingsThatMeetAHeldDatabaseAreAppliedOnceItIsFree)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    // Both changes are committed before the lock is taken, so the later read finds a new window 1
    // and a new sensitivity together.
    RunSql("vuzedi.db", "INSERT INTO motiondetect VALUES (1, 0, 0, 176, 120); UPDATE QuendaSVAConfig SET MDSensitivity = 200");
    Collect(*f.log);
    const int sets = f.core.OdSetCount();
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    m.id = MSG_ConfigUpdate;
    {
        // The lock lasts until the end of this block, so the checks inside it see the state while
        // the database is held.
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        for (int flag : {CFG_MotionWindow, CFG_VCA, CFG_MotionWindow}) {
            m.flag = (uint16_t)flag;
            // 0 although nothing could be read: the read is owed, not failed.
            EXPECT_EQ(f.thr->ConfigUpdate(&m), 0);
        }
        // A set of bits, so the second CFG_MotionWindow falls together with the first.
        EXPECT_EQ(f.thr->PendingReads(), CVCAThr::READ_VCA | CVCAThr::READ_MOTION);
        EXPECT_EQ(f.core.OdSetCount(), sets);
        EXPECT_EQ(f.thr->GetMotionConfig().window[1].defined, 0);
        EXPECT_EQ(EngineThreshold(f.core), 50u);
    }
    // No thread runs in this test, so the loop plays its part and serves the delay queue until the
    // repeated read succeeds and clears the bits.
    while (f.thr->PendingReads() != 0) {
        int waitUs = -1;
        // Sleeps only when no task was due, to let the timer come nearer without spinning.
        if (f.thr->GetDelayQueue().HandleTasks(&waitUs) == 0) usleep(10000);
    }
    EXPECT_EQ(f.thr->GetMotionConfig().window[1].defined, 1);
    // A right edge other than 0 shows that the new window was also mapped to engine coordinates,
    // not just read.
    EXPECT_NE(f.thr->GetWindowBox(1)[2], 0);
    EXPECT_GT(f.core.OdSetCount(), sets);
    EXPECT_EQ(EngineThreshold(f.core), 26u);
    int busy = 0, read = 0;
    for (const Msg& l : Collect(*f.log)) {
        const std::string line((const char*)l.bytes.data() + 12);
        busy += line == "[EVA] Database busy: settings kept, read again once it is free";
        // rfind from position 0 tests for a prefix, since the line ends with a duration that
        // varies. Three messages give one busy line and one line for the recovery.
        read += line.rfind("[EVA] Settings read after the database was busy for ", 0) == 0;
    }
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(read, 1);
}

TEST(VCAThr, RateDividerFollowsTheSensorRate)
{
    // The divider is the sensor rate over 15, rounded to a whole number: 60 / 15 = 4 and 25 / 15 =
    // 1.67 gives 2.
    const int cases[][2] = {{30, 2}, {60, 4}, {15, 1}, {25, 2}};
    for (const auto& c : cases) {
        // A fixture per row, because the rate is changed by SQL before the thread first reads its
        // settings.
        VCAFixture f("UPDATE VideoSource SET SensorFramerate = " + std::to_string(c[0]) + ";");
        ASSERT_EQ(f.Started(), 0);
        EXPECT_EQ(f.core.LastOdCtrl().rateDivider, c[1]) << c[0];
    }
}

TEST(VCAThr, SetsTheFirstThreeValidRules)
{
    // Five rules with valid shapes, two more than the engine is given, so that which ones are
    // taken becomes visible.
    const std::string all =
        "UPDATE SVAConfig SET Value = '1' WHERE Key IN ('Intrusion', 'CrossingLine', 'ObjectRemoval', "
        "'ObjectDesertion', 'ObjectCounting');"
        "UPDATE SVAConfig SET Value = '1&2&0&0&528&360' WHERE Key IN ('CrossingLine_Line', 'ObjectCounting_Line');"
        "UPDATE SVAConfig SET Value = '1&3&0&0&100&0&100&100' WHERE Key IN ('ObjectRemoval_Zone', "
        "'ObjectDesertion_Zone');";
    {
        VCAFixture f(all);
        ASSERT_EQ(f.Started(), 0);
        const QuendaVCAConfig& c = f.thr->GetConfig();
        // Must hold before the ActiveKind entries below mean anything, hence ASSERT.
        ASSERT_EQ(c.ActiveRules, 3);
        EXPECT_EQ(c.ActiveKind[0], SVA_INTRUSION);
        EXPECT_EQ(c.ActiveKind[1], SVA_CROSSINGLINE);
        EXPECT_EQ(c.ActiveKind[2], SVA_OBJECTREMOVAL);
        tagNE3_VAL_OD_CTRL_VMFPARAM r = f.core.LastRules();
        EXPECT_EQ(r.rules, 3);
        EXPECT_EQ(r.rule[1].kind, 1);
        EXPECT_EQ(r.rule[1].points, 2);
        // The engine numbers rules differently from the order in which they are chosen:
        // ObjectRemoval comes before ObjectDesertion but is kind 3, while ObjectDesertion is kind
        // 2.
        EXPECT_EQ(r.rule[2].kind, 3);
        EXPECT_EQ(f.core.LastOdCtrl().kindMask, 4 | 1 | 2);
    }
    {
        // A one-point line is not set: the next enabled rule takes its place.
        VCAFixture f(all + "UPDATE SVAConfig SET Value = '1&1&5&5' WHERE Key = 'CrossingLine_Line';"
                           "UPDATE SVAConfig SET Value = '2' WHERE Key = 'ObjectCounting_Direction';"
                           "UPDATE QuendaWebOSD SET Value = 'ON' WHERE Key = 'MIRROR';");
        // The extra statements run after those in all and so override them. CrossingLine stays
        // enabled but has no usable line, so ObjectDesertion moves up into the third place.
        ASSERT_EQ(f.Started(), 0);
        const QuendaVCAConfig& c = f.thr->GetConfig();
        EXPECT_EQ(c.ActiveKind[0], SVA_INTRUSION);
        EXPECT_EQ(c.ActiveKind[1], SVA_OBJECTREMOVAL);
        EXPECT_EQ(c.ActiveKind[2], SVA_OBJECTDESERTION);
        EXPECT_EQ(f.core.LastRules().rule[2].kind, 2);
    }
    {
        // Windows only: kind mask 1 and no object list published.
        VCAFixture f(kNoRules);
        ASSERT_EQ(f.Started(), 0);
        EXPECT_EQ(f.core.LastOdCtrl().kindMask, 1);
        EXPECT_FALSE(f.thr->IsRulesActive());
        CAnalyticsCore::Scripted s;
        s.objects = {Object(5, 300, 100, 330, 130)};
        f.core.QueueResult(s);
        EXPECT_EQ(f.thr->ReadMD(), 0);
        // The read still succeeds and sets motion; without rules the result is just not published.
        EXPECT_TRUE(f.thr->results.empty());
        // Window 0 is bit 1 of the motion byte. The object at 300..330 by 100..130 lies within its
        // box of 218..418 by 60..180.
        EXPECT_EQ(f.thr->GetMotionStatus(), 0x02u);
    }
}

TEST(VCAThr, ConfigurationMessages)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    Collect(*f.web, 50);
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    // A sender nobody listens as: the answer must go to "Web" whoever asks.
    memcpy(m.sender, "Xyz", 4);
    m.id = MSG_Command;
    m.flag = CMD_GetVCAStatus;
    EXPECT_GE(f.thr->GetVCAStatus(&m), 0);
    std::vector<Msg> web = Collect(*f.web);
    ASSERT_EQ(web.size(), 1u);
    EXPECT_EQ(web[0].id, MSG_VCAStatus);
    EXPECT_EQ(web[0].flag, 1);
    // Just the header; the status is in the flag.
    EXPECT_EQ(web[0].bytes.size(), 8u);
    EXPECT_EQ(std::string((const char*)web[0].bytes.data()), "EVA");
    m.flag = 9999;
    EXPECT_EQ(f.thr->GetVCAStatus(&m), -1);
    EXPECT_EQ(f.thr->GetVCAStatus(nullptr), -1);

    m.id = MSG_ConfigUpdate;
    m.flag = CFG_MotionWindow;
    int sets = f.core.OdSetCount();
    // Here -1 means that nothing had to be applied. The engine is left alone, since the count of
    // settings stays the same.
    EXPECT_EQ(f.thr->ConfigUpdate(&m), -1) << "unchanged windows";
    EXPECT_EQ(f.core.OdSetCount(), sets);
    RunSql("vuzedi.db", "INSERT INTO motiondetect VALUES (2, 0, 0, 176, 120);");
    EXPECT_EQ(f.thr->ConfigUpdate(&m), 0);
    EXPECT_EQ(f.thr->GetMotionConfig().window[2].defined, 1);
    EXPECT_EQ(f.core.OdSetCount(), sets + 1);

    // Stabilisation follows "EIS"; switched on twice it starts once.
    m.flag = CFG_VCA;
    // Deleted and inserted instead of updated, so that exactly one 'EIS' row is left whether or
    // not there was one.
    RunSql("vuzedi.db", "DELETE FROM QuendaWebOSD WHERE Key = 'EIS'; INSERT INTO QuendaWebOSD VALUES ('EIS', 'ON', 'IMAGE');");
    EXPECT_EQ(f.thr->ConfigUpdate(&m), 0);
    EXPECT_TRUE(f.core.IsRunning("dis"));
    // Applying it again while it runs succeeds and changes nothing.
    EXPECT_EQ(f.thr->ApplyDIS(), 0);
    RunSql("vuzedi.db", "UPDATE QuendaWebOSD SET Value = 'OFF' WHERE Key = 'EIS';");
    EXPECT_EQ(f.thr->ConfigUpdate(&m), 0);
    EXPECT_FALSE(f.core.IsRunning("dis"));

    // A failed read keeps the record.
    RunSql("vuzedi.db", "DROP TABLE SVAConfig;");
    EXPECT_EQ(f.thr->ConfigUpdate(&m), -1);
    // The rules in force survive the failed read, so the camera keeps detecting with its last good
    // settings.
    EXPECT_EQ(f.thr->GetConfig().Rule[SVA_INTRUSION].enable, 1);
}

TEST(VCAThr, InitializeFailsWithoutItsSettings)
{
    VCAFixture f("DROP TABLE QuendaSVAConfig;");
    // Missing settings fail Initialize, unlike a failed boot of the core, after which the tests
    // below still expect 0.
    EXPECT_EQ(f.Start(), -1);
    EXPECT_LT(f.thr->GetSocket(), 0) << "nothing else is set up";
}

// ---- boot ----

TEST(VCABoot, LoadsImagesThatFitTheCapacities)
{
    {
        VCAFixture f;
        // The exact sizes of the two program parts and of the model; the blocks below take one
        // byte away to reach the other side of the limit.
        f.core.SetCapacities(4096, 2048, 8192);
        ASSERT_EQ(f.Start(), 0);
        EXPECT_TRUE(f.core.IsBooted());
        EXPECT_TRUE(f.core.IsOpen("od"));
        std::string fw = ReadAll(VANAFW_DIR "/vanafw.bin");
        std::vector<uint8_t> first = f.core.Loaded(0), second = f.core.Loaded(1), model = f.core.Loaded(2);
        // vanafw.bin has a 128-byte header that is not loaded, then the first part of 4096 bytes
        // and directly after it the second of 2048. The model file also starts with 128 bytes that
        // are skipped.
        EXPECT_EQ(std::string(first.begin(), first.end()), fw.substr(128, 4096));
        EXPECT_EQ(std::string(second.begin(), second.end()), fw.substr(128 + 4096, 2048));
        std::string m = ReadAll(VANAFW_DIR "/vabi_1920x1080.dat");
        EXPECT_EQ(std::string(model.begin(), model.end()), m.substr(128, 8192));
    }
    {
        VCAFixture f;
        f.core.SetCapacities(4095, 2048, 8192);
        ASSERT_EQ(f.Start(), 0);
        EXPECT_FALSE(f.core.IsBooted());
        std::vector<uint8_t> first = f.core.Loaded(0);
        // The memory is still all zero, so sizes are compared before anything is copied.
        EXPECT_EQ(std::count(first.begin(), first.end(), 0), (long)first.size()) << "refused before any read";
        EXPECT_FALSE(f.core.IsOpen("od"));
        EXPECT_EQ(f.thr->ApplyMD(), -1);
        EXPECT_EQ(f.thr->ReadMD(), -1);
        // An engine that is not open is not polled again. ScriptedResults shows the contrast: a
        // read that fails on an open engine stays queued.
        EXPECT_EQ(f.thr->GetDelayQueue().IsTaskFound(CVCAThr::ReadMDS, 0), 0) << "not queued again";
    }
    {
        VCAFixture f;
        // Both program parts fit and only the model is one byte too large; that alone prevents the
        // boot.
        f.core.SetCapacities(4096, 2048, 8191);
        ASSERT_EQ(f.Start(), 0);
        EXPECT_FALSE(f.core.IsBooted());
    }
}

TEST(VCABoot, RetriesOnceAfterACoreLeftRunning)
{
    VCAFixture f;
    f.core.FailMemoryQuery((int)NE3_CL_CPU3_ERR_RUNNING, 1);
    ASSERT_EQ(f.Start(), 0);
    CAnalyticsCore::Counts c = f.core.GetCounts();
    // The failed query and the one after the core was shut down.
    EXPECT_EQ(c.memoryQueries, 2);
    EXPECT_EQ(c.shutdowns, 1);
    // Only the failed first attempt is cancelled.
    EXPECT_EQ(c.cancels, 1);
    EXPECT_TRUE(f.core.IsBooted());
    f.thr.reset();
    // GetCounts gave a copy, so it is read again after the destructor has run.
    c = f.core.GetCounts();
    EXPECT_EQ(c.shutdowns, 2) << "the destructor shuts the core down once";
    EXPECT_FALSE(f.core.IsOpen("od"));
}

TEST(VCABoot, OtherFailuresGiveUp)
{
    {
        VCAFixture f;
        f.core.FailMemoryQuery(EIO, 1);
        ASSERT_EQ(f.Start(), 0);
        // Only NE3_CL_CPU3_ERR_RUNNING earns a second attempt; another error is cancelled and left
        // at that.
        EXPECT_EQ(f.core.GetCounts().memoryQueries, 1);
        EXPECT_EQ(f.core.GetCounts().cancels, 1);
        EXPECT_FALSE(f.core.IsBooted());
    }
    {
        VCAFixture f;
        // Both attempts fail with the retryable error; the limit is one retry, so there is no
        // third query.
        f.core.FailMemoryQuery((int)NE3_CL_CPU3_ERR_RUNNING, 2);
        ASSERT_EQ(f.Start(), 0);
        EXPECT_EQ(f.core.GetCounts().memoryQueries, 2);
        EXPECT_EQ(f.core.GetCounts().cancels, 1) << "no further cancel after a failed retry";
    }
    {
        VCAFixture f("", false);
        ASSERT_EQ(f.Start(), 0);
        EXPECT_EQ(f.core.GetCounts().memoryQueries, 0) << "no firmware, no library call";
    }
    {
        VCAFixture f;
        f.root.WriteFile("/mnt/ubifs_fw/vanafw/vabi_1280x1024.dat", std::string(100, 'x'));
        // Static, and read while the thread boots: it has to be set before Start and is put back
        // afterwards for the tests that follow.
        CProcessSpec::sm_spec[14] = 3;
        ASSERT_EQ(f.Start(), 0);
        CProcessSpec::sm_spec[14] = 0;
        EXPECT_FALSE(f.core.IsBooted()) << "grade 3 reads the 1280x1024 model, here short";
    }
}

// ---- status, files and events ----

TEST(VCAStatus, SensorRelayAndAudioDetection)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    Collect(*f.str, 50);
    f.thr->SetSensorRelayStatus(0x12345605);
    // Only bits 0-7 and 16-23 of the argument are kept: 0x12345605 gives 05 and 34.
    EXPECT_EQ(f.thr->GetSRMStatus(), 0x00340005);
    // The file holds the word in decimal, here 3407877.
    EXPECT_EQ(f.File("/tmp/SRMStatus"), std::to_string(0x00340005));
    std::vector<Msg> s = Collect(*f.str);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].id, MSG_SRMStatus);
    ASSERT_EQ(s[0].bytes.size(), sizeof(MsgSRMStatus));
    EXPECT_EQ(std::string((const char*)s[0].bytes.data()), "CNV");
    // Bits 8-15 and 24-31 of the argument are ignored: nothing changes.
    f.thr->SetSensorRelayStatus(0xFF34FF05);
    EXPECT_TRUE(Collect(*f.str, 50).empty());

    EXPECT_EQ(f.thr->SetAudioDetect(1), 0);
    EXPECT_EQ(f.thr->SetAudioDetect(1), 0);
    EXPECT_EQ(f.thr->GetMotionStatus(), 0x40u);
    EXPECT_EQ(Collect(*f.str).size(), 1u) << "only the first changes the byte";
    ASSERT_FALSE(f.thr->motions.empty());
    EXPECT_EQ(f.thr->motions.back(), 0x40);

    // A motion read keeps the audio input thread's bit.
    CAnalyticsCore::Scripted in;
    in.objects = {Object(1, 300, 100, 330, 130)};
    f.core.QueueResult(in);
    EXPECT_EQ(f.thr->ReadMD(), 0);
    // 0x40 from audio detection and 0x02 from window 0; the motion read replaces the window bits
    // only.
    EXPECT_EQ(f.thr->GetMotionStatus(), 0x42u);
    EXPECT_EQ(f.thr->motions.back(), 0x42);
    // A result without objects, which is how motion ends.
    f.core.QueueResult(CAnalyticsCore::Scripted());
    EXPECT_EQ(f.thr->ReadMD(), 0);
    EXPECT_EQ(f.thr->GetMotionStatus(), 0x40u);
    EXPECT_EQ(f.thr->SetAudioDetect(0), 0);
    EXPECT_EQ(f.thr->GetMotionStatus(), 0u);
    EXPECT_EQ((uint32_t)f.thr->GetSRMStatus() >> 24, 0u);
}

TEST(VCAStatus, EventRateLimitsPerKindAndType)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    Collect(*f.evt, 50);
    EXPECT_EQ(f.thr->SendVAEvent(16), 0);
    EXPECT_EQ(f.thr->SendVAEvent(16), -1) << "same type, same second";
    EXPECT_EQ(f.thr->SendVAEvent(19), 0) << "each type has its own limit";
    EXPECT_EQ(f.thr->SendMDEvent(2), 0) << "motion shares no limit with analytics";
    EXPECT_EQ(f.thr->SendMDEvent(2), -1);
    // One microsecond before the next second the event is still refused; at 1001.0 it goes out.
    g_now.tv_usec = 999999;
    EXPECT_EQ(f.thr->SendVAEvent(16), -1);
    g_now = {1001, 0};
    EXPECT_EQ(f.thr->SendVAEvent(16), 0);
    EXPECT_EQ(f.thr->SendMDEvent(4), 0);
    std::vector<Msg> e = Collect(*f.evt);
    // Types 16 and 19, motion 2, then 16 and motion 4 in the new second. The refused calls left
    // nothing behind, so index 2 below is the first motion event.
    ASSERT_EQ(e.size(), 5u);
    MsgEvent ev;
    memcpy(&ev, e[0].bytes.data(), sizeof(ev));
    EXPECT_EQ(std::string(ev.hdr.sender), "Enc");
    EXPECT_EQ(ev.hdr.id, MSG_VAEvent);
    EXPECT_EQ(ev.hdr.flag, 16);
    EXPECT_EQ(ev.time.tv_sec, 1000);
    EXPECT_EQ(ev.code, 8);
    EXPECT_EQ(ev.reserved, 0);
    memcpy(&ev, e[2].bytes.data(), sizeof(ev));
    EXPECT_EQ(ev.hdr.id, MSG_MotionEvent);
    EXPECT_EQ(ev.hdr.flag, 0);
    // The argument of SendMDEvent arrives unchanged as the code.
    EXPECT_EQ(ev.code, 2);
}

TEST(VCAStatus, StatusFileMixesTheCountIntoTheRuleBits)
{
    // Intrusion, CrossingLine and ObjectCounting active; tamper covered.
    VCAFixture f("UPDATE SVAConfig SET Value = '1' WHERE Key IN ('CrossingLine', 'ObjectCounting');"
                 "UPDATE SVAConfig SET Value = '1&2&0&0&528&360' WHERE Key IN ('CrossingLine_Line', "
                 "'ObjectCounting_Line');");
    ASSERT_EQ(f.Started(), 0);
    ASSERT_EQ(f.thr->GetConfig().ActiveRules, 3);
    // Adds the tamper bit, bit 0, so that the file has something in its lowest byte.
    f.core.SetCovered(true);
    EXPECT_EQ(f.thr->ReadTA(), 0);
    CAnalyticsCore::Scripted s;
    s.objects = {Object(1, 10, 10, 20, 20)};
    // One result at a time: of several waiting only the newest is used.
    s.hitMask = 4;
    // Bit 2 of the hit mask is the third active rule, ObjectCounting. Two such results make the
    // count of 2.
    s.counted = 1;
    for (int i = 0; i < 3; ++i) {
        if (i == 2) {
            // The last result hits the first two rules. The counting bit of the results before it
            // is gone from the status, while the count stays.
            s.hitMask = 3;
            s.counted = 0;
        }
        f.core.QueueResult(s);
        EXPECT_EQ(f.thr->ReadMD(), 0);
    }
    VCAEventStatus st;
    f.thr->GetVCAEventStatus(&st);
    // Bit 14 for a fresh read, bit 9 for CrossingLine, bit 8 for Intrusion and bit 0 for tamper.
    EXPECT_EQ(st.status, 0x4301u);
    EXPECT_EQ(st.count, 2u);
    // 197121 is 0x30201: the rule bits 03, the count 02 and the low status byte 01. Bit 14 does
    // not go into the file.
    EXPECT_EQ(f.File("/tmp/VCAEventStatus"), "197121");
    EXPECT_EQ(f.thr->GetVCAStatus(), 0x4301u);
}

TEST(VCAMotion, ScriptedResults)
{
    VCAFixture f("UPDATE SVAConfig SET Value = '1' WHERE Key IN ('CrossingLine', 'ObjectCounting');"
                 "UPDATE SVAConfig SET Value = '1&2&0&0&528&360' WHERE Key IN ('CrossingLine_Line', "
                 "'ObjectCounting_Line');");
    ASSERT_EQ(f.Started(), 0);
    Collect(*f.evt, 50);
    Collect(*f.str, 50);

    // More objects than entries, and a count beyond the list.
    CAnalyticsCore::Scripted many;
    for (uint32_t i = 0; i < CAnalyticsCore::MAX_OBJECTS; ++i) many.objects.push_back(Object(100 + i, 0, 0, 63, 35));
    // A count the list cannot back up, to show that it is limited before it is used.
    many.objectCount = 300;
    f.core.QueueResult(many);
    EXPECT_EQ(f.thr->ReadMD(), 0);
    ASSERT_EQ(f.thr->results.size(), 1u);
    const SVAResultRecord& r = f.thr->results.back();
    EXPECT_EQ(r.objects, 72);
    // Ids start at 100, so the 72nd entry is 171: the first objects are kept and the rest dropped.
    EXPECT_EQ(r.entry[71].id, 171u);
    // Scaled to the 320x192 result space: 63 * 320 / 639 = 31.5 gives 32, and 35 * 192 / 359 =
    // 18.7 gives 19.
    EXPECT_EQ(r.entry[0].width, 32);
    EXPECT_EQ(r.entry[0].height, 19);
    EXPECT_EQ(f.thr->GetVCAStatus() & (1u << CVCAThr::STATUS_FRESH), 1u << CVCAThr::STATUS_FRESH);

    // A list shorter than its count is read no further than its byte length.
    CAnalyticsCore::Scripted shortList;
    shortList.objects = {Object(7, 320, 90, 380, 150), Object(8, 0, 0, 10, 10), Object(9, 0, 0, 10, 10)};
    shortList.objectCount = 50;
    // Length of two objects, although three are queued and 50 announced. The third must not be
    // read, so its entry keeps id 0 below.
    shortList.listLength = 2 * sizeof(tagNE3_VAL_OD_OBJECT);
    f.core.QueueResult(shortList);
    EXPECT_EQ(f.thr->ReadMD(), 0);
    const SVAResultRecord& r2 = f.thr->results.back();
    EXPECT_EQ(r2.objects, 50);
    EXPECT_EQ(r2.entry[0].id, 7u);
    EXPECT_EQ(r2.entry[1].id, 8u);
    EXPECT_EQ(r2.entry[2].id, 0u);
    EXPECT_EQ(r2.entry[0].x, 160);
    EXPECT_EQ(r2.entry[0].y, 48);
    EXPECT_EQ(f.thr->GetMotionStatus(), 0x02u) << "the box overlaps window 0";
    std::vector<Msg> e = Collect(*f.evt);
    EXPECT_EQ(Flags(e, MSG_MotionEvent), std::vector<int>({0}));
    MsgEvent ev;
    memcpy(&ev, e.back().bytes.data(), sizeof(ev));
    // The event carries the windows alone, window 0 as bit 0, whereas the motion byte has it as
    // 0x02.
    EXPECT_EQ(ev.code, 1) << "window mask";

    // Two rule bits in one read: two events, in order; counting first.
    g_now.tv_sec += 1;
    CAnalyticsCore::Scripted hits;
    hits.objects = {Object(1, 0, 0, 10, 10)};
    hits.hitMask = 7;
    hits.counted = 1;
    f.core.QueueResult(hits);
    EXPECT_EQ(f.thr->ReadMD(), 0);
    // Type 15 is ObjectCounting, 20 Intrusion and 21 CrossingLine. The order is fixed and is not
    // that of the bits in the hit mask, where counting comes last.
    EXPECT_EQ(Flags(Collect(*f.evt), MSG_VAEvent), std::vector<int>({15, 20, 21}));
    VCAEventStatus st;
    f.thr->GetVCAEventStatus(&st);
    EXPECT_EQ(st.count, 1u);
    EXPECT_EQ(f.thr->results.back().countingTotal, 1);
    std::vector<Msg> s = Collect(*f.str);
    ASSERT_FALSE(s.empty());
    MsgSRMStatus notice;
    memcpy(&notice, s.back().bytes.data(), sizeof(notice));
    // Bit 14 fresh, bits 8 and 9 for Intrusion and CrossingLine, and bit 6 for ObjectCounting.
    EXPECT_EQ(notice.vcaStatus, 0x4340u);
    EXPECT_EQ(notice.objectCount, 1u);

    // Continuous motion: one motion event a second; the notice only on change.
    g_now.tv_sec += 1;
    Collect(*f.str, 20);
    CAnalyticsCore::Scripted box;
    box.objects = {Object(1, 320, 90, 380, 150)};
    // The same hits as in the result before, so the rule bits do not change and the one notice
    // below is due to motion alone.
    box.hitMask = 7;
    for (int i = 0; i < 4; ++i) {
        f.core.QueueResult(box);
        EXPECT_EQ(f.thr->ReadMD(), 0);
    }
    // g_now stands still during the four reads, so the first event uses up the second.
    EXPECT_EQ(Flags(Collect(*f.evt), MSG_MotionEvent).size(), 1u);
    EXPECT_EQ(Collect(*f.str).size(), 1u) << "one notice, when the motion byte changed";

    // A failed read clears bit 14 and is queued again.
    f.core.FailCall("od_get_data");
    EXPECT_EQ(f.thr->ReadMD(), -1);
    // Bit 14 tells readers of the status whether the analytics data is current.
    EXPECT_EQ(f.thr->GetVCAStatus() & (1u << CVCAThr::STATUS_FRESH), 0u);
    EXPECT_NE(f.thr->GetDelayQueue().IsTaskFound(CVCAThr::ReadMDS, 0), 0);
    f.core.FailCall("od_get_data", false);

    // Only the newest of the waiting results is used.
    f.core.QueueResult(box);
    f.core.QueueResult(CAnalyticsCore::Scripted());
    EXPECT_EQ(f.thr->ReadMD(), 0);
    // The older result with the box would have given 0x02.
    EXPECT_EQ(f.thr->GetMotionStatus(), 0u);
}

TEST(VCAMotion, ObjectsOfOtherKindsMakeNoWindowMotion)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    CAnalyticsCore::Scripted s;
    tagNE3_VAL_OD_OBJECT still = Object(1, 320, 90, 380, 150, 5);
    tagNE3_VAL_OD_OBJECT invalid = Object(2, 320, 90, 380, 150);
    invalid.valid = 0;
    tagNE3_VAL_OD_OBJECT outside = Object(3, 500, 90, 560, 150);
    // Each object fails for one reason: the wrong kind, not valid, or right of the window.
    s.objects = {still, invalid, outside};
    f.core.QueueResult(s);
    EXPECT_EQ(f.thr->ReadMD(), 0);
    EXPECT_EQ(f.thr->GetMotionStatus(), 0u);
    EXPECT_EQ(f.thr->results.back().entry[0].id, 0u) << "kind 5 in state 2 does not qualify";
    // Entries keep the place of their object: the one that does not qualify leaves a blank entry
    // instead of moving the next one up. An object that is not valid is still listed; it just
    // makes no window motion.
    EXPECT_EQ(f.thr->results.back().entry[1].id, 2u);
}

TEST(VCAEngines, TamperAndFaces)
{
    VCAFixture f;
    ASSERT_EQ(f.Started(), 0);
    Collect(*f.evt, 50);
    Collect(*f.str, 50);

    f.core.SetCovered(true);
    EXPECT_EQ(f.thr->ReadTA(), 0);
    EXPECT_EQ(f.thr->ReadTA(), 0);
    EXPECT_EQ(f.thr->GetVCAStatus() & 1u, 1u);
    EXPECT_EQ(Flags(Collect(*f.evt), MSG_VAEvent), std::vector<int>({16})) << "one a second";
    EXPECT_EQ(Collect(*f.str).size(), 1u) << "the notice only when the bit changes";
    g_now.tv_sec += 1;
    EXPECT_EQ(f.thr->ReadTA(), 0);
    // The picture is still covered, so the event repeats in the new second although the bit did
    // not change and no notice is due.
    EXPECT_EQ(Flags(Collect(*f.evt), MSG_VAEvent), std::vector<int>({16}));

    // Switching detection off tells the status, raises no event.
    g_now.tv_sec += 1;
    RunSql("vuzedi.db", "UPDATE QuendaSVAConfig SET TAEnable = 0;");
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    m.id = MSG_ConfigUpdate;
    m.flag = CFG_VCA;
    EXPECT_EQ(f.thr->ConfigUpdate(&m), 0);
    EXPECT_EQ(f.thr->GetVCAStatus() & 1u, 0u);
    EXPECT_TRUE(Flags(Collect(*f.evt), MSG_VAEvent).empty());
    EXPECT_FALSE(Collect(*f.str).empty());
    EXPECT_EQ(f.File("/tmp/VCAEventStatus"), "0");
    // The core still reports a covered picture here; the setting makes the read drop it.
    EXPECT_EQ(f.thr->ReadTA(), 0);
    EXPECT_TRUE(Collect(*f.evt, 50).empty()) << "not applied: data released without effect";

    f.core.QueueFaces(1);
    EXPECT_EQ(f.thr->ReadFD(), 0);
    EXPECT_EQ(f.thr->GetVCAStatus() & 0x80u, 0x80u);
    EXPECT_EQ(Flags(Collect(*f.evt), MSG_VAEvent), std::vector<int>({18}));
    EXPECT_EQ(f.thr->ReadFD(), 0);
    // No faces are queued for this second read, so the bit goes out again.
    EXPECT_EQ(f.thr->GetVCAStatus() & 0x80u, 0u);
    EXPECT_NE(f.thr->GetDelayQueue().IsTaskFound(CVCAThr::ReadFDS, 0), 0);

    // A face area count of 0 or 3 is not applied.
    for (uint16_t n : {0, 3}) {
        f.core.SetAreaCounts(1, n);
        EXPECT_EQ(f.thr->ApplyFD(), -1) << n;
        f.core.QueueFaces(1);
        // Again a new second: the silence must come from the refused area count, not from the
        // event sent before.
        g_now.tv_sec += 1;
        EXPECT_EQ(f.thr->ReadFD(), 0);
        EXPECT_EQ(f.thr->GetVCAStatus() & 0x80u, 0u);
        EXPECT_TRUE(Collect(*f.evt, 50).empty());
    }
}

TEST(VCAEngines, AnEngineThatFailedToOpenIsNeverPolled)
{
    VCAFixture f;
    // The engines are opened during construction, so the failures are set before Start.
    f.core.FailCall("ta_open");
    f.core.FailCall("fd_start");
    ASSERT_EQ(f.Start(), 0);
    EXPECT_EQ(f.thr->ApplyTA(), -1);
    EXPECT_EQ(f.thr->ReadTA(), -1);
    EXPECT_EQ(f.thr->ReadFD(), -1);
    EXPECT_EQ(f.thr->GetDelayQueue().IsTaskFound(CVCAThr::ReadTAS, 0), 0);
    f.core.QueueResult(CAnalyticsCore::Scripted());
    // The motion engine opened, and it works on without the other two.
    EXPECT_EQ(f.thr->ReadMD(), 0);
    std::string logs;
    for (const Msg& m : Collect(*f.log)) logs += std::string((const char*)m.bytes.data() + 12) + "\n";
    EXPECT_NE(logs.find("Failed to Open VA for TA"), std::string::npos);
    EXPECT_NE(logs.find("Failed to start VA for FD"), std::string::npos);
    EXPECT_NE(logs.find("Init Completed"), std::string::npos);
}

TEST(VCAThread, PollsWhileOtherThreadsChangeTheStatus)
{
    VCAFixture f;
    ASSERT_EQ(f.Start(), 0);
    ASSERT_EQ(f.thr->StartThread(1), 0);
    // The audio input thread and the camera/video thread call in meanwhile.
    CAnalyticsCore::Scripted box;
    box.objects = {Object(1, 300, 100, 330, 130)};
    // Changes audio bit and relay word while the thread polls, and queues a motion result every
    // 50th round, so both sides write the same status.
    std::thread others([&] {
        for (int i = 0; i < 300; ++i) {
            f.thr->SetAudioDetect(i & 1);
            f.thr->SetSensorRelayStatus((uint32_t)(i & 0xF));
            if (i % 50 == 0) f.core.QueueResult(box);
        }
        f.thr->SetAudioDetect(1);
    });
    others.join();
    // Waits up to 30 s, 600 times 50 ms, and returns the last status so that a failed check shows
    // it. A queued result is used up by a read, so for motion the box is queued again each round;
    // otherwise nothing is queued and the motion can end.
    auto await = [&](uint32_t motion) {
        for (int i = 0; i < 600 && f.thr->GetMotionStatus() != motion; ++i) {
            if (motion & 0x02) f.core.QueueResult(box);
            usleep(50000);
        }
        return f.thr->GetMotionStatus();
    };
    EXPECT_EQ(await(0x42), 0x42u) << "motion in window 0 beside the audio input thread's bit";
    EXPECT_EQ(await(0x40), 0x40u) << "motion gone, audio detection kept";
    // The last value of i is 299, and 299 & 0xF is 11.
    EXPECT_EQ(f.thr->GetSRMStatus() & 0xFF, 299 & 0xF);

    MsgHeader stop;
    memset(&stop, 0, sizeof(stop));
    memcpy(stop.sender, EP_WEB, 4);
    stop.id = MSG_ExitLoop;
    // The thread leaves its loop on this message. It has to be sent before JoinThread, which would
    // otherwise wait for a thread still polling.
    ASSERT_GT(f.web->SendTo(EP_ANALYTICS, &stop, sizeof(stop)), 0);
    EXPECT_EQ(f.thr->JoinThread(), 0);
}
