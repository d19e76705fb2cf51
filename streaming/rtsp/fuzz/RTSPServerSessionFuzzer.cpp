// Requests through a whole RTSP server session over loopback TCP: several
// writes, requests pipelined and cut anywhere, digest checks (anonymous
// access keeps the session going past a failed check), SETUP over UDP and
// interleaved TCP with pause and resume while frames flow, and '$' frames
// from the client.
//
// Input: the bytes the client writes, in writes cut at every 0xFF byte.

#include "engine/fuzz/FuzzLoop.h"

#include "engine/FramedSource.h"
#include "engine/SimpleRTPSink.h"
#include "engine/SocketHelpers.h"
#include "rtsp/OnDemandServerMediaSubsession.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/UserAuthenticationDatabase.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Small frames, one every millisecond.
class CTickSource : public FramedSource {
public:
    explicit CTickSource(UsageEnvironment& env) : FramedSource(env) {}
    // Deliver is handed a raw pointer to this object, so a task still pending must go before the
    // object does.
    ~CTickSource() override { Env().Scheduler().RemoveDelayedTask(m_nTask); }

protected:
    void doGetNextFrame() override
    {
        // The frame never outgrows the reader's space: room for 120 bytes gives a frame of 120,
        // room for 1500 gives 200.
        m_uFrameSize = m_uMaxSize < 200 ? m_uMaxSize : 200;
        memset(m_pTo, 0x5A, m_uFrameSize);
        gettimeofday(&m_tvPresentationTime, nullptr);
        m_nTask = Env().Scheduler().AddDelayedTask(1000, Deliver, this);
    }
    void StopDelivery() override { Env().Scheduler().RemoveDelayedTask(m_nTask); }

private:
    static void Deliver(void* self)
    {
        // The id is cleared before delivery because the reader may ask for the next frame from
        // inside DeliverFrame. doGetNextFrame then stores a new id, which clearing afterwards
        // would lose, leaving that task impossible to cancel.
        static_cast<CTickSource*>(self)->m_nTask = 0;
        DeliverFrame(self);
    }
    DelayedTaskId m_nTask = 0;
};

class CTickSubsession : public OnDemandServerMediaSubsession {
public:
    explicit CTickSubsession(UsageEnvironment& env) : OnDemandServerMediaSubsession(env, 0, 6970) {}
    int IsEnable() override { return 1; }

protected:
    FramedSource* MakeSource(unsigned, unsigned& kbps) override
    {
        kbps = 100;
        return new CTickSource(Env());
    }
    RTPSink* MakeRtpSink(Groupsock* gs, uint8_t payloadType, FramedSource*) override
    {
        return SimpleRTPSink::createNew(Env(), gs, payloadType, 90000, "video", "X-TICK", 1, false, true);
    }
};

class CServer : public RTSPServer {
public:
    static CServer* createNew(UsageEnvironment& env, UserAuthenticationDatabase* db)
    {
        NetPort port(0);
        // Port 0 lets the system pick a free port; the fuzzer reads the number back through Port()
        // before it connects.
        int sock = OpenListenSocket(env, port);
        return sock < 0 ? nullptr : new CServer(env, sock, port, db);
    }
    int isViewerLimitReached() override { return CountClientSessions() >= 4; }

private:
    CServer(UsageEnvironment& env, int sock, NetPort port, UserAuthenticationDatabase* db)
        : RTSPServer(env, sock, port, db, 45)
    {
    }
};

class CAnonymousUsers : public UserAuthenticationDatabase {
public:
    CAnonymousUsers() { AddUser("viewer", "s3cret"); }
    int CopyPassword(const char* user, char* buffer) override
    {
        const char* password = FindPassword(user);
        // An unknown user is told apart by the negative result; the buffer is left untouched.
        if (!password) return -1;
        strncpy(buffer, password, PASSWORD_BUFFER_SIZE - 1);
        return 0;
    }
    int allowWithoutPassword() override { return 1; }
};

// Member order matters: the server is built from the loop's environment and the address of users,
// so both must be declared before it.
struct CBench {
    CFuzzLoop loop;
    CAnonymousUsers users;
    CServer* server;

    CBench() : server(CServer::createNew(loop.Env(), &users))
    {
        for (const char* name : {"one", "two"}) {
            ServerMediaSession* stream = ServerMediaSession::createNew(loop.Env(), name, name, "fuzz");
            stream->AppendSubsession(new CTickSubsession(loop.Env()));
            // Stream "one" has a single track and "two" has two, so requests can also set up just
            // part of a stream.
            if (strcmp(name, "two") == 0) stream->AppendSubsession(new CTickSubsession(loop.Env()));
            server->AddSession(stream);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bench is made once and serves all inputs of the process, so each run has to clear away
    // its own sessions at the end.
    static CBench* bench = new CBench;
    if (!bench->server) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(bench->server->Port().HostOrder());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen queue, so this blocking connect returns
    // although the server runs on this same thread and has not accepted yet.
    if (connect(fd, (struct sockaddr*)&to, sizeof(to)) != 0) {
        close(fd);
        return 0;
    }
    bench->loop.Steps(2);
    for (const std::string& piece : FuzzPieces(data, size, 0xFF)) {
        // A blocking send could wait for ever, as the server reads only when this thread steps the
        // loop. MSG_NOSIGNAL turns a connection the server has closed into an error that ends the
        // loop, not a SIGPIPE.
        if (!piece.empty() && send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
        bench->loop.Steps(4);
        FuzzDrain(fd);
    }
    close(fd);
    // The server notices the close only while the loop runs. Up to 50 turns let this input's
    // sessions go, stopping early at zero, so that they do not carry over into the next input.
    for (int i = 0; i < 50 && RTSPServer::CountRegisteredSessions() > 0; ++i) bench->loop.Steps(1);
    SocketDescriptor::CloseLingering(bench->loop.Env());
    return 0;
}
