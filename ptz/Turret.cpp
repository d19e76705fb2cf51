/*
 * Brings up the link to the camera module, then runs the loop that exchanges frames with it.
 * InitPTZ registers the handlers, opens the module's port, waits for the warm-up and loads the
 * settings from the database; DoInitTask then queues the first commands. Commands wait in the
 * queue of m_pCamProtocol until RunMCULoop takes them out and writes them to the port. The same
 * loop passes each reply to ReportReply, which stores it or forwards it to the web front end.
 * Without an open port m_pCamProtocol is null, so methods that can be reached in that state test
 * it first.
 */
#include "Turret.h"
#include "KeyValueQuery.h"
#include "MonoClock.h"
#include "ProgramLifecycle.h"
#include "SimpleConfig.h"
#include "SpecQuery.h"
#include "Sqlite3Wrap.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

namespace {

// A 1440-byte datagram of the MsgStr shape from "PTZ".
void InitMsgStr(MsgStr* msg, int id, int flag)
{
    memset(msg, 0, sizeof(*msg));
    memcpy(msg->hdr.sender, EP_PTZ, sizeof(msg->hdr.sender));
    msg->hdr.id = (uint16_t)id;
    msg->hdr.flag = (uint16_t)flag;
}

} // namespace

CTurret::CTurret()
    : m_pRS485(nullptr), m_nPTZEnable(0), m_pCamProtocol(nullptr), m_nStepState(0), m_nRS485Support(0), m_bFeature(0),
      m_fRawPending(0), m_nPTZSupport(0), m_nLastMotion(MOTION_MOVE), m_nWarmUpLimitMs(WARMUP_LIMIT_MS)
{
    memset(m_anSerial, 0, sizeof(m_anSerial));
    memset(m_anSpeeds, 0, sizeof(m_anSpeeds));
    memset(m_szModel, 0, sizeof(m_szModel));
    memset(m_szMCUVersion, 0, sizeof(m_szMCUVersion));
    memset(m_szLiveVersion, 0, sizeof(m_szLiveVersion));
    memset(m_szFileVersion, 0, sizeof(m_szFileVersion));
}

CTurret::~CTurret()
{
    // The pointer is null when the port could not be opened: delete accepts that, but the call to
    // Close does not.
    if (m_pCamProtocol) m_pCamProtocol->Close();
    delete m_pCamProtocol;
    delete m_pRS485;
}

int CTurret::SendRetry(const char* dest, const void* data, int len, int attempts)
{
    for (int i = 0; i < attempts; ++i) {
        // Only a positive result counts as sent. The pause also follows the last failed try, so
        // 100 attempts take at least a second.
        if (SendTo(dest, data, len) > 0) return 0;
        usleep(10000);
    }
    return -1;
}

