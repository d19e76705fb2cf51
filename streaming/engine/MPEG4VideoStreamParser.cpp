/*
 * Cuts MPEG-4 Visual units into frames with a state machine: ParseFrame runs the method of the
 * current state, which copies its input, examines it and picks the next state from the start code
 * that follows. Header units also go into the framer's new configuration until a sequence, group,
 * VOP or end code closes it. The layer header supplies the tick rate and field width that VOP
 * parsing uses, so it has to come first for VOPs to get a time increment. Group and VOP methods
 * share the tick counters from which the framer computes presentation times.
 */
#include "MPEG4VideoStreamParser.h"

#include "BitCursor.h"
#include "MPEG4VideoStreamFramer.h"

#include <cstdio>

namespace {

const uint32_t VISUAL_OBJECT_SEQUENCE_START_CODE = 0x000001B0;
const uint32_t VISUAL_OBJECT_SEQUENCE_END_CODE = 0x000001B1;
const uint32_t GROUP_VOP_START_CODE = 0x000001B3;
const uint32_t VISUAL_OBJECT_START_CODE = 0x000001B5;
const uint32_t VOP_START_CODE = 0x000001B6;

bool IsStartCode(uint32_t word)
{
    // The low byte is the code's value, so 0x000001B6 and 0x00000105 both match.
    return (word & 0xFFFFFF00) == 0x00000100;
}
bool IsVideoObjectStartCode(uint32_t code)
{
    return code >= 0x00000100 && code <= 0x0000011F;
}
bool IsVideoObjectLayerStartCode(uint32_t code)
{
    return (code & 0xFFFFFFF0) == 0x00000120;
}
// The codes after which the configuration is over.
bool EndsConfiguration(uint32_t code)
{
    return code == VISUAL_OBJECT_SEQUENCE_START_CODE || code == VISUAL_OBJECT_SEQUENCE_END_CODE ||
           code == GROUP_VOP_START_CODE || code == VOP_START_CODE;
}

uint32_t BigEndian32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

}  // namespace

// An increment width of 0 marks that no usable layer header has been read yet;
// ParseVideoObjectPlane then leaves the time increment at 0.
MPEG4VideoStreamParser::MPEG4VideoStreamParser(MPEG4VideoStreamFramer* framer, FramedSource* inputSource)
    : MPEGVideoStreamParser(framer, inputSource), m_eCurrentParseState(PARSING_VISUAL_OBJECT_SEQUENCE),
      m_uVopTimeIncrementResolution(0), m_uNumVopTimeIncrementBits(0), m_fFixedVopRate(false),
      m_uFixedVopTimeIncrement(0), m_uSecondsSinceLastTimeCode(0), m_uPrevIPSecondsSinceLastTimeCode(0),
      m_uLastVopTicks(0), m_uLastVopStep(0)
{
}

MPEG4VideoStreamParser::~MPEG4VideoStreamParser()
{
}

MPEG4VideoStreamFramer* MPEG4VideoStreamParser::Framer() const
{
    // The cast holds because the constructor accepts nothing but an MPEG4VideoStreamFramer.
    return static_cast<MPEG4VideoStreamFramer*>(m_pFramer);
}

// The half-collected configuration is dropped because its remaining units will not follow, while
// the framer's last complete one stays. The counters go back to 0 to match the new timeline that
// the framer's own Flush starts afterwards. Resolution and increment width are kept, so VOPs can
// be timed without a new layer header.
void MPEG4VideoStreamParser::Flush()
{
    MPEGVideoStreamParser::Flush();
    Framer()->AbandonNewConfig();
    m_eCurrentParseState = PARSING_RESYNCHRONISING;
    m_uSecondsSinceLastTimeCode = m_uPrevIPSecondsSinceLastTimeCode = 0;
    m_uLastVopTicks = m_uLastVopStep = 0;
}

