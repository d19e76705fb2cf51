// The camera/video thread's text overlay over the codec stand-in and a real
// SQLite file: the requests of the web front end with their statements and
// timing (a manual clock drives the deferred write), the full-screen
// message and its end, and the clock. Each test runs in an IPC namespace of
// its own (fixed status-block key).
#include "CameraFixture.h"
#include "CodecCore.h"
#include "MonoClock.h"
#include "QuendaOSD.h"
#include "TestDatabase.h"
#include "TestNamespace.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>

namespace {

const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Every UPDATE of the overlay row leaves a line in Stmt.
const char kStatementLog[] =
    "CREATE TABLE Stmt(n INTEGER); CREATE TRIGGER VQIOverlayUpdated AFTER UPDATE ON VQIOverlay "
    "BEGIN INSERT INTO Stmt VALUES (1); END;";

struct timespec g_now = {5000, 0};
void ManualClock(struct timespec* now)
{
    *now = g_now;
}

// The camera with the overlay font in place, a manual clock and the
// statement log; started.
struct OverlayCamera {
    CameraFixture cam;
    explicit OverlayCamera(const std::string& sql = "") : cam(sql + "; " + kStatementLog)
    {
        g_now = {5000, 0};
        CMonoClock::SetSource(ManualClock);
        std::ifstream in(kDejaVu, std::ios::binary);
        std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        cam.root.MakeDirs("/data/AddOns/1");
        cam.root.WriteFile("/data/AddOns/1/ZQDisplay.ttf", font);
    }
    ~OverlayCamera() { CMonoClock::SetSource(nullptr); }

    int Statements() { return atoi(cam.Query("select count(*) from Stmt").c_str()); }
    std::string Row(const std::string& columns) { return cam.Query("select " + columns + " from VQIOverlay"); }
    void Advance(int ms)
    {
        g_now = CMonoClock::FromNs(CMonoClock::ToNs(g_now) + (int64_t)ms * 1000000);
        cam.cv->GetDelayQueue().HandleTasks();
    }
    // Moves the clock on by the retry interval until no read is owed (a
    // minute of the thread's time at most).
    void RetryUntilRead()
    {
        for (int i = 0; i < 120 && cam.cv->PendingReads() != 0; ++i) Advance(CBusyReads::RETRY_US / 1000);
    }
    // The PTZ's full-screen message with its text, or its end ("").
    int ShowOSD(const char* text)
    {
        MsgStr m;
        memset(&m, 0, sizeof(m));
        m.hdr.id = MSG_ShowOSD;
        m.len = (int)strlen(text);
        strcpy(m.text, text);
        return cam.cv->GotShowOSD(&m, 12 + (m.len ? m.len + 1 : 0));
    }
    bool WritePending() { return cam.cv->GetDelayQueue().IsTaskFound(CCVThr::ApplyOSDConfigToDBS, 0) > 0; }

    int String(int item, int value, int number, int position, const std::string& text)
    {
        OSDStringHead h = {item, value, number, position};
        std::string payload((const char*)&h, sizeof(h));
        payload += text;
        payload += '\0';
        return cam.cv->HandleOverlayMessage(CFG_OSDString, (const uint8_t*)payload.data(), payload.size());
    }
    int Text(int action, const std::string& text)
    {
        std::string payload((const char*)&action, sizeof(action));
        payload += text;
        payload += '\0';
        return cam.cv->HandleOverlayMessage(CFG_OSDText, (const uint8_t*)payload.data(), payload.size());
    }
    int TextConfig(uint32_t mask, int colour, int size, int mode)
    {
        OSDTextConfig c = {mask, colour, size, mode};
        return cam.cv->HandleOverlayMessage(CFG_OSDTextConfig, (const uint8_t*)&c, sizeof(c));
    }
    // The glyphs drawn on a plane of encoder 0.
    size_t Glyphs(int plane)
    {
        std::lock_guard<std::mutex> lock(cam.cv->OverlayMutex());
        CVidEncode* enc = cam.cv->GetCodecMgr().GetCodec(0);
        return enc && enc->Plane(plane).ref ? enc->Glyphs(plane).size() : 0;
    }
};

TEST(Overlay, StartDrawsTheStoredTitleAndClock)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c("; update VQIOverlay set UserTitle='Gate 7', EnableUserTitle=1, EnableDateTime=1");
    ASSERT_EQ(c.cam.Start(), 0);
    CQuendaTextOverlayConfig o = c.cam.cv->GetTextOverlayConfig();
    EXPECT_EQ(o.m_strUserTitle, "Gate 7");
    EXPECT_EQ(o.m_nUserTextFontColor, 0x01FFFFFF);
    c.cam.cv->DoInitTask();
    EXPECT_EQ(c.Glyphs(1), 6u);
    EXPECT_EQ(c.Glyphs(0), 19u);   // "YYYY-MM-DD hh:mm:ss"
    EXPECT_TRUE(c.cam.cv->GetDelayQueue().IsTaskFound(CCVThr::ShowDateTimeS, 0) > 0);
    EXPECT_EQ(c.Statements(), 0);
}

