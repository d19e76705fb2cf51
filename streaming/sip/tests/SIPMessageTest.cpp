// The SIP message model, parser and writer: tables of messages through the
// parser, headers through the writer, and the round trip between them.

#include "SIPContact.h"
#include "SIPHeader.h"
#include "SIPParser.h"
#include "SIPStatusCode.h"
#include "SIPWriter.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The parser over a copy of the text; it cuts the copy in place.
struct CParsed {
    // The text is copied because the parser needs a writable, NUL-ended array. Keeping that array
    // as a member lets a test look at the bytes after the parse, as the folded body check does.
    explicit CParsed(const std::string& text) : buffer(text.begin(), text.end())
    {
        // Has to run before the parse, and runs again for each CParsed in the same process, so it
        // must stay repeatable.
        InitSIPTables();
        // Parse is given no length, so this NUL is what tells it where the message ends. Code that
        // counts back from the end of buffer must step over it first.
        buffer.push_back('\0');
        // Kept rather than asserted here: several tests expect a failure and still go on to read
        // the header.
        result = parser.Parse(buffer.data());
    }
    // Null when the start line was neither a request nor a response, as for "SIP/2.0" alone. Tests
    // check for that before they use the pointer.
    CSIPHeader* h() { return parser.Header(); }
    std::vector<char> buffer;
    CSIPParser parser;
    // 0 when the message was taken, -1 when it was refused, SIP_PARSE_SHORT_BODY when fewer body
    // bytes are present than Content-Length announces. A refused message may still have a header.
    int result;
};

// Cuts at CR LF and drops the breaks. "A\r\n\r\n" gives "A" and "": the first break is found at 1,
// the search goes on from 3, finds the second break there and adds the empty string.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // Text that ends in CR LF leaves start equal to the size, so no extra empty line is added; a
    // tail without a break is kept as the last line.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Writes the header with a fresh writer and returns the text, or "(not written)" when the writer
// refuses, a value no SIP message can equal. The default size matters to the test that sends a
// Subject of 5000 characters.
std::string Written(CSIPHeader& header, CSDPHeader* sdp = nullptr, int size = 4096)
{
    // The vector starts filled with zeros, and the buffer size and the size told to the writer are
    // the same number, so they must be changed together.
    std::vector<char> buffer((size_t)size);
    CSIPWriter writer;
    if (writer.WriteMessage(&header, sdp, buffer.data(), size) != 0) return "(not written)";
    // The conversion to a string stops at the first NUL, so the unused rest of the buffer is not
    // part of the result.
    return buffer.data();
}

// Shared by several tests that count on its details. Max-Forwards 69 and CSeq 20 differ from the
// defaults 70 and 1, so a value that was read can be told from one that was not. Three Via hops
// stand on two lines, and the Subject holds a comma that must not split it.
const char kInvite[] = "INVITE sip:34020000001320000001@192.168.1.20:5060 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.168.1.10:5060;rport;branch=z9hG4bK1\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2, SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK3\r\n"
                       "From: <sip:34020000002000000001@3402000000>;tag=77\r\n"
                       "To: <sip:34020000001320000001@3402000000>\r\n"
                       "Call-ID: 1234@192.168.1.10\r\n"
                       "CSeq: 20 INVITE\r\n"
                       "Contact: <sip:34020000002000000001@192.168.1.10:5060>\r\n"
                       "Max-Forwards: 69\r\n"
                       "Subject: a, b\r\n"
                       "Content-Length: 0\r\n"
                       "\r\n";

} // namespace

// Both header kinds start from the same defaults, and with those in place To, From and Call-ID are
// enough to make either complete. The kinds part ways over Max-Forwards.
TEST(SIPHeaderModel, DefaultsAndCompleteness)
{
    InitSIPTables();
    CSIPRequestHeader request;
    CSIPResponseHeader response;
    // The casts give both pointers one type, which the braced list needs. The loop changes the two
    // objects themselves, and the checks after it rely on that.
    for (CSIPHeader* h : {(CSIPHeader*)&request, (CSIPHeader*)&response}) {
        EXPECT_EQ(h->m_nVersion, 20);
        EXPECT_EQ(h->m_nMaxForwards, 70);
        EXPECT_EQ(h->m_nExpires, 3600);
        EXPECT_EQ(h->m_nCSeq, 1);
        EXPECT_EQ(h->IsComplete(), 0);
        h->m_strTo = "<sip:a@b>";
        h->m_strFrom = "<sip:c@d>;tag=1";
        h->m_strCallID = "x";
        EXPECT_EQ(h->IsComplete(), 1);
        // -1 means the field is absent. It is set after the check for completeness so that the
        // loop leaves both objects lacking just this one field.
        h->m_nMaxForwards = -1;
    }
    // A request without Max-Forwards is incomplete, while a response does not need it.
    EXPECT_EQ(request.IsComplete(), 0);
    EXPECT_EQ(response.IsComplete(), 1);
}

