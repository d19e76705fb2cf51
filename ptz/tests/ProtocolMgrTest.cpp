// The camera module's command set and transaction engine: frames built from
// command texts, replies matched, resends and drops on a clock of the test's.
#include "CameraModulePty.h"
#include "QDx4300RProtocol.h"
#include "TestRoot.h"
#include "TurretTestUtil.h"

#include <gtest/gtest.h>

namespace {

// Time stands still here until Advance is called, so the tests can reach resend times and pauses
// exactly, without sleeping.
class CClockedProtocol : public CQDx4300RProtocol {
public:
    CClockedProtocol() : CQDx4300RProtocol("QDV4300R")
    {
        InitTables();
        // The four values come back as the last byte of the step frames: 3 for right, 4 for down
        // and for up-left, 5 for zoom, 6 for focus. They differ so that a mixed-up speed shows in
        // the expected bytes.
        const int speeds[4] = {3, 4, 5, 6};
        SetSpeeds(speeds);
    }
    // Takes milliseconds but moves a microsecond clock: Advance(501) adds 501000.
    void Advance(long long ms) { m_llNow += ms * 1000; }

protected:
    long long NowUs() override { return m_llNow; }

private:
    long long m_llNow = 1000000000;
};

// An empty result means GetNextMsg gave no frame on this call, whether the queue is empty, a reply
// or pause is awaited, or a command was just dropped. The optional outputs and QueueLength tell
// these apart.
Bytes Next(CProtocolMgr& p, int* dropped = nullptr, int* idle = nullptr)
{
    MsgFrame f;
    int d = 0, i = 1;
    int r = p.GetNextMsg(&f, &d, &i);
    if (dropped) *dropped = d;
    if (idle) *idle = i;
    return r == 0 ? Bytes(f.data, f.data + f.len) : Bytes();
}

// Copies without a bounds check, so the bytes must fit the data array of MsgFrame. The longest
// reply built here has 10.
MsgFrame Reply(const Bytes& bytes)
{
    MsgFrame f;
    memcpy(f.data, bytes.data(), bytes.size());
    f.len = (int)bytes.size();
    return f;
}

// The last byte is the sum of those before it, modulo 256: E5 + 01 + 00 + 80 = 166 hex, which
// leaves 66.
const Bytes ACK = {0xE5, 0x01, 0x00, 0x80, 0x66};
const Bytes BUSY = {0xE5, 0x01, 0x00, 0x02, 0xE8};

TEST(ProtocolMgrTest, CommandTextsBecomeTheModulesFrames)
{
    // The cmd column holds the command's own bytes; ModuleFrame wraps them into the frame that
    // must come out. A digit after a step direction replaces the set speed, so "tele2" ends in 2
    // where "WIDE" ends in the configured 5, while the unreadable suffix of "WIDEx" gives 0. For
    // ZOOM, -1 yields the same bytes as WIDE, and an unfamiliar word still makes a frame rather
    // than an error.
    const struct {
        const char* text;
        Bytes cmd;
    } cases[] = {
        {"MOVE:LEFT", {0x00, 0x80, 0x7F, 0x7F}},
        {"move:left", {0x00, 0x80, 0x7F, 0x7F}},
        {"PAN:RIGHT", {0x00, 0x40, 0x7F, 0x7F}},
        {"MOVE_STEP:UPLEFT", {0xF4, 0xA0, 0x00, 0x04}},
        {"MOVE_STEP:down", {0xF4, 0x10, 0x00, 0x04}},
        {"MOVE_STEP:right", {0xF4, 0x40, 0x00, 0x03}},
        {"MOVE:STOP", {0x00, 0x20, 0x00, 0x00}},
        {"MOVE_STEP:STOP", {0xF4, 0x20, 0x00, 0x00}},
        {"STOP:MOVE", {0x00, 0x00, 0x00, 0x00}},
        {"Stop:focus", {0x00, 0x00, 0x00, 0x00}},
        {"ZOOM:TELE", {0x25, 0x08, 0x80, 0x80}},
        {"ZOOM:in", {0x25, 0x08, 0x80, 0x80}},
        {"ZOOM:-1", {0x25, 0x04, 0x80, 0x80}},
        {"ZOOM:other", {0x25, 0x80, 0x80, 0x00}},
        {"ZOOM_STEP:tele2", {0xF4, 0x08, 0x00, 0x02}},
        {"ZOOM_STEP:WIDE", {0xF4, 0x04, 0x00, 0x05}},
        {"ZOOM_STEP:WIDEx", {0xF4, 0x04, 0x00, 0x00}},
        {"FOCUS:FAR", {0x25, 0x01, 0x80, 0x80}},
        {"FOCUS:-1", {0x25, 0x02, 0x80, 0x80}},
        {"FOCUS_STEP:near", {0xF4, 0x02, 0x00, 0x06}},
        {"FOCUS_STEP:NEAR3", {0xF4, 0x02, 0x00, 0x03}},
        {"DAYNIGHT:NIGHT", {0xC5, 0x02, 0x00, 0x02}},
        {"DEFOG:HIGH", {0xC5, 0x00, 0x00, 0x03}},
        {"MAXSHUTTER:1/10000", {0xC5, 0x00, 0x03, 0x1D}},
        {"MINSHUTTER:1/25", {0xC5, 0x00, 0x04, 0x00}},
        {"FLICKERLESS:50Hz", {0xC5, 0x00, 0x05, 0x02}},
        {"DWELLTIME:60", {0xC5, 0x02, 0x04, 0x04}},
        {"PRODUCT_SEL:QDV4300R_LQ", {0xC5, 0x05, 0x02, 0x08}},
        {"PRODUCT_SEL:QDU4300RH", {0xC5, 0x05, 0x02, 0x04}},
        {"DNUSERLEVEL_DN:300", {0xC5, 0x02, 0x02, 0x2C}},
        {"SET_PROTOCOL:9600/8/0/1", {0xC7, 0x00, 0x04, 0x00}},
        {"SET_PROTOCOL:2400/7/2/2", {0xC7, 0x00, 0x16, 0x22}},
        {"SET_PROTOCOL:115200/8/1/0", {0xC7, 0x00, 0x00, 0x11}},
        {"DNSTEPAF:high", {0xC5, 0x07, 0x01, 0x2C}},
        {"DNOFFSET:5", {0xC5, 0x08, 0x05, 0x00}},
        {"ONEPUSHAF:", {0xC5, 0x01, 0x01, 0x00}},
        {"ALGO_INIT", {0xC5, 0x05, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new protocol for each row keeps its queue free of earlier commands, so the first frame
        // out belongs to this text.
        CClockedProtocol p;
        ASSERT_EQ(p.EnqueueCmdText(c.text, 0), 0);
        EXPECT_EQ(Hex(Next(p)), Hex(ModuleFrame(c.cmd)));
    }
}

TEST(ProtocolMgrTest, OrientationRemapsTheDirections)
{
    // Without remapping the codes are 80 left, 40 right, 20 up and 10 down. Pivot turns up into
    // right, right into down and left into up, and it applies before mirror and flip. With mirror
    // and pivot, UP becomes right and then left, 80; the other order would leave it at 40. With
    // flip and pivot, RIGHT becomes down and then up, 20.
    const struct {
        int mirror, flip, pivot;
        const char* dir;
        uint8_t code;
    } cases[] = {
        {1, 0, 0, "LEFT", 0x40}, {0, 1, 0, "UP", 0x10},   {0, 0, 1, "UP", 0x40},
        {1, 0, 1, "UP", 0x80},   {0, 0, 1, "LEFT", 0x20}, {0, 1, 1, "RIGHT", 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        CClockedProtocol p;
        p.SetOrientation(c.mirror, c.flip, c.pivot);
        ASSERT_EQ(p.EnqueueCmd("MOVE", c.dir, 0), 0);
        // The command bytes begin at index 3 of the frame, and the direction bits are in the
        // second of them.
        EXPECT_EQ(Next(p)[4], c.code);
    }
}

TEST(ProtocolMgrTest, UnknownNamesAndArgumentsAreRefusedNotSentAsZero)
{
    // Matching of arguments differs by command: "night" in lower case is refused for DAYNIGHT,
    // though MOVE takes "left". An empty argument is an error for MOVE, while ONEPUSHAF accepts
    // one. An unknown command name has its own result code.
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {"DAYNIGHT:night", CProtocolMgr::ERR_ARGUMENT},
        {"MOVE:SIDEWAYS", CProtocolMgr::ERR_ARGUMENT},
        {"MOVE:", CProtocolMgr::ERR_ARGUMENT},
        {"PRODUCT_SEL:QDV4300X", CProtocolMgr::ERR_ARGUMENT},
        {"DNSTEPAF:fast", CProtocolMgr::ERR_ARGUMENT},
        {"PRESETGROUP:ADD,1,2", CProtocolMgr::ERR_UNKNOWN},
        {"", CProtocolMgr::ERR_UNKNOWN},
    };
    // One protocol serves every row, so the empty queue checked at the end shows that no refused
    // text left an entry behind.
    CClockedProtocol p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(p.EnqueueCmdText(c.text, 0), c.result);
    }
    EXPECT_EQ(p.QueueLength(), 0u);
    EXPECT_EQ(p.RunSequence("NOSUCH", 0), CProtocolMgr::ERR_UNKNOWN);
}

TEST(ProtocolMgrTest, AcknowledgedBusyAndUnansweredTransactions)
{
    CClockedProtocol p;
    // With this on, a sent command stays at the head until it is answered or given up. Without it,
    // the next GetNextMsg call takes the sent command off the queue.
    p.SetRelayAck(1);

    // Acknowledged: the transaction is complete.
    ASSERT_EQ(p.EnqueueCmdText("ZOOM:TELE", 0), 0);
    Bytes sent = Next(p);
    EXPECT_FALSE(sent.empty());
    // Still waiting for the reply: no time has passed, so the command is not due again.
    EXPECT_TRUE(Next(p).empty());
    EXPECT_EQ(p.HandleResponse(Reply(ACK), nullptr, 0), 1);
    EXPECT_EQ(p.QueueLength(), 0u);

    // Busy: it stays and goes again once 500 ms have passed.
    ASSERT_EQ(p.EnqueueCmdText("ZOOM:TELE", 0), 0);
    ASSERT_EQ(Next(p), sent);
    // A busy reply returns -1, as a refused or unparsable one does, so the result alone does not
    // say whether the command is still queued. The queue length does.
    EXPECT_EQ(p.HandleResponse(Reply(BUSY), nullptr, 0), -1);
    EXPECT_EQ(p.QueueLength(), 1u);
    p.Advance(400);
    EXPECT_TRUE(Next(p).empty());
    // 400 + 101 = 501 ms since the send, just past the limit.
    p.Advance(101);
    EXPECT_EQ(Next(p), sent);
    EXPECT_EQ(p.HandleResponse(Reply(ACK), nullptr, 0), 1);

    // Never answered: sent 12 times in all, then dropped.
    ASSERT_EQ(p.EnqueueCmdText("ZOOM:TELE", 0), 0);
    int sends = 0, dropped = 0, idle = 0;
    // Each pass steps beyond the resend time, so a waiting command is due every time. The bound of
    // 20 merely ends the loop if the drop fails to come.
    for (int i = 0; i < 20; ++i) {
        Bytes f = Next(p, &dropped, &idle);
        if (!f.empty()) ++sends;
        if (dropped) break;
        p.Advance(501);
    }
    EXPECT_EQ(sends, 12);
    EXPECT_EQ(dropped, 1);
    // The dropped command was the last in the queue, so the caller is told it may rest.
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(p.QueueLength(), 0u);
}

TEST(ProtocolMgrTest, DataRepliesRunTheirParserAndWrongOnesAreRefused)
{
    CClockedProtocol p;
    p.SetRelayAck(1);
    // Unlike EnqueueCmdText, a sequence attaches a parser to its request, which turns the data of
    // the reply into text.
    ASSERT_EQ(p.RunSequence("MCUVERSION", 1), 0);
    EXPECT_EQ(Hex(Next(p)), Hex(ModuleFrame({0xE0, 0x80})));

    char text[64];
    // A reply with another code belongs to no queued command.
    EXPECT_EQ(p.HandleResponse(Reply(WithChecksum({0xE5, 0x01, 0x00, 0xFD, 0x01, 0x01})), text, sizeof(text)), -1);
    EXPECT_EQ(p.QueueLength(), 1u);
    // The fourth byte, 80, repeats the second byte of the request E0 80 and ties the reply to it.
    // Then come the data length, 4, and the data in decimal: 14, 6, 10, 1 become "14061001".
    Bytes version = WithChecksum({0xE5, 0x01, 0x00, 0x80, 0x04, 14, 6, 10, 1});
    int r = p.HandleResponse(Reply(version), text, sizeof(text));
    // Two digits for each byte, as the start-up query gives it.
    EXPECT_STREQ(text, "MCUVersion:14061001");
    // Success returns the length of the text written, here 11 + 8 = 19, not the 1 of a plain
    // acknowledgement.
    EXPECT_EQ(r, (int)strlen("MCUVersion:14061001"));
    EXPECT_EQ(p.QueueLength(), 0u);

    // Too short for a version: the parser fails and the transaction goes.
    ASSERT_EQ(p.RunSequence("MCUVERSION_X", 1), 0);
    Next(p);
    // Sound checksum and matching code, but two data bytes where the version needs four. The
    // result is -1 as for a stray reply, yet this time the transaction is removed.
    EXPECT_EQ(p.HandleResponse(Reply(WithChecksum({0xE5, 0x01, 0x00, 0x80, 0x02, 14, 6})), text, sizeof(text)), -1);
    EXPECT_EQ(p.QueueLength(), 0u);
}

TEST(ProtocolMgrTest, QueuedTransactionsAreSentHoweverLongTheyWaited)
{
    // Without acknowledgements, with and without the start flag: each is sent
    // once it reaches the head, whenever that is.
    for (int startFlag : {0, 1}) {
        CClockedProtocol p;
        p.EnqueueCmdText("ZOOM:TELE", startFlag);
        p.EnqueueCmdText("ZOOM:WIDE", startFlag);
        ASSERT_FALSE(Next(p).empty());
        // Longer than the 500 ms resend time, so a command that aged while queued would show up as
        // expired.
        p.Advance(600);
        EXPECT_TRUE(Next(p).empty());      // the sent one leaves the queue
        EXPECT_EQ(Hex(Next(p)), Hex(ModuleFrame({0x25, 0x04, 0x80, 0x80}))) << startFlag;
    }
    // With acknowledgements: a command queued behind one that goes unanswered
    // through all its resends is sent after the drop, and the drop names the
    // command given up.
    CClockedProtocol p;
    p.SetRelayAck(1);
    p.EnqueueCmdText("ZOOM:TELE", 0);
    p.EnqueueCmdText("DAYNIGHT:NIGHT", 0);
    int sends = 0, dropped = 0;
    // Receives the command name without its argument: "ZOOM", not "ZOOM:TELE".
    std::string name;
    for (int i = 0; i < 20 && !dropped; ++i) {
        MsgFrame f;
        int d = 0, idle = 1;
        if (p.GetNextMsg(&f, &d, &idle, &name) == 0) ++sends;
        dropped = d;
        if (dropped) {
            // DAYNIGHT is still queued when ZOOM is given up, so the caller must not rest yet.
            EXPECT_EQ(idle, 0);
        }
        p.Advance(501);
    }
    EXPECT_EQ(sends, 12);
    EXPECT_EQ(name, "ZOOM");
    // The clock has moved another 501 ms since the drop. The second command has waited through
    // every resend of the first and must still get its own first send.
    EXPECT_EQ(Hex(Next(p)), Hex(ModuleFrame({0xC5, 0x02, 0x00, 0x02})));
    p.Advance(100);
    EXPECT_EQ(p.HandleResponse(Reply(ACK), nullptr, 0), 1);
    EXPECT_EQ(p.QueueLength(), 0u);
}

TEST(ProtocolMgrTest, NoFrameFollowsABusCommandBeforeItsPause)
{
    CClockedProtocol p;
    const unsigned char head[] = {0xFF, 0x01, 0x00, 0x08};
    // The last argument is the pause in milliseconds that must follow this frame before another
    // may go out.
    ASSERT_EQ(p.EnqueueBypass(head, 4, 0, 30), 0);
    ASSERT_EQ(p.EnqueueCmdText("ZOOM:WIDE", 0), 0);
    ASSERT_EQ(p.EnqueueBypass(head, 4, 0, 0), 0);
    ASSERT_FALSE(Next(p).empty());
    int idle = 1;
    EXPECT_TRUE(Next(p).empty());           // the bus command leaves the queue
    p.Advance(29);
    EXPECT_TRUE(Next(p, nullptr, &idle).empty());
    EXPECT_EQ(idle, 0);                     // a frame waits: the caller does not sleep
    // 29 + 2 = 31 ms, past the pause of 30; one step earlier the zoom frame was still held.
    p.Advance(2);
    EXPECT_EQ(Hex(Next(p)), Hex(ModuleFrame({0x25, 0x04, 0x80, 0x80})));
    // A command without a pause holds nothing back.
    EXPECT_TRUE(Next(p).empty());
    // The zoom command has just left the queue, and the second bus command follows at the same
    // clock time.
    EXPECT_FALSE(Next(p).empty());
}

TEST(ProtocolMgrTest, BypassFramesCarryRawBytesWithinTheRecord)
{
    CClockedProtocol p;
    // The largest payload that fits: 5 bytes before the data, 122 of data and 1 checksum make the
    // 128 of a full record. With 123 it would be 129, so the call further down is refused.
    const unsigned char bytes[122] = {0xFF, 0x01, 0x00, 0x08};
    ASSERT_EQ(p.EnqueueBypass(bytes, 4, 0, 0), 0);
    // After the code C6 comes the count of raw bytes, 4, then the bytes unchanged and the checksum
    // over everything before it.
    EXPECT_EQ(Hex(Next(p)), Hex(WithChecksum({0xE5, 0x01, 0x00, 0xC6, 0x04, 0xFF, 0x01, 0x00, 0x08})));
    EXPECT_TRUE(Next(p).empty());
    EXPECT_EQ(p.EnqueueBypass(bytes, 122, 0, 0), 0);
    EXPECT_EQ(Next(p).size(), 128u);
    unsigned char more[123] = {};
    EXPECT_EQ(p.EnqueueBypass(more, 123, 0, 0), -1);
}

// The line side: replies read from a pseudo-terminal, and the start-up queries.
class ProtocolLineTest : public ::testing::Test {
protected:
    // The order matters: the directory must exist before the module puts its line there, and the
    // line must be there before the protocol opens it. A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override
    {
        m_root.MakeDirs("/dev");
        ASSERT_EQ(m_module.Start(m_root.RootPath("/dev/ttyAMA1")), 0);
        ASSERT_EQ(m_protocol.OpenModuleLine(), 0);
    }
    // The module's unasked bytes, on the line before the test reads it.
    void Inject(const Bytes& bytes)
    {
        m_module.Inject(bytes);
        // Waits until the bytes can be read, so that the probe that follows does not run ahead of
        // the pseudo-terminal.
        EXPECT_TRUE(m_module.WaitReadable(30000));
    }
    // Reads in two stages, the probe first: 1 means it found a start byte, and the second call
    // collects the rest of the frame. Any other probe result is returned as it is.
    int Read(MsgFrame* f)
    {
        int r = m_protocol.ReadResponse(f, FRAME_SIZE, 1, CProtocolMgr::READ_PROBE);
        return r == 1 ? m_protocol.ReadResponse(f, FRAME_SIZE, 1, CProtocolMgr::READ_AFTER_START) : r;
    }

    // Members are destroyed in reverse order, so the protocol goes before the module, and the
    // module before the directory that holds its line.
    CTestRoot m_root;
    CCameraModulePty m_module;
    CQDx4300RProtocol m_protocol{"QDV4300R"};
};

TEST_F(ProtocolLineTest, ReadsSoundRepliesAndDropsBadOnes)
{
    MsgFrame f;
    Inject(ACK);
    EXPECT_EQ(Read(&f), 5);

    testing::internal::CaptureStdout();
    // E5 + 01 + 00 + FE + 01 + 00 = 1E5 hex, so the checksum should be E5, but the frame ends in
    // 00. The message shows the received value first, then the computed one.
    Inject({0xE5, 0x01, 0x00, 0xFE, 0x01, 0x00, 0x00});
    EXPECT_EQ(Read(&f), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CheckSum Error: 00 <> E5"), std::string::npos) << out;

    // A length that does not fit is refused; the reply after it is read.
    Bytes overlong = {0xE5, 0x01, 0x00, 0x10, 0xF0, 0x00, 0x00};
    overlong.insert(overlong.end(), ACK.begin(), ACK.end());
    Inject(overlong);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Read(&f), -1);
    int r = 0;
    // The refusal leaves the rest of the bad frame on the line. Several reads may pass over those
    // bytes before the acknowledgement behind them is found.
    for (int i = 0; i < 10 && r != 5; ++i) r = Read(&f);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 5);
}

TEST_F(ProtocolLineTest, AFrameCutShortIsNoReplyWhateverItsLastByte)
{
    // Five data bytes announced, one came: it is the sum of the bytes before it.
    MsgFrame f;
    // E5 + 01 + 00 + 10 + 05 = FB hex, so a check of the last byte alone would pass. The announced
    // frame is 5 + 5 + 1 = 11 bytes, and 6 came.
    Inject({0xE5, 0x01, 0x00, 0x10, 0x05, 0xFB});
    ASSERT_EQ(m_protocol.ReadResponse(&f, FRAME_SIZE, 1, CProtocolMgr::READ_PROBE), 1);
    EXPECT_EQ(m_protocol.ReadResponse(&f, 8, 0, CProtocolMgr::READ_AFTER_START), -1);
}

TEST_F(ProtocolLineTest, StartUpQueriesReadWarmUpVersionAndFeatures)
{
    m_module.With([](CCameraModule& m) {
        // One poll answers "still warming up", so the first query gives 1 and the second 0.
        m.m_nWarmUpPolls = 1;
        m.m_bFeatures = 0x03;
        return 0;
    });
    testing::internal::CaptureStdout();
    int status = -1;
    EXPECT_EQ(m_protocol.QueryWarmUpStatus(&status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(m_protocol.QueryWarmUpStatus(&status), 0);
    EXPECT_EQ(status, 0);
    char version[32] = {};
    EXPECT_EQ(m_protocol.QueryMCUVersion(version, sizeof(version)), 0);
    EXPECT_STREQ(version, "14061001");
    int word = 0;
    EXPECT_EQ(m_protocol.QueryFeatures(&word), 0);
    // The module's feature byte 03 arrives as 30 hex, four bits higher in the word.
    EXPECT_EQ(word, 0x30);
    testing::internal::GetCapturedStdout();

    // A module that never answers: the query gives up.
    m_module.With([](CCameraModule& m) {
        // E0 FE is the warm-up request; its replies are dropped, so the query must end by itself
        // with -1 rather than wait on.
        m.AddFault({0xE0, 0xFE}, CCameraModule::FAULT_DROP, 100);
        return 0;
    });
    EXPECT_EQ(m_protocol.QueryWarmUpStatus(&status), -1);
}

} // namespace