// Unlike Flush, this leaves the time counters alone, since the framer's timeline goes on.
void MPEG4VideoStreamParser::OnBankOverflow()
{
    MPEGVideoStreamParser::OnBankOverflow();
    Framer()->AbandonNewConfig();
    m_eCurrentParseState = PARSING_RESYNCHRONISING;
}

// The state is stored together with the base class's saved position. A parse that ran out of bytes
// re-enters ParseFrame in this state, so the two must change together.
void MPEG4VideoStreamParser::SetParseState(EMPEG4ParseState state)
{
    m_eCurrentParseState = state;
    MPEGVideoStreamParser::SetParseState();
}

EMPEG4ParseState MPEG4VideoStreamParser::StateForCode(uint32_t code) const
{
    switch (code) {
    case VISUAL_OBJECT_SEQUENCE_START_CODE:
        return PARSING_VISUAL_OBJECT_SEQUENCE_SEEN_CODE;
    case VISUAL_OBJECT_SEQUENCE_END_CODE:
        return PARSING_VISUAL_OBJECT_SEQUENCE_END_CODE;
    case GROUP_VOP_START_CODE:
        return PARSING_GROUP_OF_VIDEO_OBJECT_PLANE;
    case VOP_START_CODE:
        return PARSING_VIDEO_OBJECT_PLANE;
    // Visual object and layer codes land here too: they are expected only inside a configuration,
    // where the header methods handle them without asking this function.
    default:
        return PARSING_RESYNCHRONISING;
    }
}

// A result of 0 means the step completed no frame, only moved to another state; otherwise the
// result is the size of the finished frame.
unsigned MPEG4VideoStreamParser::ParseFrame()
{
    switch (m_eCurrentParseState) {
    case PARSING_VISUAL_OBJECT_SEQUENCE:
        return ParseVisualObjectSequence(false);
    case PARSING_VISUAL_OBJECT_SEQUENCE_SEEN_CODE:
        return ParseVisualObjectSequence(true);
    case PARSING_VISUAL_OBJECT:
        return ParseVisualObject();
    case PARSING_VIDEO_OBJECT_LAYER:
        return ParseVideoObjectLayer();
    case PARSING_GROUP_OF_VIDEO_OBJECT_PLANE:
        return ParseGroupOfVideoObjectPlane();
    case PARSING_VIDEO_OBJECT_PLANE:
        return ParseVideoObjectPlane();
    case PARSING_VISUAL_OBJECT_SEQUENCE_END_CODE:
        return ParseVisualObjectSequenceEndCode();
    case PARSING_RESYNCHRONISING:
        return Resynchronise();
    }
    return 0;
}

bool MPEG4VideoStreamParser::CopyToNextStartCode()
{
    for (;;) {
        // Fewer than four bytes cannot hold a start code, so once the input has ended the tail is
        // copied as part of the last unit.
        if (InputEnded() && BytesLeft() < 4) {
            while (BytesLeft() > 0) SaveByte(Get1Byte());
            return false;
        }
        uint32_t next = Test4Bytes();
        if (IsStartCode(next)) return true;
        // Moves on by a single byte because a start code may begin at any byte: in 25 00 00 01 B6
        // the first test fails, 25 is saved, and the second test sees 0x000001B6.
        SaveByte((uint8_t)(next >> 24));
        SkipBytes(1);
    }
}

bool MPEG4VideoStreamParser::CopyUnit(uint32_t& nextCode)
{
    // The unit's own start code is copied first; otherwise the search would stop on it at once.
    // The code that ends the unit is only looked at and stays in the input for the next state.
    Save4Bytes(Get4Bytes());
    bool more = CopyToNextStartCode();
    nextCode = more ? Test4Bytes() : 0;
    return more;
}

BitCursor MPEG4VideoStreamParser::BitsAfterStartCode()
{
    unsigned numBytes;
    unsigned char* unit = BytesSinceSave(numBytes);
    // Needs a unit whose four start code bytes have been copied. A unit of 10 bytes gives a cursor
    // over 48 bits.
    return BitCursor(unit + 4, 0, (numBytes - 4) * 8);
}