// Covers the three ways a name is handled: fields with a member of their own, Via lines that add
// up, and other names that are kept by name.
TEST(SIPHeaderModel, HeaderSettersByName)
{
    InitSIPTables();
    // The number is read even if the method is missing or unknown, which leaves the method 0.
    // Method names are case-sensitive, so "3 invite" gives 3 and 0. Text that is no number gives
    // 0, not the default 1.
    struct {
        const char* cseq;
        int number, method;
    } cseqs[] = {{"7", 7, 0}, {"7 PRACK", 7, 0}, {"12 INVITE", 12, SIP_INVITE}, {"3 invite", 3, 0}, {"x", 0, 0}};
    for (auto& c : cseqs) {
        // A new header for each case, so a number or method left from the case before cannot make
        // a check pass.
        CSIPRequestHeader h;
        EXPECT_EQ(h.SetHeader("cseq", c.cseq), 0);
        EXPECT_EQ(h.m_nCSeq, c.number) << c.cseq;
        EXPECT_EQ(h.m_eCSeqMethod, c.method) << c.cseq;
    }
    CSIPRequestHeader h;
    h.SetHeader("via", "SIP/2.0/UDP a");
    // Each call adds one entry and a comma list stays whole, so two calls with three hops give a
    // list of two.
    h.SetHeader("via", "SIP/2.0/UDP b, SIP/2.0/UDP c");
    ASSERT_EQ(h.m_lVia.m_list.size(), 2u);
    EXPECT_EQ(h.m_lVia.m_list.back(), "SIP/2.0/UDP b, SIP/2.0/UDP c");
    // -1 is no refusal here: it tells that the name has no member of its own. The value is stored
    // all the same, and the second call replaces the first.
    EXPECT_EQ(h.SetHeader("subject", "one"), -1);
    EXPECT_EQ(h.SetHeader("subject", "two"), -1);
    EXPECT_STREQ(h.GetHeader("subject"), "two");
    // An empty name and a name that was never set both give null, so callers must check before
    // they use the result.
    EXPECT_EQ(h.GetHeader(""), nullptr);
    EXPECT_EQ(h.GetHeader("date"), nullptr);
    // Compact names set the same fields as the full ones.
    const char* compact[][2] = {{"f", "<sip:f>"}, {"t", "<sip:t>"}, {"i", "cid"}, {"m", "<sip:m>"},
                                {"l", "12"},      {"c", "application/sdp"}, {"v", "SIP/2.0/TCP v"}};
    // Six of these names replace their field, whereas "v" adds to the Via list, which therefore
    // grows from two entries to three.
    for (auto& c : compact) EXPECT_EQ(h.SetHeader(c[0], c[1]), 0) << c[0];
    EXPECT_EQ(h.m_strFrom, "<sip:f>");
    EXPECT_EQ(h.m_strTo, "<sip:t>");
    EXPECT_EQ(h.m_strCallID, "cid");
    EXPECT_EQ(h.m_strContact, "<sip:m>");
    EXPECT_EQ(h.m_nContentLength, 12);
    EXPECT_EQ(h.m_strContentType, "application/sdp");
    EXPECT_EQ(h.m_lVia.m_list.size(), 3u);
}

// AddToTag needs a To value, leaves an existing tag alone and otherwise appends one. The start
// line is built from the method or status and the URI or reason, in the order that the header's
// kind asks for.
TEST(SIPHeaderModel, TagsAndStartLines)
{
    InitSIPTables();
    CSIPRequestHeader h;
    // With To still empty there is nothing to put a tag on.
    EXPECT_EQ(h.AddToTag(), -1);
    h.m_strTo = "<sip:a@b>;tag=5";
    // A tag that is already there must survive unchanged, since it identifies the dialog; the call
    // still reports success.
    EXPECT_EQ(h.AddToTag(), 0);
    EXPECT_EQ(h.m_strTo, "<sip:a@b>;tag=5");
    h.m_strTo = "<sip:a@b>";
    EXPECT_EQ(h.AddToTag(), 0);
    // rfind with position 0 can match at the very start and nowhere else, so this is a "begins
    // with" test. The generated tag cannot be foreseen, so the next check asks just that it is not
    // empty.
    EXPECT_EQ(h.m_strTo.rfind("<sip:a@b>;tag=", 0), 0u);
    EXPECT_GT(h.m_strTo.size(), strlen("<sip:a@b>;tag="));

    std::string line;
    h.m_nMethodOrStatus = SIP_REGISTER;
    h.m_strURIOrReason = "sip:10.0.0.1";
    EXPECT_EQ(h.GetStartLine(line), 0);
    EXPECT_EQ(line, "REGISTER sip:10.0.0.1 SIP/2.0");
    // 0 stands for an unknown method, and a request line cannot be built without a method name.
    h.m_nMethodOrStatus = 0;
    EXPECT_EQ(h.GetStartLine(line), -1);
    CSIPResponseHeader r;
    r.m_nMethodOrStatus = 200;
    r.m_strURIOrReason = "OK";
    // Cleared so that the response line is checked without the REGISTER line in front of it,
    // whether the call appends or assigns.
    line.clear();
    EXPECT_EQ(r.GetStartLine(line), 0);
    EXPECT_EQ(line, "SIP/2.0 200 OK");

    // Tags and branches differ from one to the next: they are not foreseeable.
    CSIPRequestHeader a, b;
    // Both calls get the same address, port and flag, so a difference between the two Via lines
    // can come from the generated branch alone.
    a.AddLocalVia("10.0.0.2", 5060, false);
    b.AddLocalVia("10.0.0.2", 5060, false);
    EXPECT_NE(a.m_lVia.m_list.front(), b.m_lVia.m_list.front());
}

TEST(SIPStatusCodes, ReasonPhrases)
{
    EXPECT_STREQ(CSIPStatusCode::GetReason(101), "Dialog Establishment");
    EXPECT_STREQ(CSIPStatusCode::GetReason(481), "Call/Transaction Does Not Exist");
    EXPECT_STREQ(CSIPStatusCode::GetReason(505), "Version Not Supported");
    // An unlisted code takes the phrase of the general code of its class, here that of 500.
    EXPECT_STREQ(CSIPStatusCode::GetReason(599), "Server Internal Error");
}

