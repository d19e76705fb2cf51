/*
 * Listens on a port and streams the source's frames to one HTTP client at a time. PullNextFrame()
 * accepts a client if there is none, sends the response header and asks the source for a frame;
 * AfterGettingFrameS() sends that frame and pulls again. Bytes the socket has not yet taken wait
 * in m_pending and go out before anything newer, which keeps the body in order. A failed frame
 * send or a closed source ends playing.
 */
#include "HTTPSink.h"
#include "SocketHelpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    // With port 0 the system has chosen the number, so it is read back before it is reported.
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
    : MediaSink(env), m_nListenSock(listenSock), m_nClientSock(-1), m_clientAddress(), m_fSlowNoted(false),
      m_port(port)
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
    // Leftover bytes belong to this client's body and must not open the next client's response.
    m_pending.clear();
    m_fSlowNoted = false;
}

bool HTTPSink::Failed(int error)
{
    printf("HTTP stream to viewer %s not sent: %s\n", AddrPortText(m_clientAddress).c_str(), strerror(error));
    CloseClient();
    return false;
}

ssize_t HTTPSink::Write(const unsigned char* bytes, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        // MSG_DONTWAIT keeps a full socket from blocking the event loop. MSG_NOSIGNAL makes a
        // closed peer an EPIPE error instead of a SIGPIPE, whose default action ends the process.
        const ssize_t n = send(m_nClientSock, bytes + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Bytes sent earlier in this call are not reported, as the caller drops the client
            // anyway.
            return -1;
        } else {
            break;
        }
    }
    return (ssize_t)sent;
}

bool HTTPSink::Send(const unsigned char* bytes, unsigned size)
{
    if (!m_pending.empty()) {
        const ssize_t n = Write(m_pending.data(), m_pending.size());
        if (n < 0) return Failed(errno);
        // If 500 bytes were pending and 200 went out, 300 stay, and the new frame is dropped below
        // rather than queued.
        m_pending.erase(m_pending.begin(), m_pending.begin() + n);
    }
    if (size == 0) return true;
    if (m_pending.empty()) {
        const ssize_t n = Write(bytes, size);
        if (n < 0) return Failed(errno);
        if (n > 0) {
            // Once part of a frame is out, the rest must follow: 600 of 1000 bytes taken leaves
            // 400 pending. A frame taken whole leaves this empty.
            m_pending.assign(bytes + n, bytes + size);
            return true;
        }
    }
    // No room for the frame: it is dropped whole.
    if (!m_fSlowNoted)
        printf("HTTP stream to viewer %s: frames dropped, the viewer reads too slowly\n",
               AddrPortText(m_clientAddress).c_str());
    m_fSlowNoted = true;
    return true;
}

bool HTTPSink::PullNextFrame()
{
    if (m_pSource == nullptr) return false;

    if (m_nClientSock < 0) {
        m_nClientSock = AcceptStreamConnection(m_nListenSock, &m_clientAddress, true);
        if (m_nClientSock < 0) {
            // EAGAIN means nobody is waiting to connect. The source is still read, and its frames
            // are discarded until a client comes.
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
            if (len > 0 && len < (int)sizeof(header)) {
                // The header goes out whole before any frame; a client that
                // fails it is let go, and the next one may come.
                m_pending.assign(header, header + len);
                Send(nullptr, 0);
            }
        }
    }

    m_pSource->getNextFrame(m_frame, sizeof(m_frame), AfterGettingFrameS, this, SourceClosedS, this);
    return true;
}

void HTTPSink::AfterGettingFrameS(void* sink, unsigned frameSize, unsigned, struct timeval, unsigned)
{
    HTTPSink* self = static_cast<HTTPSink*>(sink);
    if (self->m_nClientSock >= 0 && self->IsUsableFrame(self->m_frame, frameSize)) {
        // A failure here ends playing, unlike one while sending the header, after which the next
        // pull can accept another client.
        if (!self->Send(self->m_frame, frameSize)) {
            // The client went away: playing ends.
            HandleSourceClosure(self);
            return;
        }
    }
    self->PullNextFrame();
}

void HTTPSink::SourceClosedS(void* sink)
{
    HTTPSink* self = static_cast<HTTPSink*>(sink);
    // The header announces a length of 2147483647 bytes, so a stream that stops earlier is ended
    // for the client by closing the connection.
    self->CloseClient();
    HandleSourceClosure(self);
}
