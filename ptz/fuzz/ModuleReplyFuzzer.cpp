// Bytes from the camera module's serial line: replies assembled byte by byte
// as the reader does, checked, and matched with an awaited version query
// whose parser reads the reply's data.
//
// Input: the bytes of the line, any number of replies and stray bytes.

#include "Messages.h"
#include "QDx4300RProtocol.h"
#include "ReplyFrame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The protocol object with a version query awaiting its reply.
CQDx4300RProtocol* Protocol()
{
    static CQDx4300RProtocol* p = [] {
        CQDx4300RProtocol* q = new CQDx4300RProtocol("QDV4300R");
        q->InitTables();
        q->SetRelayAck(1);
        return q;
    }();
    return p;
}

void Handle(const MsgFrame& frame)
{
    CQDx4300RProtocol* p = Protocol();
    if (p->QueueLength() == 0) {
        p->RunSequence("MCUVERSION", 1);
        MsgFrame out;
        int dropped = 0, idle = 1;
        p->GetNextMsg(&out, &dropped, &idle);
    }
    char text[MSGSTR_TEXT_SIZE];
    int r = p->HandleResponse(frame, text, sizeof(text));
    if (r > 1 && (size_t)r != strlen(text)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MsgFrame frame;
    CReplyFrame reply;
    reply.Begin(&frame, CReplyFrame::ST_START);
    for (size_t i = 0; i < size; ++i) {
        int done = reply.Feed(data[i]);
        if (frame.len < 0 || frame.len > FRAME_SIZE) abort();
        if (done == 0) continue;
        unsigned char computed;
        if (done > 0 && CReplyFrame::Verify(frame, &computed) == 0) Handle(frame);
        reply.Begin(&frame, CReplyFrame::ST_START);
    }
    return 0;
}
