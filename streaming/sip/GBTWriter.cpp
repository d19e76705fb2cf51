/*
 * Builds MANSCDP XML documents from header fields and the device manager's blocks, one document at
 * a time, in m_strBody. A caller runs BuildBody or one of the answer writers first; the finished
 * text is then read through Body() or appended to an outgoing message by WriteManscdp or
 * WriteManscdpXml. Begin discards the previous document and writes the opening lines, and End
 * closes the same root name. Values go through Text, which escapes them, while Line writes its
 * argument as raw markup.
 */
#include "GBTWriter.h"

#include "TimeZone.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The length of the UTF-8 sequence at the text's start that XML 1.0 can
// carry, or 0.
size_t XmlCharLength(const unsigned char* p, size_t left)
{
    // The first byte is read before left is looked at, so the caller must have at least one byte
    // remaining.
    const unsigned char c = p[0];
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    size_t length = 0;
    // These bounds apply to the second byte only; later bytes are held to 80..BF. Lead bytes E0
    // and F0 raise low to refuse overlong forms, and F4 lowers high to stop at U+10FFFF. For
    // example ED A0 80, which would be U+D800, fails because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test must come first: it stops the evaluation before p[1] is read past the end of
    // a cut-off sequence.
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    // U+FFFE and U+FFFF are not characters.
    if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;
    return length;
}

// A fixed text buffer of the manager, which need not end with a NUL.
template <size_t N>
std::string Fixed(const char (&text)[N])
{
    // strnlen stops at N when the buffer is completely filled, so nothing behind the array is
    // read.
    return std::string(text, strnlen(text, N));
}

const char* OnOff(int value)
{
    return value ? "ON" : "OFF";
}

const char* DutyText(int state)
{
    // A value other than 0 or 1, negative ones included, is reported as ALARM.
    return state == 0 ? "OFFDUTY" : state == 1 ? "ONDUTY" : "ALARM";
}

} // namespace

std::string EscapeXmlText(const std::string& text)
{
    std::string out;
    const unsigned char* p = (const unsigned char*)text.data();
    size_t left = text.size();
    while (left > 0) {
        const size_t length = XmlCharLength(p, left);
        if (length == 0) {
            // A control character is left out; a byte outside UTF-8 shows as "?".
            if (p[0] >= 0x80) out += '?';
            ++p;
            --left;
            continue;
        }
        // Looking at the first byte is enough, since the five markup characters are single-byte
        // ASCII; a longer sequence reaches the default case and is copied whole.
        switch (p[0]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.append((const char*)p, length);
        }
        p += length;
        left -= length;
    }
    return out;
}

void FormatGBTTimeAt(time_t when, char* buffer, int size)
{
    if (!buffer || size <= 0) return;
    struct tm local {};
    {
        // tzset and localtime_r work with the process-wide time zone state, so both run under the
        // one time zone lock. The result is a local copy, which can be formatted after the lock is
        // released.
        std::lock_guard<std::mutex> lock(CTimeZone::Lock());
        tzset();
        localtime_r(&when, &local);
    }
    // The text takes 19 characters and a NUL for a four-digit year, so 20 bytes are needed.
    // strftime returns 0 when it does not fit and leaves the contents unspecified, hence the
    // explicit empty string.
    if (strftime(buffer, (size_t)size, "%Y-%m-%dT%H:%M:%S", &local) == 0) buffer[0] = '\0';
}

void FormatGBTTime(char* buffer, int size)
{
    FormatGBTTimeAt(time(nullptr), buffer, size);
}

int CGBTWriter::WriteManscdp(std::string& out)
{
    // Appends to out and leaves the body in place, so the same document can be written again.
    out += m_strBody;
    return 0;
}

int CGBTWriter::WriteManscdpXml(std::string& out)
{
    out += m_strBody;
    return 0;
}

void CGBTWriter::Line(const std::string& line)
{
    m_strBody += line + "\r\n";
}

