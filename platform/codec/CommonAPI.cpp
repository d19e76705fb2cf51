// The platform API's video channel, video output and audio mixer over the
// simulated codec core. The channel brings the core up; the analogue video
// output has no hardware behind it; the mixer's input volume reaches the
// codec core's audio input.
#include "CommonAPI.h"
#include "CodecCore.h"

#include <map>
#include <mutex>

namespace {

struct Instances {
    std::mutex mutex;
    uint32_t next = 1;
    std::map<uint32_t, int> kinds;   // handle -> kind
};

enum { KIND_CHANNEL, KIND_OUTPUT, KIND_MIXER };

Instances& Table()
{
    static Instances table;
    return table;
}

uint32_t Add(int kind)
{
    Instances& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uint32_t handle = t.next++;
    t.kinds[handle] = kind;
    return handle;
}

bool Is(uint32_t handle, int kind)
{
    Instances& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.kinds.find(handle);
    return it != t.kinds.end() && it->second == kind;
}

int Release(uint32_t handle, int kind)
{
    Instances& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.kinds.find(handle);
    if (it == t.kinds.end() || it->second != kind) return -1;
    t.kinds.erase(it);
    return 0;
}

} // namespace

extern "C" {

int VChan_CreateInstance(int, VCHAN_HANDLE* handle)
{
    if (!handle) return -1;
    *handle = 0;
    if (!CCodecCore::Instance()) return -1;
    *handle = Add(KIND_CHANNEL);
    return 0;
}

int VChan_ReleaseInstance(VCHAN_HANDLE handle)
{
    return Release(handle, KIND_CHANNEL);
}

int VChan_CreateVideoOutInstance(VCHAN_HANDLE channel, VOUT_HANDLE* output)
{
    if (!output) return -1;
    *output = 0;
    if (!Is(channel, KIND_CHANNEL)) return -1;
    *output = Add(KIND_OUTPUT);
    return 0;
}

int VOut_Open(VOUT_HANDLE output, const tagVOUT_SETTINGS* settings)
{
    return settings && Is(output, KIND_OUTPUT) ? 0 : -1;
}

int VOut_Close(VOUT_HANDLE output)
{
    return Is(output, KIND_OUTPUT) ? 0 : -1;
}

int VOut_ReleaseInstance(VOUT_HANDLE output)
{
    return Release(output, KIND_OUTPUT);
}

int AMixer_CreateInstance(int, AMIXER_HANDLE* handle)
{
    if (!handle) return -1;
    *handle = Add(KIND_MIXER);
    return 0;
}

int AMixer_ReleaseInstance(AMIXER_HANDLE handle)
{
    return Release(handle, KIND_MIXER);
}

int AMixer_ResetCodec(AMIXER_HANDLE handle)
{
    return Is(handle, KIND_MIXER) ? 0 : -1;
}

int AMixer_SetAudioInVolume(AMIXER_HANDLE handle, int left, int right)
{
    if (!Is(handle, KIND_MIXER) || left < 0 || left > 100 || right < 0 || right > 100) return -1;
    // One input channel: the louder side sets it.
    CAudioProducer::SetInputVolume(left > right ? left : right);
    return 0;
}

int AMixer_SetAudioOutVolume(AMIXER_HANDLE handle, int left, int right)
{
    return Is(handle, KIND_MIXER) && left >= 0 && left <= 100 && right >= 0 && right <= 100 ? 0 : -1;
}

} // extern "C"
