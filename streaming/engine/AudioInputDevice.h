#ifndef ENGINE_AUDIOINPUTDEVICE_H
#define ENGINE_AUDIOINPUTDEVICE_H

#include "FramedSource.h"

#include <cstdint>

// The names of a device's input ports; owns the texts.
class AudioPortNames {
public:
    AudioPortNames();
    virtual ~AudioPortNames();

    unsigned m_uNumPorts;
    char** m_ppPortName;

private:
    AudioPortNames(const AudioPortNames&) = delete;
    AudioPortNames& operator=(const AudioPortNames&) = delete;
};

// An audio capture device as a frame source; a concrete device chooses its
// input port and reports the average level.
class AudioInputDevice : public FramedSource {
public:
    uint8_t BitsPerSample() const { return m_uBitsPerSample; }
    uint8_t NumChannels() const { return m_uNumChannels; }
    unsigned SamplingFrequency() const { return m_uSamplingFrequency; }
    unsigned GranularityInMS() const { return m_uGranularityInMS; }

    virtual bool SetInputPort(int portIndex) = 0;
    virtual double AverageLevel() const = 0;

protected:
    AudioInputDevice(UsageEnvironment& env, uint8_t bitsPerSample, uint8_t numChannels,
                     unsigned samplingFrequency, unsigned granularityInMS);
    ~AudioInputDevice() override;

    uint8_t m_uBitsPerSample;
    uint8_t m_uNumChannels;
    unsigned m_uSamplingFrequency;
    unsigned m_uGranularityInMS;
};

#endif