void CGBTWriter::Text(const char* name, const std::string& text)
{
    // Only the text is escaped; the element name goes out as it is and must be a valid XML name.
    Line(std::string("<") + name + ">" + EscapeXmlText(text) + "</" + name + ">");
}

void CGBTWriter::Field(const CGBTHeader* header, const char* name)
{
    // A field the header lacks still yields its element, with empty content.
    const char* text = header->GetField(name);
    Text(name, text ? text : "");
}

void CGBTWriter::Number(const char* name, int value)
{
    Text(name, std::to_string(value));
}

void CGBTWriter::Begin(const char* root, const char* cmdType, const CGBTHeader* header)
{
    m_strBody.clear();
    Line("<?xml version=\"1.0\"?>");
    Line(std::string("<") + root + ">");
    Text("CmdType", cmdType);
    // The unsigned path keeps a serial number above 2147483647 from being printed as negative; the
    // integer field is used only when GetSerialNumber does not return 0.
    uint32_t sn = 0;
    if (header->GetSerialNumber(&sn) == 0)
        Text("SN", std::to_string(sn));
    else
        Number("SN", header->GetIntField("SN"));
    Field(header, "DeviceID");
}

void CGBTWriter::End(const char* root)
{
    Line(std::string("</") + root + ">");
}

int CGBTWriter::BuildBody(const CGBTHeader* header)
{
    // Cleared before the null check, so a failed call leaves an empty body. The answer writers
    // return -1 on a null header before Begin and thus keep the former body.
    m_strBody.clear();
    if (!header) return -1;
    switch (header->m_nCmdType) {
    case GBT_Notify_KeepAlive:
        Begin("Notify", "Keepalive", header);
        Field(header, "Status");
        End("Notify");
        return 0;
    case GBT_Notify_Alarm:
        Begin("Notify", "Alarm", header);
        Field(header, "AlarmPriority");
        Field(header, "AlarmTime");
        Field(header, "AlarmMethod");
        End("Notify");
        return 0;
    case GBT_Response_DeviceControl:
    case GBT_Response_Alarm:
    case GBT_Response_Catalog: {
        const char* cmdType = header->m_nCmdType == GBT_Response_DeviceControl ? "DeviceControl"
                              : header->m_nCmdType == GBT_Response_Alarm       ? "Alarm"
                                                                               : "Catalog";
        Begin("Response", cmdType, header);
        Field(header, "Result");
        End("Response");
        return 0;
    }
    default:
        return -1;
    }
}

int CGBTWriter::WriteDeviceStatus(const CGBTHeader* header, const GBTDeviceStatus& status)
{
    if (!header) return -1;
    Begin("Response", "DeviceStatus", header);
    Field(header, "Result");
    Text("Online", status.online ? "ONLINE" : "OFFLINE");
    // Only a negative status counts as an error; 0 and positive values give OK.
    Text("Status", status.status < 0 ? "ERROR" : "OK");
    Text("Encode", OnOff(status.encode));
    Text("Record", OnOff(status.record));
    char now[32];
    FormatGBTTime(now, sizeof(now));
    Text("DeviceTime", now);
    // The count is clamped before it is used, so that Num matches the items written and the index
    // stays below GBT_ALARM_INPUTS. A count of -1 gives Num="0" and an empty list.
    const int inputs = status.alarmInputs < 0 ? 0 : status.alarmInputs > GBT_ALARM_INPUTS ? GBT_ALARM_INPUTS
                                                                                         : status.alarmInputs;
    Line("<Alarmstatus Num=\"" + std::to_string(inputs) + "\">");
    for (int i = 0; i < inputs; ++i) {
        Line("<Item>");
        Text("DeviceID", Fixed(status.input[i].deviceID));
        Text("DutyStatus", DutyText(status.input[i].dutyState));
        Line("</Item>");
    }
    Line("</Alarmstatus>");
    End("Response");
    return 0;
}

