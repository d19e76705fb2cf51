#include "EngineTestUtil.h"
#include "RtpTestUtil.h"

#include "engine/Media.h"
#include "engine/RTPInterface.h"

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the RTSP layer would see of its session, recorded.
struct CSessionLog {
    std::string events;            // "T" bytes arrived, "R" request, "E" connection ended
    std::vector<std::string> requests;
    std::function<void(const std::string&)> onRequest;
    int endError = -1;
};

const ConnectionHooks HOOKS = {
    [](void* session) { static_cast<CSessionLog*>(session)->events += "T"; },
    [](void* session, char* request, unsigned length) {
        CSessionLog* log = static_cast<CSessionLog*>(session);
        ASSERT_EQ(strlen(request), length);
        log->events += "R";
        log->requests.emplace_back(request, length);
        if (log->onRequest) log->onRequest(log->requests.back());
    },
    [](void* session, int error) {
        CSessionLog* log = static_cast<CSessionLog*>(session);
        log->events += "E";
        log->endError = error;
    },
};

// An accepted connection whose near end (fds[0]) a session owns through its
// descriptor, with an interface on channel 1; the test writes as the client
// on fds[1].
struct CConnection {
    CEngine<> engine;
    int fds[2] = {-1, -1};
    CSessionLog session;
    SocketDescriptor* d = nullptr;
    CTestOwner* owner = nullptr;
    RTPInterface* iface = nullptr;
    std::vector<std::string> frames;   // packets the interface read
    std::vector<int> frameSockets;

    explicit CConnection(bool interleaved = true)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        d = SocketDescriptor::Attach(engine.Env(), fds[0], HOOKS, &session);
        owner = new CTestOwner(engine.Env());
        iface = new RTPInterface(owner, nullptr);
        if (interleaved) AddChannel();
        reading = this;
    }
    ~CConnection()
    {
        delete iface;
        Medium::CloseMedium(owner);
        if (Descriptor() != nullptr) d->Close(false);
        if (fds[1] >= 0) close(fds[1]);
    }
    void AddChannel()
    {
        iface->AddTcpChannel(fds[0], 1);
        iface->StartNetworkReading(ReadS);
    }
    void RemoveChannel() { iface->RemoveTcpChannel(fds[0], 1); }
    SocketDescriptor* Descriptor() { return SocketDescriptor::Lookup(engine.Env(), fds[0], false); }

    static CConnection* reading;
    static void ReadS(void*, int)
    {
        CBytes packet;
        int sock = -1;
        uint8_t channel = 0;
        ASSERT_TRUE(ReadPacket(*reading->iface, packet, sock, channel));
        EXPECT_EQ(channel, 1);
        reading->frames.emplace_back(packet.begin(), packet.end());
        reading->frameSockets.push_back(sock);
    }

    // Writes as the client, then runs the loop until the reader has taken
    // everything (it reads one buffer per step).
    void Write(const std::string& bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        int queued = 1;
        for (int i = 0; i < 20 && queued > 0 && ReaderInstalled(); ++i) {
            engine.Scheduler().SingleStep();
            if (ioctl(fds[0], FIONREAD, &queued) != 0) queued = 0;
        }
    }
    bool ReaderInstalled()
    {
        return Descriptor() != nullptr && engine.Scheduler().ReadHandlerData(fds[0]) == Descriptor();
    }
};
CConnection* CConnection::reading = nullptr;

std::string Frame(uint8_t channel, const std::string& payload)
{
    std::string f = {'$', (char)channel, (char)(payload.size() >> 8), (char)payload.size()};
    return f + payload;
}

}  // namespace

TEST(SocketDescriptor, RequestSplitAcrossSegmentsIsHandedOverWhole)
{
    CConnection c;
    ASSERT_TRUE(c.ReaderInstalled());
    const std::string get = "GET_PARAMETER rtsp://cam/Master-0 RTSP/1.0\r\nCSeq: 5\r\n\r\n";
    c.Write(Frame(1, "report-1") + "GE");
    c.Write("T_PARAMETER rtsp://cam/Master-0 RTSP/1.0\r\nCSe");
    EXPECT_TRUE(c.session.requests.empty());
    c.Write("q: 5\r\n");
    c.Write("\r\n" + Frame(1, "report-2"));
    ASSERT_EQ(c.session.requests.size(), 1u);
    EXPECT_EQ(c.session.requests[0], get);
    EXPECT_EQ(c.session.events, "TTTTR");
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0], "report-1");
    EXPECT_EQ(c.frames[1], "report-2");
    EXPECT_EQ(c.frameSockets[0], c.fds[0]);

    // A body travels with its request and is not read as stream data, even
    // when it arrives later than its header.
    const std::string set = "SET_PARAMETER rtsp://cam RTSP/1.0\r\nCSeq: 6\r\nContent-Length: 9\r\n\r\nPLAY $x\r\n";
    c.Write(set.substr(0, set.size() - 6));
    c.Write(set.substr(set.size() - 6) + Frame(1, "report-3"));
    ASSERT_EQ(c.session.requests.size(), 2u);
    EXPECT_EQ(c.session.requests[1], set);
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[2], "report-3");
}