TEST(SIPParser, StartLinesAndVersions)
{
    // In request, 1 is a request, 0 a response and -1 no header at all. The version is ten times
    // the major number plus the minor, so SIP/3.0 gives 30; a version that cannot be read gives
    // -1, yet the parse succeeds. The reason is kept up to its first blank: "Not Found" gives
    // "Not".
    struct {
        const char* line;
        int result, request, methodOrStatus, version;
        const char* uriOrReason;
        bool malformed;   // a request answered 400
    } cases[] = {
        {"OPTIONS sip:a SIP/2.0", 0, 1, SIP_OPTIONS, 20, "sip:a", false},
        {"SIP/2.0 404 Not Found", 0, 0, 404, 20, "Not", false},
        // The reason phrase may be empty.
        {"SIP/2.0 200", 0, 0, 200, 20, "", false},
        // An unknown method is still a request.
        {"PUBLISH sip:a SIP/2.0", 0, 1, 0, 20, "sip:a", false},
        {"OPTIONS sip:a SIP/3.0", 0, 1, SIP_OPTIONS, 30, "sip:a", false},
        {"OPTIONS sip:a SIP/2.00", 0, 1, SIP_OPTIONS, -1, "sip:a", false},
        {"OPTIONS sip:a SIP/2,0", 0, 1, SIP_OPTIONS, -1, "sip:a", false},
        {"OPTIONS sip:a SIP/+2.0", 0, 1, SIP_OPTIONS, -1, "sip:a", false},
        {"OPTIONS sip:a HTTP/1.1", -1, 1, SIP_OPTIONS, 20, "sip:a", true},
        // Two tokens, or four: a request all the same, read for its 400.
        {"OPTIONS sip:a", -1, 1, SIP_OPTIONS, 20, "sip:a", true},
        {"OPTIONS SIP/2.0", -1, 1, SIP_OPTIONS, 20, "SIP/2.0", true},
        {"OPTIONS sip:a b SIP/2.0", -1, 1, SIP_OPTIONS, 20, "sip:a", true},
        {"SIP/2.0", -1, -1, 0, 0, "", false},
    };
    for (auto& c : cases) {
        // The Via line is the same in each case, so that the size check at the end can show that
        // the header lines were still read after a bad start line. An answer needs them.
        CParsed p(std::string(c.line) + "\r\nVia: SIP/2.0/UDP h\r\n\r\n");
        EXPECT_EQ(p.result, c.result) << c.line;
        // No header object exists for these rows, and the checks further down would dereference
        // null.
        if (c.request < 0) {
            EXPECT_EQ(p.h(), nullptr) << c.line;
            continue;
        }
        ASSERT_NE(p.h(), nullptr) << c.line;
        EXPECT_EQ(p.h()->IsRequest(), c.request) << c.line;
        EXPECT_EQ(p.h()->m_nMethodOrStatus, c.methodOrStatus) << c.line;
        // Rows that fail to parse carry 20 in the version column as a filler; it is not compared.
        if (c.result == 0) {
            EXPECT_EQ(p.h()->m_nVersion, c.version) << c.line;
        }
        EXPECT_EQ(p.h()->m_strURIOrReason, c.uriOrReason) << c.line;
        EXPECT_EQ(p.h()->m_fMalformed, c.malformed) << c.line;
        EXPECT_EQ(p.h()->m_lVia.m_list.size(), 1u) << c.line;
    }
}

// Fields that make a message ambiguous, or a length that is no length.
TEST(SIPParser, AmbiguousFieldsMarkTheMessageMalformed)
{
    // Repeating a field with the same value is harmless, and a differing repeat marks the message.
    // The compact and the full name count as one field: "l: 0" agrees with "Content-Length: 0",
    // while "l: 3" contradicts it.
    struct {
        const char* lines;
        bool malformed;
    } cases[] = {
        {"Call-ID: a\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n", false},
        {"Call-ID: a\r\nCall-ID: a\r\nCSeq: 1 OPTIONS\r\nCSeq: 1 OPTIONS\r\nl: 0\r\nContent-Length: 0\r\n", false},
        {"Call-ID: a\r\ni: b\r\n", true},
        {"CSeq: 1 OPTIONS\r\nCSeq: 2 OPTIONS\r\n", true},
        {"CSeq: 1 OPTIONS\r\nCSeq: 1 INFO\r\n", true},
        {"Content-Length: -5\r\n", true},
        {"Content-Length: +5\r\n", true},
        {"Content-Length: 5x\r\n", true},
        {"Content-Length:\r\n", true},
        {"Content-Length: 99999999999999999999\r\n", true},
        {"Content-Length: 0\r\nl: 3\r\n", true},
    };
    for (auto& c : cases) {
        // Each entry ends with its own line break, so the one added here is the empty line that
        // closes the header section.
        CParsed p(std::string("OPTIONS sip:a SIP/2.0\r\n") + c.lines + "\r\n");
        ASSERT_NE(p.h(), nullptr) << c.lines;
        EXPECT_EQ(p.h()->m_fMalformed, c.malformed) << c.lines;
        // The length is used as a byte count, so it must not go negative, neither from "-5" nor
        // from a number of twenty digits that overflows an integer.
        EXPECT_GE(p.h()->m_nContentLength, 0) << c.lines;
    }
}

// Lines ended by LF alone are taken as many stacks send them, in the header
// and in the description alike.
TEST(SIPParser, LinesEndedByLFAloneAreTaken)
{
    // LF and CR LF are mixed on purpose. Content-Length is computed from this very string, because
    // the two kinds of line end differ in bytes.
    const std::string sdp = "v=0\nm=video 6000 RTP/AVP 96\na=rtpmap:96 PS/90000\r\ny=0100000001\n";
    CParsed p("INVITE sip:a SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: c\nCSeq: 4 INVITE\n"
              "Content-Type: application/sdp\nContent-Length: " + std::to_string(sdp.size()) + "\n\n" + sdp);
    ASSERT_EQ(p.result, 0);
    ASSERT_NE(p.h(), nullptr);
    EXPECT_EQ(p.h()->m_strCallID, "c");
    EXPECT_EQ(p.h()->m_nCSeq, 4);
    // This line ended in CR LF among others that ended in LF; the CR must not stay on the value.
    EXPECT_EQ(p.h()->m_lVia.m_list.front(), "SIP/2.0/UDP h;branch=z9hG4bK1");
    EXPECT_EQ(p.parser.SDP().m_video.m_nPort, 6000);
    // operator[] adds an empty entry for a missing payload type, so a codec that was not read
    // shows up as a failed comparison with "".
    EXPECT_EQ(p.parser.SDP().m_video.m_mCodecs.m_map[96].name, "PS");
    EXPECT_EQ(p.parser.SDP().m_strSSRC, "0100000001");
}