unsigned MPEG4VideoStreamParser::FinishFrame(EMPEG4ParseState nextState)
{
    // The size is taken before the new state is saved.
    unsigned acquired = AcquiredFrameSize();
    SetParseState(nextState);
    return acquired;
}

unsigned MPEG4VideoStreamParser::ParseVisualObjectSequence(bool haveSeenStartCode)
{
    if (!haveSeenStartCode) {
        // Drop what comes before the sequence, keeping nothing of it.
        while (Test4Bytes() != VISUAL_OBJECT_SEQUENCE_START_CODE) {
            SkipBytes(1);
            MPEGVideoStreamParser::SetParseState();
        }
    }
    uint32_t code;
    bool more = CopyUnit(code);

    unsigned numBytes;
    unsigned char* unit = BytesSinceSave(numBytes);
    // The byte after the start code is the profile and level; a bare start code gives 0. Starting
    // a new configuration also discards one that was never completed.
    Framer()->StartNewConfig(numBytes > 4 ? unit[4] : 0);
    Framer()->AppendToNewConfig(unit, numBytes);
    if (!more) return FinishConfigFrame(PARSING_VISUAL_OBJECT_SEQUENCE);
    // A sequence header followed directly by a group or VOP is a complete configuration by itself.
    // With another code, the visual object state goes on adding to the same frame.
    if (EndsConfiguration(code)) return FinishConfigFrame(StateForCode(code));
    SetParseState(PARSING_VISUAL_OBJECT);
    return 0;
}

unsigned MPEG4VideoStreamParser::ParseVisualObject()
{
    uint32_t code;
    bool more = CopyUnit(code);
    // A video object start code opens the layer that follows.
    bool videoObjectFollows = more && IsVideoObjectStartCode(code);
    // The video object code is taken into this unit, so the next state begins right behind it, at
    // the layer header or a short video header.
    if (videoObjectFollows) Save4Bytes(Get4Bytes());

    unsigned numBytes;
    unsigned char* unit = BytesSinceSave(numBytes);
    // This state also handles other units, such as user data, so the type is read only behind a
    // visual object start code. A type other than 1 is reported but its bytes are kept.
    if (BigEndian32(unit) == VISUAL_OBJECT_START_CODE) {
        BitCursor bits = BitsAfterStartCode();
        if (bits.Get1Bit()) bits.SkipBits(7);   // visual_object_verid, visual_object_priority
        unsigned visualObjectType = bits.GetBits(4);
        if (visualObjectType != 1) {
            Env() << "MPEG4VideoStreamParser::parseVisualObject(): Warning: We don't handle visual_object_type "
                  << visualObjectType << "\n";
        }
    }
    Framer()->AppendToNewConfig(unit, numBytes);
    if (!more) return FinishConfigFrame(PARSING_VISUAL_OBJECT_SEQUENCE);
    if (videoObjectFollows || IsVideoObjectLayerStartCode(code)) {
        SetParseState(PARSING_VIDEO_OBJECT_LAYER);
        return 0;
    }
    if (EndsConfiguration(code)) return FinishConfigFrame(StateForCode(code));
    // Some other header unit follows: stay in this state and append it on the next pass.
    SetParseState(PARSING_VISUAL_OBJECT);
    return 0;
}

