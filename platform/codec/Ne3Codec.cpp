// The codec library's C entry points over the simulated codec core: each
// checks and converts the caller's record, then acts on the instance the
// handle names.
#include "Ne3Codec.h"
#include "CodecCore.h"
#include "QuendaPhyMemMgmt.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace {

// The option bit that tells variable from constant bit rate.
const uint16_t kVariableBitRate = NE3_CL_H264_OPT_VBR & ~NE3_CL_H264_OPT_CBR;

// Sets errno and gives -1, so that an entry point can refuse in a single return statement.
int Fail(int err)
{
    errno = err;
    return -1;
}

// Translates code by code, so the constants need not equal the rates they stand for. An unknown
// code gives -1, which the callers test as fps < 0.
int FpsOfTable(int code)
{
    switch (code) {
    case NE3_CL_FRAMERATE_1: return 1;
    case NE3_CL_FRAMERATE_2: return 2;
    case NE3_CL_FRAMERATE_3: return 3;
    case NE3_CL_FRAMERATE_4: return 4;
    case NE3_CL_FRAMERATE_5: return 5;
    case NE3_CL_FRAMERATE_10: return 10;
    case NE3_CL_FRAMERATE_15: return 15;
    case NE3_CL_FRAMERATE_20: return 20;
    case NE3_CL_FRAMERATE_25: return 25;
    case NE3_CL_FRAMERATE_30: return 30;
    case NE3_CL_FRAMERATE_50: return 50;
    case NE3_CL_FRAMERATE_60: return 60;
    default: return -1;
    }
}

// Frames per second of a frame-rate code, at most the sensor's.
int FpsOfCode(int code)
{
    // With a sensor at 30, the code for 60 gives 30 and the code for 15 stays 15. The -1 of an
    // unknown code passes through uncapped, and so does a valid rate while there is no core to
    // ask.
    int fps = FpsOfTable(code);
    CCodecCore* core = CCodecCore::Instance();
    return fps > 0 && core && fps > core->SensorFps() ? core->SensorFps() : fps;
}

// level_idc of the open record's level code; 0 lets the encoder choose.
int LevelIdcOfCode(int code)
{
    // An unlisted level code is not refused: it becomes 0 like a missing one, and the open goes
    // on.
    switch (code) {
    case NE3_CL_H264_LEVEL_2_1: return 21;
    case NE3_CL_H264_LEVEL_3_1: return 31;
    case NE3_CL_H264_LEVEL_3_2: return 32;
    case NE3_CL_H264_LEVEL_4_0: return 40;
    case NE3_CL_H264_LEVEL_4_2: return 42;
    default: return 0;
    }
}

// A codec-core thread (0..5) takes its frames into the window region of its
// number; a thread whose region is empty cannot encode.
bool ValidThread(uint32_t thread)
{
    // The range test comes first because the number then indexes the region table.
    return thread <= 5 && CQuendaPhyMemMgmt::sm_stShmPos[thread].size > 0;
}

// Both sides must lie in 16..4096 and divide by multiple. H.264 opens pass 2 and JPEG opens pass
// 8, so 1922 x 1080 suits the first but not the second (1922 = 240 * 8 + 2).
bool ValidSize(int width, int height, int multiple)
{
    return width >= 16 && height >= 16 && width <= 4096 && height <= 4096 && width % multiple == 0 &&
           height % multiple == 0;
}

// The JPEG quantiser of a record as an RTP/JPEG Q, 1..99 (RFC 2435 derives
// the tables from Q).
int JpegQOf(uint32_t quantiser)
{
    // Compared while still unsigned, so a huge value ends at 99 instead of turning negative in the
    // cast: 0 gives 1, 50 stays 50, 250 gives 99.
    return quantiser < 1 ? 1 : quantiser > 99 ? 99 : (int)quantiser;
}

// Fetched anew by each entry point, and null when there is no core; callers test it before use.
CCodecCore* Core()
{
    return CCodecCore::Instance();
}

