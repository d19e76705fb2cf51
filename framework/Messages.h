#ifndef MESSAGES_H
#define MESSAGES_H

// The datagram protocol between the camera's services and their siblings:
// header, common records, endpoint ids, message ids and the codes carried in
// the flag of messages 1, 2 and 3004. Layouts are those of the 32-bit ARM
// camera, little-endian, with fixed-width fields only.

#include <cstddef>
#include <cstdint>

struct MsgHeader {
    char     sender[4];   // sender's endpoint id, three characters and a NUL
    uint16_t id;          // message id
    uint16_t flag;        // section, command, level, kind or result
};
static_assert(sizeof(MsgHeader) == 8, "MsgHeader is 8 bytes");
static_assert(offsetof(MsgHeader, id) == 4 && offsetof(MsgHeader, flag) == 6, "MsgHeader layout");

struct MsgInt {
    MsgHeader hdr;
    int32_t   value;
};
static_assert(sizeof(MsgInt) == 12 && offsetof(MsgInt, value) == 8, "MsgInt layout");

enum { MSGSTR_TEXT_SIZE = 1428 };

// Levels of a log message (message 5's flag): 1 and 5 report progress and
// information, 2, 3 and 6 failures of growing weight.
enum ELogLevel {
    LOG_LVL_PROGRESS = 1,
    LOG_LVL_WARNING = 2,
    LOG_LVL_ERROR = 3,
    LOG_LVL_INFO = 5,
    LOG_LVL_CRITICAL = 6,
};

struct MsgStr {
    MsgHeader hdr;
    int32_t   len;                      // text length
    char      text[MSGSTR_TEXT_SIZE];   // NUL-terminated, rest zero
};
static_assert(sizeof(MsgStr) == 1440, "MsgStr is 1440 bytes");
static_assert(offsetof(MsgStr, len) == 8 && offsetof(MsgStr, text) == 12, "MsgStr layout");