// Before anything is interleaved every request goes to the session, known
// method or not; pipelined requests are handed over one by one, in order.
TEST(SocketDescriptor, PipelinedRequestsAreHandedOverInOrder)
{
    CConnection c(false);
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string describe = "DESCRIBE rtsp://cam/a RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    const std::string unknown = "RECORD rtsp://cam/a RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    const std::string set = "SET_PARAMETER rtsp://cam/a RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 6\r\n\r\nx: y\r\n";
    c.Write(options + describe + "\r\n" + unknown + set.substr(0, set.size() - 3));
    c.Write(set.substr(set.size() - 3) + "GET_PARAMETER rtsp://cam/a RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    ASSERT_EQ(c.session.requests.size(), 5u);
    EXPECT_EQ(c.session.requests[0], options);
    EXPECT_EQ(c.session.requests[1], describe);
    EXPECT_EQ(c.session.requests[2], unknown);
    EXPECT_EQ(c.session.requests[3], set);
    EXPECT_EQ(c.session.requests[4].substr(0, 13), "GET_PARAMETER");

    // A request that does not end within the bound ends the connection.
    c.Write("OPTIONS * RTSP/1.0\r\nX: " + std::string(SocketDescriptor::MAX_REQUEST_SIZE, 'x'));
    EXPECT_EQ(c.session.events.back(), 'E');
    EXPECT_EQ(c.session.endError, EMSGSIZE);
    EXPECT_EQ(c.session.requests.size(), 5u);
}

// Whatever a request handler does to the connection while the reader is
// still taking requests apart (streams stopped and started again, as PAUSE
// and PLAY do, or the connection let go) leaves the reader in step.
TEST(SocketDescriptor, HandlersMayStopRestartAndCloseWhileRequestsArePending)
{
    for (int tracks = 1; tracks <= 2; ++tracks) {
        CConnection c;
        CTestOwner* rtcpOwner = new CTestOwner(c.engine.Env());
        RTPInterface* rtcp = new RTPInterface(rtcpOwner, nullptr);
        if (tracks == 2) {
            rtcp->AddTcpChannel(c.fds[0], 3);
            rtcp->StartNetworkReading(CConnection::ReadS);
        }
        c.session.onRequest = [&](const std::string& request) {
            if (request.compare(0, 5, "PAUSE") == 0) {
                // Every channel goes, then comes back, within the one request.
                c.RemoveChannel();
                if (tracks == 2) rtcp->RemoveTcpChannel(c.fds[0], 3);
                c.AddChannel();
            } else if (request.compare(0, 4, "PLAY") == 0) {
                c.iface->StopNetworkReading();
                c.iface->StartNetworkReading(CConnection::ReadS);
            } else if (request.compare(0, 8, "TEARDOWN") == 0) {
                c.RemoveChannel();
                if (tracks == 2) rtcp->RemoveTcpChannel(c.fds[0], 3);
                c.d->Close(true);
            }
        };
        std::string stream;
        for (int round = 0; round < 3; ++round)
            stream += "PLAY rtsp://cam/a RTSP/1.0\r\nCSeq: 1\r\n\r\n" + Frame(1, "f" + std::to_string(round)) +
                      "PAUSE rtsp://cam/a RTSP/1.0\r\nCSeq: 2\r\n\r\n" + Frame(1, "g" + std::to_string(round)) +
                      "PLAY rtsp://cam/a RTSP/1.0\r\nCSeq: 3\r\n\r\n";
        stream += "TEARDOWN rtsp://cam/a RTSP/1.0\r\nCSeq: 4\r\n\r\n" + Frame(1, "late") +
                  "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n";
        c.Write(stream);
        ASSERT_EQ(c.session.requests.size(), 10u) << tracks;
        EXPECT_EQ(c.session.requests.back().substr(0, 8), "TEARDOWN");
        ASSERT_EQ(c.frames.size(), 6u);
        EXPECT_EQ(c.frames[5], "g2");
        // The connection was let go: its socket is closed and nothing more is read.
        EXPECT_EQ(c.Descriptor(), nullptr);
        EXPECT_EQ(fcntl(c.fds[0], F_GETFD), -1);
        delete rtcp;
        Medium::CloseMedium(rtcpOwner);
    }
}

TEST(SocketDescriptor, FramesOfOtherChannelsAreSkippedWhole)
{
    CConnection c;
    // Its payload looks like a request and holds a '$': none of it is read.
    std::string foreign(3000, 'x');
    foreign.replace(0, 40, "PLAY rtsp://cam RTSP/1.0\r\nCSeq: 1\r\n\r\n$\x01");
    c.Write(Frame(7, foreign).substr(0, 1000));
    c.Write(Frame(7, foreign).substr(1000) + Frame(1, "mine"));
    EXPECT_TRUE(c.session.requests.empty());
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], "mine");
    // A frame longer than any packet of ours is skipped the same way.
    c.Write(Frame(1, std::string(9000, 'y')) + Frame(1, "after"));
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[1], "after");
    // Bytes that start nothing we know are passed over.
    c.Write("garbage\r\n" + Frame(1, "again"));
    ASSERT_EQ(c.frames.size(), 3u);
}