// Last step of both video opens, run on settings already checked. A pending refusal is taken
// before an instance is added, and its value becomes errno. The handle is written on success
// alone, so the 0 stored by the caller stands after a failure.
int Open(const VideoSettings& s, NE3_CL_HANDLE* handle)
{
    CCodecCore* core = Core();
    if (!core) return Fail(ENODEV);
    int refusal = CCodecCore::TakeOpenRefusal();
    if (refusal) return Fail(refusal);
    NE3_CL_HANDLE h = core->AddVideo(s);
    if (!h) return Fail(EINVAL);
    *handle = h;
    return 0;
}

// Runs call on the producer the handle names and passes its result on, or gives -1 without a core.
// Unlike the opens it leaves errno alone. The lambdas handed in capture the caller's locals by
// reference, which relies on the call being over when this returns.
int Video(NE3_CL_HANDLE handle, const std::function<int(CVideoProducer&)>& call)
{
    CCodecCore* core = Core();
    return core ? core->WithVideo(handle, call) : -1;
}

int Audio(NE3_CL_HANDLE handle, const std::function<int(CAudioProducer&)>& call)
{
    CCodecCore* core = Core();
    return core ? core->WithAudio(handle, call) : -1;
}

// The decoder's counterpart of Video and Audio; its callers get the state record itself, whose
// started flag and buffer they use directly.
int Decoder(NE3_CL_HANDLE handle, const std::function<int(CCodecCore::DecoderState&)>& call)
{
    CCodecCore* core = Core();
    return core ? core->WithDecoder(handle, call) : -1;
}

// The codec number is chosen by the two open calls below: 0 for G.711 u-law, 1 for A-law, 2 for
// G.726 at 24K and 3 at 32K.
int OpenAudio(int codecNumber, NE3_CL_HANDLE* handle)
{
    CCodecCore* core = Core();
    if (!core) return Fail(ENODEV);
    NE3_CL_HANDLE h = core->AddAudio(codecNumber);
    if (!h) return Fail(EINVAL);
    *handle = h;
    return 0;
}

} // namespace

