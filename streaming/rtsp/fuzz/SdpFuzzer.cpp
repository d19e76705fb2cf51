// SDP descriptions as the client side parses them into a media session and
// its subsessions.
//
// Input: the description's text.

#include "engine/fuzz/FuzzLoop.h"

#include "rtsp/MediaSession.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFuzzLoop* loop = new CFuzzLoop;
    std::string text((const char*)data, size);
    MediaSession* session = MediaSession::createNew(loop->Env(), text.c_str());
    if (!session) return 0;
    MediaSubsessionIterator iter(*session);
    // Every text the parse kept is read whole.
    size_t length = 0;
    while (MediaSubsession* track = iter.Next())
        for (const char* text : {track->CodecName(), track->MediumName(), track->ControlPath(),
                                 track->FmtpSpropParameterSets(), track->FmtpConfig(), track->SavedMLine(),
                                 track->ConnectionEndpointName()})
            length += text ? std::string(text).size() : 0;
    Medium::CloseMedium(session);
    return length == 0 ? 0 : 0;
}