TEST(SocketDescriptor, ClosedPeerIsNoticedAndNotPolledAgain)
{
    CConnection c;
    c.Write(Frame(1, "last") + "PLAY rtsp://cam RTSP/1.0\r\n");
    close(c.fds[1]);
    c.fds[1] = -1;
    c.engine.Scheduler().SingleStep();
    EXPECT_EQ(c.session.events.back(), 'E');
    EXPECT_EQ(c.session.endError, 0);
    EXPECT_FALSE(c.ReaderInstalled());
    ASSERT_NE(c.Descriptor(), nullptr);
    EXPECT_TRUE(c.d->IsBroken());
    EXPECT_FALSE(c.d->IsReading());
    // Sending to it now drops quietly (and raises no SIGPIPE).
    const uint8_t packet[4] = {1, 2, 3, 4};
    EXPECT_FALSE(c.iface->SendPacket(packet, sizeof(packet)));
}

TEST(SocketDescriptor, WithoutOwnerItReadsOnlyWhileChannelsAreRegistered)
{
    CEngine<> engine;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CTestOwner* owner = new CTestOwner(engine.Env());
    RTPInterface* iface = new RTPInterface(owner, nullptr);
    iface->AddTcpChannel(fds[0], 1);
    EXPECT_EQ(engine.Scheduler().ReadHandlerData(fds[0]), nullptr);
    iface->StartNetworkReading(CConnection::ReadS);
    EXPECT_NE(engine.Scheduler().ReadHandlerData(fds[0]), nullptr);
    // After the close nobody reads, and the socket stays its owner's.
    close(fds[1]);
    engine.Scheduler().SingleStep();
    EXPECT_EQ(engine.Scheduler().ReadHandlerData(fds[0]), nullptr);
    delete iface;
    EXPECT_EQ(SocketDescriptor::Lookup(engine.Env(), fds[0], false), nullptr);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), 0);
    close(fds[0]);
    Medium::CloseMedium(owner);
}

