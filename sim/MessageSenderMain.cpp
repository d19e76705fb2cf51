// message-sender: sends message 1 (a changed settings section) or 2 (a
// command) to a service endpoint as the web front end does, after the
// settings were written to the database:
//   message-sender ENDPOINT 1 SECTION [VALUE]     e.g. message-sender CNV 1 2001 0
//   message-sender ENDPOINT 2 COMMAND [VALUE]     e.g. message-sender CNV 2 2004 1
//   message-sender ENDPOINT 5001 TEXT            e.g. message-sender CNV 5001 SHARPNESS:70
// Run in the services' working directory (endpoints are relative paths).
// A value is sent as a 12-byte message, none as the 8-byte header alone.
#include "BasicMsgSvr.h"
#include "NetUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A decimal number that fits its range; false otherwise.
bool Number(const char* text, long low, long high, long* out)
{
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < low || v > high) return false;
    *out = v;
    return true;
}

} // namespace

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
    long id = 0, flag = 0, value = 0;
    if (argc < 4 || argc > 5 || strlen(argv[1]) != 3 || !Number(argv[2], 1, 2, &id) ||
        !Number(argv[3], 0, 65535, &flag) || (argc == 5 && !Number(argv[4], INT32_MIN, INT32_MAX, &value))) {
        fprintf(stderr, "usage: %s ENDPOINT 1|2 SECTION-OR-COMMAND [VALUE] | ENDPOINT 5001 TEXT\n", argv[0]);
        return 2;
    }
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_WEB, 4);
    msg.hdr.id = (uint16_t)id;
    msg.hdr.flag = (uint16_t)flag;
    msg.value = (int32_t)value;
    int sock = OpenSocket(AF_UNIX, SOCK_DGRAM);
    int len = argc == 5 ? (int)sizeof(MsgInt) : (int)sizeof(MsgHeader);
    int sent = CBasicMsgSvr::SendToS(sock, argv[1], &msg, len);
    if (sock >= 0) close(sock);
    if (sent != len) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
