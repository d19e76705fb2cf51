// The camera/video thread's JPEG snapshots: the once-a-second snapshot of
// the main stream, its description in the "jpeg" segment and its notice
// through the frame forwarder, the still image for the event service (2005)
// and the requests of outside JPEG consumers (2020, 2021).
// Thread: the camera/video thread.
#include "CVThr.h"
#include "EncAssistThr.h"
#include "MonoClock.h"
#include "QuendaPhyMemMgmt.h"
#include "SysPath.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char kJpegLock[] = "jpeg";
const int kWindowRegion = 4;

// Writes len bytes to a new file under a name of its own beside path and
// renames it to path: no link is followed and no reader sees half a file.
// 0, or -1 with nothing left behind.
int WriteNewFile(const char* path, const uint8_t* data, uint32_t len)
{
    char temp[FILE_REPLY_PATH_SIZE];
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        uint32_t salt = 0;
        if (getrandom(&salt, sizeof(salt), GRND_NONBLOCK) != (ssize_t)sizeof(salt)) salt ^= (uint32_t)CMonoClock::NowNs();
        // A name that does not fit is never cut into another one.
        if ((size_t)snprintf(temp, sizeof(temp), "%s.%08x", path, salt) >= sizeof(temp)) return -1;
        fd = open(CSysPath(temp), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    bool ok = close(fd) == 0 && done == len;
    if (ok && rename(CSysPath(temp), CSysPath(path)) == 0) return 0;
    unlink(CSysPath(temp));
    return -1;
}

} // namespace

int CCVThr::JPEGConsumerPathS(const char sender[4], char* path, size_t size)
{
    if (!sender || !path) return -1;
    for (int i = 0; i < 3; ++i)
        if (!isalnum((unsigned char)sender[i])) return -1;
    if (sender[3] != '\0') return -1;
    int n = snprintf(path, size, EP_JPEGSTREAMER_FMT, sender);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

int CCVThr::EncodeJPEGSnapshotTaskS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CCVThr*>(obj)->EncodeJPEGSnapshotTask();
}

int CCVThr::EncodeJPEGSnapshotTask()
{
    EncodeJPEGSnapshot();
    // Measured from the end of this snapshot.
    m_delayQueue.AddTask(EncodeJPEGSnapshotTaskS, this, 0, SNAPSHOT_US);
    return 0;
}

int CCVThr::EncodeJPEGSnapshot()
{
    int64_t start = CMonoClock::NowNs();
    int64_t libraryNs = 0;
    tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO info;
    memset(&info, 0, sizeof(info));
    CVidEncode* codec = m_codecMgr.GetSlotCount() > 0 ? m_codecMgr.GetCodec(0) : nullptr;
    bool taken = false;

    // The recorder takes the same lock while it copies the picture out of
    // the window: it covers the snapshot, its description and its notice.
    m_jpegShm.Lock(kJpegLock);
    if (codec && m_pEncAssist) {
        int quality = (int)m_vVidEncConfig.size() > SNAPSHOT_ENCODER ? m_vVidEncConfig[SNAPSHOT_ENCODER].Quality : 0;
        int64_t callStart = CMonoClock::NowNs();
        taken = codec->GetSnapshot(quality, &info) == 0;
        libraryNs = CMonoClock::NowNs() - callStart;
        if (taken) {
            m_jpegShm.SetSnapshotInfo(&info);
            struct timeval wall;
            gettimeofday(&wall, nullptr);
            struct timespec mono;
            CMonoClock::Now(&mono);
            m_stJPEGNotice.wallTime.tv_sec = (int32_t)wall.tv_sec;
            m_stJPEGNotice.wallTime.tv_usec = (int32_t)wall.tv_usec;
            m_stJPEGNotice.monoTime.tv_sec = (int32_t)mono.tv_sec;
            m_stJPEGNotice.monoTime.tv_usec = (int32_t)mono.tv_nsec;
            m_stJPEGNotice.length = info.length;
            m_stJPEGNotice.sequence = (int32_t)info.sequence;
            m_stJPEGNotice.offset = JPEG_NOTICE_OFFSET;
            m_pEncAssist->PutForwardBuf(&m_stJPEGNotice);
        }
    }
    m_jpegShm.Unlock(kJpegLock);

    if (m_fStillImage) {
        MsgFileReply reply;
        int written = WriteStillImage(taken ? &info : nullptr, &reply);
        if (taken) codec->CloseSnapshot();
        if (SendTo(EP_EVENT, &reply, sizeof(reply)) < 0 && written == 0) unlink(CSysPath(reply.path));
        m_fStillImage = 0;
    } else if (taken) {
        codec->CloseSnapshot();
    }
    m_nSnapshotOwnNs = CMonoClock::NowNs() - start - libraryNs;
    return taken ? 0 : -1;
}

