/*
 * Builds requests from the inside out, the text of Fields going into Body and that into Request,
 * and takes replies apart at their CRLF separators. Manscdp is the one reader that needs the
 * parser, whose tables it sets up once.
 */
#ifndef GBTTESTMESSAGES_H
#define GBTTESTMESSAGES_H

// The platform's side of GB/T 28181 tests: MANSCDP requests as a platform
// writes them, and readers of what the camera sends back.

#include "GBTParser.h"

#include <map>
#include <string>

const char kDeviceID[] = "34020000001320000001";
const char kInputID[] = "34020000001340000001";

inline std::string Body(const std::string& root, const std::string& cmdType, const std::string& fields)
{
    return "<?xml version=\"1.0\"?>\r\n<" + root + ">\r\n<CmdType>" + cmdType + "</CmdType>\r\n" + fields + "</" +
           root + ">\r\n";
}

inline std::string Fields(const std::string& sn, const std::string& id, const std::string& more = "")
{
    return "<SN>" + sn + "</SN>\r\n<DeviceID>" + id + "</DeviceID>\r\n" + more;
}

inline std::string Request(const std::string& method, const std::string& callID, const std::string& body)
{
    // Branch, From-tag and CSeq number are fixed, so only method, Call-ID and body tell two
    // requests apart.
    return method + " sip:" + kDeviceID + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-pf\r\n"
           "From: <sip:34020000002000000001@127.0.0.1>;tag=pf1\r\nTo: <sip:" + kDeviceID + "@127.0.0.1>\r\n"
           "Call-ID: " + callID + "\r\nCSeq: 20 " + method + "\r\nMax-Forwards: 70\r\n"
           "Content-Type: Application/MANSCDP+xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

inline std::string StatusLine(const std::string& message)
{
    // Without a CRLF, find gives npos and the whole message comes back.
    return message.substr(0, message.find("\r\n"));
}

inline std::string BodyOf(const std::string& message)
{
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? "" : message.substr(at + 4);
}

inline std::string HeaderOf(const std::string& message, const std::string& name)
{
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 covers the CRLF before the name and the colon and space after it: "To" matched at 10
    // has its value at 16.
    const size_t start = at + name.size() + 4;
    return message.substr(start, message.find("\r\n", start) - start);
}

// The MANSCDP fields of a message's body.
inline std::map<std::string, std::string> Manscdp(const std::string& message, int* kind = nullptr)
{
    // A local static, so the tables are set up once, before the first parse.
    static const int tables = InitGBTElements();
    (void)tables;
    const std::string body = BodyOf(message);
    CGBTParser parser;
    std::map<std::string, std::string> fields;
    // On a parse failure the map is empty and *kind keeps the caller's value.
    if (parser.ParseManscdpXml(body.c_str(), (int)body.size()) != 0) return fields;
    for (const auto& f : parser.GBTHeader().m_mFields.m_map) fields[f.first] = f.second;
    if (kind) *kind = parser.GBTHeader().m_nCmdType;
    return fields;
}

#endif