// A header line goes on over the lines after it that begin with a blank
// or a tab: each line break with the blanks around it reads as one blank,
// before the field is read. Only the header section is joined.
TEST(SIPParser, FoldedHeaderLinesAreJoined)
{
    // Turns a field into text by name, so that one table can cover fields of different types.
    // Names with a member of their own are read from it, the others through GetHeader.
    const auto field = [](CSIPHeader* h, const std::string& name) -> std::string {
        if (name == "via") return h->m_lVia.m_list.empty() ? "(none)" : h->m_lVia.m_list.front();
        if (name == "from") return h->m_strFrom;
        if (name == "to") return h->m_strTo;
        if (name == "call-id") return h->m_strCallID;
        if (name == "cseq") return std::to_string(h->m_nCSeq) + " " + h->CSeqMethodText();
        if (name == "contact") return h->m_strContact;
        if (name == "content-type") return h->m_strContentType;
        if (name == "content-length") return std::to_string(h->m_nContentLength);
        // A std::string must not be built from a null pointer, so a missing header becomes
        // "(none)", which no row expects.
        const char* other = h->GetHeader(name.c_str());
        return other ? other : "(none)";
    };
    // Each row gives the header lines as sent, the name to look up and the value after joining. In
    // the "subject" row the blanks and tabs on both sides of a break shrink to one blank, giving
    // "one two three four".
    const struct {
        const char* lines;
        const char* name;
        const char* value;
    } cases[] = {
        {"Via:\r\n SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-t\r\n", "via", "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-t"},
        {"Via: SIP/2.0/UDP\r\n 127.0.0.1:5070\r\n ;branch=z9hG4bK-t\r\n", "via",
         "SIP/2.0/UDP 127.0.0.1:5070 ;branch=z9hG4bK-t"},
        {"From:\r\n <sip:server@127.0.0.1>;tag=s1\r\n", "from", "<sip:server@127.0.0.1>;tag=s1"},
        {"To: \"Cam\"\r\n\t<sip:cam@127.0.0.1>\r\n", "to", "\"Cam\" <sip:cam@127.0.0.1>"},
        {"Call-ID:\r\n c1@h\r\n", "call-id", "c1@h"},
        {"CSeq: 7\r\n INVITE\r\n", "cseq", "7 INVITE"},
        {"CSeq:\r\n 7\r\n INVITE\r\n", "cseq", "7 INVITE"},
        {"Contact:\r\n <sip:x@127.0.0.1:5112>\r\n", "contact", "<sip:x@127.0.0.1:5112>"},
        {"Content-Type:\r\n Application/SDP\r\n", "content-type", "application/sdp"},
        {"Content-Length:\r\n 0\r\n", "content-length", "0"},
        {"l:\r\n\t0\r\n", "content-length", "0"},
        // Over several lines, with blanks and tabs on both sides of each break.
        {"Subject: one \t\r\n \t two\r\n\tthree\r\n    four\r\n", "subject", "one two three four"},
        {"Call-ID: \t\r\n\t \tc2@h \r\n", "call-id", "c2@h"},
        // A continuation of blanks alone adds nothing.
        {"Call-ID: c3@h\r\n   \r\n", "call-id", "c3@h"},
        {"Call-ID:\n c4@h\n", "call-id", "c4@h"},
        // The line after a folded one is a header of its own.
        {"Contact:\r\n <sip:x@h>\r\nX-After: y\r\n", "x-after", "y"},
        // What looked like a header inside a continuation is the value's.
        {"Subject: a\r\n Call-ID: c5@h\r\n", "subject", "a Call-ID: c5@h"},
        // The start line is never folded: blanks after it begin a header.
        {"  Call-ID :\r\n c7@h\r\n", "call-id", "c7@h"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string text = std::string("INVITE sip:a SIP/2.0\r\n") + c.lines + "\r\n";
        CParsed p(text);
        EXPECT_EQ(p.result, 0);
        ASSERT_NE(p.h(), nullptr);
        EXPECT_FALSE(p.h()->m_fMalformed);
        EXPECT_EQ(field(p.h(), c.name), c.value);
        // If a continuation such as " <sip:x@h>" were taken for a line of its own, the text before
        // its colon would become a header name, "<sip". Null shows that this did not happen.
        EXPECT_EQ(p.h()->GetHeader("<sip"), nullptr);
        // A refused request's answer copies its folded fields the same way.
        const std::string name = c.name;
        // ParseForAnswer fills just these five fields, so the other rows have nothing to compare.
        if (name == "via" || name == "from" || name == "to" || name == "call-id" || name == "cseq") {
            // A second copy of the original text, because the parser changes what it is given and
            // needs it writable.
            std::string refused = text;
            CSIPParser parser;
            ASSERT_EQ(parser.ParseForAnswer(&refused[0]), 0);
            EXPECT_EQ(field(parser.Header(), name), c.value);
        }
    }

    // A request that is all folded, with a body whose lines begin with
    // blanks: the body is found where its Content-Length says and kept as sent.
    const std::string body = "<?xml version=\"1.0\"?>\r\n <Query>\r\n\t<CmdType>Catalog</CmdType>\r\n </Query>\r\n";
    // The request is refused for its body type, but its header must still be filled in, which the
    // checks on m show.
    const std::string folded = "MESSAGE sip:a SIP/2.0\r\nVia:\r\n SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                               "From:\r\n <sip:s@h>;tag=1\r\nTo:\r\n <sip:a@h>\r\nCall-ID:\r\n c6@h\r\n"
                               "CSeq:\r\n 2\r\n MESSAGE\r\nContent-Type:\r\n\tApplication/MANSCDP+xml\r\n"
                               "Content-Length:\r\n " + std::to_string(body.size()) + "\r\n\r\n" + body;
    CParsed m(folded);
    ASSERT_NE(m.h(), nullptr);
    EXPECT_EQ(m.result, -1);   // the plain parser reads no MANSCDP body
    EXPECT_EQ(m.h()->m_nMethodOrStatus, SIP_MESSAGE);
    EXPECT_EQ(m.h()->m_strURIOrReason, "sip:a");
    EXPECT_EQ(m.h()->m_strCallID, "c6@h");
    EXPECT_EQ(m.h()->m_strContentType, "application/manscdp+xml");
    EXPECT_EQ(m.h()->m_nContentLength, (int)body.size());
    // Steps back over the added NUL and then over the body's length. The comparison also shows
    // that joining the header lines moved no byte of the body.
    EXPECT_EQ(std::string(m.buffer.end() - 1 - body.size(), m.buffer.end() - 1), body);
}

// A request refused unread: only what its answer copies.
TEST(SIPParser, ForAnAnswerOnlyTheCopiedFields)
{
    // The parser is used here without CParsed, so the tables have to be set up by hand.
    InitSIPTables();
    std::string text = std::string(kInvite) + "v=0\r\n";
    // 17 is the length of "Content-Length: 0", and 5 that of "v=0\r\n". The message thus announces
    // a body it really has, and still neither the length nor the body is read.
    text.replace(text.find("Content-Length: 0"), 17, "Content-Length: 5");
    CSIPParser parser;
    ASSERT_EQ(parser.ParseForAnswer(&text[0]), 0);
    CSIPHeader* h = parser.Header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->m_nMethodOrStatus, SIP_INVITE);
    EXPECT_EQ(h->m_lVia.m_list.size(), 2u);
    EXPECT_EQ(h->m_strFrom, "<sip:34020000002000000001@3402000000>;tag=77");
    EXPECT_EQ(h->m_strTo, "<sip:34020000001320000001@3402000000>");
    EXPECT_EQ(h->m_strCallID, "1234@192.168.1.10");
    EXPECT_EQ(h->m_nCSeq, 20);
    // This check and the next three name fields that the text does contain. They stay at their
    // defaults: Max-Forwards is 70 although 69 was sent, and the length is 0 although 5 was sent.
    EXPECT_EQ(h->m_strContact, "");
    EXPECT_EQ(h->m_nMaxForwards, 70);
    EXPECT_EQ(h->GetHeader("subject"), nullptr);
    EXPECT_EQ(h->m_nContentLength, 0);
    std::string bad = "OPTIONS sip:a\r\nVia: SIP/2.0/UDP h\r\n\r\n";
    // The same parser takes a second message. A start line without a version is refused here as it
    // is by Parse.
    EXPECT_EQ(parser.ParseForAnswer(&bad[0]), -1);
}