int CTurret::InitPTZ()
{
    RegMsgHandler(MSG_Command, OnPTZControlS);
    RegMsgHandler(MSG_ConfigUpdate, OnConfigChangedS);
    RegMsgHandler(MSG_CameraModule, OnCameraSequenceS);
    RegMsgHandler(MSG_SetConf, OnDayNightS);
    RegMsgHandler(MSG_GBTCommand, OnCmdFuncMsgS);
    InitMsgSvr(EP_PTZ, 1);
    AddListener();

    // A protocol that cannot be loaded leaves the camera module to take
    // every command, as on a camera without RS-485.
    m_pRS485 = new CPTZProtocol();
    if (m_pRS485->LoadProtocolFile() != 0) SendLogF(LOG_LVL_WARNING, "The RS-485 protocol cannot be loaded");

    // Has to come before the protocol object is built, because its constructor takes the model
    // name. If the read fails the name keeps its earlier content, which is empty at first.
    ReadModelName();

    delete m_pCamProtocol;
    m_pCamProtocol = new CQDx4300RProtocol(m_szModel);
    if (m_pCamProtocol->OpenModuleLine() != 0) {
        SendLogF(LOG_LVL_WARNING, "Cannot open the camera module's serial port");
        fprintf(stderr, "[Turret] cannot open the camera module's serial port\n");
        delete m_pCamProtocol;
        m_pCamProtocol = nullptr;
        return INIT_NO_PORT;
    }
    m_pCamProtocol->SetRelayAck(1);
    m_pRS485->SetModule(m_pCamProtocol);

    WarmUp();
    // Fills m_bFeature, which the next line tests; in the other order InitDNABF would never run at
    // start-up.
    ReadFeatures();
    if (m_bFeature & FEAT_DNABF) InitDNABF();
    m_pCamProtocol->InitTables();
    OnOrientationChanged(nullptr);

    static const char* const rs485Key[] = {"RS485Support"};
    CKeyValueQuery kv;
    kv.SetConversion(CKeyValueQuery::GetInt);
    if (kv.GetValues(m_pDB, rs485Key, &m_nRS485Support, 1) != 0)
        SendLogF(LOG_LVL_WARNING, "Cannot read SpecialFeature: RS-485 support stays %d", m_nRS485Support);
    CSpecQuery spec;
    if (spec.GetValues(m_pDB, "select PTZSupport from Spec", &m_nPTZSupport, 1) != 0)
        SendLogF(LOG_LVL_WARNING, "Cannot read Spec: PTZ support stays %d", m_nPTZSupport);

    // Needs the row just read: without it m_anSerial would still hold the zeros of the constructor
    // and the module would be sent "0/0/0/0".
    if (ReadPTZConfig() == 0 && m_nRS485Support == 1) QueueSetProtocol();

    RegisterMsgHandlers();
    ApplySpeeds();
    return 0;
}

int CTurret::ReadRows(CSqlite3Wrap& q, const char* what)
{
    // A query that succeeds but finds nothing also fails here, so callers may use row 0 without
    // testing the count.
    if (q.GetTable(m_pDB) == 0 && q.Rows() >= 1) return 0;
    SendLogF(LOG_LVL_WARNING, "Cannot read %s (%s): the settings stay as they were", what,
             q.ErrMsg() ? q.ErrMsg() : "no row");
    return -1;
}

int CTurret::ReadModelName()
{
    CSqlite3Wrap q;
    q.SetSQL("SELECT ModelName FROM System");
    if (ReadRows(q, "the model name") != 0) return -1;
    const char* model = q.Cell(0, 0);
    // A NULL cell gives an empty name, and a longer name is cut to 127 characters.
    snprintf(m_szModel, sizeof(m_szModel), "%s", model ? model : "");
    return 0;
}

int CTurret::ReadPTZConfig()
{
    CSqlite3Wrap q;
    q.SetSQL("SELECT * FROM PTZConfig");
    if (ReadRows(q, "PTZConfig") != 0) return -1;
    auto cell = [&q](int c) {
        const char* v = q.Cell(0, c);
        return v ? (int)strtol(v, nullptr, 10) : -1;
    };
    // The cells are taken by position from SELECT *, so the code depends on the column order of
    // the table. Text without leading digits gives 0, which sets it apart from the -1 of a NULL
    // cell.
    m_nPTZEnable = cell(1);
    for (int i = 0; i < 4; ++i) m_anSerial[i] = cell(8 + i);
    return 0;
}

int CTurret::QueueSetProtocol()
{
    if (!m_pCamProtocol) return -1;
    char text[64];
    // Baud rate 9600 with 8 data bits, parity 0 and 1 stop bit gives "9600/8/0/1". Four ints of at
    // most 11 characters and three slashes always fit the 64 bytes.
    snprintf(text, sizeof(text), "%d/%d/%d/%d", m_anSerial[0], m_anSerial[1], m_anSerial[2], m_anSerial[3]);
    return m_pCamProtocol->EnqueueCmd("SET_PROTOCOL", text, 0);
}

