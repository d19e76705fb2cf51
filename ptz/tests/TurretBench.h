#ifndef TURRETBENCH_H
#define TURRETBENCH_H

#include "CameraModulePty.h"
#include "DatagramPeer.h"
#include "TestRoot.h"
#include "TurretTestUtil.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The simulated camera around one Turret: a test root with the default
// database, the camera module on a pseudo-terminal at "/dev/ttyAMA1", and
// the sibling endpoints "Web", "Mai", "Log", "Evt" and "CNV".
class CTurretBench {
public:
    explicit CTurretBench(bool withModule = true);
    ~CTurretBench();

    // Starts the Turret program with the arguments; 0 or -1.
    int StartTurret(const std::vector<std::string>& args = {});
    // Waits until the start-up commands have gone to the module (the
    // firmware version was asked) and the line is quiet. A start or a stop
    // under sanitizers on a machine with every core busy takes seconds: the
    // waits for them give up only after a minute.
    bool WaitStarted(int timeoutMs = 60000);
    // Sends message 7 and waits for the program to end: its exit status,
    // or -1 when it did not end (it is then killed).
    int StopTurret(int timeoutMs = 60000);
    // Waits for the program to end by itself: its exit status, or -1.
    int WaitExit(int timeoutMs);
    // Sends a datagram to "PTZ" from the given sibling.
    void Send(CDatagramPeer& from, const Bytes& msg);
    // The frames the module saw after the first 'from'; waits until count
    // of them arrived or timeoutMs passed.
    std::vector<Bytes> FramesAfter(size_t from, size_t count, int timeoutMs = 3000);
    // Sends the message to "PTZ" and returns, in hexadecimal, the frames
    // that reached the module after it: waits for expected of them, then
    // for the line to be quiet.
    std::vector<std::string> Exchange(CDatagramPeer& from, const Bytes& msg, size_t expected);
    // Waits until the line stayed without new frames for quietMs.
    void WaitQuiet(int quietMs = 700);
    // The next message on the peer with the id, skipping others; empty after timeoutMs.
    Bytes ReceiveId(CDatagramPeer& peer, int id, int timeoutMs = 3000);
    // True when a log line containing text reaches "Log" within timeoutMs.
    bool WaitLog(const std::string& text, int timeoutMs = 3000);
    std::string Output() const;
    bool StandInLogEmpty(const std::string& name) const { return root.StandInLog(name).empty(); }
    std::string DbValue(const std::string& sql) const;

    CTestRoot root;
    CCameraModulePty module;
    std::unique_ptr<CDatagramPeer> web, mai, log, evt, cnv;
    pid_t pid;

private:
    size_t m_uFramesAtStart = 0;   // the module's frames before the last StartTurret
};

#endif
