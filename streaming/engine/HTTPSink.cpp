#include "HTTPSink.h"
#include "SocketHelpers.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

HTTPSink* HTTPSink::createNew(UsageEnvironment& env, NetPort port)
{
    int sock = OpenStreamSocket(env, port, true, false);
    if (sock < 0) return nullptr;
    GrowSendBuffer(env, sock, 51200);
    if (listen(sock, 1) < 0) {
        env.SetErrorText("listen() failed: ");
        close(sock);
        return nullptr;
    }
    if (port.Num() == 0 && !LocalPortOf(env, sock, port)) {
        close(sock);
        return nullptr;
    }
    HTTPSink* sink = new HTTPSink(env, sock, port);
    char text[16];
    snprintf(text, sizeof(text), " %d", (int)port.HostOrder());
    env.AppendResultText(text);
    return sink;
}

HTTPSink::HTTPSink(UsageEnvironment& env, int listenSock, NetPort port)
    : MediaSink(env), m_nListenSock(listenSock), m_nClientSock(-1), m_port(port)
{
}

HTTPSink::~HTTPSink()
{
    StopPlaying();
    CloseClient();
    close(m_nListenSock);
}

bool HTTPSink::IsUsableFrame(const unsigned char*, unsigned)
{
    return true;
}

void HTTPSink::CloseClient()
{
    if (m_nClientSock >= 0) close(m_nClientSock);
    m_nClientSock = -1;
}

bool HTTPSink::PullNextFrame()
{
    if (m_pSource == nullptr) return false;

    if (m_nClientSock < 0) {
        m_nClientSock = AcceptStreamConnection(m_nListenSock, nullptr, false);
        if (m_nClientSock < 0) {
            if (errno != EAGAIN) {
                Env().SetErrorText("accept() failed: ");
                return false;
            }
        } else {
            char header[256];
            int len = snprintf(header, sizeof(header),
                               "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
                               "Content-Length: 2147483647\r\nContent-Type: %s\r\n\r\n",
                               m_pSource->MimeType());
            if (len < 0 || len >= (int)sizeof(header) || send(m_nClientSock, header, len, 0) != len)
                printf("send failure\n");
        }
    }

    m_pSource->getNextFrame(m_frame, sizeof(m_frame), AfterGettingFrameS, this, SourceClosedS, this);
    return true;
}

void HTTPSink::AfterGettingFrameS(void* sink, unsigned frameSize, unsigned, struct timeval, unsigned)
{
    HTTPSink* self = static_cast<HTTPSink*>(sink);
    if (self->m_nClientSock >= 0 && self->IsUsableFrame(self->m_frame, frameSize)) {
        if (send(self->m_nClientSock, self->m_frame, frameSize, 0) < 0 && errno != EAGAIN) {
            // The client went away: playing ends.
            self->CloseClient();
            HandleSourceClosure(self);
            return;
        }
    }
    self->PullNextFrame();
}

void HTTPSink::SourceClosedS(void* sink)
{
    HTTPSink* self = static_cast<HTTPSink*>(sink);
    self->CloseClient();
    HandleSourceClosure(self);
}