int CGBTWriter::WriteCatalog(const CGBTHeader* header, const std::vector<std::string>& items)
{
    if (!header) return -1;
    Begin("Response", "Catalog", header);
    Field(header, "SumNum");
    Line("<DeviceList Num=\"" + std::to_string(items.size()) + "\">");
    // The items are finished markup from CatalogItem with their values already escaped, so they
    // are added raw; passing them through Text would escape their tags. With 25 channels sent as
    // 10, 10 and 5, the header's SumNum must be 25 in each answer while Num is 10, 10 and 5.
    for (const std::string& item : items) m_strBody += item;
    Line("</DeviceList>");
    End("Response");
    return 0;
}

std::string CGBTWriter::CatalogItem(const GBTCatalogItem& item)
{
    // A separate writer without Begin or End yields a bare fragment, so a caller can learn an
    // item's size before deciding which answer takes it.
    CGBTWriter w;
    w.Line("<Item>");
    w.Text("DeviceID", item.id);
    w.Text("Name", item.name);
    w.Text("Manufacturer", item.manufacturer);
    w.Text("Model", item.model);
    w.Text("Owner", "");
    w.Text("CivilCode", item.civilCode);
    w.Text("Address", "");
    w.Text("Parental", "0");
    w.Text("ParentID", item.parentID);
    w.Text("SafetyWay", "0");
    w.Text("RegisterWay", "1");
    w.Text("Secrecy", "0");
    w.Text("Status", "ON");
    w.Line("</Item>");
    return w.m_strBody;
}

int CGBTWriter::WriteDeviceInfo(const CGBTHeader* header, const GBTDeviceInfo& info)
{
    if (!header) return -1;
    Begin("Response", "DeviceInfo", header);
    Field(header, "Result");
    Text("DeviceType", Fixed(info.deviceType));
    Text("Manufacturer", Fixed(info.manufacturer));
    Text("Model", Fixed(info.model));
    Text("Firmware", Fixed(info.firmware));
    Number("MaxCamera", info.maxCamera);
    Number("MaxAlarm", info.maxAlarm);
    End("Response");
    return 0;
}

int CGBTWriter::WriteRecordInfo(const CGBTHeader* header, const GBTRecordInfo& records)
{
    if (!header) return -1;
    Begin("Response", "RecordInfo", header);
    Text("Name", Fixed(records.name));
    Field(header, "SumNum");
    // Same clamping as for the alarm inputs: Num and the loop share one bounded count. SumNum
    // above comes from the header instead, so the caller must set it there.
    const int count = records.records < 0 ? 0 : records.records > GBT_MAX_RECORDS ? GBT_MAX_RECORDS : records.records;
    Line("<RecordList Num=\"" + std::to_string(count) + "\">");
    for (int i = 0; i < count; ++i) {
        const GBTRecordItem& r = records.record[i];
        Line("<Item>");
        Text("DeviceID", Fixed(r.deviceID));
        Text("Name", Fixed(r.name));
        Text("FilePath", Fixed(r.filePath));
        Text("Address", Fixed(r.address));
        Text("StartTime", Fixed(r.startTime));
        Text("EndTime", Fixed(r.endTime));
        Number("Secrecy", r.secrecy);
        Text("Type", Fixed(r.type));
        Text("RecorderID", Fixed(r.recorderID));
        Line("</Item>");
    }
    Line("</RecordList>");
    End("Response");
    return 0;
}

int CGBTWriter::WriteDeviceConfig(const CGBTHeader* header, const GBTDeviceConfig& config)
{
    if (!header) return -1;
    Begin("Response", "DeviceConfig", header);
    Field(header, "Result");
    // These values are written as plain integers, not as the ON and OFF texts of the device
    // status.
    Number("Enable", config.enabled);
    Number("Codec", config.codec);
    Number("ClockRate", config.clockRate);
    Number("BufAge", config.reserved);
    Number("Port", config.port);
    End("Response");
    return 0;
}
