#ifndef SIPWRITER_H
#define SIPWRITER_H

// Turns a header object and an optional SDP body into the text of one SIP
// message, with the header lines in a fixed order and a Content-Length of
// the body written. Made on the stack for each message (event-loop thread).

#include "SDPHeader.h"
#include "SIPHeader.h"

#include <string>

class CSIPWriter {
public:
    CSIPWriter();
    virtual ~CSIPWriter();

    // The MANSCDP bodies, which only the GB/T 28181 writer makes.
    virtual int WriteManscdp(std::string& out);
    virtual int WriteManscdpXml(std::string& out);

    // The message into the buffer with its NUL. -1 for a null or incomplete
    // header, a value holding CR or LF, or a message that does not fit: a
    // message is sent whole or not at all.
    int WriteMessage(CSIPHeader* header, CSDPHeader* sdp, char* buffer, int size);
    // The same appended to a text, whatever its length.
    int WriteMessage(CSIPHeader* header, CSDPHeader* sdp, std::string& out);
    int Write(char* buffer, int size);
    // The same into a text of any length.
    int Write(std::string& out);
    int WriteSDP(std::string& out);

protected:
    CSIPHeader* m_pHeader;   // not owned
    CSDPHeader* m_pSDP;      // not owned, may be null
};

#endif
