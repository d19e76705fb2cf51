// The camera/video thread's capture and image settings, its ISP
// calibration and privacy mask, over the codec stand-in (its ISP and
// post-processor) and a real SQLite file, with the project's image-setting
// table installed. Each test runs in an IPC namespace of its own.
#include "CameraFixture.h"
#include "CodecCore.h"
#include "Ne3Codec.h"
#include "TestDatabase.h"
#include "TestNamespace.h"

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The file that calibration step 4 saves, nine records of 8 bytes. The older file below is what
// LoadISPAdjust reads when this one is absent.
const char kCalibration[] = "/usr/local/orvix/ISPCalibration2.dat";
const char kOldCalibration[] = "/usr/local/orvix/ISPCalibration.dat";

// A camera with the simulated camera's image-setting table.
struct IspCamera : CameraFixture {
    explicit IspCamera(const std::string& sql = "") : CameraFixture(sql)
    {
        std::ifstream in(std::string(ORVIX_SIM_DIR) + "/ImageSetting_CIS.csv");
        std::stringstream s;
        s << in.rdbuf();
        root.MakeDirs("/tmp");
        root.WriteFile("/usr/local/orvix/ImageSetting_CIS.csv", s.str());
        // The base class has already built the thread objects by now. Dropping the manager after
        // the table is written keeps an instance made without the file from being used.
        CQuendaISPCtrlCmdMgr::DestoryInstance();
    }
    // Runs before the base class's destructor, so the manager goes while the thread objects still
    // exist, and the next test starts without it.
    ~IspCamera() { CQuendaISPCtrlCmdMgr::DestoryInstance(); }

    bool Exists(const char* systemPath) const
    {
        struct stat st;
        return stat(root.RootPath(systemPath).c_str(), &st) == 0;
    }
};

std::vector<std::vector<uint8_t>> CamCtrl()
{
    return CCodecCore::Instance()->Records("cam_ctrl");
}

// The packets of the ISP writes sent since mark.
std::vector<std::vector<uint8_t>> WritesSince(size_t mark)
{
    // A record holds the packet from byte 4 on. The packet's first byte is its own length, and its
    // fourth, byte 7 of the record, is 0x02 for a write and 0x01 for a read. Only the bytes that
    // the length covers are copied.
    std::vector<std::vector<uint8_t>> out;
    auto all = CamCtrl();
    for (size_t i = mark; i < all.size(); ++i)
        if (all[i][7] == 0x02) out.emplace_back(all[i].begin() + 4, all[i].begin() + 4 + all[i][4]);
    return out;
}

// The value a write of bank:address carries (-1 when none was sent).
long LastWrite(const std::vector<std::vector<uint8_t>>& writes, uint8_t bank, uint16_t address)
{
    // The register address is sent high byte first but the value low byte first. The value starts
    // at byte 7 and the loop stops short of the closing checksum, so a 9-byte packet yields one
    // value byte and a 10-byte one two: EF CD gives 0xCDEF. A later write to the same register
    // replaces the earlier result.
    long v = -1;
    for (const auto& w : writes) {
        if (w[4] != bank || (w[5] << 8 | w[6]) != address) continue;
        v = 0;
        for (size_t i = 0; i + 8 < w.size(); ++i) v |= (long)w[7 + i] << (8 * i);
    }
    return v;
}

// What the ISP holds in a register.
uint32_t IspRead(uint8_t bank, uint16_t reg, uint8_t count)
{
    QuendaISPCtrl c;
    memset(&c, 0, sizeof(c));
    // Eight bytes are laid out for a length of 9; the ninth is the checksum that Seal adds. The
    // query goes through the live thread object, so a fixture must exist.
    const uint8_t packet[] = {9, 1, 6, 1, bank, (uint8_t)(reg >> 8), (uint8_t)reg, count};
    c.SetLength(9);
    memcpy(c.byte + 4, packet, sizeof(packet));
    c.Seal();
    return CCVThr::sm_pSelf->QueryISPReg(&c);
}

std::vector<MsgHeader> Headers(const std::vector<std::vector<unsigned char>>& datagrams)
{
    std::vector<MsgHeader> out;
    for (const auto& d : datagrams) {
        if (d.size() < sizeof(MsgHeader)) continue;
        MsgHeader h;
        memcpy(&h, d.data(), sizeof(h));
        out.push_back(h);
    }
    return out;
}

