// The camera/video thread's image side: the image settings sent to the
// ISP, the reaction to changed capture settings with its restarts, mirror
// and flip, the ISP calibration and the privacy mask.
#include "CVThr.h"
#include "Compressor.h"
#include "KeyValueQuery.h"
#include "Ne3Codec.h"
#include "QuendaOSD.h"
#include "Sqlite3Wrap.h"
#include "SysExec.h"
#include "SysPath.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SetISPReset writes this marker and SendISPResetIfNecessary consumes it, so the request outlives
// the service that made it.
const char kISPRestartMarker[] = "/tmp/ISPRestarted";
const char kChangeParamMarker[] = "/tmp/changeparamfile";
// Nine records of eight bytes: register, width code and value, each least significant byte first.
// SaveISPAdjust writes the file and LoadISPAdjust reads it back, so both must agree on the layout.
const char kCalibrationFile[] = "/usr/local/orvix/ISPCalibration2.dat";
// Read only when the newer file cannot be opened. Its width codes are ignored and each record is
// written as one byte.
const char kOldCalibrationFile[] = "/usr/local/orvix/ISPCalibration.dat";

enum { ISP_RESULT_SIZE = 1024, CALIBRATION_RECORDS = 9, OLD_CALIBRATION_RECORDS = 10, CALIBRATION_RECORD = 8 };

// One image setting: its QuendaWebOSD key, its field of CapExtConfig and
// the manager's handler, in the order they are applied.
struct ImageSetting {
    const char* key;
    int field;
    CQuendaISPCtrlCmdMgr::Handler handler;
};
// An entry's position is also its bit in m_nImageKeysOwed, so "AGC" at index 3 owes bit 8. Moving
// entries changes the order in which the ISP gets the commands.
const ImageSetting kImageSettings[] = {
    {"IRIS", 0, &CQuendaISPCtrlCmdMgr::ChangeIris},
    {"BLC", 1, &CQuendaISPCtrlCmdMgr::ChangeBLC},
    {"DYNAMICRANGE", 2, &CQuendaISPCtrlCmdMgr::ChangeDRE},
    {"AGC", 3, &CQuendaISPCtrlCmdMgr::ChangeAGC},
    {"EXPOSURECONTROL", 4, &CQuendaISPCtrlCmdMgr::ChangeExpCtrl},
    {"MINSHUTTER", 5, &CQuendaISPCtrlCmdMgr::ChangeMinShutter},
    {"MAXSHUTTER", 6, &CQuendaISPCtrlCmdMgr::ChangeMaxShutter},
    {"FLICKERLESS", 7, &CQuendaISPCtrlCmdMgr::ChangeFlickerless},
    {"WHITEBALANCE", 8, &CQuendaISPCtrlCmdMgr::ChangeWB},
    {"ATWINOUTSET", 9, &CQuendaISPCtrlCmdMgr::ChangeATWInOut},
    {"WBMANUAL_RED", 10, &CQuendaISPCtrlCmdMgr::ChangeMWBR},
    {"WBMANUAL_BLUE", 11, &CQuendaISPCtrlCmdMgr::ChangeMWBB},
    {"THREEDDNR", 12, &CQuendaISPCtrlCmdMgr::Change3DNR},
    {"SHARPNESS", 13, &CQuendaISPCtrlCmdMgr::ChangeSharpness},
    {"COLORSATURATION", 14, &CQuendaISPCtrlCmdMgr::ChangeSaturation}};
const size_t kImageSettingCount = sizeof(kImageSettings) / sizeof(kImageSettings[0]);
static_assert(kImageSettingCount <= 32, "one bit of the owed keys each");

