// The SIP parser with its SDP reader, and the writer over what it read:
// one message's text in, a header and a description out, written again;
// the same text read too as a refused request is, for its answer's fields,
// and its Contact as a call's target is.
//
// Input: the text of one received message.

#include "SIPContact.h"
#include "SIPParser.h"
#include "SIPWriter.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool tables = (InitSIPTables(), true);
    (void)tables;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::vector<char> refused = text;
    CSIPParser parser;
    // A refused request is read for its answer alone.
    parser.ParseForAnswer(refused.data());
    parser.Parse(text.data());
    CSIPHeader* header = parser.Header();
    if (!header) return 0;
    SIPContact contact;
    ParseContact(header->m_strContact, &contact);
    char buffer[4096];
    CSIPWriter writer;
    writer.WriteMessage(header, &parser.SDP(), buffer, sizeof(buffer));
    CSIPResponseHeader response;
    response.CopyForResponse(header, true);
    response.m_nMethodOrStatus = 400;
    response.SetHeader("Allow", "OPTIONS");
    CSIPWriter answer;
    answer.WriteMessage(&response, nullptr, buffer, sizeof(buffer));
    std::string sdp;
    parser.SDP().GetText(sdp);
    return 0;
}