bool Has(const std::vector<MsgHeader>& headers, int id, int flag)
{
    for (const MsgHeader& h : headers)
        if (h.id == id && h.flag == flag) return true;
    return false;
}

// The 8009 flags that reached "Web".
std::vector<int> AdjustResults(CameraFixture& cam, int ms)
{
    std::vector<int> flags;
    for (const MsgHeader& h : Headers(cam.Received(*cam.web, ms)))
        if (h.id == MSG_ISPAdjustResult) flags.push_back(h.flag);
    return flags;
}

std::string Logs(CameraFixture& cam)
{
    std::string all;
    // Reading takes the lines off the peer, and it always lasts the full 300 ms. Tests therefore
    // also call this just to discard old lines, so that a later search sees only what the next
    // step logged.
    for (const auto& d : cam.Received(*cam.log, 300))
        if (d.size() > 12) all += std::string((const char*)d.data() + 12) + "\n";
    return all;
}

MsgStr SetConf(const std::string& text)
{
    MsgStr m;
    memset(&m, 0, sizeof(m));
    memcpy(m.hdr.sender, EP_WEB, 4);
    m.hdr.id = MSG_SetConf;
    memcpy(m.text, text.data(), std::min(text.size(), sizeof(m.text)));
    // The length is that of the whole text even if the copy above was cut. A text shorter than the
    // field ends in a NUL from the memset; one that fills it has none.
    m.len = (int32_t)text.size();
    return m;
}

std::string Calibration(const std::vector<std::array<uint32_t, 3>>& records)
{
    std::string out;
    for (const auto& r : records) {
        // One record is 8 bytes, low byte first: two for the register, two for the width code and
        // four for the value. {0x1234, 0, 0xABCDEF} becomes 34 12 00 00 EF CD AB 00.
        const char rec[8] = {(char)r[0], (char)(r[0] >> 8), (char)r[1], (char)(r[1] >> 8),
                             (char)r[2], (char)(r[2] >> 8), (char)(r[2] >> 16), (char)(r[2] >> 24)};
        out.append(rec, 8);
    }
    return out;
}

} // namespace

TEST(CapConfig, ReadCorrectsThePivotAndTheStandardAndKeepsTheModelsCaptureMode)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam("update VideoSource set SensorFramerate=60, VideoStandard=2;"
                  "update QuendaWebOSD set value='ON' where key='PIVOT';"
                  "update QuendaWebOSD set value='HIGH' where key='AGC';"
                  "update QuendaWebOSD set value='70' where key='SHARPNESS';"
                  "update System set ModelName='QXA4';");
    ASSERT_EQ(cam.Start(), 0);
    const CapConfig& cap = cam.cv->GetCapConfig();
    const CapExtConfig& ext = cam.cv->GetCapExtConfig();
    EXPECT_EQ(cap.SensorFramerate, 60);
    // The row said 2; the read turns it into 3, and PIVOT goes from ON to OFF.
    EXPECT_EQ(cap.VideoStandard, 3);
    EXPECT_EQ(ext.Value[CapExtConfig::PIVOT], 0);
    EXPECT_EQ(ext.Value[3], 2);      // AGC HIGH: third label
    EXPECT_EQ(ext.Value[13], 70);
    // The corrections must be written back as well, otherwise the database would go on disagreeing
    // with the record in use.
    EXPECT_EQ(cam.Query("select value from QuendaWebOSD where key='PIVOT'"), "OFF");
    EXPECT_EQ(cam.Query("select VideoStandard from VideoSource"), "3");
    EXPECT_EQ(cam.cv->GetModelClass(), 1);
    EXPECT_EQ(cap.CapTureMode, 2);

    // The model's capture mode is in the fresh record too: no change.
    Logs(cam);
    EXPECT_EQ(cam.ConfigUpdate(CFG_Capture, 0), 0);
    EXPECT_EQ(Logs(cam).find("Config Update"), std::string::npos);
    // A change of capture mode ends the service, so a false difference between the held record and
    // the fresh one would show here as a stopped thread.
    EXPECT_TRUE(cam.cv->IsRunning());
}