void CTurret::WarmUp()
{
    MsgStr osd;
    InitMsgStr(&osd, MSG_ShowOSD, 0);
    osd.len = 10;
    strcpy(osd.text, "WARMING UP");

    bool warming = false;
    long long startMs = 0;
    int status;
    for (;;) {
        // A stop during a long warm-up ends the notice and lets main stop.
        if (CProgramLifecycle::IsStopRequested()) break;
        // Set again before each query: 3 is neither 0 nor 2, so a query that leaves it untouched
        // counts as still warming up.
        status = 3;
        bool queried = m_pCamProtocol->QueryWarmUpStatus(&status) == 0;
        // A failure of the very first query gives up at once, before a notice was shown. Once the
        // module has reported warming up, a failed query is tolerated and the loop goes on until
        // the limit.
        if (!queried && !warming) {
            SendLogF(LOG_LVL_ERROR, "Failed to read status of Warming-Up");
            return;
        }
        if (status == 0) break;
        if (status == 2) {
            MsgStr reboot = osd;
            reboot.hdr.id = MSG_Command;
            reboot.hdr.flag = CMD_Reboot;
            reboot.len = 0;
            // Status 2 is the module's error: the main process is asked to reboot, and the method
            // returns without clearing the notice.
            SendRetry(EP_MAIN, &reboot, sizeof(reboot), 100);
            SendLogF(LOG_LVL_ERROR, "Reboot!! WarmUp Error");
            return;
        }
        // Also a module that keeps answering "warming" is taken as ready
        // once the limit has passed, so that start-up goes on.
        if (warming && CMonoClock::NowNs() / 1000000 - startMs > m_nWarmUpLimitMs) {
            SendLogF(LOG_LVL_ERROR, "Time out for checking status of warming up");
            break;
        }
        // With 6000 tries 10 ms apart, a single pass can wait about a minute for the receiver to
        // take the notice.
        SendRetry(EP_CAMVIDEO, &osd, sizeof(osd), 6000);
        if (!warming) {
            warming = true;
            // The limit counts from the end of the first notice, not from the first query, so the
            // time spent sending that notice is not part of it.
            startMs = CMonoClock::NowNs() / 1000000;
        }
        sleep(1);
    }
    // An empty text ends the notice. It is also sent when the module was ready at the first query
    // and no notice was shown.
    osd.len = 0;
    SendRetry(EP_CAMVIDEO, &osd, sizeof(osd), 100);
    if (status == 0) SendLogF(LOG_LVL_PROGRESS, "WarmUp status is complete!!");
}

void CTurret::ReadFeatures()
{
    int word = 0;
    if (m_pCamProtocol->QueryFeatures(&word) != 0) return;
    m_bFeature = (uint8_t)word;
    printf("D-Zoom: %d, D-Effect: %d, PIP: %d, Stabilizer: %d, DNABF: %d, DNAFOffSet: %d\n", m_bFeature & 1,
           (m_bFeature >> 1) & 1, (m_bFeature >> 2) & 1, (m_bFeature >> 3) & 1, (m_bFeature >> 4) & 1,
           (m_bFeature >> 5) & 1);
    char value[8];
    // Only the six bits printed above are stored. A feature byte of 0x11, for example, prints
    // D-Zoom and DNABF as 1 and stores "17"; the largest value, "63", fits the buffer easily.
    snprintf(value, sizeof(value), "%d", m_bFeature & 0x3F);
    CKeyValueQuery kv;
    kv.SetStrValue(m_pDB, "WebOSDFeature", value);
}

int CTurret::ReadSpeeds()
{
    CSqlite3Wrap q;
    q.SetSQL("SELECT PanSpeed, TiltSpeed, ZoomSpeed, FocusSpeed FROM PTZConfig");
    bool speeds = ReadRows(q, "the PTZ speeds") == 0;
    if (speeds) {
        for (int i = 0; i < 4; ++i) {
            // A speed the web front end never set counts as the slowest.
            const char* v = q.Cell(0, i);
            m_anSpeeds[i] = v ? (int)strtol(v, nullptr, 10) : 1;
        }
    }
    // Runs even when the speeds could not be read, so that each call also refreshes the model
    // name. The result is 0 only when both reads worked.
    bool model = ReadModelName() == 0;
    return speeds && model ? 0 : -1;
}

int CTurret::ApplySpeeds()
{
    if (ReadSpeeds() != 0 || !m_pCamProtocol) return -1;
    return m_pCamProtocol->SetSpeeds(m_anSpeeds);
}