unsigned MPEG4VideoStreamParser::ParseVideoObjectLayer()
{
    // short_video_start_marker: 22 bits 0000 0000 0000 0000 1000 00.
    if ((Test4Bytes() & 0xFFFFFC00) == 0x00008000) {
        Env() << "MPEG4VideoStreamParser::parseVideoObjectLayer(): This appears to be a 'short video header', "
                 "which we current don't support\n";
        // The bytes copied for the frame so far and the configuration collected from them go
        // together, and the search for a sequence start begins again.
        DropFrame();
        Framer()->AbandonNewConfig();
        SetParseState(PARSING_VISUAL_OBJECT_SEQUENCE);
        return 0;
    }
    Save4Bytes(Get4Bytes());
    // User data and further layer headers belong to the configuration.
    bool more;
    uint32_t code = 0;
    for (;;) {
        more = CopyToNextStartCode();
        if (!more) break;
        code = Test4Bytes();
        if (EndsConfiguration(code)) break;
        // Steps over the code just found; without this the next search would stop at the same
        // place forever.
        Save4Bytes(Get4Bytes());
    }

    unsigned numBytes;
    unsigned char* unit = BytesSinceSave(numBytes);
    // Only a layer header in first place is analysed; whatever follows it in the buffer is
    // appended unread.
    if (numBytes >= 4 && IsVideoObjectLayerStartCode(BigEndian32(unit))) AnalyzeVOLHeader(unit, numBytes);
    Framer()->AppendToNewConfig(unit, numBytes);
    return FinishConfigFrame(more ? StateForCode(code) : PARSING_VISUAL_OBJECT_SEQUENCE);
}

unsigned MPEG4VideoStreamParser::FinishConfigFrame(EMPEG4ParseState nextState)
{
    Framer()->CompleteNewConfig();
    // Uses the latest VOP's ticks, so a configuration repeated in mid-stream is not stamped with
    // the time at which its group began.
    Framer()->ComputePresentationTime(m_uLastVopTicks);
    return FinishFrame(nextState);
}

// Walks the header field by field, since optional fields shift the position of what follows. A
// header that ends early stops the walk, and timing values not yet reached keep their earlier
// contents.
void MPEG4VideoStreamParser::AnalyzeVOLHeader(unsigned char* vol, unsigned numBytes)
{
    BitCursor bits(vol, 0, numBytes * 8);
    bits.SkipBits(32);   // the start code
    auto get = [&](unsigned numBits, uint32_t& value) {
        // Refuses a field that would begin behind the buffer: with 10 bytes, bit 79 is still
        // accepted and bit 80 is not.
        if (bits.CurBitIndex() / 8 >= numBytes) {
            char text[80];
            snprintf(text, sizeof text, "Not enough bits in VOL header: %d/8 >= %d\n", (int)bits.CurBitIndex(),
                     (int)numBytes);
            Env() << text;
            return false;
        }
        value = bits.GetBits(numBits);
        return true;
    };

    // The version counts as 1 unless the header gives one; it decides below whether the shape
    // extension is present.
    uint32_t value, verid = 1;
    if (!get(1, value) || !get(8, value)) return;   // random_accessible_vol, video_object_type_indication
    if (!get(1, value)) return;                     // is_object_layer_identifier
    if (value) {
        if (!get(4, verid) || !get(3, value)) return;
    }
    if (!get(4, value)) return;   // aspect_ratio_info
    if (value == 15) {            // extended_PAR: par_width, par_height
        if (!get(8, value) || !get(8, value)) return;
    }
    if (!get(1, value)) return;   // vol_control_parameters
    if (value) {
        uint32_t vbvParameters;
        if (!get(2, value) || !get(1, value) || !get(1, vbvParameters)) return;
        if (vbvParameters) {
            // bit rate, buffer size and occupancy with their marker bits
            static const unsigned s_aVbvFieldBits[] = {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1};
            // These fields take 79 bits in total; they are read only to reach the fields behind
            // them.
            for (unsigned fieldBits : s_aVbvFieldBits) {
                if (!get(fieldBits, value)) return;
            }
        }
    }
    uint32_t shape;
    if (!get(2, shape)) return;   // video_object_layer_shape
    // The four extension bits exist only for shape 3 with a version other than 1.
    if (shape == 3 && verid != 1) {
        if (!get(4, value)) return;
    }
    if (!get(1, value)) return;
    if (!value) Env() << "MPEG4VideoStreamParser::analyzeVOLHeader(): marker_bit 1 not set!\n";

    uint32_t resolution;
    if (!get(16, resolution)) return;
    // Leaves before anything is stored, so an earlier resolution and frame rate stay in force.
    if (resolution == 0) {
        Env() << "MPEG4VideoStreamParser::analyzeVOLHeader(): vop_time_increment_resolution is zero!\n";
        return;
    }
    // Finds the smallest width that can hold the values 0 to resolution - 1, at least 1 bit: a
    // resolution of 25 gives 5 bits, 30000 gives 15.
    unsigned numIncrementBits = 1;
    while ((1u << numIncrementBits) < resolution) ++numIncrementBits;
    m_uVopTimeIncrementResolution = resolution;
    m_uNumVopTimeIncrementBits = numIncrementBits;
    // The framer's rate is in ticks per second, so the counts passed to it must be ticks as well:
    // 1001 ticks at 30000 last about 33.4 ms.
    Framer()->m_dFrameRate = resolution;

    if (!get(1, value)) return;
    if (!value) Env() << "MPEG4VideoStreamParser::analyzeVOLHeader(): marker_bit 2 not set!\n";
    uint32_t fixedVopRate;
    if (!get(1, fixedVopRate)) return;
    m_fFixedVopRate = fixedVopRate != 0;
    m_uFixedVopTimeIncrement = 0;
    // The fixed increment has the same width as a VOP's time increment. If it cannot be read, the
    // value stays 0.
    if (m_fFixedVopRate && get(numIncrementBits, value)) m_uFixedVopTimeIncrement = value;
}