TEST(CapConfig, StartSendsTheImageSettingsAndAChangeSendsThemAgain)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    ASSERT_EQ(cam.Start(), 0);
    // Start alone is not enough: the image settings are sent by the init task, which the thread's
    // loop would otherwise run.
    ASSERT_EQ(cam.cv->DoInitTask(), 0);
    auto writes = WritesSince(0);
    EXPECT_EQ(LastWrite(writes, 2, 0x0060), 128);   // exposure 50: the middle
    EXPECT_EQ(LastWrite(writes, 2, 0x0069), 1);     // max shutter 1/30
    EXPECT_EQ(LastWrite(writes, 2, 0x007F), 128);

    // The codec core's records only grow, so their count marks the point after which writes belong
    // to the next step.
    size_t mark = CamCtrl().size();
    cam.Sql("update QuendaWebOSD set value='80' where key='EXPOSURECONTROL'");
    Logs(cam);
    EXPECT_EQ(cam.ConfigUpdate(CFG_CaptureExt, 0), 0);
    EXPECT_NE(Logs(cam).find("Config Update (ISP)"), std::string::npos);
    // 80 lies 30 above the middle setting of 50, and the upper 50 steps span 127 register values:
    // 30 * 127 / 50 is 76 in whole numbers, so 128 + 76 = 204, which the ISP must then hold.
    EXPECT_EQ(LastWrite(WritesSince(mark), 2, 0x0060), 128 + 30 * 127 / 50);
    EXPECT_EQ(IspRead(2, 0x0060, 1), 204u);
}

TEST(CapConfig, SetConfSendsTheStoredValueOfOneSetting)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Sql("update QuendaWebOSD set value='75' where key='SHARPNESS';"
            "update QuendaWebOSD set value='90' where key='COLORSATURATION'");
    size_t mark = CamCtrl().size();
    // The 7 in the message is not what gets sent: the key selects the setting and its value is
    // read from the database, here 75.
    MsgStr m = SetConf("SHARPNESS:7");
    EXPECT_EQ(cam.cv->SetISPConf(&m), 0);
    auto writes = WritesSince(mark);
    ASSERT_EQ(writes.size(), 1u);
    // 75 is 25 above the middle: 25 * 7 / 50 gives 3 in whole numbers, so the register gets 8 + 3
    // = 11. A result worked out from the message's 7 would differ.
    EXPECT_EQ(LastWrite(writes, 2, 0x007B), 8 + 25 * 7 / 50);
    // All seventeen image values were refreshed, nothing else was sent.
    EXPECT_EQ(cam.cv->GetCapExtConfig().Value[14], 90);

    mark = CamCtrl().size();
    // Three refusals follow: a text without a colon, a key that names no setting, and a text with
    // neither colon nor NUL, which must be handled within the field's size. None may cause a
    // write.
    MsgStr none = SetConf("SHARPNESS");
    EXPECT_EQ(cam.cv->SetISPConf(&none), -1);
    MsgStr unknown = SetConf("HUE:3");
    EXPECT_EQ(cam.cv->SetISPConf(&unknown), -1);
    // A text that fills the message without its terminating NUL.
    MsgStr full = SetConf(std::string(MSGSTR_TEXT_SIZE, 'A'));
    EXPECT_EQ(cam.cv->SetISPConf(&full), -1);
    EXPECT_TRUE(WritesSince(mark).empty());
}

// Image settings asked for while another process holds the database are
// sent once it is free, each once, by the thread's own timer.
TEST(CapConfig, SetConfThatMeetsAHeldDatabaseIsSentOnceItIsFree)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    ASSERT_EQ(cam.Start(), 0);
    // Makes a read fail at once when the database is held. The holder below is released by this
    // same thread, so a read that waited could not be helped by it.
    cam.ReadsNeverWait();
    cam.Sql("update QuendaWebOSD set value='75' where key='SHARPNESS'");
    size_t mark = CamCtrl().size();
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        MsgStr m = SetConf("SHARPNESS:7");
        // 0 means accepted, not sent: the read could not be made and is now owed. The second call
        // asks for the same key and must not lead to a second write.
        EXPECT_EQ(cam.cv->SetISPConf(&m), 0);
        EXPECT_EQ(cam.cv->SetISPConf(&m), 0);
        // Compared as a whole value, so no other kind of read may be owed at this point.
        EXPECT_EQ(cam.cv->PendingReads(), CCVThr::READ_IMAGE);
        EXPECT_TRUE(WritesSince(mark).empty());
    }
    // Has to stand outside the block above: the database is free only after the holder's scope has
    // ended, and this call loops until nothing is owed.
    cam.RunOwedReads();
    auto writes = WritesSince(mark);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(LastWrite(writes, 2, 0x007B), 8 + 25 * 7 / 50);
}