// A TCP connection on loopback: fds[0] the camera's end, fds[1] the client's.
struct CTcpPair {
    int fds[2] = {-1, -1};
    CTcpPair()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(bind(listener, (struct sockaddr*)&addr, sizeof(addr)), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        getsockname(listener, (struct sockaddr*)&addr, &len);
        fds[1] = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        EXPECT_EQ(connect(fds[1], (struct sockaddr*)&addr, sizeof(addr)), 0);
        fds[0] = accept(listener, nullptr, nullptr);
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        close(listener);
    }
    ~CTcpPair()
    {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(SocketDescriptor, PartlySentFramesAreFinishedBeforeTheNext)
{
    CEngine<> engine;
    CTcpPair tcp;
    CTestOwner* rtpOwner = new CTestOwner(engine.Env());
    CTestOwner* rtcpOwner = new CTestOwner(engine.Env());
    {
        // RTP on channel 0 and RTCP on channel 1 of the same connection,
        // sent while the client reads nothing.
        RTPInterface rtp(rtpOwner, nullptr);
        RTPInterface rtcp(rtcpOwner, nullptr);
        rtp.AddTcpChannel(tcp.fds[0], 0);
        rtcp.AddTcpChannel(tcp.fds[0], 1);
        SocketDescriptor* d = SocketDescriptor::Lookup(engine.Env(), tcp.fds[0], false);
        ASSERT_NE(d, nullptr);
        const int count = 300;
        bool sawPartial = false;
        for (int i = 0; i < count; ++i) {
            uint8_t packet[3000];
            memset(packet, i, sizeof(packet));
            packet[0] = (uint8_t)(i >> 8);
            packet[1] = (uint8_t)i;
            (i % 10 == 9 ? rtcp : rtp).SendPacket(packet, i % 10 == 9 ? 100 : sizeof(packet));
            if (d->PendingOutput() > 0) sawPartial = true;
        }
        EXPECT_TRUE(sawPartial);
        EXPECT_GT(d->DroppedPackets(), 0u);

        // The client reads; the rest of the cut frame follows, then nothing more.
        std::string stream;
        char buf[65536];
        for (int round = 0; round < 1000; ++round) {
            struct pollfd p = {tcp.fds[1], POLLIN, 0};
            if (poll(&p, 1, d->PendingOutput() > 0 ? 0 : 200) <= 0 && d->PendingOutput() == 0) break;
            ssize_t n;
            while ((n = recv(tcp.fds[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) stream.append(buf, n);
            if (d->PendingOutput() > 0) engine.Scheduler().SingleStep();
        }
        EXPECT_EQ(d->PendingOutput(), 0u);
        size_t pos = 0;
        int frames = 0, last = -1;
        while (pos < stream.size()) {
            ASSERT_LE(pos + 4, stream.size());
            ASSERT_EQ(stream[pos], '$') << "out of step at byte " << pos;
            unsigned channel = (uint8_t)stream[pos + 1];
            unsigned size = (uint8_t)stream[pos + 2] << 8 | (uint8_t)stream[pos + 3];
            ASSERT_EQ(size, channel == 1 ? 100u : 3000u);
            ASSERT_LE(pos + 4 + size, stream.size());
            int index = (uint8_t)stream[pos + 4] << 8 | (uint8_t)stream[pos + 5];
            EXPECT_EQ(channel, index % 10 == 9 ? 1u : 0u);
            EXPECT_GT(index, last);
            for (unsigned k = 2; k < size; ++k) ASSERT_EQ((uint8_t)stream[pos + 4 + k], (uint8_t)index);
            last = index;
            pos += 4 + size;
            ++frames;
        }
        EXPECT_EQ((unsigned)frames + d->DroppedPackets(), (unsigned)count);
    }
    EXPECT_EQ(SocketDescriptor::Lookup(engine.Env(), tcp.fds[0], false), nullptr);
    Medium::CloseMedium(rtpOwner);
    Medium::CloseMedium(rtcpOwner);
}

namespace {

// A packet of the largest size an RTP sink sends that tells its number: two
// bytes of it, then its low byte repeated.
const unsigned kNumberedSize = 8000;

int PacketNumber(const std::string& payload)
{
    if (payload.size() != kNumberedSize) return -1;
    int index = (uint8_t)payload[0] << 8 | (uint8_t)payload[1];
    for (size_t k = 2; k < payload.size(); ++k)
        if ((uint8_t)payload[k] != (uint8_t)index) return -1;
    return index;
}

std::string Answer(int cseq, size_t padding = 0)
{
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nX-Pad: " + std::string(padding, 'a') +
           "\r\nSession: 7\r\n\r\n";
}

// An interface that sends numbered packets on channel 0 of a narrow
// connection, the connection's descriptor, and what the client read of it;
// on the system's clock, or on one the test moves (made before the loop).
template <class Base>
class NarrowConnectionOn : public Base {
protected:
    CEngine<> engine;
    CNarrowSocketPair pair;
    CTestOwner* owner = new CTestOwner(engine.Env());
    RTPInterface* rtp = new RTPInterface(owner, nullptr);
    SocketDescriptor* d = nullptr;
    std::string stream;
    int next = 0;   // number of the next packet

    void SetUp() override
    {
        rtp->AddTcpChannel(pair.fds[0], 0);
        d = SocketDescriptor::Lookup(engine.Env(), pair.fds[0], false);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override
    {
        delete rtp;
        Medium::CloseMedium(owner);
    }

    bool SendNext()
    {
        std::vector<uint8_t> packet(kNumberedSize, (uint8_t)next);
        packet[0] = (uint8_t)(next >> 8);
        packet[1] = (uint8_t)next;
        ++next;
        return rtp->SendPacket(packet.data(), (unsigned)packet.size());
    }
    int SendText(const std::string& text) { return d->SendText(text.data(), (unsigned)text.size()); }
    // Fills the connection until a frame goes out only partly: while it is
    // full, frames drop whole and the client reads a little.
    void FillUntilCut()
    {
        for (int i = 0; i < 200 && d->PendingOutput() == 0; ++i) {
            if (SendNext()) continue;
            char some[3000];
            ssize_t n = recv(pair.fds[1], some, sizeof(some), MSG_DONTWAIT);
            if (n > 0) stream.append(some, (size_t)n);
        }
    }
    // What the client read is whole frames and answers, the last of them this one.
    void ExpectInStepEndingWith(const std::string& answer)
    {
        std::vector<CInterleavedItem> items;
        ASSERT_TRUE(TakeInterleavedItems(stream, items)) << "out of step after " << items.size() << " items";
        EXPECT_TRUE(stream.empty());
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back().bytes, answer);
    }
    // The client reads while the retry task sends, until nothing waits.
    void Drain()
    {
        for (int i = 0; i < 1000 && d->PendingOutput() > 0; ++i) {
            ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
            engine.Scheduler().SingleStep();
        }
        ASSERT_EQ(d->PendingOutput(), 0u);
        ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
    }
};

class ClockedTest : public testing::Test {
protected:
    CManualClock clock;
};

using NarrowConnection = NarrowConnectionOn<testing::Test>;

class LateViewer : public NarrowConnectionOn<ClockedTest> {
protected:
    void Advance(int32_t us) { clock.Advance(us / 1000000, us % 1000000); }
    bool Lingering() { return SocketDescriptor::Lookup(engine.Env(), pair.fds[0], false) != nullptr; }
};

}  // namespace

// Answers sent while the kernel holds only part of a frame go out behind
// the frame's rest, whole, and the frames after them stay in step.
TEST_F(NarrowConnection, AnswersWaitBehindPartlySentFrames)
{
    std::vector<std::string> answers;
    std::vector<int> behind;   // per answer: the frame right before it, -1: the answer before it
    for (int round = 0; round < 6; ++round) {
        Drain();
        FillUntilCut();
        ASSERT_GT(d->PendingOutput(), 0u) << "round " << round;
        for (int k = 0; k < 2; ++k) {
            behind.push_back(k == 0 ? next - 1 : -1);
            answers.push_back(Answer(2 * round + k + 1, round % 2 ? 5000 : 10));
            EXPECT_EQ(SendText(answers.back()), 0);
        }
        // More frames while the answers wait: they may not split them.
        for (int i = 0; i < 3; ++i) SendNext();
        // The client reads a little; the retry task sends on.
        ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
        engine.Scheduler().SingleStep();
    }
    Drain();
    // An answer with nothing before it, on a connection with room, goes
    // straight out.
    behind.push_back(-2);
    answers.push_back(Answer(99));
    EXPECT_EQ(SendText(answers.back()), 0);
    EXPECT_EQ(d->PendingOutput(), 0u);
    ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));

    std::vector<CInterleavedItem> items;
    ASSERT_TRUE(TakeInterleavedItems(stream, items)) << "out of step after " << items.size() << " items";
    EXPECT_TRUE(stream.empty());
    size_t answer = 0;
    int last = -1, frames = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        if (!items[k].isFrame) {
            ASSERT_LT(answer, answers.size());
            EXPECT_EQ(items[k].bytes, answers[answer]);
            if (behind[answer] == -1) {
                EXPECT_FALSE(items[k - 1].isFrame) << "answer " << answer;
            } else if (behind[answer] >= 0) {
                EXPECT_TRUE(items[k - 1].isFrame && PacketNumber(items[k - 1].bytes) == behind[answer])
                    << "answer " << answer;
            }
            ++answer;
            continue;
        }
        EXPECT_EQ(items[k].channel, 0);
        int index = PacketNumber(items[k].bytes);
        ASSERT_GT(index, last) << "frame " << k;
        last = index;
        ++frames;
    }
    EXPECT_EQ(answer, answers.size());
    EXPECT_EQ((unsigned)frames + d->DroppedPackets(), (unsigned)next);
}

// What waits is bounded: an answer that no longer fits is refused whole,
// and a failed connection takes none.
TEST_F(NarrowConnection, AnswersThatCannotWaitAreRefusedWhole)
{
    const std::string big = Answer(1, 9900);
    int accepted = 0;
    while (accepted < 100 && SendText(big) == 0) ++accepted;
    ASSERT_LT(accepted, 100);
    EXPECT_LE(d->PendingOutput(), (unsigned)SocketDescriptor::MAX_PENDING_OUTPUT);
    // Frames wait their turn too: dropped while answers are queued.
    EXPECT_FALSE(SendNext());

    Drain();
    std::vector<CInterleavedItem> items;
    ASSERT_TRUE(TakeInterleavedItems(stream, items));
    EXPECT_TRUE(stream.empty());
    ASSERT_EQ(items.size(), (size_t)accepted);
    for (const CInterleavedItem& item : items) EXPECT_EQ(item.bytes, big);

    close(pair.fds[1]);
    pair.fds[1] = -1;
    for (int i = 0; i < 100 && !d->IsBroken(); ++i) SendText(big);
    EXPECT_TRUE(d->IsBroken());
    EXPECT_EQ(SendText(big), -1);
}

// The streams of a connection may end while its owner keeps the connection:
// the rest of a partly sent frame and a queued answer still go out whole,
// from the loop, before the descriptor goes.
TEST_F(NarrowConnection, QueuedOutputGoesOutWholeWhenTheStreamsEnd)
{
    FillUntilCut();
    ASSERT_GT(d->PendingOutput(), 0u);
    const std::string answer = Answer(7, 3000);
    EXPECT_EQ(SendText(answer), 0);

    std::string received;
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            struct pollfd pfd = {pair.fds[1], POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0) {
                if (received.size() >= answer.size() && received.find("CSeq: 7") != std::string::npos) break;
                continue;
            }
            char buf[8192];
            ssize_t n = recv(pair.fds[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) received.append(buf, (size_t)n);
        }
    });
    delete rtp;   // the last channel goes: the descriptor once its output is out
    rtp = nullptr;
    for (int i = 0; i < 1000 && SocketDescriptor::Lookup(engine.Env(), pair.fds[0], false) != nullptr; ++i)
        engine.Scheduler().SingleStep();
    reader.join();
    EXPECT_EQ(SocketDescriptor::Lookup(engine.Env(), pair.fds[0], false), nullptr);

