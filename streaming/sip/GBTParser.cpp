/*
 * Turns one received MANSCDP body into a CGBTHeader. ParseManscdpXml drops the previous result,
 * parses the bytes with libxml2, checks the root's name and hands the root to ParseFields, which
 * stores fields, enters a container and notes unknown names. The document stays alive after the
 * parse because the root name points into it.
 */
#include "GBTParser.h"

#include <libxml/parser.h>

#include <cstring>

namespace {

// A document type declaration may declare entities that expand without
// bound: the parse stops at it, before its content is read.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// The element's own text: its text and CDATA children, not its elements'.
std::string OwnText(const xmlNode* element)
{
    std::string text;
    for (const xmlNode* child = element->children; child; child = child->next)
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            text += (const char*)child->content;
    return text;
}

} // namespace

CSIPParser* CreateGBTParser()
{
    return new CGBTParser();
}

CGBTParser::CGBTParser() : m_pszRoot(nullptr), m_pDoc(nullptr)
{
}

CGBTParser::~CGBTParser()
{
    if (m_pDoc) xmlFreeDoc(m_pDoc);
}

int CGBTParser::ParseManscdpXml(const char* body, int length)
{
    // Everything is reset before the first check, so a parser used again cannot show fields of the
    // previous body when this one is refused.
    m_header = CGBTHeader();
    m_pszRoot = nullptr;
    if (m_pDoc) xmlFreeDoc(m_pDoc);
    m_pDoc = nullptr;
    if (!body || length <= 0 || !*body) return -1;

    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) return -1;
    // Both handlers must be in place before the read below, since they work by stopping the parser
    // in the middle of it.
    context->sax->internalSubset = RefuseDoctype;
    context->sax->externalSubset = RefuseDoctype;
    // No entity substitution, no DTD loading, nothing fetched, nothing printed.
    m_pDoc = xmlCtxtReadMemory(context, body, length, nullptr, nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeParserCtxt(context);
    if (!m_pDoc) return -1;
    if (m_pDoc->intSubset || m_pDoc->extSubset) return -1;

    xmlNode* root = xmlDocGetRootElement(m_pDoc);
    if (!root || GetGBTElementKind((const char*)root->name) != GBT_ELEMENT_ROOT) return -1;
    m_pszRoot = (const char*)root->name;
    ParseFields(root, false);
    return 0;
}

// Goes down one level at most: inside a container each child element is stored as a field, known
// or not, and nothing recurses further. Only a CmdType directly under the root sets the command
// kind.
void CGBTParser::ParseFields(xmlNode* parent, bool container)
{
    for (xmlNode* node = parent->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const char* name = (const char*)node->name;
        const int kind = GetGBTElementKind(name);
        if (container || kind == GBT_ELEMENT_FIELD) {
            const std::string text = OwnText(node);
            if (strcmp(name, "CmdType") == 0 && !container) m_header.SetCmdType(m_pszRoot, text.c_str());
            m_header.SetField(name, text.c_str());
        } else if (kind == GBT_ELEMENT_CONTAINER) {
            ParseFields(node, true);
        } else if (kind < 0) {
            m_header.m_vUnknown.push_back(name);
        }
    }
}