// Only the image settings the thread applies are owed while the database
// is held: any other key is refused at once, with one line however many
// come, and leaves nothing behind; a known key is still sent afterwards.
TEST(CapConfig, SetConfOfAnUnknownKeyIsRefusedAndNotOwed)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.ReadsNeverWait();
    cam.Sql("update QuendaWebOSD set value='75' where key='SHARPNESS'");
    Logs(cam);
    size_t mark = CamCtrl().size();
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        // A thousand different keys, so anything kept for each unknown key, or logged for each,
        // would show in the counts below.
        for (int i = 0; i < 1000; ++i) {
            MsgStr m = SetConf("KEY" + std::to_string(i) + ":1");
            EXPECT_EQ(cam.cv->SetISPConf(&m), -1);
        }
        // Only the image bit is tested, since other reads may be owed for reasons of their own.
        EXPECT_EQ(cam.cv->PendingReads() & CCVThr::READ_IMAGE, 0);
        MsgStr m = SetConf("SHARPNESS:7");
        EXPECT_EQ(cam.cv->SetISPConf(&m), 0);
        EXPECT_EQ(cam.cv->PendingReads() & CCVThr::READ_IMAGE, CCVThr::READ_IMAGE);
    }
    cam.RunOwedReads();
    auto writes = WritesSince(mark);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(LastWrite(writes, 2, 0x007B), 8 + 25 * 7 / 50);
    const std::string logs = Logs(cam);
    size_t lines = 0;
    // Counts the occurrences by searching again from one past the last hit. One line is allowed
    // for the thousand refusals, and it must name the first key, KEY0.
    for (size_t at = logs.find("refused: no image setting has that key"); at != std::string::npos;
         at = logs.find("refused: no image setting has that key", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << logs;
    EXPECT_NE(logs.find("ISP setting \"KEY0\" refused: no image setting has that key"), std::string::npos) << logs;
}

TEST(CapConfig, MirrorTurnsThePictureAndTellsTheAnalyticsAndTheLens)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    // Starts with a privacy zone in place, so that its reset to 0 by the mirror change can be
    // seen.
    IspCamera cam("update QuendaWebOSD set value='1&4&0&0&0&10&10&10&10&0' where key='PMZone'");
    ASSERT_EQ(cam.Start(), 0);
    cam.Sql("update QuendaWebOSD set value='ON' where key='MIRROR'");
    Logs(cam);
    EXPECT_EQ(cam.ConfigUpdate(CFG_CaptureExt, 0), 0);
    EXPECT_NE(Logs(cam).find("Config Update (Mirror, V-Flip)"), std::string::npos);
    EXPECT_EQ(CCodecCore::Instance()->InvertMode(), 1);
    // The stored zone was drawn for the picture before it was turned, so the update clears it.
    EXPECT_EQ(cam.Query("select value from QuendaWebOSD where key='PMZone'"), "0");
    EXPECT_TRUE(Has(Headers(cam.Received(*cam.eva, 500)), MSG_ConfigUpdate, CFG_VCA));
    EXPECT_TRUE(Has(Headers(cam.Received(*cam.ptz, 500)), MSG_Command, CMD_OrientationChanged));

    cam.Sql("update QuendaWebOSD set value='ON' where key='VFLIP'");
    EXPECT_EQ(cam.ConfigUpdate(CFG_CaptureExt, 0), 0);
    // Mirror is still on from the step before. The two settings are separate bits of the invert
    // mode, 1 for mirror and 2 for flip, so both together give 3.
    EXPECT_EQ(CCodecCore::Instance()->InvertMode(), 3);
}

