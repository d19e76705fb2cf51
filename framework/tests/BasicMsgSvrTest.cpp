/*
 * Drives a message endpoint over real datagram sockets: a peer sends or receives raw datagrams
 * while a recording subclass notes which handlers ran, with what length and value. Received bytes
 * are decoded here by offset and not through the framework's records, so a change of layout shows
 * up as a failure. Tests that open an endpoint construct the test root first, so it is destroyed
 * last, after the endpoint and its peers. Handlers run either from a single pass or from the
 * message loop, which has to be ended by a message, an empty datagram or the recorder's pass
 * limit.
 */
#include "BasicMsgSvr.h"
#include "DatagramPeer.h"
#include "TestRoot.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads little-endian fields from a received datagram, independently of the
// framework's own record types.
uint16_t U16(const std::vector<unsigned char>& b, size_t off) { return b[off] | (b[off + 1] << 8); }
int32_t I32(const std::vector<unsigned char>& b, size_t off)
{
    // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more would
    // otherwise be shifted into the sign bit of an int. Bytes 60 EA 00 00 (hex) give 60000.
    return (int32_t)(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | ((uint32_t)b[off + 3] << 24));
}

// Builds the 8 bytes in front of a message: four for the sender, then id and flag, low byte first.
// Id 999 is 0x3E7 and is stored as E7 03.
std::vector<unsigned char> Header(const char* sender, uint16_t id, uint16_t flag)
{
    std::vector<unsigned char> m(8, 0);
    // At most three characters are copied, so byte 3 stays zero and the sender is terminated.
    memcpy(m.data(), sender, strlen(sender) < 4 ? strlen(sender) : 3);
    m[4] = id & 0xFF; m[5] = id >> 8;
    m[6] = flag & 0xFF; m[7] = flag >> 8;
    return m;
}

// An endpoint that records what its handlers saw.
class CRecorder : public CBasicMsgSvr {
public:
    std::vector<int> seen;
    std::vector<int> lens;
    std::vector<int32_t> values;
    int exits = 0;
    int tasks = 0;
    // A negative value leaves the loop running until a message ends it.
    int stopAfter = -1;   // end the loop after this many passes

    // The count proves that the override was reached; the base call is still needed to end the
    // loop.
    void ExitLoop() override { ++exits; CBasicMsgSvr::ExitLoop(); }
    int DoOwnTasks() override
    {
        ++tasks;
        // The count is raised before this comparison, so a limit of 3 is exceeded in the fourth
        // call: the loop makes four passes, not three.
        if (stopAfter >= 0 && tasks > stopAfter) m_fRunning = 0;
        return 0;
    }
    // The 1000 marks this handler and 2000 the second one, so id 42 is noted as 1042 or 2042 and
    // the test can tell which of the two ran.
    static int FirstS(void* obj, MsgHeader* m)
    {
        auto* self = static_cast<CRecorder*>(obj);
        self->seen.push_back(1000 + m->id);
        self->lens.push_back(self->GetMsgLen());
        // Read even when the datagram ended at the header: the value then comes from the zeros
        // behind it.
        self->values.push_back(reinterpret_cast<MsgInt*>(m)->value);
        return 0;
    }
    static int SecondS(void* obj, MsgHeader* m)
    {
        static_cast<CRecorder*>(obj)->seen.push_back(2000 + m->id);
        return 0;
    }
    void Pass() { ProcessMsg(); }
    // One pass of the message loop.
    void LoopOnce()
    {
        // DoOwnTasks cleared the flag at the end of an earlier call, so it is set again here. With
        // the limit equal to the tasks counted so far, the next call exceeds it and the loop ends
        // after one pass, however many went before.
        m_fRunning = 1;
        stopAfter = tasks;
        MsgLoop();
    }
};

} // namespace

