#ifndef GBTHEADER_H
#define GBTHEADER_H

// One MANSCDP document as the device keeps it: the command kind, computed
// from the root element and the CmdType text, and the fields, element name
// to text. Parsed from a received body or built for one to send; owned by
// whoever made it (a parser, or a session on the event-loop thread).
//
// The two process-wide tables (command kinds, element kinds) are built once
// by SIPModuleInit before any message is parsed and read-only afterwards.

#include "TKXLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

enum EGBTCmdTypes {
    GBT_CMD_NONE = 0,
    GBT_Control_DeviceControl = 1000,
    GBT_Query_DeviceStatus = 2000,
    GBT_Query_Catalog = 2001,
    GBT_Query_DeviceInfo = 2002,
    GBT_Query_RecordInfo = 2003,
    GBT_Query_Alarm = 2004,
    GBT_Query_DeviceConfig = 2005,
    GBT_Notify_KeepAlive = 3000,
    GBT_Notify_Alarm = 3001,
    GBT_Response_DeviceControl = 4000,
    GBT_Response_Alarm = 4001,
    GBT_Response_Catalog = 4002,
    GBT_Response_DeviceInfo = 4003,
    GBT_Response_DeviceStatus = 4004,
    GBT_Response_RecordInfo = 4005,
    GBT_Response_DeviceConfig = 4006,
};

enum EGBTElementKinds { GBT_ELEMENT_ROOT = 0, GBT_ELEMENT_FIELD = 1, GBT_ELEMENT_CONTAINER = 2 };

// "<root>_<CmdType>" -> kind; element name -> EGBTElementKinds.
extern CTKXMap<std::string, EGBTCmdTypes> g_mGBTCmdTypes;
extern CTKXMap<std::string, int> g_mGBTElementKinds;

// A number as the standard writes SN and SSRC: 1 to 10 decimal digits alone,
// at most 4294967295. 0, or -1.
int ParseDecimalU32(const char* text, uint32_t* value);

// Fills the element kinds, then the command kinds. 0.
int InitGBTElements();
int InitGBTCmdTypes();
// The element's kind, or -1 for a name not in the table.
int GetGBTElementKind(const char* name);

class CGBTHeader {
public:
    CGBTHeader() : m_nCmdType(GBT_CMD_NONE) {}
    virtual ~CGBTHeader() {}

    // -1 for a null or empty text or a key not in the table (the kind stays).
    int SetCmdType(const char* root, const char* cmdType);
    // The field's text, or null.
    const char* GetField(const char* name) const;
    // The field as a decimal number; -1 when it is missing.
    int GetIntField(const char* name) const;
    // The SN as the platform counts it: 0 for 1 to 4294967295 written in
    // decimal digits alone; -1 for anything else.
    int GetSerialNumber(uint32_t* sn) const;
    // Stored without blanks at both ends; a null value as empty text. 0.
    int SetField(const char* name, const char* value);
    void SetIntField(const char* name, int value);
    // The target gets the source's SN (the number, or -1 without one),
    // DeviceID and CmdType; its kind is the root's kind of that CmdType, or
    // the source's kind without a root.
    static void CopyHeader(CGBTHeader* target, const CGBTHeader* source, const char* root);

    int m_nCmdType;   // EGBTCmdTypes
    CTKXMap<std::string, std::string> m_mFields;
    // The root's child elements that the table does not know, in order: a
    // command the device does not carry out.
    std::vector<std::string> m_vUnknown;
};

#endif