TEST(CapConfig, EISRecreatesTheEncodersAndResetsTheZonesOnlyWhenTurnedOn)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const char zone[] = "1&4&0&0&0&10&10&10&10&0";
    IspCamera cam(std::string("update QuendaWebOSD set value='") + zone + "' where key='PMZone'");
    ASSERT_EQ(cam.Start(), 0);
    // Start has already opened encoders, so the check below is for a larger count, not for a first
    // opening.
    size_t opens = CCodecCore::Instance()->Records("open_h264").size();
    cam.Sql("update QuendaWebOSD set value='ON' where key='EIS'");
    EXPECT_EQ(cam.ConfigUpdate(CFG_CaptureExt, 0), 0);
    EXPECT_EQ(cam.Query("select value from QuendaWebOSD where key='PMZone'"), "0");
    EXPECT_GT(CCodecCore::Instance()->Records("open_h264").size(), opens);
    // The encoders were opened again, yet the set of profiles must be the same as before.
    EXPECT_EQ(cam.cv->GetProfiles(), (std::set<int>{0, 1, 2}));

    // Turning EIS on has cleared the zone, so it is stored again here; without that, the last
    // check could not tell whether turning EIS off keeps it.
    cam.Sql(std::string("update QuendaWebOSD set value='") + zone + "' where key='PMZone';" +
            "update QuendaWebOSD set value='OFF' where key='EIS'");
    EXPECT_EQ(cam.ConfigUpdate(CFG_CaptureExt, 0), 0);
    EXPECT_EQ(cam.Query("select value from QuendaWebOSD where key='PMZone'"), zone);
}

// One settings change made after the start. The text listed is what the log must name between the
// brackets of its Config Update line, empty when no such line is due; the two flags say whether
// restart markers appear and whether the stream service is told to stop.
struct RestartCase {
    const char* name;
    const char* sql;
    const char* listed;
    bool restart;
    bool stopStreams;
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.name;
}

class Restart : public ::testing::TestWithParam<RestartCase> {
};

TEST_P(Restart, LeavesTheMarkersAndHoldsTheLens)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const RestartCase& c = GetParam();
    IspCamera cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Sql(c.sql);
    Logs(cam);
    // Frame notices keep coming to "Str": read them while the update runs,
    // so that the stop finds room in the queue as it would at the service.
    std::atomic<bool> done(false), stop(false);
    std::thread reader([&] {
        while (!done) {
            // The short wait lets the loop notice done within about 20 ms. Until the join, this
            // thread is the only reader of the peer.
            std::vector<unsigned char> d = cam.str->Receive(20);
            if (d.size() != sizeof(MsgInt)) continue;
            MsgInt m;
            memset(&m, 0, sizeof(m));
            memcpy(&m, d.data(), std::min(d.size(), sizeof(m)));
            // Called from the reader thread, hence the atomic flag; GoogleTest's checks stay on
            // the main thread.
            if (m.hdr.id == MSG_Command && m.hdr.flag == CMD_StopService && m.value == 0) stop = true;
        }
    });
    EXPECT_EQ(cam.ConfigUpdate(CFG_Capture, 0), 0);
    // Lets datagrams still under way reach the reader before it is told to finish.
    usleep(300000);
    done = true;
    reader.join();
    std::string logs = Logs(cam);
    // Both sides are booleans. With nothing listed the search is for an empty pair of brackets,
    // which must not be found.
    EXPECT_EQ(logs.find(std::string("Config Update (") + c.listed + ")") != std::string::npos, c.listed[0] != 0) << logs;
    // A restart leaves both marker files and has the lens held; the three are checked against the
    // same flag because they must appear together or not at all.
    EXPECT_EQ(cam.Exists("/tmp/ISPRestarted"), c.restart);
    EXPECT_EQ(cam.Exists("/tmp/changeparamfile"), c.restart);
    EXPECT_EQ(Has(Headers(cam.Received(*cam.ptz, 300)), MSG_Command, CMD_LensHold), c.restart);
    EXPECT_EQ(stop.load(), c.stopStreams);
}

// The same WDR change is reported differently by frame rate: at 30 the log names WDR, but at 60 it
// names TV-Out and Sensor Framerate, and that is the only row that also stops the streams. A move
// from 30 to 25 restarts without stopping them.
INSTANTIATE_TEST_SUITE_P(
    Table, Restart,
    ::testing::Values(RestartCase{"WDR at 30", "update QuendaWebOSD set value='ON' where key='WDR'", "WDR", true, false},
                      RestartCase{"WDR at 60",
                                  "update QuendaWebOSD set value='ON' where key='WDR';"
                                  "update VideoSource set SensorFramerate=60",
                                  "TV-Out, Sensor Framerate", true, true},
                      RestartCase{"sensor 30 to 25", "update VideoSource set SensorFramerate=25", "Sensor Framerate",
                                  true, false},
                      RestartCase{"preset", "update QuendaWebOSD set value='TRIPLE' where key='PRESET'",
                                  "Install Preset", true, false},
                      RestartCase{"nothing", "update VideoSource set Hue=50", "", false, false}));

