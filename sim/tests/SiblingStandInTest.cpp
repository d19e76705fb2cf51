#include "ConsoleText.h"
#include "ChildSignal.h"
#include "DatagramPeer.h"
#include "SiblingStandIn.h"
#include "TestRoot.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A fixed receive time; Body cuts the stamp off again, so the expected texts need not depend on
// how it is printed.
const struct timeval kWhen = {0, 250000};

std::vector<unsigned char> Bytes(const void* p, size_t n)
{
    return std::vector<unsigned char>((const unsigned char*)p, (const unsigned char*)p + n);
}

MsgStr LogMessage(const char* sender, int level, const char* text)
{
    MsgStr msg;
    // Clearing the whole message keeps padding and the unused end of the text from putting stray
    // bytes in the datagram.
    memset(&msg, 0, sizeof(msg));
    // Copies exactly three bytes, so sender must have at least three characters; the zeroed byte
    // after them ends the name.
    memcpy(msg.hdr.sender, sender, 3);
    msg.hdr.id = MSG_Log;
    msg.hdr.flag = (uint16_t)level;
    snprintf(msg.text, sizeof(msg.text), "%s", text);
    // The length counts the closing NUL: "Init Completed" has 14 characters and gives 15.
    msg.len = (int32_t)strlen(msg.text) + 1;
    return msg;
}

MsgInt IntMessage(const char* sender, int id, int flag, int value)
{
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, sender, 3);
    msg.hdr.id = (uint16_t)id;
    msg.hdr.flag = (uint16_t)flag;
    msg.value = value;
    return msg;
}

// The part of a record line after its time stamp.
std::string Body(const std::string& line)
{
    // The stamp holds one space and a second one follows it, so the text after the second space is
    // kept. With fewer than two spaces find gives npos, npos + 1 wraps to 0, and the whole line
    // comes back.
    return line.substr(line.find(' ', line.find(' ') + 1) + 1);
}

} // namespace