    stream += received;
    ExpectInStepEndingWith(answer);
}

// A viewer that reads nothing for a while once its last answer is queued,
// as a player on a busy machine or a slow link may, still gets the rest of
// the frame and the answer whole: the descriptor gives up only on a
// connection that has taken none of its output for the whole limit. One
// that never reads lets the descriptor go at that limit.
TEST_F(LateViewer, GetsTheRestOfTheFrameAndItsAnswerWhole)
{
    const int32_t kAlmost = SocketDescriptor::LINGER_LIMIT_US - 10000;
    FillUntilCut();
    ASSERT_GT(d->PendingOutput(), 0u);
    // More than the connection holds waits, so that it goes out in steps.
    const std::string answer = Answer(7, 30000);
    EXPECT_EQ(SendText(answer), 0);
    delete rtp;   // the last channel goes while output waits
    rtp = nullptr;

    // Almost the whole limit passes before the viewer reads anything.
    Advance(kAlmost);
    engine.Scheduler().SingleStep();
    ASSERT_TRUE(Lingering()) << "the last output was dropped before the limit";
    // It reads a little: the rest waits the whole limit again from there.
    const unsigned waiting = d->PendingOutput();
    ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
    for (int i = 0; i < 100 && Lingering() && d->PendingOutput() == waiting; ++i) engine.Scheduler().SingleStep();
    ASSERT_TRUE(Lingering());
    ASSERT_LT(d->PendingOutput(), waiting);
    Advance(kAlmost);
    engine.Scheduler().SingleStep();
    ASSERT_TRUE(Lingering()) << "the viewer's reading did not give the rest more time";

    // Then it reads on, and gets everything.
    for (int i = 0; i < 1000 && Lingering(); ++i) {
        ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
        engine.Scheduler().SingleStep();
    }
    EXPECT_FALSE(Lingering());
    ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
    ExpectInStepEndingWith(answer);
}

