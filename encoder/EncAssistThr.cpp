/*
 * Feeds encoder notices to their consumers and decides which profiles the recorder receives.
 * PutForwardBuf queues a notice, MsgLoop has ForwardOne pop it, add status to type 0 notices and
 * send it on. InitRecProfiles reads the recording settings into a fresh set, swaps it in and hands
 * the same choice to the camera/video thread as a bit mask. m_setMutex guards the profile and
 * streamer sets, while the queue has its own lock.
 */
#include "EncAssistThr.h"
#include "CVThr.h"
#include "Compressor.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "VCAThr.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

CEncAssistThr* CEncAssistThr::sm_pSelf = nullptr;

CEncAssistThr* CEncAssistThr::InitInstance()
{
    // No lock guards the creation, so the first call belongs before the service's threads start,
    // as in main.
    if (!sm_pSelf) sm_pSelf = new CEncAssistThr();
    return sm_pSelf;
}

void CEncAssistThr::DestoryInstance()
{
    // Deleting null does nothing, so main may call this even when no instance was made.
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

CEncAssistThr::CEncAssistThr()
{
    // The connection serves only the recording-profile reads, which the
    // camera/video thread makes: they never wait for a database another
    // process holds, the caller reads again later.
    CloseDB();
    CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &m_pDB, CSqlite3::BUSY_FAIL);
}

CEncAssistThr::~CEncAssistThr()
{
}

int CEncAssistThr::Initialize(const char* id)
{
    // A failed read does not stop the start: the profiles stay as they were until a later call
    // succeeds.
    InitRecProfiles(nullptr);
    if (InitMsgSvr(id, 1) != 0) return -1;
    SendLog(LOG_LVL_INFO, "Init Completed");
    return 0;
}

int CEncAssistThr::StopThread()
{
    // The flag must fall before the wake; otherwise the loop could wake, still see it set and wait
    // another WAIT_MS.
    m_fRunning = 0;
    m_queue.Wake();
    return 0;
}

int CEncAssistThr::PutForwardBuf(const MsgQuendaBuf* notice)
{
    return notice ? m_queue.Push(*notice) : -1;
}

int CEncAssistThr::AddJPEGStreamer(const char* path)
{
    if (!path || !*path) return 0;
    std::lock_guard<std::mutex> lock(m_setMutex);
    CTKXSet<std::string>::Set& set = m_sJPEGStreamers.m_set;
    // A path already in the set passes even when it is full: with 16 registered, adding one of
    // them again returns 0 and a new one returns -1.
    if (set.size() >= MAX_JPEG_STREAMERS && !set.count(path)) return -1;
    set.insert(path);
    return 0;
}

int CEncAssistThr::RemoveJPEGStreamer(const char* path)
{
    if (!path || !*path) return 0;
    std::lock_guard<std::mutex> lock(m_setMutex);
    m_sJPEGStreamers.m_set.erase(path);
    return 0;
}

bool CEncAssistThr::IsRecorded(int profile)
{
    std::lock_guard<std::mutex> lock(m_setMutex);
    return m_sRecProfiles.m_set.count(profile) != 0;
}

size_t CEncAssistThr::StreamerCount()
{
    std::lock_guard<std::mutex> lock(m_setMutex);
    return m_sJPEGStreamers.m_set.size();
}