TEST(SiblingStandIn, RecordLines)
{
    MsgStr log = LogMessage("Str", 3, "Fail to get streamer config");
    MsgInt live = IntMessage("Str", MSG_Liveness, 0, 60000);
    // The newline and the escape character must each come out as one space, so a logged text can
    // neither split a record line nor drive the terminal.
    MsgStr escape = LogMessage("Str", 1, "two\nlines \033[2J");
    MsgEvent ev;
    memset(&ev, 0, sizeof(ev));
    memcpy(ev.hdr.sender, "Rec", 3);
    ev.hdr.id = MSG_SDStatus;
    // Shows the byte order in the hex dump: 0x0102 is stored low byte first and reads 02010000
    // after eight zero bytes.
    ev.code = 0x0102;
    // An 8-byte header and 300 bytes of data, built by hand; id 0x42 in the low byte reads as 66.
    std::vector<unsigned char> big(8 + 300, 0xAB);
    memcpy(big.data(), "Web", 3);
    big[3] = 0;
    big[4] = 0x42;
    big[5] = big[6] = big[7] = 0;
    struct {
        std::vector<unsigned char> datagram;
        std::string body;
    } cases[] = {
        {Bytes(&log, sizeof(log)), "Str id=5 flag=3 len=1440 level=3 text=Fail to get streamer config"},
        {Bytes(&escape, sizeof(escape)), "Str id=5 flag=1 len=1440 level=1 text=two lines  [2J"},
        {Bytes(&live, sizeof(live)), "Str id=3 flag=0 len=12 timeout=60000"},
        {Bytes(&ev, sizeof(ev)), "Rec id=6006 flag=0 len=20 data=0000000000000000" "02010000"},
        {Bytes("Ab", 2), "short datagram len=2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Body(CSiblingStandIn::FormatRecord(c.datagram.data(), c.datagram.size(), kWhen)), c.body);
    std::string line = CSiblingStandIn::FormatRecord(big.data(), big.size(), kWhen);
    EXPECT_NE(line.find("Web id=66 flag=0 len=308 data=abab"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 3), "...");
    // 300 bytes would need 600 hex digits; the record stops at 512, which is 256 bytes, and adds
    // three dots.
    EXPECT_EQ(line.size(), line.find("data=") + 5 + 512 + 3);
}

// "Log" writes each log line to its record and to the console; "Evt" and the
// others keep whatever comes, message 7 included, and go on.
TEST(SiblingStandIn, LogAndEventRecordWhatTheyGet)
{
    CTestRoot root;
    CSiblingStandIn log(EP_LOG), evt(EP_EVENT);
    // Both endpoints must be open before the peer sends, or SendTo has nobody to reach.
    ASSERT_EQ(log.Open(), 0);
    ASSERT_EQ(evt.Open(), 0);
    CDatagramPeer service;
    MsgStr msg = LogMessage("Str", 1, "Init Completed");
    ASSERT_GT(service.SendTo(EP_LOG, &msg, sizeof(msg)), 0);
    testing::internal::CaptureStdout();
    log.ProcessMsg();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("[Log] "), std::string::npos);
    EXPECT_NE(console.find("Str id=5 flag=1 len=1440 level=1 text=Init Completed"), std::string::npos) << console;
    EXPECT_NE(root.ReadFile("/var/log/orvix/Log.log").find("level=1 text=Init Completed\n"), std::string::npos);

    MsgInt exit = IntMessage("Rec", MSG_ExitLoop, 0, 0);
    MsgInt notice = IntMessage("Str", MSG_RecordingServerStatus, 0, 1);
    // Sends just the 8 header bytes of the message, which is why its record ends in an empty
    // "data=".
    ASSERT_GT(service.SendTo(EP_EVENT, &exit, 8), 0);
    ASSERT_GT(service.SendTo(EP_EVENT, &notice, sizeof(notice)), 0);
    testing::internal::CaptureStdout();
    // One call for each of the two datagrams sent above.
    evt.ProcessMsg();
    evt.ProcessMsg();
    // Unlike "Log", "Evt" writes to its record alone and leaves the console empty.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(evt.IsRunning());
    std::string record = root.ReadFile("/var/log/orvix/Evt.log");
    EXPECT_NE(record.find("Rec id=7 flag=0 len=8 data=\n"), std::string::npos) << record;
    EXPECT_NE(record.find("Str id=2011 flag=0 len=12 data=01000000\n"), std::string::npos) << record;
}

// "Mai" reports a service whose liveness does not come within its time-out,
// once, and again when it comes back.
TEST(SiblingStandIn, MainReportsAServiceThatStopsSendingLiveness)
{
    CTestRoot root;
    CSiblingStandIn mai(EP_MAIN);
    ASSERT_EQ(mai.Open(), 0);
    // Nanoseconds in a millisecond: the last argument of Take and the one of CheckLiveness count
    // nanoseconds, so no real waiting is needed.
    const int64_t ms = 1000000;
    MsgInt live = IntMessage("Str", MSG_Liveness, 0, 5000);
    // A time-out of 0 selects the default, seen below as 60000 ms.
    MsgInt defaulted = IntMessage("Net", MSG_Liveness, 0, 0);

    testing::internal::CaptureStdout();
    mai.Take((const unsigned char*)&live, sizeof(live), kWhen, 0);
    mai.Take((const unsigned char*)&defaulted, sizeof(defaulted), kWhen, 0);
    // Exactly 5000 ms after the first message is still in time; only a longer gap counts as
    // silence.
    mai.CheckLiveness(5000 * ms);
    mai.Take((const unsigned char*)&live, sizeof(live), kWhen, 5000 * ms);
    // Last heard at 5000, checked at 10001: 5001 ms is one over the limit, so the first report
    // comes here. The check at 20000 must not repeat it.
    mai.CheckLiveness(10001 * ms);
    mai.CheckLiveness(20000 * ms);
    mai.Take((const unsigned char*)&live, sizeof(live), kWhen, 21000 * ms);
    // "Str" has been quiet for 39001 ms since 21000 and is reported a second time; "Net", last
    // heard at 0, passes its 60000 ms by one.
    mai.CheckLiveness(60001 * ms);
    std::string console = testing::internal::GetCapturedStdout();

    std::string record = root.ReadFile("/var/log/orvix/Mai.log");
    for (const std::string& text : {console, record}) {
        EXPECT_NE(text.find("Str is alive (time-out 5000 ms)"), std::string::npos) << text;
        EXPECT_NE(text.find("Net is alive (time-out 60000 ms)"), std::string::npos) << text;
        EXPECT_NE(text.find("Str stopped sending liveness: none for 5001 ms (time-out 5000 ms)"), std::string::npos)
            << text;
        EXPECT_NE(text.find("Net stopped sending liveness: none for 60001 ms"), std::string::npos) << text;
    }
    // Alive, silent, alive again, silent again: two reports each way.
    size_t alive = 0, silent = 0;
    // Stepping p past the start of each match keeps find from returning the same one forever.
    for (size_t p = 0; (p = console.find("Str is alive", p)) != std::string::npos; ++p) ++alive;
    for (size_t p = 0; (p = console.find("Str stopped", p)) != std::string::npos; ++p) ++silent;
    EXPECT_EQ(alive, 2u);
    EXPECT_EQ(silent, 2u);
}

// The program ends on SIGTERM and SIGINT with status 0, its endpoint removed.
TEST(SiblingStandIn, SignalsEndTheProgramInOrder)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        CTestRoot root;
        root.MakeDirs("/var/log/orvix");
        pid_t pid = fork();
        if (pid == 0) {
            int out = open("standin.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // The copy on standard error survives execl, while the descriptor from open closes
            // there because of O_CLOEXEC.
            if (out >= 0) dup2(out, STDERR_FILENO);
            execl(SIBLING_STANDIN_BIN, "sibling-standin", "Evt", (char*)nullptr);
            // Reached only if execl fails. _exit keeps the child from running on into the test
            // code, and 127 fails the status check below.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Bound once a datagram can be sent to it.
        CDatagramPeer web("Web");
        MsgInt hello = IntMessage("Web", 4, 0, 0);
        // Tries for up to 500 * 20 ms = 10 s.
        for (int i = 0; i < 500 && web.SendTo("Evt", &hello, sizeof(hello)) < 0; ++i) usleep(20000);
        CChildSignal::Child(pid, sig);
        int status = -1;
        // Waiting for the end first means that the endpoint check and the output below see the
        // program's final state.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(access("Evt", F_OK), 0);
        std::ifstream f("standin.out");
        std::stringstream console;
        console << f.rdbuf();
        EXPECT_EQ(LastLine(console.str()), std::string("sibling-standin Evt: stopped on ") +
                                               (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", exit status 0");
    }
}
