// message-sender: sends message 1 (a changed settings section) or 2 (a
// command) to a service endpoint as the web front end does, after the
// settings were written to the database:
//   message-sender ENDPOINT 1 SECTION [VALUE]     e.g. message-sender CNV 1 2001 0
//   message-sender ENDPOINT 2 COMMAND [VALUE]     e.g. message-sender CNV 2 2004 1
//   message-sender ENDPOINT 5001 TEXT            e.g. message-sender CNV 5001 SHARPNESS:70
//   message-sender ENDPOINT 1 SECTION VALUE... -t TEXT
//                                  e.g. message-sender Enc 1 5005 3 1 0 0 -t "Gate 7"
// Run in the services' working directory (endpoints are relative paths).
// Each value is a 32-bit word after the 8-byte header (one value: the
// 12-byte message), the text follows them with its NUL.
#include "BasicMsgSvr.h"
#include "Decimal.h"
#include "NetUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

// Message 5001, a setting text of at most 1427 characters; 0, 1 or 2.
int SendSetConf(const char* endpoint, const char* text)
{
    MsgStr msg;
    memset(&msg, 0, sizeof(msg));
    size_t len = strlen(text);
    if (len >= sizeof(msg.text)) {
        fprintf(stderr, "text longer than %zu characters\n", sizeof(msg.text) - 1);
        return 2;
    }
    memcpy(msg.hdr.sender, EP_WEB, 4);
    msg.hdr.id = MSG_SetConf;
    msg.len = (int32_t)len;
    memcpy(msg.text, text, len);
    int sock = OpenSocket(AF_UNIX, SOCK_DGRAM);
    int sent = CBasicMsgSvr::SendToS(sock, endpoint, &msg, sizeof(msg));
    if (sock >= 0) close(sock);
    if (sent != (int)sizeof(msg)) {
        perror(endpoint);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && strlen(argv[1]) == 3 && strcmp(argv[2], "5001") == 0) return SendSetConf(argv[1], argv[3]);
    // The words after the section or command: 32-bit values, then an
    // optional text (-t) sent with its NUL, as the overlay requests carry it.
    long id = 0, flag = 0;
    std::vector<int32_t> values;
    const char* text = nullptr;
    bool ok = argc >= 4 && strlen(argv[1]) == 3 && CDecimal::Parse(argv[2], 1, 2, &id) == 0 && CDecimal::Parse(argv[3], 0, 65535, &flag) == 0;
    for (int i = 4; ok && i < argc; ++i) {
        long v = 0;
        if (strcmp(argv[i], "-t") == 0 && i + 2 == argc) {
            text = argv[++i];
        } else if (values.size() < 8 && CDecimal::Parse(argv[i], INT32_MIN, INT32_MAX, &v) == 0) {
            values.push_back((int32_t)v);
        } else {
            ok = false;
        }
    }
    if (!ok) {
        fprintf(stderr, "usage: %s ENDPOINT 1|2 SECTION-OR-COMMAND [VALUE...] [-t TEXT] | ENDPOINT 5001 TEXT\n", argv[0]);
        return 2;
    }
    MsgHeader hdr;
    memset(&hdr, 0, sizeof(hdr));
    memcpy(hdr.sender, EP_WEB, 4);
    hdr.id = (uint16_t)id;
    hdr.flag = (uint16_t)flag;
    std::string msg((const char*)&hdr, sizeof(hdr));
    msg.append((const char*)values.data(), values.size() * sizeof(int32_t));
    if (text) msg.append(text, strlen(text) + 1);
    if (msg.size() > (size_t)CBasicMsgSvr::RECV_BUF_SIZE) {
        fprintf(stderr, "%s: the message is longer than a datagram of the services\n", argv[0]);
        return 2;
    }
    int sock = OpenSocket(AF_UNIX, SOCK_DGRAM);
    int sent = CBasicMsgSvr::SendToS(sock, argv[1], msg.data(), (int)msg.size());
    if (sock >= 0) close(sock);
    if (sent != (int)msg.size()) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
