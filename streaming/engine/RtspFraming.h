#ifndef ENGINE_RTSPFRAMING_H
#define ENGINE_RTSPFRAMING_H

// Where one RTSP message (a request or an answer, or an HTTP request of the
// tunnelling listener, or a SIP message on a connection) ends in a byte stream: its header up to the first
// empty line, then as many body bytes as its Content-Length announces.
// Lines may end with CR LF, LF or CR (RFC 2326 section 4). Bytes in, a
// length out: no I/O, so every reader of RTSP text uses this one function.

#include <cstdint>

enum {
    RTSP_MESSAGE_INCOMPLETE = 0,
    // The message cannot end within the given length.
    RTSP_MESSAGE_TOO_LONG = -1,
    // The Content-Length value is not a decimal number.
    RTSP_MESSAGE_BAD_LENGTH = -2
};

// bytes holds the message from its first line on (callers skip CR and LF
// bytes between messages). The whole length (header, empty line and body)
// when it is complete and at most maxLength bytes; RTSP_MESSAGE_INCOMPLETE
// while more bytes may complete it; a negative value otherwise. Once the
// header is complete, headerLength receives its length with the empty line
// and messageLength the length the whole message has or will have.
int RtspMessageLength(const uint8_t* bytes, unsigned count, unsigned maxLength, unsigned* headerLength = nullptr,
                      unsigned* messageLength = nullptr);
// The same for SIP over TCP, which also names the Content-Length "l" and
// may fold it over lines that begin with a blank.
int SipMessageLength(const uint8_t* bytes, unsigned count, unsigned maxLength, unsigned* headerLength = nullptr,
                     unsigned* messageLength = nullptr);

#endif
