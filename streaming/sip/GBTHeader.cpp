/*
 * Keeps the header fields of a SIP XML message as named text and maps its root element plus
 * CmdType to an enum value. Two global tables drive this: one classes element names as root, field
 * or container, the other maps joined root and command names to command kinds. InitGBTElements
 * fills both and has to run before any lookup, since an empty table makes every name unknown.
 * Values enter through SetField and are read back as text, int or a strict unsigned serial number.
 */
#include "GBTHeader.h"

#include "SIPParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

CTKXMap<std::string, EGBTCmdTypes> g_mGBTCmdTypes;
CTKXMap<std::string, int> g_mGBTElementKinds;

int InitGBTElements()
{
    static const char* const roots[] = {"Control", "Response", "Notify", "Query"};
    static const char* const fields[] = {
        "CmdType",  "SN",      "DeviceID", "PTZCmd", "RecordCmd",  "GuardCmd",           "AlarmCmd",
        "TeleBoot", "AlarmPriority", "AlarmTime", "AlarmMethod", "StartTime", "EndTime", "FilePath",
        "Address",  "Secrecy", "Type",     "RecorderID", "StartAlarmPriority", "EndAlarmPriority", "Result",
        "IFameCmd",
    };
    for (const char* name : roots) g_mGBTElementKinds.Update(name, GBT_ELEMENT_ROOT);
    for (const char* name : fields) g_mGBTElementKinds.Update(name, GBT_ELEMENT_FIELD);
    g_mGBTElementKinds.Update("Info", GBT_ELEMENT_CONTAINER);
    // Chained here so that one init call fills both tables.
    return InitGBTCmdTypes();
}

int InitGBTCmdTypes()
{
    static const struct {
        const char* key;
        EGBTCmdTypes kind;
    } entries[] = {
        {"Control_DeviceControl", GBT_Control_DeviceControl},
        {"Query_DeviceStatus", GBT_Query_DeviceStatus},
        {"Query_Catalog", GBT_Query_Catalog},
        {"Query_DeviceInfo", GBT_Query_DeviceInfo},
        {"Query_RecordInfo", GBT_Query_RecordInfo},
        {"Query_Alarm", GBT_Query_Alarm},
        {"Query_DeviceConfig", GBT_Query_DeviceConfig},
        {"Notify_KeepAlive", GBT_Notify_KeepAlive},
        {"Notify_Alarm", GBT_Notify_Alarm},
        {"Response_DeviceControl", GBT_Response_DeviceControl},
        {"Response_Alarm", GBT_Response_Alarm},
        {"Response_Catalog", GBT_Response_Catalog},
        {"Response_DeviceInfo", GBT_Response_DeviceInfo},
        {"Response_DeviceStatus", GBT_Response_DeviceStatus},
        {"Response_RecordInfo", GBT_Response_RecordInfo},
        {"Response_DeviceConfig", GBT_Response_DeviceConfig},
    };
    for (const auto& e : entries) g_mGBTCmdTypes.Update(e.key, e.kind);
    return 0;
}

// Returns -1 for a null or unregistered name.
int GetGBTElementKind(const char* name)
{
    if (!name) return -1;
    auto it = g_mGBTElementKinds.m_map.find(name);
    return it == g_mGBTElementKinds.m_map.end() ? -1 : it->second;
}

// Joins root and command into one key, so "Query" with "Catalog" looks up "Query_Catalog". On -1
// the earlier m_nCmdType stays in place.
int CGBTHeader::SetCmdType(const char* root, const char* cmdType)
{
    if (!root || !*root || !cmdType || !*cmdType) return -1;
    std::string text = cmdType;
    const std::string key = std::string(root) + "_" + TrimBlanks(&text[0]);
    auto it = g_mGBTCmdTypes.m_map.find(key);
    if (it == g_mGBTCmdTypes.m_map.end()) return -1;
    m_nCmdType = it->second;
    return 0;
}

// The returned pointer belongs to the stored string, so copy the text if it must outlive a change
// to that field.
const char* CGBTHeader::GetField(const char* name) const
{
    if (!name || !*name) return nullptr;
    auto it = m_mFields.m_map.find(name);
    return it == m_mFields.m_map.end() ? nullptr : it->second.c_str();
}

// A missing field gives -1, the same as a stored "-1"; text without leading digits gives 0.
int CGBTHeader::GetIntField(const char* name) const
{
    const char* text = GetField(name);
    return text ? (int)strtol(text, nullptr, 10) : -1;
}

int ParseDecimalU32(const char* text, uint32_t* value)
{
    // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing before the
    // range check.
    if (!text || !*text || strlen(text) > 10) return -1;
    uint64_t number = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        number = number * 10 + (uint64_t)(*p - '0');
    }
    if (number > UINT32_MAX) return -1;
    if (value) *value = (uint32_t)number;
    return 0;
}

int CGBTHeader::GetSerialNumber(uint32_t* sn) const
{
    uint32_t value = 0;
    // Zero counts as no serial number, and a missing SN arrives as null, which the parser rejects.
    if (ParseDecimalU32(GetField("SN"), &value) != 0 || value == 0) return -1;
    if (sn) *sn = value;
    return 0;
}

int CGBTHeader::SetField(const char* name, const char* value)
{
    if (!name) return -1;
    // Null is stored as empty text, so GetField then returns "" instead of null.
    std::string text = value ? value : "";
    m_mFields.Update(name, TrimBlanks(&text[0]));
    return 0;
}

void CGBTHeader::SetIntField(const char* name, int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    SetField(name, text);
}

void CGBTHeader::CopyHeader(CGBTHeader* target, const CGBTHeader* source, const char* root)
{
    if (!target || !source) return;
    if (root)
        target->SetCmdType(root, source->GetField("CmdType"));
    else
        target->m_nCmdType = source->m_nCmdType;
    uint32_t sn = 0;
    // Serials above INT_MAX, such as 3000000000, need this unsigned path; it also normalises "007"
    // to "7". Otherwise a missing SN is written as "-1".
    if (source->GetSerialNumber(&sn) == 0)
        target->SetField("SN", std::to_string(sn).c_str());
    else
        target->SetIntField("SN", source->GetIntField("SN"));
    target->SetField("DeviceID", source->GetField("DeviceID"));
    target->SetField("CmdType", source->GetField("CmdType"));
}