int CTurret::DoInitTask()
{
    if (!m_pCamProtocol) return -1;
    // ReadSpeeds is called for its side effect: it reads the model name again when start-up could
    // not get it.
    if (!m_szModel[0]) ReadSpeeds();

    char text[NAME_SIZE + 32];
    // The prefix has 12 characters and the name at most 127. With "_LQ" and the terminator that
    // makes 143 of the 160 bytes, so the strcat below stays inside the buffer.
    snprintf(text, sizeof(text), "PRODUCT_SEL:%.127s", m_szModel);
    static const char* const lqKey[] = {"IMX140LQ_SENSOR"};
    int lq = 0;
    CKeyValueQuery kv;
    kv.SetConversion(CKeyValueQuery::GetInt);
    if (kv.GetValues(m_pDB, lqKey, &lq, 1) != 0) SendLogF(LOG_LVL_WARNING, "Cannot read SpecialFeature: sensor taken as not LQ");
    if (lq == 1) strcat(text, "_LQ");
    printf("%s\n", text);
    QueueModuleCmd(text, 1);

    ReapplyWebOSD();
    // Queued after the stored settings, in the same order as in LensReinitS, so the hold ends
    // behind them.
    QueueModuleCmd("ALGO_HOLD:OFF", 1);
    m_pCamProtocol->RunSequence("MCUVERSION", 1);
    // The delay is in microseconds, as the 500000 for half a second in OnLensReinit shows: the
    // autofocus task is due after 30 seconds.
    m_delayQueue.AddTask(OnePushAFS, this, 0, 30000000);
    return 0;
}

int CTurret::DoOwnTasks()
{
    // Runs the tasks that DoInitTask and OnLensReinit put into the timer queue. Only the message
    // thread may call it, since the queue has no lock here.
    m_delayQueue.HandleTasks();
    return 0;
}

int CTurret::QueueModuleCmd(const char* text, int startFlag)
{
    if (!m_pCamProtocol) return -1;
    int rc = m_pCamProtocol->EnqueueCmdText(text, startFlag);
    if (rc == CProtocolMgr::ERR_UNKNOWN) SendLogF(LOG_LVL_WARNING, "Unknown camera module command: %s", text);
    else if (rc == CProtocolMgr::ERR_ARGUMENT) SendLogF(LOG_LVL_WARNING, "Camera module command with an unknown argument: %s", text);
    return rc;
}

void CTurret::RunMCULoop()
{
    if (!m_pCamProtocol) return;
    bool lineFailed = false;
    while (m_fRunning) {
        MsgFrame frame;
        int r = m_pCamProtocol->ReadResponse(&frame, FRAME_SIZE, 1, CProtocolMgr::READ_PROBE);
        // A probe result of 1 is not yet a reply: the second read into the same frame replaces r,
        // and only if that is positive is the frame reported.
        if (r == 1) r = m_pCamProtocol->ReadResponse(&frame, FRAME_SIZE, 1, CProtocolMgr::READ_AFTER_START);
        if (r > 0) ReportReply(frame);

        MsgFrame out;
        int dropped = 0, idle = 1;
        std::string droppedName;
        bool sent = m_pCamProtocol->GetNextMsg(&out, &dropped, &idle, &droppedName) == 0;
        // Tested apart from sent, because a command can be given up in a pass that has no other
        // frame to send.
        if (dropped)
            SendLogF(LOG_LVL_WARNING, "Camera module command %s dropped: no reply to %d sends", droppedName.c_str(),
                     CProtocolMgr::MAX_RESENDS + 2);
        // A write that takes only part of the frame counts as a failure of the line.
        bool wrote = sent && m_pCamProtocol->WriteFrame(out, 10) == out.len;

        // A line that fails is reported once, not on every pass.
        bool failed = r == CProtocolMgr::READ_FAILED || (sent && !wrote);
        if (failed && !lineFailed) SendLogF(LOG_LVL_WARNING, "The camera module's serial line failed");
        else if (lineFailed && (r > 0 || wrote)) SendLogF(LOG_LVL_WARNING, "The camera module's serial line works again");
        // A pass that neither failed nor moved data leaves the flag alone, so mere silence after a
        // failure is not logged as a recovery.
        if (failed) lineFailed = true;
        else if (r > 0 || wrote) lineFailed = false;

        // Pauses after a failure, so that a broken port does not keep the processor busy, and when
        // the queue reports itself idle. Otherwise the next pass follows at once.
        if (failed || (!sent && idle == 1)) usleep(100000);
    }
}

