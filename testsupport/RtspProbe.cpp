/*
 * Open a TCP connection to the loopback port for a single OPTIONS exchange and return what the
 * first recv yields, or an empty string if any step fails.
 */
#include "RtspProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string RtspOptions(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, (sockaddr*)&a, sizeof(a)) == 0) {
        const char req[] = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 7\r\n\r\n";
        // The minus one keeps the literal's terminating zero out of the request. MSG_NOSIGNAL
        // makes a closed connection an error instead of a SIGPIPE.
        if (send(s, req, sizeof(req) - 1, MSG_NOSIGNAL) == (ssize_t)sizeof(req) - 1) {
            pollfd p = {s, POLLIN, 0};
            char buf[1024];
            ssize_t n;
            if (poll(&p, 1, 2000) > 0 && (n = recv(s, buf, sizeof(buf) - 1, 0)) > 0) reply.assign(buf, n);
        }
    }
    close(s);
    return reply;
}