TEST(BasicMsgSvr, InitRefusesEmptyDoubleAndUnbindableIds)
{
    CTestRoot root;
    CRecorder svr;
    EXPECT_EQ(svr.InitMsgSvr(nullptr, 1), -1);
    EXPECT_EQ(svr.InitMsgSvr("", 1), -1);
    // The directory does not exist, so the name cannot be bound. The failure leaves no socket
    // behind, and the same object can still be initialised below.
    EXPECT_EQ(svr.InitMsgSvr("no/such/dir/X", 1), -3);
    EXPECT_EQ(svr.GetSocket(), -1);
    EXPECT_EQ(svr.SendLiveness(0), -1);   // nothing can be sent before binding
    EXPECT_EQ(svr.InitMsgSvr("Tst-extra", 1), 0);
    // The name is cut to three characters, although the socket file keeps the whole id.
    EXPECT_STREQ(svr.GetName(), "Tst");
    EXPECT_EQ(access("Tst-extra", F_OK), 0);   // bound under the id as given, relative
    // A bound endpoint refuses a second initialisation, even with an id that would be accepted on
    // a new one.
    EXPECT_EQ(svr.InitMsgSvr("Tst", 1), -1);
}

// The socket file is made for the service's own user whatever the umask, and
// goes with the endpoint, unless another endpoint has bound the name since.
TEST(BasicMsgSvr, SocketFileIsTheOwnersAloneAndGoesWithTheEndpoint)
{
    CTestRoot root;
    // A umask of 0 removes no permission bits, so the 0600 found below must come from the endpoint
    // itself. The umask belongs to the whole process and is put back at the end.
    mode_t old = umask(0);
    struct stat st;
    {
        CRecorder svr;
        ASSERT_EQ(svr.InitMsgSvr("Own", 1), 0);
        ASSERT_EQ(stat("Own", &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(access("Own", F_OK), 0);

    auto first = std::make_unique<CRecorder>();
    ASSERT_EQ(first->InitMsgSvr("Own", 1), 0);
    CRecorder second;   // a restarted service takes the name over
    ASSERT_EQ(second.InitMsgSvr("Own", 1), 0);
    // The path now leads to the socket of the second endpoint, so the first must leave the file
    // alone when it goes.
    first.reset();
    EXPECT_EQ(stat("Own", &st), 0);
    umask(old);
}

TEST(BasicMsgSvr, FirstRegistrationWinsAndMessage7ReachesOverriddenExitLoop)
{
    CTestRoot root;
    CRecorder svr;
    svr.RegMsgHandler(42, CRecorder::FirstS);
    // A repeated registration returns 0 like a first one, but has no effect: the list below holds
    // 1042 and no 2042.
    EXPECT_EQ(svr.RegMsgHandler(42, CRecorder::SecondS), 0);
    // The exit message is taken already, too: ExitLoop is counted once and SecondS notes nothing.
    EXPECT_EQ(svr.RegMsgHandler(MSG_ExitLoop, CRecorder::SecondS), 0);
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);
    svr.AddListener();

    CDatagramPeer peer;
    MsgInt m;
    memset(&m, 0, sizeof(m));
    m.hdr.id = 42;
    m.value = 7;
    peer.SendTo("Tst", &m, sizeof(m));
    auto unknown = Header("Web", 999, 0);
    peer.SendTo("Tst", unknown.data(), unknown.size());
    auto exitMsg = Header("Enc", MSG_ExitLoop, 0);
    peer.SendTo("Tst", exitMsg.data(), exitMsg.size());

    EXPECT_EQ(svr.MsgLoop(), 0);
    EXPECT_EQ(svr.seen, std::vector<int>{1042});
    EXPECT_EQ(svr.exits, 1);
    EXPECT_FALSE(svr.IsRunning());
    EXPECT_EQ(svr.GetPassCount(), 3u);   // one datagram per pass: 42, the unknown id, 7
}

TEST(BasicMsgSvr, ShortDatagramsReadZerosAndReportTheirLength)
{
    CTestRoot root;
    CRecorder svr;
    svr.RegMsgHandler(42, CRecorder::FirstS);
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);
    svr.AddListener();
    CDatagramPeer peer;

    MsgInt full;
    memset(&full, 0, sizeof(full));
    full.hdr.id = 42;
    full.value = 0x11223344;
    peer.SendTo("Tst", &full, sizeof(full));
    svr.Pass();
    auto bare = Header("Web", 42, 0);   // header only: the value must not be the previous one
    peer.SendTo("Tst", bare.data(), bare.size());
    svr.Pass();
    unsigned char tiny[3] = {1, 2, 3};   // shorter than a header: dropped
    peer.SendTo("Tst", tiny, sizeof(tiny));
    svr.Pass();

    EXPECT_EQ(svr.values, (std::vector<int32_t>{0x11223344, 0}));
    // 12 is the 8-byte header and the 4-byte value, 8 the header alone. The 3-byte datagram adds
    // no entry because no handler is called for it.
    EXPECT_EQ(svr.lens, (std::vector<int>{12, 8}));
    // A datagram too short for a header does not end the loop, unlike one of length zero.
    EXPECT_TRUE(svr.IsRunning());
}

// After a long datagram, a short one reads zeros wherever the long one was.
TEST(BasicMsgSvr, ALongDatagramLeavesNothingForTheNextHandler)
{
    struct CScanner : CBasicMsgSvr {
        std::vector<size_t> nonZero;   // per datagram: bytes past its length that are not zero
        static int ScanS(void* obj, MsgHeader* m)
        {
            auto* self = static_cast<CScanner*>(obj);
            const unsigned char* b = reinterpret_cast<const unsigned char*>(m);
            size_t count = 0;
            // The comparison adds 1 for each byte that is not zero, from the end of this datagram
            // to the end of the buffer.
            for (size_t i = (size_t)self->GetMsgLen(); i < RECV_BUF_SIZE; ++i) count += b[i] != 0;
            self->nonZero.push_back(count);
            return 0;
        }
    };
    CTestRoot root;
    CScanner svr;
    svr.RegMsgHandler(42, CScanner::ScanS);
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);
    svr.AddListener();
    CDatagramPeer peer;
    // A datagram has to fit into the send buffer as a whole, so the buffer is raised well above
    // the longest one sent here.
    int sz = 1 << 20;
    setsockopt(peer.Fd(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));

    // Each short datagram follows a long one, which is when old bytes could remain. The 0xA5
    // filling is not zero, so a leftover would be counted. At the full buffer size nothing lies
    // past the datagram and the count is 0 by itself.
    for (size_t len : {(size_t)60000, (size_t)8, (size_t)CBasicMsgSvr::RECV_BUF_SIZE, (size_t)9}) {
        std::vector<unsigned char> m(len, 0xA5);
        auto h = Header("Web", 42, 0);
        memcpy(m.data(), h.data(), h.size());
        ASSERT_EQ(peer.SendTo("Tst", m.data(), m.size()), (int)len);
        svr.ProcessMsg();
    }
    EXPECT_EQ(svr.nonZero, (std::vector<size_t>{0, 0, 0, 0}));
}

