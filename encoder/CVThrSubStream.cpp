// The camera/video thread's answers to the stream service: sub-stream
// descriptions (3000) and forced I-frames (2013, command 2/2004).
// Thread: the camera/video thread.
#include "CVThr.h"

#include <cstring>

namespace {

const int kDataCodec = 100;
const int kDefaultIntervalUs = 33333;
const uint32_t kJpegHeaderWord = 589;

} // namespace

int CCVThr::RequestSubStreamSpecS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->RequestSubStreamSpec((MsgInt*)msg);
}

int CCVThr::RequestSubStreamSpec(MsgInt* msg)
{
    return NotifySubStreamSpec(msg->value, (msg->hdr.flag & 0x30) >> 4, 0);
}

int CCVThr::NotifySubStreamSpec(int encoder, int type, int x)
{
    MsgSubStreamSpec n;
    memset(&n, 0, sizeof(n));
    memcpy(n.hdr.sender, EP_ENCODER, 4);
    n.hdr.id = MSG_SubStreamSpec;
    n.hdr.flag = (uint16_t)((type & 3) << 4);
    n.encoder = encoder;
    const bool stored = encoder >= 0 && encoder < ENCODERS && encoder < (int)m_vVidEncConfig.size();
    if (stored && m_vVidEncConfig[encoder].Enable == 0) n.hdr.flag |= 0x100;
    CVidEncode* codec = encoder >= 0 && encoder < m_codecMgr.GetSlotCount() ? m_codecMgr.GetCodec(encoder) : nullptr;
    if (!codec || !stored) {
        n.hdr.flag |= 0x100;
        n.codec = -1;
    } else {
        const int fps = m_vVidEncConfig[encoder].FrameRate;
        n.interval = fps < 1 ? kDefaultIntervalUs : 1000000 / fps;
        switch (type) {
        case 0: {
            n.codec = codec->GetConfig() ? codec->GetConfig()->Codec : -1;
            n.resolution = codec->GetVidStdRes();
            if (n.codec == 0) {
                n.jpegWidth = JpegSizeByte(n.resolution >> 16);
                n.jpegHeight = JpegSizeByte(n.resolution & 0xFFFF);
                n.jpegQ = (uint8_t)codec->GetQFactor();
                n.jpegType = (uint8_t)x;
                n.jpegHeader = kJpegHeaderWord;
            }
            break;
        }
        case 2: n.codec = kDataCodec; break;
        default: n.codec = 0; break;
        }
    }
    int rc = SendTo(EP_STREAMER, &n, sizeof(n));
    // An id outside the video encoders has nothing to wait for: it is
    // answered once, and a burst of such requests leaves no repetitions.
    if (rc >= 0 || encoder < 0 || encoder >= VIDEO_SLOTS) return rc;
    // One repetition pending per encoder and medium; each builds the
    // description afresh from the state of its time.
    if (m_sSpecPending.insert(std::make_pair(encoder, type)).second) {
        TaskArg arg;
        memset(&arg, 0, sizeof(arg));
        arg.word[0] = (uintptr_t)(intptr_t)encoder;
        arg.word[1] = (uintptr_t)(intptr_t)type;
        arg.word[2] = (uintptr_t)(intptr_t)x;
        m_delayQueue.AddTask(NotifySubStreamSpecS, this, &arg, SPEC_RETRY_US);
    }
    return rc;
}

int CCVThr::NotifySubStreamSpecS(void* obj, TaskArg* arg, const struct timespec*)
{
    CCVThr* self = static_cast<CCVThr*>(obj);
    int encoder = (int)(intptr_t)arg->word[0];
    int type = (int)(intptr_t)arg->word[1];
    int x = (int)(intptr_t)arg->word[2];
    self->m_sSpecPending.erase(std::make_pair(encoder, type));
    return self->NotifySubStreamSpec(encoder, type, x);
}

int CCVThr::GotForceIFrameS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->GotForceIFrame((MsgInt*)msg);
}

int CCVThr::GotForceIFrame(MsgInt* msg)
{
    const int e = msg->value;
    if (e < 0 || e >= m_codecMgr.GetSlotCount() || !IsActiveProfile(e) || e >= (int)m_vVidEncConfig.size()) return -1;
    CVidEncode* codec = m_codecMgr.GetCodec(e);
    if (!codec || m_vVidEncConfig[e].Codec != 1) return -1;
    codec->InsertIFrame();
    MsgInt out;
    memset(&out, 0, sizeof(out));
    memcpy(out.hdr.sender, EP_CAMVIDEO, 4);
    // The stream service reads the flush value as a mask of encoders.
    out.hdr.id = MSG_FlushStreams;
    out.value = 1 << e;
    SendTo(EP_STREAMER, &out, sizeof(out));
    out.hdr.id = MSG_ForceIFrame;
    out.value = e > 1 ? 1 : 0;
    return SendTo(EP_STREAMER, &out, sizeof(out));
}
