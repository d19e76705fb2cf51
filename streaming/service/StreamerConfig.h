#ifndef STREAMERCONFIG_H
#define STREAMERCONFIG_H

// The stream service's settings records, read from the configuration
// database by the message thread and read by the event-loop thread through
// copies taken under the owner's configuration mutex.

#include "GBTManager.h"

#include <cstdint>

enum { ADDR_TEXT_SIZE = 46, RECORDING_SERVER_SIZE = 256 };

struct StreamerConfig {
    int  RTSPPort;
    int  WebPort;
    int  TTL;
    int  MaxViewer;
    int  IPFilteringBasicPolicy;
    int  AnonymousEnable;
    int  WebProtocol;
    char localIPv4[ADDR_TEXT_SIZE];     // "eth0", refreshed after every read
    char localIPv6[ADDR_TEXT_SIZE];
    int  NetworkFailureRecording;       // with SDSupport only
    char RecordingServerAddress[RECORDING_SERVER_SIZE];
    int  Relay;
    int  ONVIFMetadataStreaming;
    int  IPv6Enable;                    // 0 whenever IPv6Support is 0
    int  IPv6Support;
    int  IPFragmentation;
};

struct MulticastConfig {
    int  MulticastUsage;
    char videoAddress[ADDR_TEXT_SIZE];
    char audioAddress[ADDR_TEXT_SIZE];  // the video group when not an address
    char dataAddress[ADDR_TEXT_SIZE];   // the video group when not an address
    int  VideoRTPPort;
    int  AudioRTPPort;
    int  DataRTPPort;
    int  EnableMCF;                     // motion-controlled frames
};

enum { SIP_TEXT_SIZE = 64, SIP_SERVER_SIZE = 256 };

// Compared and copied as a whole: zero-filled before it is read.
struct SIPConfig {
    int  enable;                        // -1 and empty texts for NULL columns
    char userID[SIP_TEXT_SIZE];
    char password[SIP_TEXT_SIZE];
    char server[SIP_SERVER_SIZE];
    int  serverPort;
    int  localPort;
};

// Compared and copied as a whole; its blocks are the GB/T 28181 device's.
struct GBTConfig {
    int              enable;
    int              sipPort;
    int              expiry;            // registration, seconds
    int              keepAlive;         // interval, seconds
    int              serialBase;        // serial number of the first alarm input and of the first channel
    GBTDeviceIDParts idParts;
    GBTDeviceInfo    info;              // kind, maker, model, version, alarm inputs
    GBTDeviceStatus  alarm;             // relay count and the alarm-input entries
};

#endif