extern "C" {

int ne3_cl_sys_regist_error_notify(NE3_CL_SYSTEM_ERROR_NOTIFY callback)
{
    CCodecCore* core = Core();
    if (!core) return -1;
    core->SetSystemErrorNotify(callback);
    return 0;
}

// Opens an H.264 instance. The handle is zeroed before the other checks, so a refused open leaves
// 0 behind. The record is kept before it is validated, which means that refused records are kept
// too. The info argument is not filled.
int ne3_cl_venc_open_h264(const tagNE3_CL_VENC_INI_H264* ini, NE3_CL_HANDLE* handle, tagNE3_CL_VENC_INI_H264_INFO*)
{
    if (!ini || !handle) return Fail(EINVAL);
    *handle = 0;
    if (Core()) Core()->KeepRecord("open_h264", ini, sizeof(*ini));
    int fps = FpsOfCode(ini->frameRateCode);
    // A zero gopSize or a bit rate below 1000 is refused here, before the values are cast and
    // handed to the encoder settings.
    if (!ValidThread(ini->threadId) || !ValidSize(ini->width, ini->height, 2) || fps < 0 || ini->gopSize < 1 ||
        ini->bitRate < 1000)
        return Fail(EINVAL);
    VideoSettings s;
    s.codec = CVideoProducer::CODEC_H264;
    s.threadId = (int)ini->threadId;
    s.jpegQ = 0;
    // The list is positional and has to follow the member order of VideoParams. The comparison
    // with 0 is true for a constant bit rate, when the variable-rate bit is clear.
    s.enc = CAvEncoder::VideoParams{ini->width, ini->height, fps, ini->gopSize, (int)ini->bitRate, 10, 51,
                                     (ini->option & kVariableBitRate) == 0,
                                     LevelIdcOfCode(ini->level), ini->profile == NE3_CL_H264_PROFILE_HIGH};
    return Open(s, handle);
}

// Follows the same steps as the H.264 open, with tighter size rules and a rate worked out from
// size, frame rate and quantiser, since the record brings none.
int ne3_cl_venc_open_jpeg(const tagNE3_CL_VENC_INI_JPEG* ini, NE3_CL_HANDLE* handle, tagNE3_CL_VENC_INI_JPEG_INFO*)
{
    if (!ini || !handle) return Fail(EINVAL);
    *handle = 0;
    if (Core()) Core()->KeepRecord("open_jpeg", ini, sizeof(*ini));
    int fps = FpsOfCode(ini->frameRateCode);
    // RTP/JPEG carries the size in 8-pixel units of one byte.
    if (!ValidThread(ini->threadId) || !ValidSize(ini->width, ini->height, 8) || ini->width > 2040 ||
        ini->height > 2040 || fps < 0)
        return Fail(EINVAL);
    // The GOP is 1, as JPEG pictures do not refer to one another. The rate is computed from the
    // quantiser as given, while jpegQ holds it clamped to 1..99.
    VideoSettings s;
    s.codec = CVideoProducer::CODEC_JPEG;
    s.threadId = (int)ini->threadId;
    s.enc = CAvEncoder::VideoParams{ini->width, ini->height, fps, 1,
                                     CVideoProducer::MotionJpegRate(ini->width, ini->height, fps, (int)ini->quantiser),
                                     0, 0, 0, 0, 0};
    s.jpegQ = JpegQOf(ini->quantiser);
    return Open(s, handle);
}

// The callback is not stored; the empty call makes the result depend on the handle alone. Other
// entry points here with nothing to do use the same form.
int ne3_cl_venc_regist_error_notify(NE3_CL_HANDLE handle, NE3_CL_CODEC_ERROR_NOTIFY)
{
    return Video(handle, [](CVideoProducer&) { return 0; });
}

int ne3_cl_venc_unregist_error_notify(NE3_CL_HANDLE handle)
{
    return Video(handle, [](CVideoProducer&) { return 0; });
}

int ne3_cl_venc_clear_info(NE3_CL_HANDLE handle, int)
{
    return Video(handle, [](CVideoProducer&) { return 0; });
}

int ne3_cl_venc_start(NE3_CL_HANDLE handle)
{
    return Video(handle, [](CVideoProducer& p) { return p.Start(); });
}

int ne3_cl_venc_stop(NE3_CL_HANDLE handle, tagNE3_CL_VENC_STOP*)
{
    return Video(handle, [](CVideoProducer& p) {
        p.Stop();
        return 0;
    });
}

// The empty call first makes sure that the handle names a video instance, so that an audio or
// decoder handle is not closed through this function. It also proves that there is a core, which
// is why Core() is used untested afterwards. The audio and decoder closes work the same way.
int ne3_cl_venc_close(NE3_CL_HANDLE handle)
{
    if (Video(handle, [](CVideoProducer&) { return 0; }) != 0) return -1;
    return Core()->Close(handle);
}

// Changes rate control on an open H.264 instance. The whole record is checked before the producer
// is touched, so a refused change leaves the settings as they were. QP limits must satisfy 0 <=
// minQp <= maxQp <= 51.
int ne3_cl_venc_change_h264_param(NE3_CL_HANDLE handle, const tagNE3_CL_VENC_CHG_H264PRM* param)
{
    if (!param) return -1;
    if (Core()) Core()->KeepRecord("change_h264", param, sizeof(*param));
    int fps = FpsOfCode(param->frameRateCode);
    if (fps < 0 || param->gopSize < 1 || param->bitRate < 1000 || param->minQp < 0 || param->maxQp > 51 ||
        param->minQp > param->maxQp)
        return -1;
    return Video(handle, [&](CVideoProducer& p) {
        if (p.Settings().codec != CVideoProducer::CODEC_H264) return -1;
        // Works on a copy and hands it over in one Change, so the producer does not see half of
        // the new values. Size, level and profile keep what the open gave them.
        VideoSettings s = p.Settings();
        s.enc.fps = fps;
        s.enc.gop = param->gopSize;
        s.enc.bitRate = (int)param->bitRate;
        s.enc.minQp = param->minQp;
        s.enc.maxQp = param->maxQp;
        p.Change(s);
        return 0;
    });
}

int ne3_cl_venc_set_h264_roi(NE3_CL_HANDLE handle, const tagNE3_CL_VENC_H264_ROI* roi)
{
    // Regions of interest are taken; the test picture has no scene to favour.
    if (!roi) return -1;
    if (Core()) Core()->KeepRecord("roi", roi, sizeof(*roi));
    return Video(handle, [](CVideoProducer& p) { return p.Settings().codec == CVideoProducer::CODEC_H264 ? 0 : -1; });
}

int ne3_cl_venc_insert_ipicture(NE3_CL_HANDLE handle, int)
{
    return Video(handle, [](CVideoProducer& p) {
        if (p.Settings().codec != CVideoProducer::CODEC_H264) return -1;
        p.InsertIFrame();
        return 0;
    });
}

int ne3_cl_venc_change_jpeg_qp(NE3_CL_HANDLE handle, const tagNE3_CL_VENC_CHG_JPEGQP* qp)
{
    // The tables of the new Q, as RTP/JPEG receivers derive them, from the next frame on.
    if (!qp) return -1;
    if (Core()) Core()->KeepRecord("change_jpeg", qp, sizeof(*qp));
    return Video(handle, [&](CVideoProducer& p) {
        if (p.Settings().codec != CVideoProducer::CODEC_JPEG) return -1;
        VideoSettings s = p.Settings();
        s.jpegQ = JpegQOf(qp->quantiser);
        s.enc.bitRate = CVideoProducer::MotionJpegRate(s.enc.width, s.enc.height, s.enc.fps, (int)qp->quantiser);
        // An unchanged request does not disturb the producer. Both values are compared because the
        // clamp can hide a difference: going from 99 to 120 leaves jpegQ at 99, while the rate is
        // computed from 120.
        if (s.jpegQ != p.Settings().jpegQ || s.enc.bitRate != p.Settings().enc.bitRate) p.Change(s);
        return 0;
    });
}

// Takes one still from an open video instance: encode, copy into the window, then describe it in
// info. Each snapshot goes to the same window offset, so the caller must be done with the previous
// picture before asking for the next.
int ne3_cl_venc_snapshot_jpeg(const tagNE3_CL_VENC_SNAPSHOT_JPEG* request, NE3_CL_HANDLE handle,
                              tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO* info)
{
    if (!request || !info) return -1;
    static uint32_t s_uSequence = 0;
    int q = JpegQOf(request->quantiser);
    return Video(handle, [&](CVideoProducer& p) {
        // The codec core makes the picture while the caller waits: a thread
        // of the core's own, so that the caller's time is only its own.
        std::vector<uint8_t> jpeg;
        int made = -1;
        // The references captured by the thread stay valid because it is joined before the lambda
        // goes on.
        std::thread core([&] {
            pthread_setname_np(pthread_self(), "ne3snap");
            made = p.Snapshot(q, jpeg);
        });
        core.join();
        if (made != 0) return -1;
        // The picture is placed before info is filled, so a failure up to here leaves info
        // untouched and uses up no sequence number.
        if (Core()->WriteWindow(NE3_CL_SNAPSHOT_OFFSET, jpeg.data(), (uint32_t)jpeg.size()) != 0) return -1;
        memset(info, 0, sizeof(*info));
        info->size = sizeof(*info);
        info->windowOffset = NE3_CL_SNAPSHOT_OFFSET;
        info->length = (uint32_t)jpeg.size();
        // The counter is shared by all handles and starts at 1.
        info->sequence = ++s_uSequence;
        info->width = (uint16_t)p.Settings().enc.width;
        info->height = (uint16_t)p.Settings().enc.height;
        return 0;
    });
}

int ne3_cl_venc_snapshot_jpeg_close(NE3_CL_HANDLE handle)
{
    return Video(handle, [](CVideoProducer&) { return 0; });
}

// The law is checked first, since the choice below would treat whatever is not A-law as u-law.
int ne3_cl_aenc_open_g711(const tagNE3_CL_AENC_INI_G711* ini, NE3_CL_HANDLE* handle)
{
    if (!ini || !handle) return Fail(EINVAL);
    *handle = 0;
    if (ini->law != NE3_CL_G711_ULAW && ini->law != NE3_CL_G711_ALAW) return Fail(EINVAL);
    return OpenAudio(ini->law == NE3_CL_G711_ALAW ? 1 : 0, handle);
}

int ne3_cl_aenc_open_g726(const tagNE3_CL_AENC_INI_G726* ini, NE3_CL_HANDLE* handle)
{
    if (!ini || !handle) return Fail(EINVAL);
    *handle = 0;
    if (ini->rate != NE3_CL_G726_24K && ini->rate != NE3_CL_G726_32K) return Fail(EINVAL);
    return OpenAudio(ini->rate == NE3_CL_G726_24K ? 2 : 3, handle);
}

int ne3_cl_aenc_start(NE3_CL_HANDLE handle)
{
    return Audio(handle, [](CAudioProducer& p) { return p.Start(); });
}

int ne3_cl_aenc_clear_info(NE3_CL_HANDLE handle, int)
{
    return Audio(handle, [](CAudioProducer&) { return 0; });
}

int ne3_cl_aenc_get_stream_info(NE3_CL_HANDLE handle)
{
    return Audio(handle, [](CAudioProducer&) { return 0; });
}

// Refuses every call: encoded audio is not handed out through this function.
int ne3_cl_aenc_get_stream_data(NE3_CL_HANDLE, int, tagNE3_CL_AENC_ENC_DATA*)
{
    return -1;
}

int ne3_cl_aenc_close(NE3_CL_HANDLE handle)
{
    if (Audio(handle, [](CAudioProducer&) { return 0; }) != 0) return -1;
    return Core()->Close(handle);
}

// Adds a decoder and gives its handle, also through second when the caller passes one. It begins
// to take data after ne3_cl_adec_start.
int ne3_cl_adec_open_g711(const tagNE3_CL_ADEC_INI_G711* ini, NE3_CL_HANDLE* handle, uint32_t* second, int)
{
    if (!ini || !handle) return Fail(EINVAL);
    CCodecCore* core = Core();
    if (!core) return Fail(ENODEV);
    *handle = core->AddDecoder();
    if (second) *second = *handle;
    return 0;
}

// Sets the flag that get_buffer and put_stream_data test; until then both give -1.
int ne3_cl_adec_start(NE3_CL_HANDLE handle)
{
    return Decoder(handle, [](CCodecCore::DecoderState& d) {
        d.started = true;
        return 0;
    });
}

int ne3_cl_adec_stop(NE3_CL_HANDLE handle)
{
    return Decoder(handle, [](CCodecCore::DecoderState& d) {
        d.started = false;
        return 0;
    });
}

int ne3_cl_adec_close(NE3_CL_HANDLE handle)
{
    if (Decoder(handle, [](CCodecCore::DecoderState&) { return 0; }) != 0) return -1;
    return Core()->Close(handle);
}

// Lends the decoder's own buffer for the caller to fill, without copying. The size is the smaller
// of the request and the buffer: for a buffer of 4096 bytes, a request for 1000 gives 1000 and one
// for 9000 gives 4096.
int ne3_cl_adec_get_buffer(NE3_CL_HANDLE handle, uint32_t* requested, int, tagNE3_CL_ADEC_BUFFER* buffer)
{
    if (!requested || !buffer) return -1;
    return Decoder(handle, [&](CCodecCore::DecoderState& d) {
        if (!d.started) return -1;
        buffer->address = d.buffer.data();
        buffer->size = *requested < d.buffer.size() ? *requested : (uint32_t)d.buffer.size();
        return 0;
    });
}

// Plays what the caller wrote into the buffer lent by get_buffer. The address must be the start of
// that buffer, and the size may not exceed it; other memory is refused, so data cannot be passed
// from a buffer of the caller's own.
int ne3_cl_adec_put_stream_data(NE3_CL_HANDLE handle, const tagNE3_CL_ADEC_STREAM* stream)
{
    if (!stream) return -1;
    return Decoder(handle, [&](CCodecCore::DecoderState& d) {
        if (!d.started || stream->address != d.buffer.data() || stream->size > d.buffer.size()) return -1;
        Core()->Play(stream->address, stream->size);
        return 0;
    });
}

int ne3_cl_cam_ctrl(const void* command, void* result)
{
    CCodecCore* core = Core();
    return core ? core->CamCtrl(command, result) : -1;
}

int ne3_cl_post_invert_picture(int mode)
{
    CCodecCore* core = Core();
    if (!core) return -1;
    core->SetInvertMode(mode);
    return 0;
}

// Clears the shared mask memory as well as the mask in use. With the latter alone, the next
// ne3_cl_post_set_mask would bring the old mask back.
int ne3_cl_post_clear_mask(void)
{
    CCodecCore* core = Core();
    if (!core) return -1;
    memset(core->MaskMemory(), 0, NE3_CL_POST_MASK_SIZE);
    core->Post().ClearMask();
    return 0;
}

// Hands out the core's mask memory itself. The caller draws there and then calls
// ne3_cl_post_set_mask, which passes the contents on.
int ne3_cl_post_get_mask_mem(tagNE3_CL_POST_MASK_MEM* mem)
{
    CCodecCore* core = Core();
    if (!core || !mem) return -1;
    mem->address = core->MaskMemory();
    mem->size = NE3_CL_POST_MASK_SIZE;
    return 0;
}

int ne3_cl_post_set_mask(void)
{
    CCodecCore* core = Core();
    if (!core) return -1;
    core->Post().SetMask(core->MaskMemory());
    return 0;
}

// The record is tested here because the lambda dereferences it. The two output pointers go on to
// the overlay as they are, as do the arguments of the overlay calls below.
int ne3_cl_post_open_osd(NE3_CL_HANDLE handle, const tagNE3_CL_POST_OSD_OPEN* open, uint32_t* byteSize,
                         uint32_t* stride)
{
    if (!open) return -1;
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().Open(*open, byteSize, stride); });
}