void CTurret::ReportReply(const MsgFrame& frame)
{
    MsgStr reply;
    InitMsgStr(&reply, MSG_CameraModule, 0);
    int r = m_pCamProtocol->HandleResponse(frame, reply.text, MSGSTR_TEXT_SIZE);
    // The results of HandleResponse split three ways: 1 needs no report, a negative one sends the
    // raw bytes as hex text, and any other is the length of the text to forward.
    if (r == 1) return;
    if (r < 0) {
        // Each byte takes two digits, so 0x90 0x0A becomes "900A". The bound keeps room for the
        // terminator that snprintf writes behind each pair.
        for (int i = 0; i < frame.len && 2 * i + 2 < MSGSTR_TEXT_SIZE; ++i)
            snprintf(reply.text + 2 * i, 3, "%02X", frame.data[i]);
        if (frame.len >= 8 && frame.data[3] == 0xFB && frame.data[4] == 0x02) {
            char count[16];
            // The count comes high byte first: 0x01 and 0x2C give 256 + 44, stored as "300".
            snprintf(count, sizeof(count), "%d", (frame.data[5] << 8) | frame.data[6]);
            CSimpleConfig::Store(m_pDB, "AgingPTZCount", count);
            reply.hdr.id = MSG_PTZCmdDone;
        }
        SendTo(EP_WEB, &reply, sizeof(reply));
        // OnRawFrame sets the flag on the message thread under this lock. Clearing it after the
        // completion frame means that one raw frame is announced as done only once; the hex text
        // above goes out in either case.
        std::lock_guard<std::mutex> lock(m_mtxRawFrame);
        if (m_fRawPending == 1 && frame.len >= 5 && frame.data[3] == 0x80 && frame.data[4] == 0x66) {
            reply.hdr.id = MSG_PTZCmdDone;
            reply.hdr.flag = 0;
            SendTo(EP_WEB, &reply, sizeof(reply));
            m_fRawPending = 0;
        }
        return;
    }
    reply.text[MSGSTR_TEXT_SIZE - 1] = '\0';
    const char* colon = strchr(reply.text, ':');
    if (strcasestr(reply.text, "MCUVERSION") && colon && colon[1]) {
        // "MCUVERSION:140527" stores "140527", cut to 31 characters. The version is kept in the
        // database and not forwarded; a reply with nothing behind the colon goes to the web front
        // end like other text.
        char version[32];
        snprintf(version, sizeof(version), "%s", colon + 1);
        CSimpleConfig::Store(m_pDB, "MCUVersion", version);
        return;
    }
    reply.len = r;
    SendTo(EP_WEB, &reply, sizeof(reply));
}

// This and the four functions below only cast obj back and forward the call, so obj must come from
// a CTurret pointer.
int CTurret::OnPTZControlS(void* obj, MsgHeader* msg)
{
    return static_cast<CTurret*>(obj)->OnPTZControl(msg);
}

int CTurret::OnConfigChangedS(void* obj, MsgHeader* msg)
{
    return static_cast<CTurret*>(obj)->OnConfigChanged(msg);
}

int CTurret::OnCmdFuncMsgS(void* obj, MsgHeader* msg)
{
    return static_cast<CTurret*>(obj)->OnCmdFuncMsg(msg);
}

int CTurret::OnCameraSequenceS(void* obj, MsgHeader* msg)
{
    return static_cast<CTurret*>(obj)->OnCameraSequence(msg);
}

int CTurret::OnDayNightS(void* obj, MsgHeader* msg)
{
    return static_cast<CTurret*>(obj)->OnDayNight(msg);
}