// Writes "1" into a marker file; 0, or -1 when it cannot be created.
int WriteMarker(const char* path)
{
    int fd = open(CSysPath(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t n = write(fd, "1", 1);
    close(fd);
    // A failed write returns -1 but leaves an empty file behind, which SendISPResetIfNecessary
    // tells apart from a written marker.
    return n == 1 ? 0 : -1;
}

void Reboot()
{
    const char* const argv[] = {"reboot", nullptr};
    CSysExec::Spawn(argv);
}

// The write of an n-byte value (1, 2 or 4) to calibration register reg.
QuendaISPCtrl CalibrationWrite(uint16_t reg, int n, uint32_t value)
{
    QuendaISPCtrl c;
    memset(&c, 0, sizeof(c));
    uint8_t len = (uint8_t)(n + 8);
    c.SetLength(len);
    const uint8_t head[] = {len, 0x01, (uint8_t)(n + 5), QuendaISPCtrl::OP_WRITE, 0x08, (uint8_t)(reg >> 8),
                            (uint8_t)reg};
    memcpy(c.byte + 4, head, sizeof(head));
    for (int i = 0; i < n; ++i) c.byte[11 + i] = (uint8_t)(value >> (8 * i));
    c.Seal();
    return c;
}

// Message 8009 to "Web": flag 0 when the step succeeded, 1 when not.
void ReplyAdjust(CCVThr* cv, int flag)
{
    MsgHeader reply;
    memset(&reply, 0, sizeof(reply));
    memcpy(reply.sender, EP_CAMVIDEO, 4);
    reply.id = MSG_ISPAdjustResult;
    reply.flag = (uint16_t)flag;
    cv->SendTo(EP_WEB, &reply, sizeof(reply));
}

// Reads four bytes, least significant first: 01 02 03 04 gives 0x04030201. The cast on the last
// byte keeps its top bit from being shifted into the sign of an int.
uint32_t Get32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

// Returns 0 only when the marker was written. CapConfigRead depends on this to choose between
// ending the service and rebooting.
int RemainISPParamStatusToFile()
{
    return WriteMarker(kChangeParamMarker);
}

// Sends the commands in list order. The replies are discarded, so a caller does not learn whether
// the ISP took them.
void CCVThr::SendISPCommands(const std::vector<QuendaISPCtrl>& cmds)
{
    for (const QuendaISPCtrl& c : cmds) {
        uint8_t result[ISP_RESULT_SIZE] = {};
        ne3_cl_cam_ctrl(&c, result);
    }
}

// Sends all fifteen image settings from m_stCapExtConfig, so new values must be stored there
// first. A handler that fails is logged and the rest still go out. The only error returned is a
// missing manager.
int CCVThr::ApplyCapConfig()
{
    CQuendaISPCtrlCmdMgr* mgr = CQuendaISPCtrlCmdMgr::InitInstance();
    if (!mgr) return -1;
    std::vector<QuendaISPCtrl> list;
    for (const ImageSetting& s : kImageSettings)
        if ((mgr->*s.handler)(m_stCapExtConfig.Value[s.field], list) != 0)
            SendLogF(LOG_LVL_WARNING, "ISP setting %s not applied", s.key);
    SendISPCommands(list);
    return 0;
}

int CCVThr::SetISPConfS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->SetISPConf((MsgStr*)msg);
}

// Takes text of the form "KEY:value" but uses only the key. "AGC:5" sets bit 3 of the owed keys
// and asks for a READ_IMAGE read, where ImageConfigRead works through the owed bits.
int CCVThr::SetISPConf(MsgStr* msg)
{
    const char* text = MsgStrText(msg);
    const char* colon = strchr(text, ':');
    if (!colon) {
        // Text without a colon names no setting; the mask is still drawn afresh before the message
        // is refused.
        ApplyPrivacyMask();
        return -1;
    }
    // The value comes from the database, which the sender has written. Only
    // the settings with a handler are owed: any other key is refused.
    const size_t keyLen = (size_t)(colon - text);
    for (size_t i = 0; i < kImageSettingCount; ++i) {
        // The lengths are compared first because strncmp over keyLen characters alone would let a
        // mere prefix match: "WB" would pass for "WBMANUAL_RED".
        if (strlen(kImageSettings[i].key) != keyLen || strncmp(kImageSettings[i].key, text, keyLen) != 0) continue;
        // Bits add up, so several messages that arrive before a read succeeds are all served by
        // that one read.
        m_nImageKeysOwed |= 1u << i;
        return ReadSettings(READ_IMAGE);
    }
    m_logPacer.Log(LOG_LVL_WARNING, "ISP setting key", "ISP setting \"%.*s\" refused: no image setting has that key",
                   (int)(keyLen < 32 ? keyLen : 32), text);
    ApplyPrivacyMask();
    return -1;
}

// Applies the owed settings with fresh database values. A busy database returns READ_BUSY with the
// owed bits kept for a later try; any other read failure drops them, redraws the mask and returns
// -1.
int CCVThr::ImageConfigRead()
{
    CapConfig cap;
    CapExtConfig ext;
    memset(&cap, 0, sizeof(cap));
    memset(&ext, 0, sizeof(ext));
    if (DBCapConfigRead(&cap, &ext) != 0) {
        if (CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
        m_nImageKeysOwed = 0;
        ApplyPrivacyMask();
        return -1;
    }
    int rc = 0;
    CQuendaISPCtrlCmdMgr* mgr = CQuendaISPCtrlCmdMgr::InitInstance();
    if (!mgr) rc = -1;
    for (size_t i = 0; i < kImageSettingCount; ++i) {
        const ImageSetting& s = kImageSettings[i];
        // Without a manager nothing is sent, yet the loop runs out, the values are stored and the
        // mask is drawn; the function then returns -1.
        if (!mgr || !(m_nImageKeysOwed & 1u << i)) continue;
        std::vector<QuendaISPCtrl> list;
        if ((mgr->*s.handler)(ext.Value[s.field], list) != 0)
            SendLogF(LOG_LVL_WARNING, "ISP setting %s not applied", s.key);
        SendISPCommands(list);
    }
    m_nImageKeysOwed = 0;
    // Only the image values are taken over. Differences in the other fields, such as mirror or
    // EIS, must remain visible to CapConfigRead, which finds changes by comparing with this
    // member.
    memcpy(m_stCapExtConfig.Value, ext.Value, sizeof(int32_t) * CapExtConfig::IMAGE_VALUES);
    int mask = ApplyPrivacyMask();
    return rc != 0 ? rc : mask;
}

// Compares the stored settings with those in the database, stores the new ones, then runs the
// reactions in a fixed order, the restarts last. After a failed read all change flags stay false,
// so none of the reactions that depend on them run.
int CCVThr::CapConfigRead()
{
    CapConfig cap;
    CapExtConfig ext;
    memset(&cap, 0, sizeof(cap));
    memset(&ext, 0, sizeof(ext));
    int rc = DBCapConfigRead(&cap, &ext);
    // A busy database leaves before anything is stored or applied, so a repeated call still sees
    // every change.
    if (rc != 0 && CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
    bool image = false, tvOut = false, eis = false, mirror = false, pivot = false, wdr = false, sensor = false,
         captureMode = false, preset = false, crossed = false;
    if (rc == 0) {
        // These are references to the members, not copies. All comparisons must be done before the
        // members are overwritten below, or every change would disappear.
        const CapConfig& oc = m_stCapConfig;
        const CapExtConfig& oe = m_stCapExtConfig;
        auto changed = [&](int f) { return ext.Value[f] != oe.Value[f]; };
        image = memcmp(ext.Value, oe.Value, sizeof(int32_t) * CapExtConfig::IMAGE_VALUES) != 0;
        tvOut = cap.VideoStandard != oc.VideoStandard;
        eis = changed(CapExtConfig::EIS);
        mirror = changed(CapExtConfig::MIRROR) || changed(CapExtConfig::VFLIP);
        pivot = changed(CapExtConfig::PIVOT);
        // A WDR change counts only if the new framerate is at most 30. Changed alone at 60 it is
        // neither listed nor stored, so it still shows as a difference once the framerate drops.
        wdr = changed(CapExtConfig::WDR) && cap.SensorFramerate <= 30;
        sensor = cap.SensorFramerate != oc.SensorFramerate;
        // True only when the framerate passes the limit of 30: 30 to 60 or 60 to 30 does, 25 to 30
        // does not. The streamer is told to stop in that case.
        crossed = sensor && (cap.SensorFramerate > 30) != (oc.SensorFramerate > 30);
        captureMode = cap.CapTureMode != oc.CapTureMode;
        preset = strncmp(ext.Preset, oe.Preset, sizeof(ext.Preset) - 1) != 0;

        std::string list;
        const std::pair<bool, const char*> entries[] = {
            {image, "ISP"},      {tvOut, "TV-Out"},           {eis, "EIS"},
            {mirror, "Mirror, V-Flip"}, {pivot, "Pivot"},     {wdr, "WDR"},
            {sensor, "Sensor Framerate"}, {captureMode, "Capture Mode"}, {preset, "Install Preset"}};
        for (const auto& e : entries) {
            if (!e.first) continue;
            if (!list.empty()) list += ", ";
            list += e.second;
        }
        // With no watched change the members keep their old contents, even if some other field of
        // the two structures differs.
        if (!list.empty()) {
            SendLogF(LOG_LVL_INFO, "Config Update (%s)", list.c_str());
            m_stCapConfig = cap;
            m_stCapExtConfig = ext;
        }
    } else {
        m_logPacer.Log(LOG_LVL_WARNING, "read VideoSource",
                       "Fail to read the capture settings (VideoSource, System, QuendaWebOSD): they stay as they were");
    }
    // Comes after the members have been updated, and runs even when the read failed.
    RecreateCodecsIfNecessary(nullptr);

    // Resets the stored privacy zones when the picture's geometry changes; switching EIS off keeps
    // them. This must precede the ApplyPrivacyMask call in the mirror branch, which reads PMZone
    // back from the database.
    if ((eis && ext.Value[CapExtConfig::EIS]) || mirror || pivot || captureMode) {
        CSqlite3Wrap u;
        u.Sqlite3_exec(m_pDB, "update QuendaWebOSD set value='0' where key='PMZone'");
    }
    if (pivot) {
        if (m_pStatusBlock) m_pStatusBlock->pivot = (uint8_t)GetPivot();
        CheckCommonParamFile(0);
    }
    if (tvOut) ApplyTVOut();
    if (image) ApplyCapConfig();
    if (mirror) {
        ApplyMirrorVFlip();
        ApplyPrivacyMask();
    }
    if (eis) {
        // New encoders start without text: they get the overlay as the user
        // set it, as a recreated encoder does.
        std::set<int> profiles = GetProfiles();
        // The set of profiles was taken before this deletion, so exactly the encoders that existed
        // are created again.
        DelProfileCodecs(profiles);
        CreateProfileCodecs(profiles);
        if (!GetPivot())
            for (int e : profiles) ReapplyOverlay(e);
    }
    if (mirror) {
        MsgHeader vca;
        memset(&vca, 0, sizeof(vca));
        memcpy(vca.sender, EP_CAMVIDEO, 4);
        vca.id = MSG_ConfigUpdate;
        vca.flag = CFG_VCA;
        SendTo(EP_ANALYTICS, &vca, sizeof(vca));
        SendCommand(EP_PTZ, CMD_OrientationChanged);
    }
    if (crossed) {
        MsgInt stop;
        memset(&stop, 0, sizeof(stop));
        memcpy(stop.hdr.sender, EP_CAMVIDEO, 4);
        stop.hdr.id = MSG_Command;
        stop.hdr.flag = CMD_StopService;
        SendTo(EP_STREAMER, &stop, sizeof(stop));
    }
    // The lens is held and the ISP marker written before the service ends, so that the next start
    // can find the marker. If the parameter marker cannot be written, the device reboots instead.
    if (wdr || sensor || preset) {
        SendCommand(EP_PTZ, CMD_LensHold);
        SetISPReset();
        if (RemainISPParamStatusToFile() == 0)
            CCompressor::EndService(0);
        else
            Reboot();
    }
    // Encoders and streaming are stopped first, then the four other endpoints are told to leave
    // their loops, and this thread is stopped last because it sends those messages.
    if (captureMode) {
        DelProfileCodecs(GetProfiles());
        RequestStopStreaming(-1);
        for (const char* dest : {EP_AUDIOIN, EP_AUDIOOUT, EP_ENCODER, EP_ANALYTICS}) {
            MsgHeader exitLoop;
            memset(&exitLoop, 0, sizeof(exitLoop));
            memcpy(exitLoop.sender, EP_CAMVIDEO, 4);
            exitLoop.id = MSG_ExitLoop;
            SendTo(dest, &exitLoop, sizeof(exitLoop));
        }
        StopThread();
    }
    CQuendaOSD::SetQuendaOSDAreaS(m_nModelClass, m_stCapConfig.CapTureMode);
    return rc == 0 ? 0 : -1;
}

// Bit 0 is mirror and bit 1 is vertical flip, so both together give mode 3. The values come from
// the stored settings, which must be up to date.
int CCVThr::ApplyMirrorVFlip()
{
    int mode = (m_stCapExtConfig.Value[CapExtConfig::MIRROR] ? 1 : 0) |
               (m_stCapExtConfig.Value[CapExtConfig::VFLIP] ? 2 : 0);
    return ne3_cl_post_invert_picture(mode) < 0 ? -1 : 0;
}

// Returns the register's value, or 0 on any failure, so a caller cannot tell a failed query from a
// register that holds 0.
uint32_t CCVThr::QueryISPReg(QuendaISPCtrl* cmd)
{
    uint8_t result[ISP_RESULT_SIZE] = {};
    if (!cmd || ne3_cl_cam_ctrl(cmd, result) < 0) return 0;
    // Byte 6 counts two more than the data bytes. With result[6] = 4 there are two; 0x34, 0x12
    // from byte 8 on give 0x1234. Counts outside 0 to 4 are refused, which keeps the shifts within
    // 32 bits.
    int n = result[6] - 2;
    if (n < 0 || n > 4) return 0;
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value |= (uint32_t)result[8 + i] << (8 * i);
    return value;
}

void CCVThr::SetISPReset()
{
    WriteMarker(kISPRestartMarker);
}

// Returns -1 when there is no marker, otherwise 0. The marker is removed before the command goes
// out, so one marker leads to one lens reinitialisation.
int CCVThr::SendISPResetIfNecessary()
{
    struct stat st;
    if (stat(CSysPath(kISPRestartMarker), &st) != 0) return -1;
    // An empty marker sends no command and stays in place.
    if (st.st_size == 0) return 0;
    unlink(CSysPath(kISPRestartMarker));
    SendCommand(EP_PTZ, CMD_LensReinit);
    return 0;
}

// Writes the kept calibration back to the ISP. The whole file is read before the first register is
// written, so a short file changes nothing. A newer file that opens but is too short gives -1
// without a try at the old one.
int CCVThr::LoadISPAdjust()
{
    uint8_t buf[OLD_CALIBRATION_RECORDS * CALIBRATION_RECORD];
    size_t records;
    bool old = false;
    FILE* f = fopen(CSysPath(kCalibrationFile), "rb");
    if (f) {
        records = CALIBRATION_RECORDS;
        if (fread(buf, CALIBRATION_RECORD, records, f) != records) {
            fclose(f);
            return -1;
        }
    } else {
        f = fopen(CSysPath(kOldCalibrationFile), "rb");
        if (!f) return -1;
        // The length decides the number of records: 75 bytes give nine, with three left over and
        // ignored. An empty old file gives none and still counts as success.
        long len = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
        if (len < 0 || fseek(f, 0, SEEK_SET) != 0) {
            fclose(f);
            return -1;
        }
        // The buffer holds ten records; a longer file gives its first ten.
        records = (size_t)len / CALIBRATION_RECORD;
        if (records > OLD_CALIBRATION_RECORDS) records = OLD_CALIBRATION_RECORDS;
        if (fread(buf, CALIBRATION_RECORD, records, f) != records) {
            fclose(f);
            return -1;
        }
        old = true;
    }
    fclose(f);
    for (size_t r = 0; r < records; ++r) {
        const uint8_t* rec = buf + r * CALIBRATION_RECORD;
        // Bytes 44 4C at the start of a record mean register 0x4C44.
        uint16_t reg = (uint16_t)(rec[0] | rec[1] << 8);
        uint16_t code = (uint16_t)(rec[2] | rec[3] << 8);
        int n = 1;
        // Code 1 means one byte, code 2 four, and code 0 two, except for these two registers,
        // which get one. The codes are those SaveISPAdjust stores.
        if (!old && code == 0) n = reg == 0x4C44 || reg == 0x4C45 ? 1 : 2;
        if (!old && code == 2) n = 4;
        QuendaISPCtrl c = CalibrationWrite(reg, n, Get32(rec + 4));
        uint8_t result[ISP_RESULT_SIZE] = {};
        ne3_cl_cam_ctrl(&c, result);
    }
    return 0;
}

// Starts a calibration step and runs it as far as it goes without waiting. A return of 0 may mean
// the step is still polling; the outcome reaches "Web" through ReplyAdjust. An empty command list
// counts as a failure.
int CCVThr::AdjustISP(int step)
{
    // One step at a time: the ISP follows one handshake.
    if (m_adjust.active) {
        SendLogF(LOG_LVL_WARNING, "ISP calibration step %d refused: step %d runs", step, m_adjust.step);
        ReplyAdjust(this, 1);
        return -1;
    }
    CQuendaISPCtrlCmdMgr* mgr = CQuendaISPCtrlCmdMgr::InitInstance();
    std::vector<QuendaISPCtrl> cmds;
    if (!mgr || mgr->AdjustISP(step, cmds) != 0 || cmds.empty()) {
        ReplyAdjust(this, 1);
        return -1;
    }
    // A fresh state keeps the counters and the last written value of an earlier step out of this
    // one.
    m_adjust = AdjustState();
    m_adjust.active = true;
    m_adjust.step = step;
    m_adjust.cmds.swap(cmds);
    return ContinueAdjust();
}

int CCVThr::ContinueAdjustS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CCVThr*>(obj)->ContinueAdjust();
}

// Works through the step's commands from a.next on. A write remembers its first data byte, and a
// following read is answered once the reply holds that byte plus one: after writing 3, the read
// waits for 4. A reply of 255 ends the step as failed.
int CCVThr::ContinueAdjust()
{
    // The loop goes on between polls: a poll that is not yet answered comes
    // again in 500 ms from the timer queue, a bounded number of times.
    AdjustState& a = m_adjust;
    while (a.next < a.cmds.size()) {
        const QuendaISPCtrl& c = a.cmds[a.next];
        uint8_t result[ISP_RESULT_SIZE] = {};
        ne3_cl_cam_ctrl(&c, result);
        if (c.byte[7] == QuendaISPCtrl::OP_READ) {
            if (result[8] == 255) return EndAdjust(1);
            if (result[8] == a.lastWritten + 1) {
                // Repeats counts the polls of a single read, so the next read starts with its full
                // allowance.
                a.repeats = 0;
                ++a.next;
            } else if (++a.repeats >= ADJUST_POLL_LIMIT) {
                SendLogF(LOG_LVL_WARNING, "ISP calibration step %d: no answer", a.step);
                return EndAdjust(1);
            } else {
                // This path returns before the count at the end of the loop, so it counts its own
                // pass. Passes run across the whole step, and every tenth one reports liveness.
                if (++a.passes % 10 == 0) SendLiveness(ADJUST_LIVENESS_MS);
                // a.next is not advanced, so the same read is sent again when the task runs. The
                // step stays active meanwhile, which makes AdjustISP refuse another one.
                m_delayQueue.AddTask(ContinueAdjustS, this, nullptr, ADJUST_POLL_US);
                return 0;
            }
        } else {
            // Byte 11 is the first data byte of a write, as laid out in CalibrationWrite.
            a.lastWritten = c.byte[11];
            ++a.next;
        }
        if (++a.passes % 10 == 0) SendLiveness(ADJUST_LIVENESS_MS);
    }
    return EndAdjust(0);
}

int CCVThr::EndAdjust(int flag)
{
    ReplyAdjust(this, flag);
    // From here on AdjustISP accepts a new step. The step number stays readable for the test that
    // follows.
    m_adjust.active = false;
    // Only a completed calibration replaces the kept one.
    if (flag == 0 && m_adjust.step == 4) m_delayQueue.AddTask(SaveISPAdjustS, this, nullptr, ADJUST_SAVE_US);
    return flag ? -1 : 0;
}

int CCVThr::SaveISPAdjustS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CCVThr*>(obj)->SaveISPAdjust();
}

// Runs the manager's step 0 commands and turns each read's reply into one record of the
// calibration file. The file is written only if exactly nine records, 72 bytes, came together.
int CCVThr::SaveISPAdjust()
{
    CQuendaISPCtrlCmdMgr* mgr = CQuendaISPCtrlCmdMgr::InitInstance();
    std::vector<QuendaISPCtrl> cmds;
    if (!mgr || mgr->AdjustISP(0, cmds) != 0 || cmds.empty()) return -1;
    std::vector<uint8_t> file;
    for (const QuendaISPCtrl& c : cmds) {
        uint8_t r[ISP_RESULT_SIZE] = {};
        ne3_cl_cam_ctrl(&c, r);
        if (c.byte[7] != QuendaISPCtrl::OP_READ) continue;
        // Replies carry their data least significant byte first, as writes do.
        uint32_t value = 0;
        uint16_t code = 0;
        // Byte 4 of the reply is five more than its number of data bytes: 6, 7 and 9 stand for
        // one, two and four. Two-byte values keep code 0, which LoadISPAdjust maps back to a
        // width.
        if (r[4] == 6) {
            value = r[8];
            code = 1;
        } else if (r[4] == 7) {
            value = r[8] | r[9] << 8;
        } else if (r[4] == 9) {
            value = Get32(r + 8);
            code = 2;
        }
        // The command holds the register high byte first and the file low byte first, so bytes 10
        // and 9 change places.
        const uint8_t rec[CALIBRATION_RECORD] = {c.byte[10], c.byte[9], (uint8_t)code, (uint8_t)(code >> 8),
                                                 (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                                                 (uint8_t)(value >> 24)};
        file.insert(file.end(), rec, rec + sizeof(rec));
    }
    if (file.size() != CALIBRATION_RECORDS * CALIBRATION_RECORD) return -1;
    // A new file renamed over the old one: a failed write keeps the old.
    std::string tmp = std::string(kCalibrationFile) + ".new";
    FILE* f = fopen(CSysPath(tmp.c_str()), "wb");
    if (!f) return -1;
    bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    // The call stands before "&& ok" so that it runs even after an earlier failure; for fclose
    // this is what releases the file. The fsync puts the data on storage before the rename makes
    // it the kept calibration.
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(CSysPath(tmp.c_str()), CSysPath(kCalibrationFile)) != 0) {
        unlink(CSysPath(tmp.c_str()));
        SendLog(LOG_LVL_WARNING, "Fail to save ISP calibration");
        return -1;
    }
    return 0;
}

// A busy database is not an error to callers: the mask read is noted as owed for later and 0 is
// returned.
int CCVThr::ApplyPrivacyMask()
{
    const int rc = ReadPrivacyMask();
    if (rc != CBusyReads::READ_BUSY) return rc;
    m_busyReads.Owe(READ_MASK);
    return 0;
}

int CCVThr::ReadPrivacyMask()
{
    // The PTZ's screen stays whole until it restores the picture, which
    // reads the mask then.
    if (m_fScreenMasked) return 0;
    static const char* const kKeys[] = {"PMZone"};
    std::vector<std::string> values;
    CKeyValueQuery kv;
    if (!m_pDB || kv.GetStrValues(m_pDB, "QuendaWebOSD", kKeys, 1, values) != 0 || values.size() != 1)
        return m_pDB && CSqlite3::Busy(m_pDB) ? CBusyReads::READ_BUSY : -1;
    // Cleared only after the value has been read, so a busy or failed read leaves the areas and
    // the mask on screen as they were.
    m_privacyMask.ClearAreas();
    CPrivacyMaskParser parser;
    // An empty value means no zones and is not reported as malformed. Zones parsed before a fault
    // are still used.
    if (parser.ParseConf(values[0].c_str()) != 0 && !values[0].empty())
        m_logPacer.Log(LOG_LVL_WARNING, "PMZone",
                       "QuendaWebOSD PMZone \"%.64s\" is malformed: the %zu zones before the fault are drawn",
                       values[0].c_str(), parser.m_vAreas.size());
    if (parser.m_vAreas.empty()) {
        ne3_cl_post_clear_mask();
        return 0;
    }
    // The picture size to which the zones are mapped. Model class 0 has 1280 by 1024, or in
    // capture mode 2 a height of 720 with an offset of 152, half of the 304 lines of difference.
    int width = 1920, height = 1080, yOffset = 0;
    if (m_nModelClass == 0) {
        width = 1280;
        height = m_stCapConfig.CapTureMode == 2 ? 720 : 1024;
        yOffset = m_stCapConfig.CapTureMode == 2 ? 152 : 0;
    }
    // The zones must be remapped before they are added, since AddArea receives the picture
    // coordinates.
    parser.RemappingArea(width, height, 0, yOffset, GetPivot());
    size_t dropped = 0;
    for (const MaskArea& a : parser.m_vAreas)
        if (m_privacyMask.AddArea(&a, 16, 128, 128) != 0) ++dropped;
    if (dropped)
        m_logPacer.Log(LOG_LVL_WARNING, "PMZone count", "QuendaWebOSD PMZone has %zu zones: the first %zu drawn, %zu dropped",
                       parser.m_vAreas.size(), parser.m_vAreas.size() - dropped, dropped);
    tagNE3_CL_POST_MASK_MEM mem;
    memset(&mem, 0, sizeof(mem));
    // The mask is built in m_privacyMask and copied over whole, and only then switched on. Without
    // mask memory the function stops here and the new mask is not set.
    if (ne3_cl_post_get_mask_mem(&mem) < 0 || !mem.address) return -1;
    memcpy(mem.address, m_privacyMask.Buffer(), CPrivacyMask::SIZE);
    return ne3_cl_post_set_mask() < 0 ? -1 : 0;
}