int ne3_cl_post_get_osd_mem(NE3_CL_HANDLE handle, uint32_t plane, uint32_t* reference, tagNE3_CL_POST_OSD_MEM* mem)
{
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().GetMem(plane, reference, mem); });
}

// The overlay belongs to the producer, so a reference is looked up within the instance the handle
// names.
int ne3_cl_post_set_osd(NE3_CL_HANDLE handle, uint32_t reference, uint32_t position)
{
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().Set(reference, position); });
}

int ne3_cl_post_clear_osd(NE3_CL_HANDLE handle, uint32_t plane)
{
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().Clear(plane); });
}

int ne3_cl_post_close_osd(NE3_CL_HANDLE handle, uint32_t plane)
{
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().Close(plane); });
}

// The status comes from the overlay of this instance, not from the codec thread as a whole.
int ne3_cl_post_thread_get_status(NE3_CL_HANDLE handle, tagNE3_CL_POST_THREAD_STATUS* status)
{
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().Status(status); });
}

int ne3_cl_post_get_osd_color_mem(NE3_CL_HANDLE handle, tagNE3_CL_POST_OSD_MEM* mem)
{
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().GetColorMem(mem); });
}

int ne3_cl_post_set_osd_color(NE3_CL_HANDLE handle, uint32_t address)
{
    return Video(handle, [&](CVideoProducer& v) { return v.Osd().SetColor(address); });
}

} // extern "C"
