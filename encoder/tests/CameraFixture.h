#ifndef CAMERAFIXTURE_H
#define CAMERAFIXTURE_H

#include "CVThr.h"
#include "Compressor.h"
#include "DatagramPeer.h"
#include "TestRoot.h"

#include <memory>
#include <string>
#include <vector>

// Every datagram but frame notices that reaches peer within ms milliseconds.
// With tasks, the thread's timed tasks run meanwhile.
std::vector<std::vector<unsigned char>> Drain(CDatagramPeer& peer, int ms, CDelayQueue* tasks = nullptr);

// A camera root for the encoding service's objects in this process: the
// database from the simulated camera's schema and defaults (plus extra SQL),
// the factory copy, peers standing at the sibling endpoints, the process
// object (which brings the codec core up) and the camera/video thread
// object, not yet initialised. Run inside an IPC namespace: the status
// block has a fixed key.
struct CameraFixture {
    CTestRoot root;
    std::unique_ptr<CDatagramPeer> log, mai, eva, ptz, web, str;
    CCompressor* compressor;
    CCVThr* cv;

    explicit CameraFixture(const std::string& extraSql = "", bool withStreamer = true);
    ~CameraFixture();

    // Initialize("CNV") of the camera/video thread.
    int Start();
    // The thread's connection as its start leaves it: a read never waits
    // for a database another process holds.
    void ReadsNeverWait();
    // Runs the thread's timed tasks until no read is owed.
    void RunOwedReads();
    // Message 1 with a section and a value, handled by the thread.
    int ConfigUpdate(int section, int value);
    void Sql(const std::string& sql);
    std::string Query(const std::string& sql);
    // What reached a peer within ms, the thread's tasks running meanwhile.
    std::vector<std::vector<unsigned char>> Received(CDatagramPeer& peer, int ms)
    {
        return Drain(peer, ms, &cv->GetDelayQueue());
    }
};

// The 3001 requests among datagrams: their encoder ids.
std::vector<int> StopRequests(const std::vector<std::vector<unsigned char>>& datagrams);

#endif