int CCVThr::WriteStillImage(const tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO* info, MsgFileReply* reply)
{
    memset(reply, 0, sizeof(*reply));
    memcpy(reply->hdr.sender, EP_ENCODER, 4);
    reply->hdr.id = MSG_StillImage;
    reply->hdr.flag = FILE_REPLY_FAILED;
    if (!info || info->windowOffset == 0 || info->length == 0) return -1;
    // The snapshot lies in the codec window, read through this process's mapping.
    CQuendaPhyMemMgmt* window = CQuendaPhyMemMgmt::InitInstance();
    const uint8_t* data = (const uint8_t*)window->GetUsrPtr(kWindowRegion, info->windowOffset, info->length);
    if (!data) return -1;
    char path[FILE_REPLY_PATH_SIZE];
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    snprintf(path, sizeof(path), "/tmp/%04d-%02d-%02d-%02d-%02d-%02d.jpg", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    if (WriteNewFile(path, data, info->length) != 0) {
        SendLogF(LOG_LVL_WARNING, "Fail to write %s", path);
        return -1;
    }
    reply->hdr.flag = 0;
    reply->value8 = m_aStillValues[0];
    reply->value12 = m_aStillValues[1];
    reply->value16 = m_aStillValues[2];
    snprintf(reply->path, sizeof(reply->path), "%s", path);
    reply->pathLength = (int32_t)strlen(reply->path) + 1;
    return 0;
}

int CCVThr::GetStillImageS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->GetStillImage(msg);
}

int CCVThr::GetStillImage(MsgHeader* msg)
{
    const uint8_t* bytes = (const uint8_t*)msg;
    memcpy(m_aStillValues, bytes + sizeof(MsgHeader), sizeof(m_aStillValues));
    m_fStillImage = 1;
    EncodeJPEGSnapshot();
    return 0;
}

int CCVThr::GotJPEGSnapshotS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->GotJPEGSnapshot((MsgInt*)msg);
}

int CCVThr::GotJPEGSnapshot(MsgInt* msg)
{
    char path[16];
    if (JPEGConsumerPathS(msg->hdr.sender, path, sizeof(path)) != 0) {
        SendLog(LOG_LVL_WARNING, "JPEG snapshot request with a malformed sender id refused");
        return -1;
    }
    // Only a snapshot taken for this request is answered: after a failed
    // one the notice would carry an older picture's length and times.
    if (EncodeJPEGSnapshot() != 0) return -1;
    if ((uint32_t)msg->value == JPEG_NOTICE_OFFSET) return -1;
    return SendTo(path, &m_stJPEGNotice, QUENDABUF_VIDEO_SIZE);
}

int CCVThr::GotJPEGStreamS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->GotJPEGStream(msg);
}

int CCVThr::GotJPEGStream(MsgHeader* msg)
{
    if (!m_pEncAssist) return -1;
    char path[16];
    if (JPEGConsumerPathS(msg->sender, path, sizeof(path)) != 0) {
        SendLog(LOG_LVL_WARNING, "JPEG stream request with a malformed sender id refused");
        return -1;
    }
    if (msg->flag == 0) return m_pEncAssist->RemoveJPEGStreamer(path);
    if (m_pEncAssist->AddJPEGStreamer(path) != 0) {
        SendLogF(LOG_LVL_WARNING, "JPEG stream request of %s refused: %d consumers registered", msg->sender,
                 (int)CEncAssistThr::MAX_JPEG_STREAMERS);
        return -1;
    }
    return 0;
}
