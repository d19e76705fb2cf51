// The SIP device on the engine's fuzz loop, its server 127.0.0.1: datagrams
// from the server and from a stranger (127.0.0.2), and writes on one
// connection from the server.
//
// Input: records (a big-endian 16-bit length and that many bytes); the
// first byte of a record says where its other bytes go: 0 a datagram from
// the server, 1 a datagram from the stranger, 2 a write on the connection.
// In the server's records "[call_id]" and "[cseq]" stand for the Call-ID and
// CSeq of the device's last REGISTER, so that registration exchanges reach
// their dialog. Calls reach a stream service that declines every stream.
//
// Built twice: plain SIP, and GB/T 28181 (SIP_FUZZ_MODE 1) with the device
// ID 34020000001320000001, one alarm input and a stream service that takes
// every forwarded command.

#include "engine/fuzz/FuzzLoop.h"

#include "GBTManager.h"
#include "SDPManager.h"
#include "SIPDevice.h"
#include "SIPVeltranoInterace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef SIP_FUZZ_MODE
#define SIP_FUZZ_MODE 0
#endif

namespace {

class CTakingService : public CSIPVeltranoInterace {
    int ForwardPTZCmd(const char*) override { return 0; }
    int ForwardTeleBoot(const char*) override { return 0; }
    int ForwardAlarmCmd(const char*) override { return 0; }
    int ForwardRecordCmd(const char*) override { return 0; }
    int ForwardGuardCmd(const char*) override { return 0; }
    int UpdateAlarmStatus() override { return 0; }
};

int BoundSocket(const char* address, int type)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    bind(fd, (sockaddr*)&local, sizeof(local));
    return fd;
}

sockaddr_in Camera(uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// The server's text with the registration's placeholders filled in.
std::string FromServer(std::string text)
{
    CSIPDevice* device = CSIPDevice::Current();
    const std::string fields[][2] = {{"[call_id]", device->Registration().callID},
                                     {"[cseq]", std::to_string(device->Registration().cseq)}};
    for (const auto& field : fields)
        for (size_t at; (at = text.find(field[0])) != std::string::npos;) text.replace(at, field[0].size(), field[1]);
    return text;
}

struct CBench {
    CTakingService service;
    CFuzzLoop loop;
    CSIPVeltranoInterace declining;
    CSIPDevice* device = nullptr;
    int server = BoundSocket("127.0.0.1", SOCK_DGRAM);
    int stranger = BoundSocket("127.0.0.2", SOCK_DGRAM);

    CBench()
    {
        // The status file goes to a folder of the run's own.
        char root[] = "/tmp/sip_device_fuzzer.XXXXXX";
        if (!mkdtemp(root)) return;
        setenv("ORVIX_ROOT", root, 1);
        mkdir((std::string(root) + "/tmp").c_str(), 0755);
        SIPModuleInit(SIP_FUZZ_MODE);
        if (SIP_FUZZ_MODE == 1) {
            CGBTManager* manager = CGBTManager::GetInstance();
            snprintf(manager->m_szDeviceID, sizeof(manager->m_szDeviceID), "34020000001320000001");
            manager->m_status.alarmInputs = 1;
            snprintf(manager->m_status.input[0].deviceID, sizeof(manager->m_status.input[0].deviceID),
                     "34020000001340000001");
            manager->m_status.input[0].dutyState = 1;
            manager->m_pInterface = &service;
        }
        // Nothing more is written there: the run leaves nothing behind.
        unlink((std::string(root) + "/tmp/SIP_Register_Status").c_str());
        rmdir((std::string(root) + "/tmp").c_str());
        rmdir(root);
        CSDPManager* media = CSDPManager::GetInstance();
        media->m_pInterface = &declining;
        media->SetVideoConfig(0, 1, 1, 0, 6600, "packetization-mode=1");
        media->SetVideoConfig(1, 1, 0, 0, 6602, nullptr);
        media->SetAudioConfig(1, 0, 8000, 0, 6800);
        device = CSIPDevice::CreateNew(loop.Env(), NetPort(0), NetPort(0), nullptr, 65);
        if (!device) return;
        if (SIP_FUZZ_MODE == 1)
            device->SetCredentials("34020000001320000001", "secret");
        else
            device->SetCredentials("cam", "secret");
        device->Register("127.0.0.1", 5070, 3600);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CBench* bench = new CBench;
    if (!bench->device) return 0;
    const sockaddr_in udp = Camera((uint16_t)CSIPDevice::GetLocalPort(false));
    const sockaddr_in tcp = Camera((uint16_t)CSIPDevice::GetLocalPort(true));
    int connection = -1;
    for (const std::string& record : FuzzRecords(data, size, 5000)) {
        if (record.empty()) continue;
        const std::string bytes = record.substr(1);
        switch (record[0] % 3) {
        case 0: {
            const std::string text = FromServer(bytes);
            sendto(bench->server, text.data(), text.size(), MSG_DONTWAIT, (const sockaddr*)&udp, sizeof(udp));
            break;
        }
        case 1:
            sendto(bench->stranger, bytes.data(), bytes.size(), MSG_DONTWAIT, (const sockaddr*)&udp, sizeof(udp));
            break;
        default:
            if (connection < 0) {
                connection = BoundSocket("127.0.0.1", SOCK_STREAM);
                connect(connection, (const sockaddr*)&tcp, sizeof(tcp));
                bench->loop.Steps(2);
            }
            send(connection, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        }
        bench->loop.Steps(3);
        FuzzDrain(bench->server);
        FuzzDrain(bench->stranger);
        if (connection >= 0) FuzzDrain(connection);
    }
    if (connection >= 0) close(connection);
    bench->loop.Steps(3);
    return 0;
}
