/*
 * Sets up and tears down the common base of audio capture devices and their port name list.
 */
#include "AudioInputDevice.h"

AudioPortNames::AudioPortNames() : m_uNumPorts(0), m_ppPortName(nullptr)
{
}

AudioPortNames::~AudioPortNames()
{
    // Texts and array must both come from new[]; an empty list has a null array, which delete[]
    // accepts.
    for (unsigned i = 0; i < m_uNumPorts; ++i) delete[] m_ppPortName[i];
    delete[] m_ppPortName;
}

AudioInputDevice::AudioInputDevice(UsageEnvironment& env, uint8_t bitsPerSample, uint8_t numChannels,
                                   unsigned samplingFrequency, unsigned granularityInMS)
    : FramedSource(env), m_uBitsPerSample(bitsPerSample), m_uNumChannels(numChannels),
      m_uSamplingFrequency(samplingFrequency), m_uGranularityInMS(granularityInMS)
{
}

AudioInputDevice::~AudioInputDevice()
{
}
