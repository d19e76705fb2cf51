#ifndef DEVICESOURCE_H
#define DEVICESOURCE_H

// The source of an encoder's H.264 video or audio, and of the program
// stream of a GB/T 28181 call: it reads the frame descriptors of one
// sub-stream and copies the encoded bytes out of the codec window into its
// reader's buffer.
//
// H.264 goes out one NAL unit per read, without its start code, as RTP
// payloads carry it; the reader learns from LastNalEndsFrame whether the
// unit was the frame's last (the RTP marker). With the split switch off the
// parameter sets of key frames stay out (they travel in the SDP) unless the
// camera sends them in-band (SendSPSPPS). With the PS switch the frame is
// packed into the program stream instead: a key frame in three deliveries
// (pack and system headers, stream map and SPS; the PPS; the rest), other
// frames in one, audio descriptors as audio PES packets when the PS audio
// switch is 1, once a pack header has begun the stream.
//
// Video of a new reader, or after its queue was flushed, begins on a key
// frame: the frames before one could not be decoded.
//
// Event-loop thread (see CFrameSpacer for the sub-stream).

#include "FrameSpacer.h"
#include "NalUnits.h"
#include "PSPacker.h"

class DeviceSource : public CSpacedSource<FramedSource> {
public:
    static DeviceSource* createNew(UsageEnvironment& env, CSubStream* subStream);

    // Non-zero: key frames go out with their parameter sets, as separate
    // units (and, in PS mode, as the three parts of a key frame).
    void SetSplit(int value);
    void SetPS(int value) { m_fPS = value; }
    void SetPSAudio(int value) { m_nPSAudio = value; }
    int GetSplit() const { return m_fSplit; }
    int GetPSAudio() const { return m_nPSAudio; }

    // Whether the unit delivered last ended its frame.
    bool LastNalEndsFrame() const { return m_fLastEndsFrame; }
    // A key frame by its flag, or by a first unit that is an SPS or an IDR slice.
    static bool IsKeyFrame(const FrameDescriptor& desc);

protected:
    DeviceSource(UsageEnvironment& env, CSubStream* subStream);

    void doGetNextFrame() override;

private:
    enum { FIRST_RETRY_OFFSET_US = -1000, MAX_DROPS_PER_READ = 64 };
    enum EPart { PART_NONE = -1, PART_SPS = 0, PART_PPS = 1, PART_REST = 2 };

    // The next NAL unit of the current frame that goes out; false at its end.
    bool FindUnit(NalUnit* nal);
    bool FindFirstUnit();
    void DeliverUnit();
    void DeliverAudio(const FrameDescriptor& desc, int left);
    // Program stream: packs the frame (or its next key-frame part).
    bool PackVideo();
    bool PackAudio(const FrameDescriptor& desc);
    void DeliverPacked();
    void Finish(const FrameDescriptor& desc, bool endsFrame, int left);

    int m_fSplit;
    int m_fPS;
    int m_nPSAudio;
    int m_fSendSPSPPS;   // the sub-stream's, taken when made
    int m_nKind;

    // The frame whose units or parts are going out.
    FrameDescriptor m_cur;
    int m_fInFrame;
    int m_nCurLeft;            // queue backlog when it was read
    uint32_t m_uNextFrom;      // where the next unit's search starts
    int m_fHaveNext;
    NalUnit m_next;            // the unit found ahead
    int m_nPart;               // PS key frame: the part that goes next
    uint32_t m_uPPSStart, m_uRestStart;
    bool m_fLastEndsFrame;
    bool m_fPackSent;          // PS: a pack header has begun the stream
    bool m_fAwaitKey;          // video: nothing goes out before a key frame
    CPSPacker m_packer;        // PS: the delivery going out
};

#endif