TEST(Overlay, DateTimeRequestLeavesTextModeOrChangesNothing)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c("; update VQIOverlay set TextMode=1, EnableDateTime=1");
    ASSERT_EQ(c.cam.Start(), 0);
    // The current value while text mode is on: text mode off, stored, applied.
    EXPECT_EQ(c.String(1, 1, 0, 0, ""), 0);
    EXPECT_EQ(c.Row("TextMode, EnableDateTime"), "0|1");
    EXPECT_EQ(c.Statements(), 1);
    EXPECT_EQ(c.cam.cv->GetCodecMgr().Applied().m_nTextMode, 0);
    // Again, with text mode already off: nothing to do.
    EXPECT_EQ(c.String(1, 1, 0, 0, ""), -1);
    EXPECT_EQ(c.Statements(), 1);
    // A new clock mode is stored and the clock's text is cleared for the next tick.
    c.Advance(4000);
    EXPECT_EQ(c.String(1, 7, 0, 0, ""), 0);
    EXPECT_EQ(c.Row("EnableDateTime"), "7");
}

TEST(Overlay, TitleFormFiveDrawsOneBlankWhateverThePath)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c("; update VQIOverlay set EnableUserTitle=5, UserTitle='Dock'");
    ASSERT_EQ(c.cam.Start(), 0);
    c.cam.cv->DoInitTask();
    EXPECT_EQ(c.Glyphs(1), 5u);   // "Dock" and one blank
    EXPECT_EQ(c.cam.cv->GetCodecMgr().Applied().m_strUserTitle, "Dock");
    // Through the request.
    EXPECT_EQ(c.String(3, 5, 0, 0, "ABC"), 0);
    EXPECT_EQ(c.Row("EnableUserTitle, UserTitle"), "5|ABC");
    EXPECT_EQ(c.Glyphs(1), 4u);
    // The deferred write finds the row as the settings are: nothing to store.
    EXPECT_EQ(c.cam.cv->ApplyOSDConfigToDB(), -1);
    // The same title again changes nothing.
    EXPECT_EQ(c.String(3, 5, 0, 0, "ABC"), -1);
}

TEST(Overlay, FreeTextSwitchesModeInOneStatement)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c;
    ASSERT_EQ(c.cam.Start(), 0);
    c.cam.cv->DoInitTask();
    EXPECT_EQ(c.Text(0, "Line one\nLine two"), 0);
    EXPECT_EQ(c.Statements(), 1);
    EXPECT_EQ(c.Row("TextMode, UserText"), "1|Line one\nLine two");
    EXPECT_EQ(c.Glyphs(2), 16u);
    EXPECT_EQ(c.Glyphs(1), 12u);   // the title stays
    // One blank clears the text, stored at once however soon.
    EXPECT_EQ(c.Text(0, " "), 0);
    EXPECT_EQ(c.Statements(), 2);
    EXPECT_EQ(c.Row("TextMode, UserText"), "1|");
    // Leaving text mode.
    EXPECT_EQ(c.Text(1, ""), 0);
    EXPECT_EQ(c.Row("TextMode"), "0");
}

TEST(Overlay, ABurstIsStoredFirstAtOnceThenThreeSecondsAfterItsLastChange)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c;
    ASSERT_EQ(c.cam.Start(), 0);
    EXPECT_EQ(c.String(2, 1, 1, 2 << 8 | 3, "one"), 0);
    EXPECT_EQ(c.Statements(), 1);
    EXPECT_EQ(c.Row("EnableUserString1, UserString1, UserStringPos1"), "1|one|515");
    c.Advance(1000);
    EXPECT_EQ(c.String(2, 1, 1, 2 << 8 | 3, "two"), 0);
    c.Advance(1000);
    EXPECT_EQ(c.String(2, 1, 2, 4 << 8 | 5, "three"), 0);
    EXPECT_EQ(c.Statements(), 1);
    c.Advance(2900);
    EXPECT_EQ(c.Statements(), 1);
    EXPECT_TRUE(c.WritePending());
    c.Advance(200);
    EXPECT_EQ(c.Statements(), 2);
    EXPECT_FALSE(c.WritePending());
    EXPECT_EQ(c.Row("UserString1, UserString2, UserStringPos2"), "two|three|1029");
    // The burst is over: the next change is stored at once again.
    EXPECT_EQ(c.String(2, 0, 2, 0, ""), 0);
    EXPECT_EQ(c.Statements(), 3);
    // Unknown items and string numbers change nothing.
    EXPECT_EQ(c.String(4, 1, 0, 0, "x"), -1);
    EXPECT_EQ(c.String(2, 1, 3, 0, "x"), -1);
    EXPECT_EQ(c.Statements(), 3);
}

