#ifndef GBTPARSER_H
#define GBTPARSER_H

// The SIP parser of GB/T 28181 mode: reads MANSCDP bodies with libxml2 into
// a CGBTHeader. Outside input: the document is read from exactly the body's
// bytes, with no network, no DTD and no entity substitution, and a document
// type declaration is refused. Fields come only from the root's children
// and those of its Info element; the names of the root's other children are
// kept. No I/O. One per received message, owned
// by the reader that made it (event-loop thread).

#include "GBTHeader.h"
#include "SIPParser.h"

#include <libxml/tree.h>

class CGBTParser : public CSIPParser {
public:
    CGBTParser();
    ~CGBTParser() override;

    // 0 when the body is a MANSCDP document; -1 otherwise (the header is
    // then empty: kind 0, no fields).
    int ParseManscdpXml(const char* body, int length) override;

    CGBTHeader& GBTHeader() { return m_header; }
    const char* RootName() const { return m_pszRoot; }

private:
    void ParseFields(xmlNode* parent, bool container);

    const char* m_pszRoot;   // into m_pDoc
    xmlDoc* m_pDoc;          // owned
    CGBTHeader m_header;
};

// The parser factory of GB/T 28181 mode.
CSIPParser* CreateGBTParser();

#endif