unsigned MPEG4VideoStreamParser::ParseGroupOfVideoObjectPlane()
{
    uint32_t code;
    bool more = CopyUnit(code);

    BitCursor bits = BitsAfterStartCode();
    unsigned hours = bits.GetBits(5);
    unsigned minutes = bits.GetBits(6);
    bits.SkipBits(1);   // marker_bit
    unsigned seconds = bits.GetBits(6);

    // The VOPs that follow count their seconds from this time code.
    uint64_t groupTicks = m_uLastVopTicks + (m_fFixedVopRate ? m_uFixedVopTimeIncrement : m_uLastVopStep);
    // The framer adds groupTicks only when the time code repeats. At 25 ticks per second, a last
    // VOP at tick 24 with a step of 1 gives 25, so the new group starts one second after the
    // previous one.
    m_pFramer->SetTimeCode(hours, minutes, seconds, 0, groupTicks);
    m_uSecondsSinceLastTimeCode = m_uPrevIPSecondsSinceLastTimeCode = 0;
    // Cleared only after groupTicks was computed from it. The step is kept, as a default distance
    // until two later VOPs give a new one.
    m_uLastVopTicks = 0;
    m_pFramer->ComputePresentationTime(0);

    return FinishFrame(more ? StateForCode(code) : PARSING_VISUAL_OBJECT_SEQUENCE);
}