// A change made while another process holds the database is drawn at
// once; the row, which cannot be written then, is written by the deferred
// write, which waits for the database to be free.
TEST(Overlay, AChangeMadeWhileTheDatabaseIsHeldIsStoredOnceItIsFree)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c;
    ASSERT_EQ(c.cam.Start(), 0);
    c.cam.ReadsNeverWait();
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        EXPECT_EQ(c.String(2, 1, 1, 2 << 8 | 3, "one"), 0);
        EXPECT_EQ(c.cam.cv->GetTextOverlayConfig().m_strUserString1, "one");
        c.Advance(3100);
        EXPECT_EQ(c.cam.cv->PendingReads(), CCVThr::READ_OVERLAY);
        c.Advance(CBusyReads::RETRY_US / 1000);
        EXPECT_EQ(c.cam.cv->PendingReads(), CCVThr::READ_OVERLAY);
    }
    c.Advance(CBusyReads::RETRY_US / 1000);
    EXPECT_EQ(c.cam.cv->PendingReads(), 0);
    EXPECT_EQ(c.Statements(), 1);
    EXPECT_EQ(c.Row("EnableUserString1, UserString1, UserStringPos1"), "1|one|515");
}

TEST(Overlay, UnknownItemLeavesTextModeAsItWas)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c("; update VQIOverlay set TextMode=1, UserText='note'");
    ASSERT_EQ(c.cam.Start(), 0);
    EXPECT_EQ(c.String(9, 1, 0, 0, ""), -1);
    EXPECT_EQ(c.cam.cv->GetTextOverlayConfig().m_nTextMode, 1);
    EXPECT_EQ(c.cam.cv->ApplyOSDConfigToDB(), -1);
    EXPECT_EQ(c.Statements(), 0);
}

TEST(Overlay, TextConfigRefusesSizesOutsideTheTables)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c;
    ASSERT_EQ(c.cam.Start(), 0);
    EXPECT_EQ(c.TextConfig(0, 0x02000000, 9, 1), 0);   // mask 0: nothing
    EXPECT_EQ(c.Statements(), 0);
    EXPECT_FALSE(c.WritePending());
    for (int size : {6, -1, 1 << 30}) {
        EXPECT_EQ(c.TextConfig(3, 0x02000000, size, 0), -1);
        EXPECT_EQ(c.cam.cv->GetTextOverlayConfig().m_nUserTextFontColor, 0x01FFFFFF);
    }
    EXPECT_EQ(c.TextConfig(3, 0x02000000, 5, 0), 0);
    EXPECT_EQ(c.Row("UserTextFontColor, UserTextFontSize"), "33554432|5");
    EXPECT_EQ(c.cam.cv->GetCodecMgr().Applied().m_nUserTextFontSize, 5);
}

TEST(Overlay, RecordsWithoutTheirEndAreRefused)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c;
    ASSERT_EQ(c.cam.Start(), 0);
    OSDStringHead h = {3, 1, 0, 0};
    std::string payload((const char*)&h, sizeof(h));
    payload += "NoEnd";
    EXPECT_EQ(c.cam.cv->HandleOverlayMessage(CFG_OSDString, (const uint8_t*)payload.data(), payload.size()), -1);
    EXPECT_EQ(c.cam.cv->HandleOverlayMessage(CFG_OSDString, (const uint8_t*)payload.data(), 10), -1);
    EXPECT_EQ(c.cam.cv->HandleOverlayMessage(CFG_OSDText, (const uint8_t*)"\0\0\0\0abc", 7), -1);
    EXPECT_EQ(c.cam.cv->HandleOverlayMessage(CFG_OSDTextConfig, (const uint8_t*)"\0\0\0\0abc", 8), -1);
    EXPECT_EQ(c.cam.cv->GetTextOverlayConfig().m_strUserTitle, "Orvix Camera");
    EXPECT_EQ(c.Statements(), 0);
}

