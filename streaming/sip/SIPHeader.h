#ifndef SIPHEADER_H
#define SIPHEADER_H

// One SIP message's start line and headers: what the parser fills from a
// received message and what the sessions build for the writer. Owned by
// whoever made it (the parser, or a session on the event-loop thread).

#include "SIPTables.h"
#include "TKXLibrary.h"

#include <string>

class CSIPHeader {
public:
    CSIPHeader();
    virtual ~CSIPHeader();

    virtual int IsRequest() const { return 0; }
    // Appends the start line (no line end); 0, or -1 when it cannot be made.
    virtual int GetStartLine(std::string& out) const;
    // 1 when To, From and Call-ID are set and the CSeq number is above 0.
    virtual int IsComplete() const;
    // Appends the lines after the fixed ones (each with its CR LF).
    virtual int GetHeaderLines(std::string& out) const;

    // A known header's setter, 0; else kept among the other headers
    // (replacing one of that name), -1.
    int SetHeader(const char* name, const char* value);
    // The value of another header, or null.
    const char* GetHeader(const char* name) const;

    // The header setters, by the parser's table.
    void SetFrom(const char* value) { m_strFrom = value; }
    void SetTo(const char* value) { m_strTo = value; }
    void AddVia(const char* value) { m_lVia.m_list.push_back(value); }
    // A second Contact line continues the list (RFC 3261 section 7.3.1).
    void SetContact(const char* value);
    // A second Call-ID, CSeq or Content-Length of another value makes the
    // message ambiguous: it is marked malformed.
    void SetCallID(const char* value);
    void SetMaxForwards(const char* value);
    // A number outside 0..2^31-1, or one with other text joined to it,
    // makes the message malformed; its text is kept for the answer.
    void SetCSeq(const char* value);
    void SetExpires(const char* value);
    void SetContentLength(const char* value);
    void SetContentType(const char* value) { m_strContentType = value; }

    // Version text after "SIP/": "2.0" is 20; anything but a digit, a dot
    // and a digit is -1 (read without the locale).
    void SetVersionText(const char* text);
    // The name of the CSeq method as written (its table name, or the word
    // received for a method the tables do not know).
    const char* CSeqMethodText() const;
    // The fields every request must carry: To, From, Call-ID and CSeq.
    bool HasMandatoryFields() const;
    // The tag parameter of a From or To value ("" without one).
    static std::string TagOf(const std::string& value);
    // The CSeq number that many requests after the number: within
    // 1..2^31-1 (RFC 3261 section 8.1.1.5), from 1 again past the top.
    static int CSeqAfter(int number, int steps);

    // Builders shared by requests and responses.
    // Fills a response from the request it answers: From, Call-ID, CSeq,
    // the Via values and To; a To-tag when asked. -1 for a null request.
    int CopyForResponse(const CSIPHeader* request, bool addTag);
    // -1 when To is empty; 0 when it has a tag or one was added.
    int AddToTag();
    bool HasToTag() const { return m_strTo.find(";tag=") != std::string::npos; }
    void MakeContact(const char* user, const char* address, int port);

    int m_nVersion;                 // tenths: 20 is "2.0"
    CTKXList<std::string> m_lVia;
    std::string m_strTo;
    std::string m_strFrom;
    std::string m_strCallID;
    int m_nCSeq;
    int m_eCSeqMethod;              // ESIPMethods
    int m_nMaxForwards;             // negative: not written
    std::string m_strContact;
    int m_nExpires;                 // negative: not written
    int m_nContentLength;           // negative: not written
    std::string m_strContentType;
    CTKXMap<std::string, std::string> m_mOthers;
    int m_nMethodOrStatus;          // ESIPMethods of a request, status of a response
    std::string m_strURIOrReason;
    std::string m_strMethodText;    // a request's method word as received
    std::string m_strCSeqMethodText;// the CSeq method word as received
    std::string m_strCSeqNumberText;// the CSeq number as received: an answer echoes it
    bool m_fHasCSeq;
    bool m_fHasContentLength;
    bool m_fMalformed;              // received breaking the grammar: answered 400
};

class CSIPRequestHeader : public CSIPHeader {
public:
    int IsRequest() const override { return 1; }
    int GetStartLine(std::string& out) const override;
    int IsComplete() const override;
    int GetHeaderLines(std::string& out) const override;

    // Appends "SIP/2.0/<UDP|TCP> address:port;rport;branch=z9hG4bK<random>"
    // when the address is not empty.
    void AddLocalVia(const char* address, int port, bool tcp);
    // A new request to the server from the user (REGISTER, MESSAGE, NOTIFY).
    int BuildRequest(int method, const char* callID, const char* user, const char* server, const char* localAddress,
                     int localPort, bool tcp);
    // A request answering a digest challenge: To, From and Call-ID of the
    // challenge, its CSeq + 1, a new Via branch.
    int BuildAuthorizedRequest(int method, const char* uri, const char* contact, const CSIPHeader* challenge,
                               const char* localAddress, int localPort, bool tcp);
    // The same from stored texts, with CSeq = base + 1.
    int BuildStoredRequest(int method, const char* uri, const char* contact, const char* to, const char* from,
                           const char* callID, int cseqBase, const char* localAddress, int localPort, bool tcp);
    // A request going back along a dialog: From and To swapped.
    int CopyReversed(const CSIPHeader* other);
};

class CSIPResponseHeader : public CSIPHeader {
public:
    int GetStartLine(std::string& out) const override;
};

#endif