TEST(CapConfig, CaptureModeChangeStopsTheServiceInOrder)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    // The zone is stored beforehand so that its reset can be seen, and the model is one of class
    // 2, for which the new CapTureMode in the database counts as a change.
    IspCamera cam("update System set ModelName='QXA5'; update QuendaWebOSD set value='1&4&0&0&0&9&9&9&9&0' where "
                  "key='PMZone'");
    ASSERT_EQ(cam.Start(), 0);
    EXPECT_EQ(cam.cv->GetModelClass(), 2);
    cam.Sql("update VideoSource set CapTureMode=1");
    Logs(cam);
    EXPECT_EQ(cam.ConfigUpdate(CFG_Capture, 0), 0);
    EXPECT_NE(Logs(cam).find("Config Update (Capture Mode)"), std::string::npos);
    EXPECT_EQ(cam.Query("select value from QuendaWebOSD where key='PMZone'"), "0");
    // Exactly one stop request is allowed, carrying -1 in place of a single encoder's id.
    EXPECT_EQ(StopRequests(cam.Received(*cam.str, 300)), std::vector<int>{-1});
    EXPECT_TRUE(Has(Headers(cam.Received(*cam.eva, 300)), MSG_ExitLoop, 0));
    // Unlike the changes in the table above, this one ends the thread's loop and leaves no restart
    // marker for the next start.
    EXPECT_FALSE(cam.cv->IsRunning());
    EXPECT_FALSE(cam.Exists("/tmp/ISPRestarted"));
}

TEST(CapConfig, ARestartedServiceTellsTheLensOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    // The marker a restart leaves behind is planted before the start, as the next run of the
    // service would find it.
    cam.root.WriteFile("/tmp/ISPRestarted", "1");
    ASSERT_EQ(cam.Start(), 0);
    ASSERT_EQ(cam.cv->DoInitTask(), 0);
    EXPECT_TRUE(Has(Headers(cam.Received(*cam.ptz, 500)), MSG_Command, CMD_LensReinit));
    EXPECT_FALSE(cam.Exists("/tmp/ISPRestarted"));
    // The init task has told the lens and removed the marker, so a further call finds nothing to
    // do and returns -1.
    EXPECT_EQ(cam.cv->SendISPResetIfNecessary(), -1);
}

TEST(Calibration, LoadWritesTheKeptRecords)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    // Nine records, the number the new file must hold. They differ in register and width code, so
    // the checks below can tell how many value bytes each one sends.
    cam.root.WriteFile(kCalibration, Calibration({{0x1234, 0, 0xABCDEF}, {0x4C44, 0, 0x0155}, {0x0100, 2, 0x01020304},
                                                  {0x0101, 1, 0x1FF}, {0x0102, 7, 0x77}, {0x0103, 0, 0x10},
                                                  {0x0104, 0, 0x11}, {0x0105, 0, 0x12}, {0x0106, 0, 0x13}}));
    size_t mark = CamCtrl().size();
    ASSERT_EQ(cam.cv->LoadISPAdjust(), 0);
    auto writes = WritesSince(mark);
    ASSERT_EQ(writes.size(), 9u);
    // The width code 0 sends two value bytes, so 0xABCDEF is cut to EF CD. The last byte is the
    // low byte of the sum of all before it: 10 + 1 + 7 + 2 + 8 + 0x12 + 0x34 + 0xEF + 0xCD =
    // 0x21E, hence 0x1E.
    EXPECT_EQ(writes[0], (std::vector<uint8_t>{10, 1, 7, 2, 8, 0x12, 0x34, 0xEF, 0xCD, 0x1E}));
    // Register 0x4C44 has the same width code 0 but gets a single byte, 0x55. The sum is exactly
    // 0xFF here.
    EXPECT_EQ(writes[1], (std::vector<uint8_t>{9, 1, 6, 2, 8, 0x4C, 0x44, 0x55, 0xFF}));
    // Width code 2 writes all four bytes. Code 1 writes one, so 0x1FF arrives as 0xFF and the
    // neighbouring byte stays 0.
    EXPECT_EQ(IspRead(8, 0x0100, 4), 0x01020304u);
    EXPECT_EQ(IspRead(8, 0x0101, 2), 0xFFu);
    EXPECT_EQ(IspRead(8, 0x0102, 1), 0x77u);

    // A short new file fails before anything is written.
    cam.root.WriteFile(kCalibration, std::string(71, '\0'));
    mark = CamCtrl().size();
    EXPECT_EQ(cam.cv->LoadISPAdjust(), -1);
    EXPECT_TRUE(WritesSince(mark).empty());
}