TEST(Overlay, FullScreenMessageAndItsEndKeepTheUsersMode)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        OverlayCamera c("; update VQIOverlay set TextMode=" + std::to_string(mode) + ", UserText='memo'");
        ASSERT_EQ(c.cam.Start(), 0);
        c.cam.cv->DoInitTask();
        const size_t title = c.Glyphs(1);
        EXPECT_EQ(c.ShowOSD("WARMING UP"), 0);
        EXPECT_EQ(c.Glyphs(1), 10u);
        // The whole picture is masked in black.
        const uint8_t* mask = CCodecCore::Instance()->MaskMemory();
        EXPECT_EQ(memcmp(mask, "MASK", 4), 0);
        EXPECT_EQ(mask[32 + 32 * 19], 1);
        // A text that does not end within the datagram is refused.
        MsgStr m;
        memset(&m, 0, sizeof(m));
        m.hdr.id = MSG_ShowOSD;
        m.len = 10;
        memset(m.text, 'x', sizeof(m.text));
        EXPECT_EQ(c.cam.cv->GotShowOSD(&m, sizeof(m)), -1);
        // The end: the overlay as it was, in the mode in force.
        EXPECT_EQ(c.ShowOSD(""), 0);
        EXPECT_EQ(c.cam.cv->GetTextOverlayConfig().m_nTextMode, mode);
        EXPECT_EQ(c.Glyphs(1), title);
        EXPECT_EQ(c.Glyphs(2), mode ? 4u : 0u);
        EXPECT_EQ(c.cam.cv->ApplyOSDConfigToDB(), -1);
    }
}

// The end of the full-screen message while another process holds the
// database: the picture stays masked while the lock lasts, and the user's
// privacy mask replaces the full screen once the lock is gone.
TEST(Overlay, TheEndOfAFullScreenMessageDuringALockBringsTheUsersMaskBackAfterIt)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c("; update QuendaWebOSD set value='1&4&0&0&0&240&352&240&352&0' where key='PMZone'");
    ASSERT_EQ(c.cam.Start(), 0);
    c.cam.ReadsNeverWait();
    c.cam.cv->DoInitTask();
    const uint8_t* mask = CCodecCore::Instance()->MaskMemory();
    const std::vector<uint8_t> users(mask, mask + NE3_CL_POST_MASK_SIZE);
    ASSERT_EQ(c.ShowOSD("MENU"), 0);
    const std::vector<uint8_t> screen(mask, mask + NE3_CL_POST_MASK_SIZE);
    ASSERT_NE(screen, users);
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        EXPECT_EQ(c.ShowOSD(""), 0);
        EXPECT_EQ(c.cam.cv->PendingReads() & CCVThr::READ_MASK, CCVThr::READ_MASK);
        c.Advance(CBusyReads::RETRY_US / 1000);
        EXPECT_EQ(std::vector<uint8_t>(mask, mask + NE3_CL_POST_MASK_SIZE), screen);
    }
    c.RetryUntilRead();
    EXPECT_EQ(c.cam.cv->PendingReads(), 0);
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + NE3_CL_POST_MASK_SIZE), users);

    // A mask read owed from before the PTZ's screen came leaves the screen whole.
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        EXPECT_EQ(c.cam.cv->ApplyPrivacyMask(), 0);
        EXPECT_EQ(c.cam.cv->PendingReads() & CCVThr::READ_MASK, CCVThr::READ_MASK);
        ASSERT_EQ(c.ShowOSD("MENU"), 0);
    }
    c.RetryUntilRead();
    EXPECT_EQ(c.cam.cv->PendingReads(), 0);
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + NE3_CL_POST_MASK_SIZE), screen);
}

TEST(Overlay, ClockPollsWhileOffAndDrawsWhenOn)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    OverlayCamera c("; update VQIOverlay set EnableDateTime=0");
    ASSERT_EQ(c.cam.Start(), 0);
    EXPECT_EQ(c.cam.cv->ShowDateTime(), -1);
    EXPECT_TRUE(c.cam.cv->GetDelayQueue().IsTaskFound(CCVThr::ShowDateTimeS, 0) > 0);
    EXPECT_EQ(c.Glyphs(0), 0u);
    EXPECT_EQ(c.String(1, 9, 0, 0, ""), 0);   // full width
    EXPECT_GE(c.cam.cv->ShowDateTime(), 0);
    EXPECT_EQ(c.Glyphs(0), 19u);   // 18 full-width characters and the blank
}

} // namespace
