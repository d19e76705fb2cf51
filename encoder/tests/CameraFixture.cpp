/*
 * Sets up the camera's database, sibling endpoints and thread objects inside the test process, and
 * gives tests the means to send the thread a change and collect its answers. The constructor
 * leaves the thread object uninitialised, so a test can plant files or rows before calling Start.
 * No loop runs the thread's timed tasks here: they advance only while Drain or RunOwedReads calls
 * them, on the caller's own thread.
 */
#include "CameraFixture.h"
#include "EncAssistThr.h"
#include "MonoClock.h"
#include "Sqlite3Wrap.h"
#include "TestDatabase.h"
#include "VidEncode.h"

#include <cstdio>
#include <cstring>
#include <sqlite3.h>
#include <unistd.h>

CameraFixture::CameraFixture(const std::string& extraSql, bool withStreamer) : compressor(nullptr), cv(nullptr)
{
    root.MakeDirs("/usr/local/orvix/conf");
    root.MakeDirs("/root");
    MakeTestDatabase("vuzedi.db", true, extraSql);
    MakeTestDatabase(root.RootPath("/usr/local/orvix/conf/default.db"), true);
    // The peers stand before the objects under test are built, so anything those send during
    // construction already has a receiver.
    log.reset(new CDatagramPeer(EP_LOG));
    mai.reset(new CDatagramPeer(EP_MAIN));
    eva.reset(new CDatagramPeer(EP_ANALYTICS));
    ptz.reset(new CDatagramPeer(EP_PTZ));
    web.reset(new CDatagramPeer(EP_WEB));
    if (withStreamer) str.reset(new CDatagramPeer(EP_STREAMER));
    CVidEncode::Initialize();
    compressor = new CCompressor();
    cv = CCVThr::InitInstance();
}

CameraFixture::~CameraFixture()
{
    CEncAssistThr::DestoryInstance();
    CCVThr::DestoryInstance();
    delete compressor;
}

void CameraFixture::ReadsNeverWait()
{
    CSqlite3::SetBusy(cv->GetDB(), CSqlite3::BUSY_FAIL);
}

void CameraFixture::RunOwedReads()
{
    // Sleeps 10 ms only when no task was due. The loop has no bound, so a held database must be
    // released before the call.
    while (cv->PendingReads() != 0)
        if (cv->GetDelayQueue().HandleTasks() == 0) usleep(10000);
}

int CameraFixture::Start()
{
    return cv->Initialize(EP_CAMVIDEO);
}

int CameraFixture::ConfigUpdate(int section, int value)
{
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_WEB, 4);
    msg.hdr.id = MSG_ConfigUpdate;
    msg.hdr.flag = (uint16_t)section;
    msg.value = value;
    return cv->ConfigUpdate(&msg);
}

void CameraFixture::Sql(const std::string& sql)
{
    RunSql("vuzedi.db", sql);
}

std::string CameraFixture::Query(const std::string& sql)
{
    return QuerySql("vuzedi.db", sql);
}

std::vector<std::vector<unsigned char>> Drain(CDatagramPeer& peer, int ms, CDelayQueue* tasks)
{
    // Frame notices keep coming: collect for ms in all, keeping the others.
    // A send that met a queue full of notices is repeated by the thread's
    // tasks, run here as its loop would.
    std::vector<std::vector<unsigned char>> all;
    int64_t end = CMonoClock::NowNs() + (int64_t)ms * 1000000;
    while (CMonoClock::NowNs() < end) {
        if (tasks) tasks->HandleTasks();
        std::vector<unsigned char> d = peer.Receive(10);
        if (d.empty()) continue;
        MsgHeader h;
        // A datagram shorter than a header fills h only in part, which is why the size is tested
        // before the id below.
        memcpy(&h, d.data(), d.size() < sizeof(h) ? d.size() : sizeof(h));
        if (d.size() >= sizeof(h) && h.id == MSG_QuendaFrame) continue;
        all.push_back(d);
    }
    return all;
}

std::vector<int> StopRequests(const std::vector<std::vector<unsigned char>>& datagrams)
{
    std::vector<int> ids;
    for (const auto& d : datagrams) {
        // Longer messages pass too; only their leading MsgInt is read.
        if (d.size() < sizeof(MsgInt)) continue;
        MsgInt m;
        memcpy(&m, d.data(), sizeof(m));
        if (m.hdr.id == MSG_StopStreamer) ids.push_back(m.value);
    }
    return ids;
}