// One that reads a little each time the limit nearly passes still lets the
// descriptor go at the cap.
TEST_F(LateViewer, ThatTricklesLetsTheLastOutputGoAtTheCap)
{
    FillUntilCut();
    ASSERT_GT(d->PendingOutput(), 0u);
    EXPECT_EQ(SendText(Answer(7, 60000)), 0);
    EXPECT_EQ(SendText(Answer(8, 60000)), 0);
    delete rtp;
    rtp = nullptr;
    int32_t passed = 0;
    const int32_t kStep = SocketDescriptor::LINGER_LIMIT_US / 2;
    for (; Lingering() && passed < SocketDescriptor::LINGER_CAP_US; passed += kStep) {
        Advance(kStep);
        ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
        engine.Scheduler().SingleStep();
    }
    EXPECT_FALSE(Lingering());
    EXPECT_EQ(passed, SocketDescriptor::LINGER_CAP_US);
}

TEST_F(LateViewer, ThatReadsNothingLetsTheLastOutputGoAtTheLimit)
{
    FillUntilCut();
    ASSERT_GT(d->PendingOutput(), 0u);
    EXPECT_EQ(SendText(Answer(7, 3000)), 0);
    delete rtp;
    rtp = nullptr;
    Advance(SocketDescriptor::LINGER_LIMIT_US);
    engine.Scheduler().SingleStep();
    EXPECT_FALSE(Lingering());
}