TEST(Calibration, OldFileGivesItsWholeRecordsUpToTen)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    // With neither file present the load fails.
    EXPECT_EQ(cam.cv->LoadISPAdjust(), -1);
    // Two records and four stray bytes: 20 / 8 gives 2 whole records, and the rest is ignored.
    cam.root.WriteFile(kOldCalibration, Calibration({{0x0200, 9, 0x1234}, {0x0201, 9, 0x56}}) + "tail");
    size_t mark = CamCtrl().size();
    ASSERT_EQ(cam.cv->LoadISPAdjust(), 0);
    auto writes = WritesSince(mark);
    ASSERT_EQ(writes.size(), 2u);
    // Nine bytes means one value byte: the unknown width code 9 sends only the low byte of 0x1234,
    // which the ISP then holds as 0x34.
    EXPECT_EQ(writes[0].size(), 9u);
    EXPECT_EQ(IspRead(8, 0x0200, 1), 0x34u);

    std::vector<std::array<uint32_t, 3>> many;
    // Thirty records where ten are the limit, so the load must stop after the tenth and still
    // succeed.
    for (uint32_t r = 0; r < 30; ++r) many.push_back({0x0300 + r, 0, r});
    cam.root.WriteFile(kOldCalibration, Calibration(many));
    mark = CamCtrl().size();
    ASSERT_EQ(cam.cv->LoadISPAdjust(), 0);
    EXPECT_EQ(WritesSince(mark).size(), 10u);
}

TEST(Calibration, StepsAnswerAtWebAndTheLastIsSaved)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    ASSERT_EQ(cam.Start(), 0);
    for (int step = 1; step <= 4; ++step) {
        // 0 says only that the step has begun. Its result comes from timed tasks, which run while
        // AdjustResults reads, so each step is finished before the next is asked for.
        EXPECT_EQ(cam.cv->AdjustISP(step), 0);
        EXPECT_EQ(AdjustResults(cam, 3000), std::vector<int>{0}) << step;
    }
    // The save follows a second after step 4.
    for (int i = 0; i < 50 && !cam.Exists(kCalibration); ++i) cam.Received(*cam.web, 100);
    ASSERT_TRUE(cam.Exists(kCalibration));
    std::string saved = cam.root.ReadFile(kCalibration);
    ASSERT_EQ(saved.size(), 72u);
    EXPECT_EQ(saved.substr(0, 8), Calibration({{0x003F, 1, 0x41}}));
    // Offset 64 is 8 * 8, the ninth and last record.
    EXPECT_EQ(saved.substr(64, 8), Calibration({{0x0009, 1, 0x19}}));
    // No file may be left under the .new name once the save is done.
    EXPECT_FALSE(cam.Exists("/usr/local/orvix/ISPCalibration2.dat.new"));

    size_t mark = CamCtrl().size();
    // What was saved must be accepted by the loader, giving one write for each of the nine
    // records.
    ASSERT_EQ(cam.cv->LoadISPAdjust(), 0);
    EXPECT_EQ(WritesSince(mark).size(), 9u);

    // There is no step 5: the call fails, and "Web" is still told, with flag 1.
    EXPECT_EQ(cam.cv->AdjustISP(5), -1);
    EXPECT_EQ(AdjustResults(cam, 300), std::vector<int>{1});
}