int CEncAssistThr::InitRecProfiles(int* jpeg)
{
    if (!m_pDB) return REC_READ_FAILED;
    CTKXSet<int>::Set rec;
    bool wantJpeg = false;
    auto id = [](const char* cell) { return cell ? (int)strtol(cell, nullptr, 10) : -1; };
    CSqlite3Wrap q;
    // Every read must succeed: one that fails changes nothing.
    auto rows = [&](const char* sql) { return q.SetSQL("%s", sql) && q.GetTable(m_pDB) == 0; };
    auto failed = [this] { return CSqlite3::Busy(m_pDB) ? REC_READ_BUSY : REC_READ_FAILED; };
    if (!rows("select VideoEncoderID from SDConfig where RecordingType != 0 AND SDRecording=1")) return failed();
    for (int r = 0; r < q.Rows(); ++r) rec.insert(id(q.Cell(r, 0)));
    if (!rows("select VideoEncoderID, NetworkFailureRecording from SDConfig")) return failed();
    // A NULL NetworkFailureRecording counts as switched on, like a nonzero value.
    for (int r = 0; r < q.Rows(); ++r)
        if (!q.Cell(r, 1) || strtol(q.Cell(r, 1), nullptr, 10) != 0) rec.insert(id(q.Cell(r, 0)));
    if (!rows("select VideoEncoderID from SDConfig where RecordingType != 0 AND FTPServerID != -1")) return failed();
    wantJpeg = q.Rows() > 0;
    if (!rows("select VideoEncoderID from Event where SDRecording = 1 or FTPServerID != -1")) return failed();
    for (int r = 0; r < q.Rows(); ++r) rec.insert(id(q.Cell(r, 0)));
    if (!rows("select Trigger from Event where FTPJPEGServerID != -1;")) return failed();
    wantJpeg = wantJpeg || q.Rows() > 0;
    // A NULL id matches no profile.
    rec.erase(-1);
    // A row from either FTP query adds profile 4, so ForwardOne also sends that profile's notices
    // to the recorder.
    if (wantJpeg) rec.insert(4);
    // Built before the swap, after which rec holds the old profiles. Profiles 0 and 4 give 0x11;
    // an id outside 0 to 31 has no bit, because such a shift would be undefined.
    uint32_t mask = 0;
    for (int p : rec)
        if (p >= 0 && p <= 31) mask |= 1u << p;
    {
        // The loop sees the old set or the new one, never half of one.
        std::lock_guard<std::mutex> lock(m_setMutex);
        m_sRecProfiles.m_set.swap(rec);
    }
    if (jpeg) *jpeg = wantJpeg ? 1 : 0;
    if (CCVThr::sm_pSelf) CCVThr::sm_pSelf->SetRecProfiles(mask);
    return 0;
}

int CEncAssistThr::ForwardOne(int waitMs)
{
    MsgQuendaBuf n;
    // A timeout or a wake without a notice returns 0, and MsgLoop then tests m_fRunning again.
    if (m_queue.Pop(&n, waitMs) != 0) return 0;
    if (n.type == 0) {
        // Without an analytics thread there is no motion or analytics status.
        CVCAThr* vca = CVCAThr::sm_pSelf;
        n.u.video.motion = (uint8_t)(vca ? vca->GetMotionStatus() : 0);
        n.u.video.sensor = (uint8_t)(CCVThr::sm_pSelf ? CCVThr::sm_pSelf->GetSensor() : 0);
        n.u.video.features = CCompressor::sm_bFeatureStatus;
        n.u.video.vcaStatus = vca ? vca->GetVCAStatus() : 0;
    }
    if (n.hdr.id != MSG_JPEGFrame) SendTo(EP_STREAMER, &n, QUENDABUF_VIDEO_SIZE);
    // Failed paths are removed after the loop: erasing inside it would invalidate the iterator,
    // and RemoveJPEGStreamer takes m_setMutex, which is not recursive.
    std::vector<std::string> failed;
    {
        std::lock_guard<std::mutex> lock(m_setMutex);
        if (m_sRecProfiles.m_set.count(n.profile)) SendTo(EP_RECBUFFER, &n, QUENDABUF_VIDEO_SIZE);
        if (n.hdr.id == MSG_JPEGFrame)
            for (const std::string& path : m_sJPEGStreamers.m_set)
                if (SendTo(path.c_str(), &n, QUENDABUF_VIDEO_SIZE) < 0) failed.push_back(path);
    }
    for (const std::string& path : failed) RemoveJPEGStreamer(path.c_str());
    return 1;
}

int CEncAssistThr::MsgLoop()
{
    while (m_fRunning) ForwardOne(WAIT_MS);
    return 0;
}