TEST(BasicMsgSvr, MsgStrTextIsTerminatedWithinItsArea)
{
    MsgStr m;
    // The filling leaves no terminator anywhere, so MsgStrText has to put one in: 1427 characters
    // and the terminator make up the 1428 bytes of text.
    memset(&m, 'x', sizeof(m));
    EXPECT_EQ(strlen(MsgStrText(&m)), 1427u);
}

TEST(BasicMsgSvr, LogAndLivenessDatagramsByteByByte)
{
    CTestRoot root;
    CDatagramPeer log("Log"), mai("Mai");
    CRecorder svr;
    ASSERT_EQ(svr.InitMsgSvr("Str", 0), 0);

    // The size sent does not depend on the text: 8 bytes of header, 4 of length and 1428 of text
    // make 1440.
    EXPECT_EQ(svr.SendLog(LOG_LVL_WARNING, "abc"), 1440);
    auto b = log.Receive();
    ASSERT_EQ(b.size(), 1440u);
    EXPECT_EQ(std::string((char*)b.data(), 4), std::string("Str\0", 4));
    EXPECT_EQ(U16(b, 4), 5);
    // The flag carries the level, 2 for a warning here and 6 for a critical line below.
    EXPECT_EQ(U16(b, 6), 2);
    // The length counts the terminator: three characters and one zero.
    EXPECT_EQ(I32(b, 8), 4);
    EXPECT_EQ(std::string((char*)&b[12], 4), std::string("abc\0", 4));
    for (size_t i = 16; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "offset " << i;

    std::string longText(2000, 'L');
    svr.SendLog(LOG_LVL_CRITICAL, longText.c_str());
    b = log.Receive();
    ASSERT_EQ(b.size(), 1440u);
    EXPECT_EQ(U16(b, 6), 6);
    // Of the 2000 characters 1427 are kept, and with the terminator the length is 1428.
    EXPECT_EQ(I32(b, 8), 1428);
    EXPECT_EQ(std::string((char*)&b[12]), std::string(1427, 'L'));

    // An argument of 0 is sent as 60000. Other values go out as given, and 5000 is not raised to
    // that default.
    struct { int arg; int32_t carried; } cases[] = {{0, 60000}, {120000, 120000}, {5000, 5000}};
    for (auto& c : cases) {
        EXPECT_EQ(svr.SendLiveness(c.arg), 12);
        b = mai.Receive();
        ASSERT_EQ(b.size(), 12u);
        EXPECT_EQ(std::string((char*)b.data(), 4), std::string("Str\0", 4));
        EXPECT_EQ(U16(b, 4), 3);
        EXPECT_EQ(U16(b, 6), 0);
        EXPECT_EQ(I32(b, 8), c.carried);
    }

    // No peer bound: the send fails and nothing is retried.
    EXPECT_EQ(svr.SendTo("Evt", b.data(), (int)b.size()), -1);
    EXPECT_EQ(svr.SendTo("Evt", nullptr, 8), -1);
}

TEST(BasicMsgSvr, SendReachesPeersUnderTmpThroughTheRoot)
{
    CTestRoot root;
    // The peer binds the full path below the test root, while the endpoint is given "/tmp/Jpg" and
    // has to put the root in front by itself.
    CDatagramPeer streamer(root.RootPath("/tmp/Jpg"));
    CRecorder svr;
    ASSERT_EQ(svr.InitMsgSvr("EAS", 1), 0);
    auto m = Header("Enc", MSG_JPEGFrame, 0);
    EXPECT_EQ(svr.SendTo("/tmp/Jpg", m.data(), (int)m.size()), 8);
    EXPECT_EQ(streamer.Receive().size(), 8u);
}

TEST(BasicMsgSvr, APeerThatDoesNotReadFailsTheSendInsteadOfHoldingTheSender)
{
    CTestRoot root;
    CDatagramPeer log("Log");   // never reads
    CRecorder svr;
    ASSERT_EQ(svr.InitMsgSvr("Str", 1), 0);   // poll mode: a blocking socket
    // The loop stops at the first failure, so failed can be 1 at most; 2000 is only a bound in
    // case the queue never fills.
    int sent = 0, failed = 0;
    // Before, the send that found the queue full waited for ever.
    for (int i = 0; i < 2000 && failed == 0; ++i) (svr.SendLog(LOG_LVL_INFO, "line") == 1440 ? sent : failed)++;
    EXPECT_GT(sent, 0);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(log.Receive().size(), 1440u);   // what was queued still arrives
}

TEST(BasicMsgSvr, LogLinesTheLogServiceHadNoRoomForArriveInOrderOnceItReadsAgain)
{
    CTestRoot root;
    CDatagramPeer log("Log");
    CRecorder svr;
    ASSERT_EQ(svr.InitMsgSvr("Rec", 1), 0);
    // More lines than the log service's queue holds, while it reads none.
    for (int i = 0; i < 40; ++i) svr.SendLog(LOG_LVL_WARNING, ("line " + std::to_string(i)).c_str());
    std::vector<std::string> got;
    // Each round empties the peer's queue and then gives the endpoint one pass to send lines it
    // had kept back. The limit of 40 rounds makes a lost line fail the test and not hang it.
    for (int pass = 0; pass < 40 && got.size() < 40; ++pass) {
        // The text starts at offset 12, behind the header and the length. An empty result means
        // that nothing more is queued.
        for (std::vector<unsigned char> m; !(m = log.Receive(50)).empty();) got.push_back((const char*)m.data() + 12);
        svr.LoopOnce();
    }
    ASSERT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(got[(size_t)i], "line " + std::to_string(i));
}

TEST(BasicMsgSvr, NonBlockingModeNeverWaitsAndFlagsEmptyPasses)
{
    CTestRoot root;
    CRecorder svr;
    svr.RegMsgHandler(42, CRecorder::FirstS);
    ASSERT_EQ(svr.InitMsgSvr("Tst", 0), 0);
    EXPECT_NE(fcntl(svr.GetSocket(), F_GETFL) & O_NONBLOCK, 0);

    svr.stopAfter = 3;
    svr.MsgLoop();   // returns at once though nothing arrives
    EXPECT_EQ(svr.GetPassCount(), 4u);
    EXPECT_TRUE(svr.IsNothingReceived());

    CDatagramPeer peer;
    auto m = Header("Web", 42, 0);
    peer.SendTo("Tst", m.data(), m.size());
    svr.Pass();
    EXPECT_FALSE(svr.IsNothingReceived());
    EXPECT_EQ(svr.seen.size(), 1u);
}

TEST(BasicMsgSvr, PollModeWaitsAndAnEmptyDatagramEndsTheLoop)
{
    CTestRoot root;
    CRecorder svr;
    svr.RegMsgHandler(42, CRecorder::FirstS);
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);
    svr.AddListener();
    EXPECT_EQ(fcntl(svr.GetSocket(), F_GETFL) & O_NONBLOCK, 0);

    // The delay lets the loop start waiting before anything is sent. Both datagrams come from one
    // socket and stay in order, so message 42 is handled before the empty one ends the loop.
    std::thread sender([] {
        usleep(150000);
        CDatagramPeer peer;
        auto m = Header("Web", 42, 0);
        peer.SendTo("Tst", m.data(), m.size());
        peer.SendTo("Tst", "", 0);
    });
    EXPECT_EQ(svr.MsgLoop(), 0);
    sender.join();
    EXPECT_EQ(svr.seen.size(), 1u);
    EXPECT_FALSE(svr.IsRunning());
    EXPECT_EQ(svr.exits, 0);   // ended by the empty receive, not by ExitLoop
}