TEST(Calibration, AFailedOrSilentISPEndsTheStepWithFlag1)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam;
    ASSERT_EQ(cam.Start(), 0);
    // This file in the test root steers the simulated ISP. With 255 the step fails at once, so
    // both the return value and the flag report it.
    cam.root.WriteFile("/tmp/ne3codec-isp-adjust", "255");
    EXPECT_EQ(cam.cv->AdjustISP(2), -1);
    EXPECT_EQ(AdjustResults(cam, 300), std::vector<int>{1});

    // No answer: the poll repeats every 500 ms, feeds the liveness with
    // 20000 ms every tenth send, and gives up after its bound.
    cam.root.WriteFile("/tmp/ne3codec-isp-adjust", "stall");
    // Empties the peer first, so that a liveness message found later comes from the poll.
    cam.Received(*cam.mai, 100);
    // The step starts normally; that the ISP stays silent can only be found out by polling.
    EXPECT_EQ(cam.cv->AdjustISP(2), 0);
    // A second step meanwhile is refused; the first goes on.
    EXPECT_EQ(cam.cv->AdjustISP(3), -1);
    std::vector<int> flags = AdjustResults(cam, 300);
    // This flag belongs to the refused step 3. The one for step 2 is still to come, which is why
    // two are awaited below.
    EXPECT_EQ(flags, std::vector<int>{1});
    // Waits at most 120 * 500 ms, or 60 s, for the poll to give up. The tasks that do the polling
    // run inside AdjustResults.
    for (int i = 0; i < 120 && flags.size() < 2; ++i) {
        std::vector<int> more = AdjustResults(cam, 500);
        flags.insert(flags.end(), more.begin(), more.end());
    }
    EXPECT_EQ(flags, (std::vector<int>{1, 1}));
    bool liveness = false;
    for (const auto& d : cam.Received(*cam.mai, 100)) {
        MsgInt m;
        memset(&m, 0, sizeof(m));
        memcpy(&m, d.data(), std::min(d.size(), sizeof(m)));
        if (m.hdr.id == MSG_Liveness && m.value == CCVThr::ADJUST_LIVENESS_MS) liveness = true;
    }
    EXPECT_TRUE(liveness);
}

TEST(PrivacyMask, ZonesReachTheMaskMemoryAndZeroClearsIt)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    IspCamera cam("update QuendaWebOSD set value='1&4&176&120&176&240&352&240&352&120' where key='PMZone'");
    ASSERT_EQ(cam.Start(), 0);
    ASSERT_EQ(cam.cv->ApplyPrivacyMask(), 0);
    const uint8_t* mem = CCodecCore::Instance()->MaskMemory();
    EXPECT_EQ(memcmp(mem, "MASK", 4), 0);
    // The memory is a 32-byte header followed by slots of 32 bytes. The first zone goes into slot
    // 19, and slot 18 below it must stay unused.
    const uint8_t* slot = mem + 32 + 32 * 19;
    // (960, 540), (960, 1080), (1920, 1080), (1920, 540) on the 1920x1080 frame.
    const uint8_t expected[] = {1, 0, 0, 0, 0xC0, 3, 0x1C, 2, 0xC0, 3, 0x38, 4, 0x80, 7, 0x38, 4, 0x80, 7, 0x1C, 2,
                                1, 0, 0, 0, 16, 128, 128, 0, 0, 0, 0, 0};
    // Zone points are given on a 352x240 grid and scaled to the frame: 176 * 1920 / 352 = 960,
    // stored low byte first as C0 03, and 120 * 1080 / 240 = 540, stored as 1C 02.
    EXPECT_EQ(std::vector<uint8_t>(slot, slot + 32), std::vector<uint8_t>(expected, expected + 32));
    EXPECT_EQ(mem[32 + 32 * 18], 0);

    cam.Sql("update QuendaWebOSD set value='0' where key='PMZone'");
    ASSERT_EQ(cam.cv->ApplyPrivacyMask(), 0);
    EXPECT_EQ(mem[32 + 32 * 19], 0);
    // With no zone left, the header's mark is cleared along with the slot.
    EXPECT_EQ(mem[0], 0);

    // Five zones: the first four are drawn, in text order from slot 19 down.
    cam.Sql("update QuendaWebOSD set value='5&4&11&1&11&1&11&1&11&1&4&22&2&22&2&22&2&22&2&4&33&3&33&3&33&3&33&3"
            "&4&44&4&44&4&44&4&44&4&4&55&5&55&5&55&5&55&5' where key='PMZone'");
    ASSERT_EQ(cam.cv->ApplyPrivacyMask(), 0);
    // Slots fill downwards while zones count up, so zone 1 is in slot 19 and zone 4 in slot 16.
    for (int s = 19, zone = 1; s >= 16; --s, ++zone) {
        EXPECT_EQ(mem[32 + 32 * s], 1) << s;
        // Bytes 4 and 5 of a slot are the first point's x. Zone 1 has 11 * 1920 / 352 = 60, and
        // the others 120, 180 and 240; the mask keeps x even, though these already are.
        EXPECT_EQ(mem[32 + 32 * s + 4] | mem[32 + 32 * s + 5] << 8, 11 * zone * 1920 / 352 & ~1) << s;
    }
    // The fifth zone would belong in this slot; it must be left out without disturbing the four
    // before it.
    EXPECT_EQ(mem[32 + 32 * 15], 0);
}
