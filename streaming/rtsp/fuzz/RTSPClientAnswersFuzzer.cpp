// RTSP answers as the client reads them: OPTIONS, DESCRIBE with its digest
// retry and SDP body, SETUP over interleaved TCP with its Transport and
// Session headers, PLAY with Range and Scale, GET_PARAMETER and TEARDOWN,
// with interleaved frames and requests of the server's own in between.
//
// Input: the bytes the server sends on the connection, all at once.

#include "engine/fuzz/FuzzLoop.h"

#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listener on loopback for one connection, closed once it is accepted so
// that the client's attempts to connect again fail at once.
int Listen(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, (struct sockaddr*)&a, &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

void Exercise(RTSPClient* client, const std::string& url, UsageEnvironment& env)
{
    delete[] client->SendOptionsCmd(url.c_str());
    char* sdp = client->DescribeWithPassword(url.c_str(), "viewer", "s3cret");
    if (!sdp) return;
    MediaSession* session = MediaSession::createNew(env, sdp);
    delete[] sdp;
    if (!session) return;
    MediaSubsessionIterator iter(*session);
    while (MediaSubsession* track = iter.Next())
        if (!client->SetupMediaSubsession(*track, false, true)) break;
    if (client->PlayMediaSession(*session, 0.0, -1.0, 1.0f)) {
        char* value = nullptr;
        if (client->GetMediaSessionParameter(*session, "position", value)) delete[] value;
        client->PauseMediaSession(*session);
        client->TeardownMediaSession(*session);
    }
    Medium::CloseMedium(session);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFuzzLoop* loop = new CFuzzLoop;
    uint16_t port = 0;
    int listener = Listen(port);
    if (listener < 0) return 0;
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream";
    RTSPClient* client = RTSPClient::createNew(loop->Env(), 0, "fuzz");
    int server = -1;
    if (client->openConnectionFromURL(url.c_str(), nullptr, 5) == 1) {
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        listener = -1;
        // All answers at once; the end of the stream tells the client that
        // nothing more comes.
        if (server >= 0) {
            send(server, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            shutdown(server, SHUT_WR);
            Exercise(client, url, loop->Env());
        }
    }
    Medium::CloseMedium(client);
    if (server >= 0) close(server);
    if (listener >= 0) close(listener);
    return 0;
}