TEST(SIPParser, HeaderLinesAndBodies)
{
    CParsed p(kInvite);
    ASSERT_EQ(p.result, 0);
    CSIPHeader* h = p.h();
    // The list holds lines, not hops: the second entry carries two hops joined by a comma.
    EXPECT_EQ(h->m_lVia.m_list.size(), 2u);
    EXPECT_EQ(h->m_strCallID, "1234@192.168.1.10");
    EXPECT_EQ(h->m_nCSeq, 20);
    EXPECT_EQ(h->m_eCSeqMethod, SIP_INVITE);
    EXPECT_EQ(h->m_nMaxForwards, 69);
    EXPECT_STREQ(h->GetHeader("subject"), "a, b");

    // Names in any case with blanks around; the content type lower-cased.
    CParsed q("MESSAGE sip:a SIP/2.0\r\n  Call-ID :  x y \r\nContent-Type: Application/SDP\r\n\r\n");
    // Blanks around the name and at the ends of the value are dropped; the one inside the value
    // stays.
    EXPECT_EQ(q.h()->m_strCallID, "x y");
    EXPECT_EQ(q.h()->m_strContentType, "application/sdp");

    // Without the empty line: taken as far as whole lines go, no body.
    CParsed r("OPTIONS sip:a SIP/2.0\r\nCall-ID: c\r\nCSeq: 3 OPT");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.h()->m_strCallID, "c");
    // "CSeq: 3 OPT" has no line end, so the whole line is left out and the number stays at its
    // default of 1, not 3.
    EXPECT_EQ(r.h()->m_nCSeq, 1);

    // Content-Length 0: an SDP text after the header is not read.
    CParsed s("INVITE sip:a SIP/2.0\r\nContent-Type: application/sdp\r\nContent-Length: 0\r\n\r\nm=video 1\r\n");
    EXPECT_EQ(s.result, 0);
    // Port 0 means that no media line was read. The text after the header would not even be a
    // valid media line, so the result of 0 above shows the same.
    EXPECT_EQ(s.parser.SDP().m_video.m_nPort, 0);

    // A Content-Length beyond the bytes present.
    CParsed t("INVITE sip:a SIP/2.0\r\nContent-Type: application/sdp\r\nContent-Length: 40\r\n\r\nv=0\r\n");
    // 40 bytes are announced and 5 are there. The result differs from the -1 of a refused message,
    // and the header is available, as the next check asks.
    EXPECT_EQ(t.result, SIP_PARSE_SHORT_BODY);
    ASSERT_NE(t.h(), nullptr);

    // Bytes past the announced body are not the body's.
    CParsed u("INVITE sip:a SIP/2.0\r\nContent-Type: application/sdp\r\nl: 5\r\n\r\nv=0\r\nm=video 6000 RTP/AVP 96\r\n");
    EXPECT_EQ(u.result, 0);
    // The 5 bytes announced are exactly "v=0\r\n", so the video line lies outside the body and its
    // port is not taken.
    EXPECT_EQ(u.parser.SDP().m_video.m_nPort, 0);

    // A body of a type nobody reads.
    CParsed v("MESSAGE sip:a SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
    // The type decides before the content: a body that is present in full is refused if the parser
    // has no reader for it.
    EXPECT_EQ(v.result, -1);
    CParsed w("MESSAGE sip:a SIP/2.0\r\nContent-Type: application/manscdp+xml\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(w.result, -1);
}

TEST(SIPParser, SessionDescriptions)
{
    // Result -1 does not mean that nothing was stored: a bad rtpmap line fails the parse, but the
    // port and payloads of the video line before it remain. A video line without payloads leaves
    // the port at 0. The value of y= ends at the first blank, which cuts off the "f=" after it.
    struct {
        const char* sdp;
        int result;
        int videoPort;
        std::vector<int> videoPayloads, audioPayloads;
        const char* ssrc;
    } cases[] = {
        {"v=0\r\nm=video 6000 RTP/AVP 96 98\r\n", 0, 6000, {96, 98}, {}, ""},
        // Another media type's payloads go to no media of ours.
        {"m=video 6000 RTP/AVP 96\r\nm=application 9 RTP/AVP 100\r\n", 0, 6000, {96}, {}, ""},
        {"m=video 6000 RTP/AVP 96\r\nm=audio 7000 RTP/AVP 0 8\r\n", 0, 6000, {96}, {0, 8}, ""},
        {"m=video 6000 RTP/AVP\r\n", -1, 0, {}, {}, ""},
        {"m=video 6000 RTP/AVP 96\r\ny=0100000001 f=\r\n", 0, 6000, {96}, {}, "0100000001"},
        // A last line without CR LF is a line.
        {"m=video 6000 RTP/AVP 96\r\ny=0100000002", 0, 6000, {96}, {}, "0100000002"},
        {"m=video 6000 RTP/AVP 96\r\na=rtpmap:96\r\n", -1, 6000, {96}, {}, ""},
        {"m=video 6000 RTP/AVP 96\r\na=rtpmap:96 PS\r\n", -1, 6000, {96}, {}, ""},
        {"M=video 6000 RTP/AVP 96\r\n", -1, 0, {}, {}, ""},
        // An empty line ends the description.
        {"v=0\r\n\r\nm=video 6000 RTP/AVP 96\r\n", 0, 0, {}, {}, ""},
    };
    for (auto& c : cases) {
        const std::string body = c.sdp;
        CParsed p("INVITE sip:a SIP/2.0\r\nContent-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(p.result, c.result) << c.sdp;
        CSDPHeader& sdp = p.parser.SDP();
        EXPECT_EQ(sdp.m_video.m_nPort, c.videoPort) << c.sdp;
        // Copied into a vector so that the payloads can be compared with the row in one step,
        // order included.
        EXPECT_EQ(std::vector<int>(sdp.m_video.m_lPayloads.m_list.begin(), sdp.m_video.m_lPayloads.m_list.end()),
                  c.videoPayloads)
            << c.sdp;
        EXPECT_EQ(std::vector<int>(sdp.m_audio.m_lPayloads.m_list.begin(), sdp.m_audio.m_lPayloads.m_list.end()),
                  c.audioPayloads)
            << c.sdp;
        EXPECT_EQ(sdp.m_strSSRC, c.ssrc) << c.sdp;
    }

    // A complete offer, to check the fields the table leaves out. Its attributes follow the m=
    // line and so belong to the video media.
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Play\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"
                              "m=video 6000 RTP/AVP 96 98 97\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
                              "a=rtpmap:98 H264/90000\r\na=rtpmap:97 MPEG4/90000\r\ny=0100000001\r\n";
    CParsed p("INVITE sip:a SIP/2.0\r\nContent-Type: application/sdp\r\nContent-Length: " +
              std::to_string(offer.size()) + "\r\n\r\n" + offer);
    ASSERT_EQ(p.result, 0);
    CSDPMedia& video = p.parser.SDP().m_video;
    EXPECT_EQ(video.m_strProtocol, "RTP/AVP");
    EXPECT_EQ(video.m_nDirection, CSDPMedia::DIR_RECVONLY);
    // Asserted before the look-ups below, because operator[] would create the entry it is asked
    // for.
    ASSERT_EQ(video.m_mCodecs.m_map.count(96), 1u);
    EXPECT_EQ(video.m_mCodecs.m_map[96].name, "PS");
    EXPECT_EQ(video.m_mCodecs.m_map[96].clockRate, 90000);
    // The c= value is kept whole, with network and address type, not just the address.
    EXPECT_EQ(p.parser.SDP().m_strConnection, "IN IP4 192.168.1.10");
    EXPECT_EQ(p.parser.SDP().m_strSessionName, "Play");
}

// The REGISTER of a camera to its server, line by line.
TEST(SIPWriter, RegisterRequestLineByLine)
{
    // No message is parsed in this test, so nothing else has set up the tables.
    InitSIPTables();
    CSIPRequestHeader h;
    // The server's address goes into the request URI and into To and From, while the local address
    // and port go into Via and Contact. With false as the last argument the Via line says UDP.
    ASSERT_EQ(h.BuildRequest(SIP_REGISTER, "reg-1", "34020000001320000001", "192.168.1.10", "192.168.1.20", 5060,
                             false),
              0);
    const std::vector<std::string> lines = Lines(Written(h));
    // Eleven header lines and the empty line after them. An assertion, because the checks below
    // index the vector and would run past its end if lines were missing.
    ASSERT_EQ(lines.size(), 12u) << Written(h);
    EXPECT_EQ(lines[0], "REGISTER sip:192.168.1.10 SIP/2.0");
    // Compared up to the fixed start of the branch, z9hG4bK, which RFC 3261 prescribes; what
    // follows is generated anew each time.
    EXPECT_EQ(lines[1].rfind("Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bK", 0), 0u);
    EXPECT_EQ(lines[2], "To: <sip:34020000001320000001@192.168.1.10>");
    EXPECT_EQ(lines[3].rfind("From: <sip:34020000001320000001@192.168.1.10>;tag=", 0), 0u);
    EXPECT_EQ(lines[4], "Call-ID: reg-1");
    EXPECT_EQ(lines[5], "CSeq: 1 REGISTER");
    EXPECT_EQ(lines[6], "User-Agent: ZQ IP Camera");
    EXPECT_EQ(lines[7], "Max-Forwards: 70");
    EXPECT_EQ(lines[8], "Contact: <sip:34020000001320000001@192.168.1.20:5060>");
    EXPECT_EQ(lines[9], "Expires: 3600");
    EXPECT_EQ(lines[10], "Content-Length: 0");
    EXPECT_EQ(lines[11], "");
    // An empty Call-ID makes the build fail, as a request cannot do without one.
    EXPECT_EQ(h.BuildRequest(SIP_REGISTER, "", "u", "s", "l", 1, false), -1);
}

TEST(SIPWriter, ResponsesCopyTheRequest)
{
    CParsed p(kInvite);
    CSIPResponseHeader r;
    // With true as the second argument the copied To gets a tag if it has none; the check on the
    // To line relies on this, as the request's To came without one.
    ASSERT_EQ(r.CopyForResponse(p.h(), true), 0);
    r.m_nMethodOrStatus = 200;
    r.m_strURIOrReason = "OK";
    r.m_strContentType = "application/sdp";
    r.SetHeader("Allow", "OPTIONS");
    r.SetHeader("Accept", "application/sdp");
    const std::string text = Written(r);
    const std::vector<std::string> lines = Lines(text);
    EXPECT_EQ(lines[0], "SIP/2.0 200 OK");
    EXPECT_EQ(lines[1], "Via: SIP/2.0/UDP 192.168.1.10:5060;rport;branch=z9hG4bK1");
    // Via lines go back as they came, in the same order and with the comma list unsplit, since
    // they lead the response back along the request's path.
    EXPECT_EQ(lines[2], "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2, SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK3");
    EXPECT_EQ(lines[3].rfind("To: <sip:34020000001320000001@3402000000>;tag=", 0), 0u);
    // To, From and Call-ID take the places 3 to 5 after two Via lines. Number and method are the
    // request's, by which the sender matches the answer.
    EXPECT_EQ(lines[6], "CSeq: 20 INVITE");
    // The request carried 69, but a response has no use for the field.
    EXPECT_EQ(text.find("Max-Forwards"), std::string::npos);
    // Other headers in name order; no SDP bound: an empty body.
    EXPECT_NE(text.find("Expires: 3600\r\nContent-Type: application/sdp\r\nAccept: application/sdp\r\n"
                        "Allow: OPTIONS\r\nContent-Length: 0\r\n\r\n"),
              std::string::npos)
        << text;
    // The empty line must end the text when there is no body, or the receiver would go on waiting
    // for header lines.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");

    // -1 leaves the Expires line out, whereas 0 is a real value that ends a registration or a
    // subscription and has to be written. Code that tests this field must not treat the two alike.
    r.m_nExpires = -1;
    r.m_nContentLength = -1;
    EXPECT_EQ(Written(r).find("Expires"), std::string::npos);
    r.m_nExpires = 0;
    EXPECT_NE(Written(r).find("Expires: 0\r\n"), std::string::npos);
}

TEST(SIPWriter, RefusesWhatCannotBeSentSafely)
{
    CParsed p(kInvite);
    CSIPResponseHeader r;
    r.CopyForResponse(p.h(), true);
    r.m_nMethodOrStatus = 200;
    r.m_strURIOrReason = "OK";
    // Shows that this response can be written as it is, so that the refusals below are put down to
    // the changed value.
    ASSERT_NE(Written(r), "(not written)");
    // A value with a line break would add header lines of its own.
    for (std::string bad : {"a\r\nX-Evil: 1", "a\nb", "a\rb"}) {
        // A fresh response for each bad value, so that one field at a time is at fault: Call-ID,
        // which has a member, and Subject, which is kept by name.
        CSIPResponseHeader copy;
        copy.CopyForResponse(p.h(), false);
        copy.m_nMethodOrStatus = 200;
        copy.m_strCallID = bad;
        EXPECT_EQ(Written(copy), "(not written)");
        CSIPResponseHeader other;
        other.CopyForResponse(p.h(), false);
        other.SetHeader("Subject", bad.c_str());
        EXPECT_EQ(Written(other), "(not written)");
    }
    // Too long for the buffer: not sent cut.
    CSIPResponseHeader big;
    big.CopyForResponse(p.h(), false);
    big.SetHeader("Subject", std::string(5000, 'x').c_str());
    // The value of 5000 characters cannot fit in 4096 bytes. The same header is written with 8192,
    // so size is the one reason for the refusal.
    EXPECT_EQ(Written(big), "(not written)");
    EXPECT_NE(Written(big, nullptr, 8192), "(not written)");
    // Incomplete requests are not sent; a 400 goes out with what it has.
    CSIPRequestHeader incomplete;
    // Method and URI are set, but To, From and Call-ID are empty, which makes the request
    // incomplete.
    incomplete.m_nMethodOrStatus = SIP_OPTIONS;
    incomplete.m_strURIOrReason = "sip:a";
    EXPECT_EQ(Written(incomplete), "(not written)");
    CParsed bare("OPTIONS sip:a SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4\r\nCall-ID: c\r\n\r\n");
    CSIPResponseHeader bad;
    // The request had neither To, From nor CSeq. The 400 is written nonetheless, because its
    // sender has to learn of the refusal.
    bad.CopyForResponse(bare.h(), false);
    bad.m_nMethodOrStatus = 400;
    bad.m_strURIOrReason = "Bad Request";
    const std::string text = Written(bad);
    // Call-ID follows Via directly: missing fields are left out and not written as empty lines.
    EXPECT_EQ(text.rfind("SIP/2.0 400 Bad Request\r\nVia: SIP/2.0/UDP 1.2.3.4\r\nCall-ID: c\r\n", 0), 0u) << text;
    // The header's CSeq number defaults to 1, and that default must not go out as if the request
    // had sent it.
    EXPECT_EQ(text.find("CSeq"), std::string::npos);
}

TEST(SIPWriter, RoundTripKeepsEveryField)
{
    CParsed first(kInvite);
    // Not compared with kInvite itself, because the writer puts the fields in its own order, with
    // To before From. The comparison starts from the parsed fields.
    std::string again = Written(*first.h());
    CParsed second(again);
    ASSERT_EQ(second.result, 0);
    CSIPHeader* a = first.h();
    CSIPHeader* b = second.h();
    EXPECT_EQ(b->m_nMethodOrStatus, a->m_nMethodOrStatus);
    EXPECT_EQ(b->m_strURIOrReason, a->m_strURIOrReason);
    EXPECT_EQ(b->m_lVia.m_list, a->m_lVia.m_list);
    EXPECT_EQ(b->m_strTo, a->m_strTo);
    EXPECT_EQ(b->m_strFrom, a->m_strFrom);
    EXPECT_EQ(b->m_strCallID, a->m_strCallID);
    EXPECT_EQ(b->m_nCSeq, a->m_nCSeq);
    EXPECT_EQ(b->m_eCSeqMethod, a->m_eCSeqMethod);
    EXPECT_EQ(b->m_strContact, a->m_strContact);
    EXPECT_EQ(b->m_nMaxForwards, a->m_nMaxForwards);
    EXPECT_STREQ(b->GetHeader("subject"), "a, b");
    // Writing the second header must give the same text byte for byte. This covers what the single
    // checks do not name, and fails if writing adds something generated, such as a new tag.
    EXPECT_EQ(Written(*b), again);
}

// A Contact is read by its grammar: a name-addr (a display name of token
// words or a quoted string, then the URI in brackets) or a bare URI, each
// with header parameters after it; without brackets the parameters are the
// header's, not the URI's. One SIP or SIPS URI with a host and a port of
// 1..65535, nothing else.
TEST(SIPContactReader, ReadsTheGrammarAndRefusesTheRest)
{
    // Port 0 means that none was given. The URI is kept as written, with its own parameters and
    // the case of its scheme; an IPv6 host keeps its brackets and a host name its final dot. The
    // display name loses its quotes and backslash escapes.
    const struct {
        const char* value;
        const char* uri;
        const char* display;
        const char* host;
        int port;
        const char* params;   // "name=value" joined by ";"
    } taken[] = {
        {"<sip:server@127.0.0.1:5070>", "sip:server@127.0.0.1:5070", "", "127.0.0.1", 5070, ""},
        {"sip:x@127.0.0.1 ;expires=5", "sip:x@127.0.0.1", "", "127.0.0.1", 0, "expires=5"},
        {"sip:x@127.0.0.1;expires=5", "sip:x@127.0.0.1", "", "127.0.0.1", 0, "expires=5"},
        {"\"Plat<form\" <sip:x@127.0.0.1>", "sip:x@127.0.0.1", "Plat<form", "127.0.0.1", 0, ""},
        {"\"a \\\"b\\\\\" <sip:x@h.example>", "sip:x@h.example", "a \"b\\", "h.example", 0, ""},
        {"Plat form <sip:x@127.0.0.1>", "sip:x@127.0.0.1", "Plat form", "127.0.0.1", 0, ""},
        {"Platform<sip:x@127.0.0.1>", "sip:x@127.0.0.1", "Platform", "127.0.0.1", 0, ""},
        {" \"P\" <sip:server@127.0.0.1:5070;transport=udp> ; expires = 60 ;q=0.5;x",
         "sip:server@127.0.0.1:5070;transport=udp", "P", "127.0.0.1", 5070, "expires=60;q=0.5;x="},
        {"<sips:server@[::1]:5071>", "sips:server@[::1]:5071", "", "[::1]", 5071, ""},
        {"<SIP:host.example.>", "SIP:host.example.", "", "host.example.", 0, ""},
        {"<sip:a%20b:pw@10.0.0.1;lr?subject=x&priority=>", "sip:a%20b:pw@10.0.0.1;lr?subject=x&priority=", "",
         "10.0.0.1", 0, ""},
        {"<sip:x@127.0.0.1>;note=\"a;b, c\"", "sip:x@127.0.0.1", "", "127.0.0.1", 0, "note=\"a;b, c\""},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.value);
        // A new object for each row, so a port or parameter of the row before cannot linger.
        SIPContact contact;
        ASSERT_EQ(ParseContact(c.value, &contact), 0);
        EXPECT_EQ(contact.uri, c.uri);
        EXPECT_EQ(contact.displayName, c.display);
        EXPECT_EQ(contact.host, c.host);
        EXPECT_EQ(contact.port, c.port);
        // Joined into one string to check names, values and order at once. A parameter without a
        // value shows as "x=", and a quoted value keeps its quotes, so the ";" and "," inside it
        // do not split it.
        std::string params;
        for (const auto& param : contact.params)
            params += (params.empty() ? "" : ";") + param.first + "=" + param.second;
        EXPECT_EQ(params, c.params);
    }
    // Among these, "*" is legal in a REGISTER but names no address to reach. A bare URI with "?"
    // is refused because such a URI must stand in brackets, and a comma outside quotes makes a
    // list of two.
    const char* const refused[] = {
        "<sip:srv@127.0.0.1:abc>", "<sip:srv@127.0.0.1", "<sip:srv@127.0.0.1:99999>", "<sip:srv@127.0.0.1:0>",
        "<sip:srv@127.0.0.1:>", "<sip:srv@127.0.0.1:5072>>", "<sip:srv@127.0.0.1:5072:5073>", "*", "", "<>",
        "<sip:>", "<sip:server@>", "<sip:@127.0.0.1>", "<sip:a b@127.0.0.1:5070>", "<sip:a\"b@127.0.0.1>",
        "<sip:x@256.0.0.1>", "<sip:x@1.2.3>", "<sip:x@-host.example>", "<sip:x@[::g]>", "<sip:x@127.0.0.1;%zz>",
        "<tel:+12345>", "\"Plat<form <sip:x@127.0.0.1>", "\"Platform\" sip:x@127.0.0.1",
        "<sip:a@127.0.0.1>, <sip:b@127.0.0.1>", "sip:a@127.0.0.1, sip:b@127.0.0.1", "sip:x@127.0.0.1?subject=x",
        "<sip:x@127.0.0.1> junk", "<sip:x@127.0.0.1>;=5", "<sip:x@127.0.0.1>;a=\"open",
    };
    for (const char* value : refused) {
        SIPContact contact;
        EXPECT_EQ(ParseContact(value, &contact), -1) << value;
    }
    // Two Contact lines are a list of two, which a request naming its one
    // target cannot carry.
    CParsed two(std::string(kInvite).replace(std::string(kInvite).find("Max-Forwards"), 0,
                                             "Contact: <sip:other@192.168.1.11>\r\n"));
    ASSERT_NE(two.h(), nullptr);
    SIPContact contact;
    // Had the parser kept just the first or the last Contact line, this would succeed; -1 shows
    // that both reached the field.
    EXPECT_EQ(ParseContact(two.h()->m_strContact, &contact), -1);
    CParsed one(kInvite);
    // The counterpart to the case above: the same request with its single Contact is taken, so the
    // refusal was due to the inserted line.
    ASSERT_EQ(ParseContact(one.h()->m_strContact, &contact), 0);
    EXPECT_EQ(contact.uri, "sip:34020000002000000001@192.168.1.10:5060");
}