// A descriptor still sending the rest of a frame when its owner closed the
// socket goes when a new connection is accepted under the same number: the
// new connection starts clean and stays.
TEST_F(NarrowConnection, NewConnectionUnderTheNumberOfALingeringOneStartsClean)
{
    FillUntilCut();
    ASSERT_GT(d->PendingOutput(), 0u);
    delete rtp;   // the last channel goes while output waits
    rtp = nullptr;
    const int number = pair.fds[0];
    ASSERT_NE(SocketDescriptor::Lookup(engine.Env(), number, false), nullptr);
    close(pair.fds[0]);   // the RTSP client closes its connection
    pair.fds[0] = -1;

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (fds[0] != number) {
        close(fds[0]);
        close(fds[1]);
        GTEST_SKIP() << "the system gave the new connection another number";
    }
    CSessionLog session;
    SocketDescriptor* fresh = SocketDescriptor::Attach(engine.Env(), fds[0], HOOKS, &session);
    EXPECT_EQ(fresh->PendingOutput(), 0u);
    EXPECT_FALSE(fresh->IsBroken());
    EXPECT_TRUE(fresh->IsReading());
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(write(fds[1], options.data(), options.size()), (ssize_t)options.size());
    engine.Scheduler().SingleStep();
    EXPECT_EQ(SocketDescriptor::Lookup(engine.Env(), fds[0], false), fresh);
    ASSERT_EQ(session.requests.size(), 1u);
    EXPECT_EQ(session.requests[0], options);
    fresh->Close(false);
    close(fds[1]);
}

namespace {

// Frames of several numbered packets on a narrow connection, as an RTP sink
// hands them over: a key frame's first packet is a sync point, each frame's
// last packet ends it.
class FramedConnection : public NarrowConnection {
protected:
    enum { PACKETS_PER_FRAME = 4, GOP = 5 };
    std::vector<int> frameOf;   // by packet number
    std::vector<bool> keyFrame;   // by frame

    // Sends one frame; what SendPacket said of its last packet.
    bool SendFrame()
    {
        const int frame = (int)keyFrame.size();
        keyFrame.push_back(frame % GOP == 0);
        bool sent = true;
        for (int k = 0; k < PACKETS_PER_FRAME; ++k) {
            unsigned flags = 0;
            if (k == 0 && keyFrame.back()) flags |= RTPInterface::PACKET_SYNC;
            if (k == PACKETS_PER_FRAME - 1) flags |= RTPInterface::PACKET_ENDS_FRAME;
            std::vector<uint8_t> packet(kNumberedSize, (uint8_t)next);
            packet[0] = (uint8_t)(next >> 8);
            packet[1] = (uint8_t)next;
            frameOf.push_back(frame);
            ++next;
            sent = rtp->SendPacket(packet.data(), (unsigned)packet.size(), flags);
        }
        return sent;
    }
};

}  // namespace

