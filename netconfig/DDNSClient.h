#ifndef DDNSCLIENT_H
#define DDNSCLIENT_H

#include "BlowfishCipher.h"
#include "DDNSReply.h"

#include <cstdint>
#include <string>

// Where the dynamic-DNS service is and how its bodies are enciphered: settings
// of the service (SpecialFeature keys "DDNSServer", "DDNSDomain", "DDNSKey" and
// "DDNSIV"), the same for every camera.
struct DDNSService {
    std::string host;       // service host name or address
    std::string domain;     // suffix of the full host name
    std::string key;        // key text, zero-padded to 16 bytes
    std::string iv;         // IV text, zero-padded to 8 bytes

    static DDNSService Defaults();
};

// The client's requests after the hello; texts NUL-padded, integers
// little-endian, the rest zero.
struct DDNSUpdateRequest {      // "001"
    DDNSHeader header;
    char token[16];
    char mac[20];
    char version[32];
    char model[12];
    uint8_t webPort[4];
    uint8_t identity;
    uint8_t reserved[31];
};
static_assert(sizeof(DDNSUpdateRequest) == 124, "update request");
static_assert(offsetof(DDNSUpdateRequest, token) == 8 && offsetof(DDNSUpdateRequest, mac) == 24 &&
              offsetof(DDNSUpdateRequest, version) == 44 && offsetof(DDNSUpdateRequest, model) == 76 &&
              offsetof(DDNSUpdateRequest, webPort) == 88 && offsetof(DDNSUpdateRequest, identity) == 92,
              "update request layout");

struct DDNSRegisterRequest {    // "003"
    DDNSHeader header;
    char token[16];
    char mac[20];
    char host[40];
    char version[32];
    char model[12];
    uint8_t webPort[4];
    uint8_t identity;
    uint8_t reserved[31];
};
static_assert(sizeof(DDNSRegisterRequest) == 164, "register request");
static_assert(offsetof(DDNSRegisterRequest, token) == 8 && offsetof(DDNSRegisterRequest, mac) == 24 &&
              offsetof(DDNSRegisterRequest, host) == 44 && offsetof(DDNSRegisterRequest, version) == 84 &&
              offsetof(DDNSRegisterRequest, model) == 116 && offsetof(DDNSRegisterRequest, webPort) == 128 &&
              offsetof(DDNSRegisterRequest, identity) == 132,
              "register request layout");

struct DDNSFollowUpRequest {    // "004"
    DDNSHeader header;
    char token[16];
    char mac[20];
    char text[40];              // the text of the last reply
};
static_assert(sizeof(DDNSFollowUpRequest) == 84, "follow-up request");
static_assert(offsetof(DDNSFollowUpRequest, token) == 8 && offsetof(DDNSFollowUpRequest, mac) == 24 &&
              offsetof(DDNSFollowUpRequest, text) == 44,
              "follow-up request layout");

// The client of the dynamic-DNS service: one request and one reply per TCP
// connection, each request behind a hello that fetches a fresh token, bodies
// enciphered with Blowfish-CBC. Owned by the process object and used only by
// the dynamic-DNS thread; Abort alone may be called from another thread.
// The service bounds nothing here: a reply is read until its length, in
// segments as they come, within REPLY_WAITS x WAIT_SEC seconds and
// CDDNSReply::WIRE_MAX bytes; connects take at most WAIT_SEC seconds, and a
// status asks for at most MAX_FOLLOWUPS follow-up requests.
class CDDNSClient {
public:
    enum {
        PORT = 9002,
        HEADER = CDDNSReply::HEADER,
        REQUEST_MAX = 256,
        WAIT_SEC = 5,
        REPLY_WAITS = 3,
        MAX_FOLLOWUPS = 16,
    };
    // Results of the exchanges: the service's status, or RESULT_FAILED when
    // none came. The service gives its statuses their meanings; the camera
    // counts STATUS_HELD as registered and reports each named one apart.
    enum EResult {
        RESULT_FAILED = -1,
        STATUS_HELD = -11,
        STATUS_REFUSED_12 = -12,
        STATUS_REFUSED_21 = -21,
    };

    explicit CDDNSClient(const DDNSService& service);
    ~CDDNSClient();

    void SetIdentity(const char* mac, const char* hostname, const char* version, const char* model,
                     uint8_t identity);
    void SetWebPort(uint32_t port) { m_uWebPort = port; }

    // Each returns the service's status, or -1 for any failure.
    int Hello();
    int Update();
    int Register();
    // Update, then as many follow-ups as a positive status asks for (bounded).
    int UpdateWithFollowUps();

    int SendRequest(unsigned char* request, int plainSize);
    // Reads the reply to a request, then shuts the connection down and
    // closes it: the status, or RESULT_FAILED.
    int ReadReply(int sock);

    // Ends the exchange under way and every later one at once (shutdown).
    void Abort();

    const DDNSStatusReply& LastReply() const { return m_lastReply; }
    const char* ServiceAddress() const { return m_szServiceAddr; }
    const char* FullHostName() const { return m_szFullHost; }

private:
    CDDNSClient(const CDDNSClient&) = delete;
    CDDNSClient& operator=(const CDDNSClient&) = delete;

    int Connect();
    // Waits for the socket to be ready for events; 1 ready, 0 time-out, -1 aborted.
    int Wait(int sock, short events, int ms);
    // One whole message as its header gives its length, then shuts the
    // connection down and closes it. Its length, or -1.
    int Receive(int sock, unsigned char* buf);
    int SendAll(int sock, const unsigned char* data, int len);
    // The camera's own fields of an update or a register request.
    template <class R>
    void PutIdentity(R* req);
    void BuildUpdate(DDNSUpdateRequest* req);
    void BuildRegister(DDNSRegisterRequest* req);
    void BuildFollowUp(DDNSFollowUpRequest* req);

    DDNSService m_service;
    CBlowfishCipher m_cipher;
    DDNSHeader m_hello;
    DDNSHelloReply m_helloReply;
    DDNSStatusReply m_lastReply;
    char m_szMAC[20];
    char m_szFullHost[40];
    char m_szVersion[32];
    char m_szModelName[12];
    char m_szRegToken[32];
    char m_szServiceAddr[32];
    uint8_t m_uIdentity;
    uint32_t m_uWebPort;
    unsigned char m_key[16];
    unsigned char m_iv[8];
    int m_nWakeFd;              // eventfd written by Abort
};

#endif
