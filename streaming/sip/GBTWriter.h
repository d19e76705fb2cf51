#ifndef GBTWRITER_H
#define GBTWRITER_H

// The SIP writer of GB/T 28181 mode: carries one MANSCDP body, built from a
// CGBTHeader (keep-alive, alarm, short answers) or by one of the answer
// writers from the device manager's blocks. Every text put into the
// document is escaped, and bytes that XML cannot carry are left out, so
// that no value from the database or a query reshapes the document. Made on
// the stack for each message (event-loop thread).

#include "GBTHeader.h"
#include "GBTManager.h"
#include "SIPWriter.h"

#include <ctime>
#include <string>
#include <vector>

// One channel as the catalog lists it.
struct GBTCatalogItem {
    std::string id;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string civilCode;
    std::string parentID;
};

class CGBTWriter : public CSIPWriter {
public:
    int WriteManscdp(std::string& out) override;
    int WriteManscdpXml(std::string& out) override;

    // The body of a kind 3000, 3001, 4000, 4001 or 4002 header; -1 for any
    // other kind (the body stays empty).
    int BuildBody(const CGBTHeader* header);
    int WriteDeviceStatus(const CGBTHeader* header, const GBTDeviceStatus& status);
    // One catalog answer: SumNum from the header (the channels of all the
    // answers), then the items of this one (texts of CatalogItem).
    int WriteCatalog(const CGBTHeader* header, const std::vector<std::string>& items);
    static std::string CatalogItem(const GBTCatalogItem& item);
    int WriteDeviceInfo(const CGBTHeader* header, const GBTDeviceInfo& info);
    int WriteRecordInfo(const CGBTHeader* header, const GBTRecordInfo& records);
    int WriteDeviceConfig(const CGBTHeader* header, const GBTDeviceConfig& config);

    const std::string& Body() const { return m_strBody; }

private:
    // The first lines: declaration, root, CmdType, SN and DeviceID.
    void Begin(const char* root, const char* cmdType, const CGBTHeader* header);
    void End(const char* root);
    void Text(const char* name, const std::string& text);
    void Field(const CGBTHeader* header, const char* name);
    void Number(const char* name, int value);
    void Line(const std::string& line);

    std::string m_strBody;
};

// The text as XML character data: markup characters as references, bytes
// that are not UTF-8 as "?", control characters left out.
std::string EscapeXmlText(const std::string& text);

// The local time of the camera's zone as "YYYY-MM-DDThh:mm:ss".
void FormatGBTTime(char* buffer, int size);
void FormatGBTTimeAt(time_t when, char* buffer, int size);

#endif