unsigned MPEG4VideoStreamParser::ParseVideoObjectPlane()
{
    uint32_t code;
    bool more = CopyUnit(code);

    // vop_coding_type (2), modulo_time_base (1s ended by a 0), marker_bit,
    // vop_time_increment: all within the 32 bits after the start code.
    uint32_t header = BitsAfterStartCode().GetBits(32);
    unsigned vopCodingType = header >> 30;
    unsigned bitIndex = 2;
    unsigned moduloTimeBase = 0;
    // The index counts from the top bit of the word; the limit of 32 ends the loop when no 0
    // follows.
    while (bitIndex < 32 && (header >> (31 - bitIndex)) & 1) {
        ++moduloTimeBase;
        ++bitIndex;
    }
    ++bitIndex;   // the 0 that ends modulo_time_base
    bool marker = bitIndex < 32 && ((header >> (31 - bitIndex)) & 1);
    ++bitIndex;
    if (!marker) Env() << "MPEG4VideoStreamParser::parseVideoObjectPlane(): marker bit not set!\n";
    unsigned vopTimeIncrement = 0;
    // The widest increment, 16 bits, fits behind at most 12 seconds of modulo_time_base: 2 + 12 +
    // 1 + 1 + 16 = 32. When it does not fit, the increment stays 0.
    if (bitIndex + m_uNumVopTimeIncrementBits > 32) {
        Env() << "MPEG4VideoStreamParser::parseVideoObjectPlane(): 32-bits are not enough to get "
                 "\"vop_time_increment\"!\n";
    } else if (m_uNumVopTimeIncrementBits > 0) {
        // With 5 increment bits and no modulo seconds, bitIndex is 4 and the shift is 23, which
        // brings the field down to the lowest bits.
        vopTimeIncrement =
            (header >> (32 - bitIndex - m_uNumVopTimeIncrementBits)) & ((1u << m_uNumVopTimeIncrementBits) - 1);
    }

    // I, P and S VOPs count their seconds from the previous I/P VOP in
    // decoding order, B-VOPs from the one before it in display order.
    unsigned seconds;
    if (vopCodingType != 2) {
        // The old count must be saved before it is raised. If a P-VOP moves from second 0 to 1, a
        // following B-VOP with modulo 0 still belongs to second 0.
        m_uPrevIPSecondsSinceLastTimeCode = m_uSecondsSinceLastTimeCode;
        m_uSecondsSinceLastTimeCode += moduloTimeBase;
        seconds = m_uSecondsSinceLastTimeCode;
    } else {
        seconds = m_uPrevIPSecondsSinceLastTimeCode + moduloTimeBase;
    }
    uint64_t ticks = (uint64_t)seconds * m_uVopTimeIncrementResolution + vopTimeIncrement;
    // B-VOPs arrive after the later picture they refer to, so smaller ticks are ignored: after 0
    // and 3, a B-VOP at 1 leaves the last tick at 3.
    if (ticks > m_uLastVopTicks) {
        m_uLastVopStep = ticks - m_uLastVopTicks;
        m_uLastVopTicks = ticks;
    }

    m_pFramer->m_uPictureCount = m_fFixedVopRate ? m_uFixedVopTimeIncrement : 0;
    m_pFramer->m_fPictureEndMarker = true;
    // Passes the VOP's own ticks, not the largest so far, so that B-VOPs get their earlier display
    // time.
    m_pFramer->ComputePresentationTime(ticks);

    EMPEG4ParseState nextState = PARSING_VISUAL_OBJECT_SEQUENCE;
    if (more) {
        nextState = StateForCode(code);
        // The VOP itself is complete and still delivered; only what follows is skipped up to a
        // usable code.
        if (nextState == PARSING_RESYNCHRONISING) {
            char text[16];
            snprintf(text, sizeof text, "0x%08x", code);
            Env() << "MPEG4VideoStreamParser::parseVideoObjectPlane(): Saw unexpected code " << text << "\n";
        }
    }
    return FinishFrame(nextState);
}

unsigned MPEG4VideoStreamParser::ParseVisualObjectSequenceEndCode()
{
    // The frame is just the four bytes of the end code; a new sequence is looked for next.
    Save4Bytes(Get4Bytes());
    return FinishFrame(PARSING_VISUAL_OBJECT_SEQUENCE);
}

unsigned MPEG4VideoStreamParser::Resynchronise()
{
    uint32_t code;
    for (;;) {
        code = Test4Bytes();
        if (IsStartCode(code) && StateForCode(code) != PARSING_RESYNCHRONISING) break;
        SkipBytes(1);
        // Saving after each dropped byte means a parse that has to wait for input does not go over
        // these bytes again.
        MPEGVideoStreamParser::SetParseState();
    }
    // The code found has not been consumed, so the method for the new state copies it as the start
    // of its unit.
    SetParseState(StateForCode(code));
    return 0;
}
