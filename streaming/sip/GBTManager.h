#ifndef GBTMANAGER_H
#define GBTMANAGER_H

// The GB/T 28181 device state that the stream service fills from its
// settings: the device id, three settings words, the device information
// block and the device status (alarm) block; the record list and the
// DeviceConfig values that the answers report. The blocks are copied in whole,
// so their layouts are shared with the stream service's settings record.
// The stream service writes them in the event-loop thread (or before it
// starts), where the SIP device reads them. It shares the one instance of
// the media store it derives from.

#include "SDPManager.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The three settings words: the six parts of the device id, its type code
// and one further code.
struct GBTDeviceIDParts {
    uint8_t part[6];        // 255 when not set
    int16_t typeCode;       // -1 when not set; 132 a network camera
    int32_t furtherCode;
};
static_assert(sizeof(GBTDeviceIDParts) == 12 && offsetof(GBTDeviceIDParts, typeCode) == 6 &&
                  offsetof(GBTDeviceIDParts, furtherCode) == 8,
              "GBTDeviceIDParts layout");

struct GBTDeviceInfo {
    char    deviceType[32];
    char    manufacturer[64];
    char    model[64];
    char    firmware[64];
    int32_t maxCamera;
    int32_t maxAlarm;
};
static_assert(sizeof(GBTDeviceInfo) == 232 && offsetof(GBTDeviceInfo, maxCamera) == 224, "GBTDeviceInfo layout");

enum { GBT_ALARM_INPUTS = 4 };

struct GBTAlarmInput {
    char    deviceID[32];   // 20 digits
    int32_t dutyState;      // 0 off duty, 1 on duty, 2 alarm
};

struct GBTDeviceStatus {
    int32_t       online;
    int32_t       status;
    int32_t       encode;
    int32_t       record;
    int32_t       alarmInputs;
    GBTAlarmInput input[GBT_ALARM_INPUTS];
};
static_assert(sizeof(GBTAlarmInput) == 36 && sizeof(GBTDeviceStatus) == 164 &&
                  offsetof(GBTDeviceStatus, input) == 20,
              "GBTDeviceStatus layout");

enum { GBT_MAX_RECORDS = 64 };

struct GBTRecordItem {
    char    deviceID[32];
    char    name[64];
    char    filePath[128];
    char    address[128];
    char    startTime[32];
    char    endTime[32];
    int32_t secrecy;
    char    type[32];
    char    recorderID[32];
};

struct GBTRecordInfo {
    char          name[64];
    int32_t       records;
    GBTRecordItem record[GBT_MAX_RECORDS];
};
static_assert(sizeof(GBTRecordItem) == 484 && offsetof(GBTRecordItem, secrecy) == 416 &&
                  sizeof(GBTRecordInfo) == 31044 && offsetof(GBTRecordInfo, record) == 68,
              "GBTRecordInfo layout");

// What the DeviceConfig answer reports: the media values of stream 0.
struct GBTDeviceConfig {
    int32_t enabled;
    int32_t codec;
    int32_t clockRate;
    int32_t reserved;
    int32_t port;
};

class CDeviceID {
public:
    virtual ~CDeviceID() {}
    char m_szDeviceID[128];
};

// The camera's video channels, as its catalog lists them and calls reach
// them: the standard's type code of a camera, and how many the catalog
// lists at most whatever the settings say.
enum { GBT_CAMERA_TYPE = 131, GBT_MAX_CHANNELS = 64 };

class CGBTManager : public CSDPManager, public CDeviceID {
public:
    ~CGBTManager() override;

    // The process's manager, created as a GB/T 28181 one when none exists;
    // null when a plain one exists already.
    static CGBTManager* GetInstance();
    static CSDPManager* GetInstanceS() { return GetInstance(); }

    // Copies the media values of stream 0 into m_deviceConfig, under the
    // store's mutex; without a stream 0 they stay as they were.
    void UpdateDeviceConfig();

    // The channels listed: MaxCamera of them, at most GBT_MAX_CHANNELS.
    int ChannelCount() const;
    // The 20-digit ID of channel index (from 0): the ID parts with the
    // camera type code and the serial number base + index; "" when the
    // settings make no such ID.
    std::string ChannelID(int index) const;
    // Whether the ID is the device's own or one of its channels'.
    bool NamesCamera(const char* id) const;

    GBTDeviceIDParts m_settings;
    int32_t          m_nSerialBase;    // serial number of the first alarm input and of the first channel
    GBTDeviceInfo    m_info;
    GBTDeviceStatus  m_status;
    GBTRecordInfo    m_records;        // nothing fills it: no record is listed
    GBTDeviceConfig  m_deviceConfig;   // event-loop thread

protected:
    CGBTManager();
};

#endif