// Event time as the camera sends it: two 32-bit words, never a native timeval.
struct MsgTimeVal {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct MsgEvent {
    MsgHeader  hdr;
    MsgTimeVal time;      // event time
    uint16_t   code;      // event code or value
    uint16_t   reserved;  // 0
};
static_assert(sizeof(MsgEvent) == 20, "MsgEvent is 20 bytes");
static_assert(offsetof(MsgEvent, time) == 8 && offsetof(MsgEvent, code) == 16 &&
              offsetof(MsgEvent, reserved) == 18, "MsgEvent layout");

// Sensor, relay and motion word with the analytics status (message 2012):
// the camera/video thread's notice to the stream service and its reply.
struct MsgSRMStatus {
    MsgHeader hdr;
    uint32_t  srm;           // bits 0-7 sensor inputs, 16-23 alarm inputs, 24-31 motion
    uint32_t  vcaStatus;     // analytics status word
    uint32_t  objectCount;   // analytics object count
};
static_assert(sizeof(MsgSRMStatus) == 20 && offsetof(MsgSRMStatus, srm) == 8 &&
                  offsetof(MsgSRMStatus, vcaStatus) == 12 && offsetof(MsgSRMStatus, objectCount) == 16,
              "MsgSRMStatus layout");

// A temporary frame-rate boost of one encoder (message 2014).
struct MsgVidStimpack {
    MsgHeader hdr;
    int32_t   encoder;       // 0..3
    int32_t   frameRate;     // boosted frames per second
    int32_t   value2;        // recorded only
    int32_t   value3;        // recorded only
    int32_t   seconds;       // duration
};
static_assert(sizeof(MsgVidStimpack) == 28 && offsetof(MsgVidStimpack, encoder) == 8 &&
                  offsetof(MsgVidStimpack, frameRate) == 12 && offsetof(MsgVidStimpack, seconds) == 24,
              "MsgVidStimpack layout");

// The text of a received MsgStr, terminated within its 1428 bytes whatever
// the sender wrote. The receive buffer is the handler's to change.
inline const char* MsgStrText(MsgStr* msg)
{
    msg->text[MSGSTR_TEXT_SIZE - 1] = '\0';
    return msg->text;
}

// Endpoint ids: socket paths relative to the shared working directory.
#define EP_STREAMER     "Str"
#define EP_ENCODER      "Enc"
#define EP_CAMVIDEO     "CNV"
#define EP_ANALYTICS    "EVA"
#define EP_AUDIOIN      "EAu"
#define EP_AUDIOOUT     "EAO"
#define EP_ENCASSIST    "EAS"
#define EP_PTZ          "PTZ"
#define EP_RECORDER     "Rec"
#define EP_RECBUFFER    "Rth"
#define EP_NETWORK      "Net"
#define EP_WEB          "Web"
#define EP_EVENT        "Evt"
#define EP_MAIN         "Mai"
#define EP_LOG          "Log"
#define EP_ARP          "Arp"
// Reply socket of an outside JPEG streamer: "/tmp/" and its sender id.
#define EP_JPEGSTREAMER_FMT "/tmp/%s"

enum EMsgId {
    MSG_ConfigUpdate          = 1,
    MSG_Command               = 2,
    MSG_Liveness              = 3,
    MSG_IPChanged             = 4,
    MSG_Log                   = 5,
    MSG_Terminate             = 6,
    MSG_ExitLoop              = 7,
    MSG_Reserved2002          = 2002,
    MSG_Reserved2003          = 2003,
    MSG_RequestEmptyBuffer    = 2004,
    MSG_StillImage            = 2005,
    MSG_FTPFileRequest        = 2006,
    MSG_RequestAudioBypass    = 2007,
    MSG_AudioConfigChanged    = 2009,
    MSG_SensorStatus          = 2010,
    MSG_RecordingServerStatus = 2011,
    MSG_SRMStatus             = 2012,
    MSG_ForceIFrame           = 2013,
    MSG_VidStimpack           = 2014,
    MSG_AudioOutStatus        = 2015,
    MSG_ConnectAudioOut       = 2016,
    MSG_AudioOutData          = 2017,
    MSG_DisconnectAudioOut    = 2018,
    MSG_ShowOSD               = 2019,
    MSG_JPEGSnapshot          = 2020,
    MSG_JPEGStream            = 2021,
    MSG_QuendaFrame           = 2022,
    MSG_JPEGFrame             = 2023,
    MSG_SubStreamSpec         = 3000,
    MSG_StopStreamer          = 3001,
    MSG_FlushStreams          = 3002,
    MSG_ResetAudioStreams     = 3003,
    MSG_GBTCommand            = 3004,
    MSG_ARPPingUse            = 4002,
    MSG_CameraModule          = 5000,
    MSG_SetConf               = 5001,
    MSG_MotionEvent           = 6000,
    MSG_VAEvent               = 6001,
    MSG_TimerEvent            = 6003,
    MSG_StorageFull           = 6004,
    MSG_EventRecordRequest    = 6005,
    MSG_SDStatus              = 6006,
    MSG_LinkStatus            = 6007,
    MSG_MCUUpdateResult       = 8002,
    MSG_PTZCmdDone            = 8003,
    MSG_DDNSResult            = 8005,
    MSG_VCAStatus             = 8007,
    MSG_ISPAdjustResult       = 8009,
    MSG_SDMountStatus         = 10000,
    MSG_JPEGFileRequest       = 10001,
    MSG_SDFormatReply         = 10002,
    MSG_ChekcSDFileDownload   = 10003,
};

// Sections of message 1, in its flag.
enum ECfgSection {
    CFG_Capture           = 2000,
    CFG_VideoEncoder      = 2001,
    CFG_VCA               = 2003,
    CFG_MotionWindow      = 2005,
    CFG_CaptureExt        = 2006,
    CFG_FontReload        = 2008,
    CFG_Streamer          = 3000,   // 3000 to 3003
    CFG_StreamerLast      = 3003,
    CFG_StreamerAnnounce  = 3004,
    CFG_Multicast         = 3005,
    CFG_SIP               = 3006,
    CFG_QoS               = 3007,
    CFG_Time              = 4000,
    CFG_WebServer         = 4001,
    CFG_ARPPing           = 4002,
    CFG_Address           = 4003,
    CFG_DNS               = 4004,
    CFG_DDNS              = 4005,
    CFG_Address2          = 4006,   // handled like CFG_Address
    CFG_SNMP              = 4007,
    CFG_IEEE8021X         = 4008,
    CFG_CACert            = 4009,
    CFG_ClientCert        = 4010,
    CFG_ClientKey         = 4011,
    CFG_DeleteCert        = 4012,
    CFG_PTZProtocol       = 5001,
    CFG_PTZSerial         = 5002,
    CFG_OSDString         = 5005,
    CFG_OSDText           = 5006,
    CFG_OSDTextConfig     = 5007,
    CFG_EventRecord       = 6000,
    CFG_SensorRelay       = 6001,
    CFG_RelayOutput       = 6002,
    CFG_DayNightSchedule  = 6005,
    CFG_SDConfig          = 7000,
};

// Commands of message 2, in its flag.
enum ECmdCode {
    CMD_Reboot              = 1000,
    CMD_ReloadFont          = 1006,
    CMD_BiAudioOn           = 2000,
    CMD_BiAudioOff          = 2001,
    CMD_GetVCAStatus        = 2003,
    CMD_ForceIFrame         = 2004,
    CMD_ForceQP             = 2006,
    CMD_AdjustISP           = 2008,
    CMD_ApplyMotion         = 2009,
    CMD_StopService         = 3002,
    CMD_PTZRaw              = 5000,
    CMD_PTZCommands         = 5001,
    CMD_PTZCommands2        = 5002,
    CMD_AddPreset           = 5003,
    CMD_GotoPreset          = 5004,
    CMD_RemovePreset        = 5005,
    CMD_PatternStart        = 5008,
    CMD_PatternStop         = 5009,
    CMD_PTZRawHex           = 5012,
    CMD_LensReinit          = 5020,
    CMD_LensHold            = 5021,
    CMD_OrientationChanged  = 5022,
    CMD_SDCard              = 7000,
    CMD_SDDeleteFile        = 7001,
    CMD_ReloadAlwaysFTP     = 7005,
};

// Kinds of message 3004, in its flag.
enum EGBTCmdKind {
    GBT_PTZCmd    = 0,
    GBT_TeleBoot  = 1,
    GBT_AlarmCmd  = 2,
    GBT_GuardCmd  = 3,
    GBT_RecordCmd = 4,
};

// The sub-stream description (message 3000) to the stream service: from the
// camera/video thread for video and data, from the audio input thread for
// audio. Fields not filled are 0.
struct MsgSubStreamSpec {
    MsgHeader hdr;          // flag: media type << 4, + 0x100 encoder off or missing
    int32_t encoder;
    int32_t codec;
    int32_t interval;       // microseconds
    uint32_t resolution;    // video only: width << 16 | height
    uint8_t jpegWidth;      // Motion JPEG only: width / 8
    uint8_t jpegHeight;     // height / 8
    uint8_t jpegQ;
    uint8_t jpegType;
    uint32_t jpegHeader;
};
static_assert(sizeof(MsgSubStreamSpec) == 32 && offsetof(MsgSubStreamSpec, encoder) == 8 &&
                  offsetof(MsgSubStreamSpec, codec) == 12 && offsetof(MsgSubStreamSpec, interval) == 16 &&
                  offsetof(MsgSubStreamSpec, resolution) == 20 && offsetof(MsgSubStreamSpec, jpegWidth) == 24 &&
                  offsetof(MsgSubStreamSpec, jpegHeight) == 25 && offsetof(MsgSubStreamSpec, jpegQ) == 26 &&
                  offsetof(MsgSubStreamSpec, jpegType) == 27 && offsetof(MsgSubStreamSpec, jpegHeader) == 28,
              "MsgSubStreamSpec layout");

// A Motion JPEG picture dimension in the one byte of 8-pixel units that
// RTP/JPEG carries (RFC 2435): 0, which readers refuse, when it does not
// fit, never a wrapped size.
inline uint8_t JpegSizeByte(uint32_t pixels)
{
    return pixels / 8 <= 255 ? (uint8_t)(pixels / 8) : 0;
}

enum { FILE_REPLY_PATH_SIZE = 1428 };

// Reply naming a file made for a request: the still image (2005), an event
// clip (2006) or a JPEG still (10001). Zero-filled; the values and the path
// only when the file was made.
struct MsgFileReply {
    MsgHeader hdr;         // flag 0, or 0xFFFF for a failure
    int32_t value8;        // the request's values, echoed
    int32_t value12;
    int32_t value16;
    int32_t pathLength;    // including the NUL
    char path[FILE_REPLY_PATH_SIZE];
};
static_assert(sizeof(MsgFileReply) == 1452, "MsgFileReply is 1452 bytes");
static_assert(offsetof(MsgFileReply, value8) == 8 && offsetof(MsgFileReply, value12) == 12 &&
                  offsetof(MsgFileReply, value16) == 16 && offsetof(MsgFileReply, pathLength) == 20 &&
                  offsetof(MsgFileReply, path) == 24,
              "MsgFileReply layout");

enum { FILE_REPLY_FAILED = 0xFFFF };

#endif