// The packets of a frame go to a TCP viewer together, in one write, once
// the frame is complete; a frame the connection cannot take now is left
// out whole and the viewer goes on at the next key frame; a frame the
// kernel took only partly is finished, in order, before anything else.
TEST_F(FramedConnection, FramesArriveWholeAndInOrderOrNotAtAll)
{
    // Nothing leaves before the frame's last packet.
    std::vector<uint8_t> packet(kNumberedSize, 0);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(rtp->SendPacket(packet.data(), 100, k == 0 ? RTPInterface::PACKET_SYNC : 0));
    struct pollfd p = {pair.fds[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "packets left before their frame was complete";
    EXPECT_TRUE(rtp->SendPacket(packet.data(), 100, RTPInterface::PACKET_ENDS_FRAME));
    ASSERT_TRUE(ReceiveAvailable(pair.fds[1], stream));
    std::vector<CInterleavedItem> items;
    ASSERT_TRUE(TakeInterleavedItems(stream, items));
    EXPECT_EQ(items.size(), 3u + 1u);
    stream.clear();

    // Frames while the client reads a little now and then: some go out only
    // partly, some are left out.
    bool sawPartial = false;
    for (int round = 0; round < 60; ++round) {
        SendFrame();
        if (d->PendingOutput() > 0) sawPartial = true;
        if (round % 3 == 2) {
            char some[6000];
            ssize_t n = recv(pair.fds[1], some, sizeof(some), MSG_DONTWAIT);
            if (n > 0) stream.append(some, (size_t)n);
            struct pollfd room = {pair.fds[0], POLLOUT, 0};
            if (d->PendingOutput() > 0 && poll(&room, 1, 0) > 0) engine.Scheduler().SingleStep();
        }
    }
    EXPECT_TRUE(sawPartial);
    EXPECT_GT(d->DroppedPackets(), 0u);
    Drain();

    items.clear();
    ASSERT_TRUE(TakeInterleavedItems(stream, items)) << "out of step after " << items.size() << " items";
    EXPECT_TRUE(stream.empty());
    std::vector<int> packetsOfFrame(keyFrame.size(), 0);
    int last = -1, frames = 0;
    for (const CInterleavedItem& item : items) {
        ASSERT_TRUE(item.isFrame);
        const int index = PacketNumber(item.bytes);
        ASSERT_GT(index, last) << "out of order";
        ASSERT_LT(index, next);
        const int frame = frameOf[(size_t)index];
        if (last < 0 || frameOf[(size_t)last] != frame) {
            ++frames;
            // Each frame begins with its first packet; after a frame left
            // out, the next one received is a key frame.
            EXPECT_TRUE(index == 0 || frameOf[(size_t)index - 1] != frame) << "frame " << frame << " cut";
            if (last >= 0 && frameOf[(size_t)last] != frame - 1) {
                EXPECT_TRUE(keyFrame[(size_t)frame]) << frame;
            }
        }
        ++packetsOfFrame[(size_t)frame];
        last = index;
    }
    for (size_t f = 0; f < packetsOfFrame.size(); ++f)
        EXPECT_TRUE(packetsOfFrame[f] == 0 || packetsOfFrame[f] == PACKETS_PER_FRAME) << "frame " << f;
    EXPECT_GT(frames, 1);
}

// A frame larger than the connection takes at once (a Motion JPEG picture at
// full size) goes out whole: its tail waits behind the part the kernel took
// instead of being left out, so the viewer never gets part of a picture.
TEST_F(FramedConnection, LargeFrameArrivesWhole)
{
    const int kPackets = 60;   // 480,000 bytes
    for (int k = 0; k < kPackets; ++k) {
        unsigned flags = k == 0 ? RTPInterface::PACKET_SYNC : 0;
        if (k == kPackets - 1) flags |= RTPInterface::PACKET_ENDS_FRAME;
        std::vector<uint8_t> packet(kNumberedSize, (uint8_t)next);
        packet[0] = (uint8_t)(next >> 8);
        packet[1] = (uint8_t)next;
        ++next;
        EXPECT_TRUE(rtp->SendPacket(packet.data(), (unsigned)packet.size(), flags)) << k;
    }
    Drain();
    std::vector<CInterleavedItem> items;
    ASSERT_TRUE(TakeInterleavedItems(stream, items));
    EXPECT_EQ(d->DroppedPackets(), 0u);
    ASSERT_EQ(items.size(), (size_t)kPackets);
    for (int k = 0; k < kPackets; ++k) EXPECT_EQ(PacketNumber(items[(size_t)k].bytes), k);
}