TEST(BasicMsgSvr, StreamClientSlotsHoldSixAndCloseOnRemove)
{
    CTestRoot root;
    CRecorder svr;
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);
    svr.AddListener();
    int fds[7];
    // Seven different descriptors of one open file, one more than there are slots.
    for (int& fd : fds) fd = dup(0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(svr.AddClient(fds[i]), 0);
    // All six slots are taken here, so a result of 0 shows that a known descriptor is accepted
    // without needing a free one.
    EXPECT_EQ(svr.AddClient(fds[0]), 0);   // already present
    EXPECT_EQ(svr.AddClient(fds[6]), -1);
    EXPECT_EQ(svr.RemoveClient(svr.GetSocket()), -1);   // own socket is never removed
    EXPECT_EQ(svr.RemoveClient(fds[2]), 0);
    EXPECT_EQ(fcntl(fds[2], F_GETFD), -1);   // closed
    // The descriptor refused above now fits into the slot that fds[2] left.
    EXPECT_EQ(svr.AddClient(fds[6]), 0);
}

TEST(BasicMsgSvr, SignalsToggleTraceAndDebug)
{
    CTestRoot root;
    CRecorder svr;
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);

    int before = CBasicMsgSvr::sm_fShowMsg;
    // raise returns only after the handler has run in this thread, so the flag can be compared at
    // once.
    raise(SIGUSR1);
    EXPECT_NE(CBasicMsgSvr::sm_fShowMsg, before);
    raise(SIGUSR1);
    EXPECT_EQ(CBasicMsgSvr::sm_fShowMsg, before);

    // Starting from a known 0 fixes the order of the two lines, ON and then OFF.
    g_fDebug = 0;
    testing::internal::CaptureStderr();
    raise(SIGUSR2);
    raise(SIGUSR2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "==== Got signal to Toggle Debug Print out status !!(Debug:ON)===\n"
              "==== Got signal to Toggle Debug Print out status !!(Debug:OFF)===\n");
    EXPECT_EQ(g_fDebug, 0);
}

TEST(BasicMsgSvr, TraceNamesMessagesWithoutHandlers)
{
    CTestRoot root;
    CRecorder svr;
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);
    svr.AddListener();
    CDatagramPeer peer;
    // The trace prints the id in decimal and the flag in hexadecimal, so 0x1F appears as 1F.
    auto m = Header("Web", 999, 0x1F);
    peer.SendTo("Tst", m.data(), m.size());
    CBasicMsgSvr::sm_fShowMsg = 1;
    testing::internal::CaptureStderr();
    svr.Pass();
    std::string err = testing::internal::GetCapturedStderr();
    // The flag is static and would otherwise keep the trace on for the tests that follow.
    CBasicMsgSvr::sm_fShowMsg = 0;
    EXPECT_EQ(err, "[Tst:MsgLoop] Got msg(999) from Web, flag: 1F => But, handler is not found!!!\n");
}
