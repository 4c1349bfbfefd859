/*
 * Describes the data a host and a processor exchange for each audio block and the calls that carry
 * it. The host fills a ProcessData, which points to audio buffers, parameter queues, events and
 * timing, and passes it to IAudioProcessor::process; IComponent covers buses, activation and saved
 * state. Both sides are compiled separately, so field order, integer widths and the order of
 * virtual functions are a contract: a function inserted in the middle shifts those after it, and
 * the other side then calls the wrong one.
 */
#pragma once
// Our own declarations of the VST 3 processing side: the component and audio-processor interfaces,
// the process data handed to process(), parameter queues, events and the host-application
// interface, with the published layouts (natural alignment on Linux).
#include "link-plugin/vst3/Base.hpp"

namespace tazu::vst3 {

using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;
using Sample32 = float;
using Sample64 = double;

enum MediaType : std::int32_t { kAudio = 0, kEvent = 1 };
enum BusDirection : std::int32_t { kInput = 0, kOutput = 1 };
enum BusType : std::int32_t { kMain = 0, kAux = 1 };
enum IoMode : std::int32_t { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };
enum ProcessMode : std::int32_t { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
enum SymbolicSampleSize : std::int32_t { kSample32 = 0, kSample64 = 1 };

namespace speaker {
// One bit per speaker in a 64-bit mask; stereo is 1 | 2 = 3. These shifts are done in int, so a
// speaker at bit 31 or above needs a 64-bit literal.
inline constexpr SpeakerArrangement kL = 1 << 0;
inline constexpr SpeakerArrangement kR = 1 << 1;
inline constexpr SpeakerArrangement kM = 1 << 19; // the single centre speaker of a mono bus
inline constexpr SpeakerArrangement kStereo = kL | kR;
// Mono is not the left speaker: it compares equal to 1 << 19, not to kL.
inline constexpr SpeakerArrangement kMono = kM;
} // namespace speaker

struct BusInfo {
    enum : std::uint32_t { kDefaultActive = 1 << 0, kIsControlVoltage = 1 << 1 };
    std::int32_t mediaType;
    std::int32_t direction;
    std::int32_t channelCount;
    String128 name;
    std::int32_t busType;
    std::uint32_t flags;
};

struct RoutingInfo {
    std::int32_t mediaType;
    std::int32_t busIndex;
    std::int32_t channel;
};

struct ProcessSetup {
    std::int32_t processMode;
    std::int32_t symbolicSampleSize;
    std::int32_t maxSamplesPerBlock;
    double sampleRate;
};

struct AudioBusBuffers {
    std::int32_t numChannels;
    // One bit per channel, set when that channel is silent: 3 marks both channels of a stereo bus.
    std::uint64_t silenceFlags;
    // Both members share one pointer slot. symbolicSampleSize tells which is in use; the wrong one
    // would read floats as doubles.
    union {
        Sample32** channelBuffers32;
        Sample64** channelBuffers64;
    };
};

struct Chord {
    std::uint8_t keyNote;
    std::uint8_t rootNote;
    std::int16_t chordMask;
};

struct FrameRate {
    std::uint32_t framesPerSecond;
    std::uint32_t flags;
};

struct ProcessContext {
    enum : std::uint32_t {
        kPlaying = 1 << 1,
        kCycleActive = 1 << 2,
        kRecording = 1 << 3,
        kSystemTimeValid = 1 << 8,
        kProjectTimeMusicValid = 1 << 9,
        kTempoValid = 1 << 10,
        kBarPositionValid = 1 << 11,
        kCycleValid = 1 << 12,
        kTimeSigValid = 1 << 13,
        kSmpteValid = 1 << 14,
        kClockValid = 1 << 15,
        kContTimeValid = 1 << 17,
        kChordValid = 1 << 18,
    };
    // The valid bits tell which fields the host filled in; test a field's bit before reading it.
    // With kPlaying and kTempoValid set, state is 2 + 1024 = 1026: tempo may be read,
    // projectTimeMusic may not.
    std::uint32_t state;
    double sampleRate;
    std::int64_t projectTimeSamples;
    std::int64_t systemTime;
    std::int64_t continousTimeSamples;
    double projectTimeMusic;
    double barPositionMusic;
    double cycleStartMusic;
    double cycleEndMusic;
    double tempo;
    std::int32_t timeSigNumerator;
    std::int32_t timeSigDenominator;
    Chord chord;
    std::int32_t smpteOffsetSubframes;
    FrameRate frameRate;
    std::int32_t samplesToNextClock;
};

struct NoteOnEvent {
    std::int16_t channel;
    std::int16_t pitch;
    float tuning;
    float velocity;
    std::int32_t length;
    std::int32_t noteId;
};

// Not laid out like NoteOnEvent: velocity comes before noteId and tuning is last, so neither can
// be read through the other.
struct NoteOffEvent {
    std::int16_t channel;
    std::int16_t pitch;
    float velocity;
    std::int32_t noteId;
    float tuning;
};

struct DataEvent {
    enum : std::uint32_t { kMidiSysEx = 0 };
    std::uint32_t size;
    std::uint32_t type;
    // Points to the payload; copying the event copies this pointer, not the bytes.
    const std::uint8_t* bytes;
};

struct PolyPressureEvent {
    std::int16_t channel;
    std::int16_t pitch;
    float pressure;
    std::int32_t noteId;
};

struct NoteExpressionValueEvent {
    std::uint32_t typeId;
    std::int32_t noteId;
    double value;
};

struct NoteExpressionTextEvent {
    std::uint32_t typeId;
    std::int32_t noteId;
    std::uint32_t textLen;
    const TChar* text;
};

struct Event {
    enum : std::uint16_t {
        kNoteOnEvent = 0,
        kNoteOffEvent = 1,
        kDataEvent = 2,
        kPolyPressureEvent = 3,
        kNoteExpressionValueEvent = 4,
        kNoteExpressionTextEvent = 5,
        kChordEvent = 6,
        kScaleEvent = 7,
        kLegacyMIDICCOutEvent = 65535,
    };
    enum : std::uint16_t { kIsLive = 1 << 0 };
    std::int32_t busIndex;
    std::int32_t sampleOffset;
    double ppqPosition;
    std::uint16_t flags;
    std::uint16_t type;
    // type selects the member to read. The union starts at 24 because its pointers and double need
    // 8-byte alignment, and its largest member, the text event, takes 24 more, which gives 48.
    // Chord, scale and legacy MIDI CC events have no member here.
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        DataEvent data;
        PolyPressureEvent polyPressure;
        NoteExpressionValueEvent noteExpressionValue;
        NoteExpressionTextEvent noteExpressionText;
    };
};

// The changes of one parameter within a block: getPoint's index runs from 0 to getPointCount() -
// 1, and sampleOffset counts from the start of the block.
class IParamValueQueue : public FUnknown {
public:
    static constexpr Uid iid = makeUid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);

    virtual ParamID getParameterId() = 0;
    virtual std::int32_t getPointCount() = 0;
    virtual tresult getPoint(std::int32_t index, std::int32_t& sampleOffset, ParamValue& value) = 0;
    virtual tresult addPoint(std::int32_t sampleOffset, ParamValue value, std::int32_t& index) = 0;

protected:
    ~IParamValueQueue() = default;
};

class IParameterChanges : public FUnknown {
public:
    static constexpr Uid iid = makeUid(0xA4779663, 0x0BB64A34, 0xB48584F6, 0x3B37B7E7);

    virtual std::int32_t getParameterCount() = 0;
    // index is a position in this list, not a parameter id; the returned queue's getParameterId
    // tells which parameter it is.
    virtual IParamValueQueue* getParameterData(std::int32_t index) = 0;
    virtual IParamValueQueue* addParameterData(const ParamID& id, std::int32_t& index) = 0;

protected:
    ~IParameterChanges() = default;
};

class IEventList : public FUnknown {
public:
    static constexpr Uid iid = makeUid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);

    virtual std::int32_t getEventCount() = 0;
    virtual tresult getEvent(std::int32_t index, Event& e) = 0;
    virtual tresult addEvent(Event& e) = 0;

protected:
    ~IEventList() = default;
};

struct ProcessData {
    std::int32_t processMode;
    std::int32_t symbolicSampleSize;
    std::int32_t numSamples;
    std::int32_t numInputs;
    std::int32_t numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    // VST 3 lets a host leave this null, so check it before reading tempo or position.
    ProcessContext* processContext;
};

class IComponent : public IPluginBase {
public:
    static constexpr Uid iid = makeUid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);

    virtual tresult getControllerClassId(TUID classId) = 0;
    virtual tresult setIoMode(std::int32_t mode) = 0;
    virtual std::int32_t getBusCount(std::int32_t type, std::int32_t dir) = 0;
    virtual tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
    virtual tresult activateBus(std::int32_t type, std::int32_t dir, std::int32_t index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;

protected:
    ~IComponent() = default;
};

class IAudioProcessor : public FUnknown {
public:
    static constexpr Uid iid = makeUid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);

    virtual tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns, SpeakerArrangement* outputs,
                                       std::int32_t numOuts) = 0;
    virtual tresult getBusArrangement(std::int32_t dir, std::int32_t index, SpeakerArrangement& arr) = 0;
    virtual tresult canProcessSampleSize(std::int32_t symbolicSampleSize) = 0;
    virtual std::uint32_t getLatencySamples() = 0;
    // By the VST 3 call order this comes while the processor is inactive, before setActive turns
    // it on, so buffers can be sized from maxSamplesPerBlock here.
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult setProcessing(TBool state) = 0;
    // Runs on the audio thread in real-time use, so an implementation must not block or allocate.
    virtual tresult process(ProcessData& data) = 0;
    virtual std::uint32_t getTailSamples() = 0;

protected:
    ~IAudioProcessor() = default;
};

// Tells the host which fields of the process context the processor reads; strict hosts fill in
// only those.
class IProcessContextRequirements : public FUnknown {
public:
    static constexpr Uid iid = makeUid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
    // Numbered separately from the state bits of ProcessContext: tempo is 1 << 6 here and 1 << 10
    // there. Tempo, music time and transport state together give 64 + 4 + 1024 = 1092.
    enum : std::uint32_t {
        kNeedSystemTime = 1 << 0,
        kNeedContinousTimeSamples = 1 << 1,
        kNeedProjectTimeMusic = 1 << 2,
        kNeedBarPositionMusic = 1 << 3,
        kNeedCycleMusic = 1 << 4,
        kNeedSamplesToNextClock = 1 << 5,
        kNeedTempo = 1 << 6,
        kNeedTimeSignature = 1 << 7,
        kNeedChord = 1 << 8,
        kNeedFrameRate = 1 << 9,
        kNeedTransportState = 1 << 10,
    };

    virtual std::uint32_t getProcessContextRequirements() = 0;

protected:
    ~IProcessContextRequirements() = default;
};

class IHostApplication : public FUnknown {
public:
    static constexpr Uid iid = makeUid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);

    // The array parameter is only a pointer, so the caller's buffer must really hold 128 units,
    // including the closing zero.
    virtual tresult getName(String128 name) = 0;
    virtual tresult createInstance(TUID cid, TUID interfaceId, void** obj) = 0;

protected:
    ~IHostApplication() = default;
};

static_assert(sizeof(BusInfo) == 276);
static_assert(sizeof(ProcessSetup) == 24);
static_assert(sizeof(AudioBusBuffers) == 24);
static_assert(offsetof(ProcessContext, tempo) == 72);
static_assert(offsetof(ProcessContext, samplesToNextClock) == 104);
static_assert(sizeof(ProcessContext) == 112);
static_assert(offsetof(Event, type) == 18);
static_assert(offsetof(Event, noteOn) == 24);
static_assert(sizeof(Event) == 48);
// Five 4-byte integers end at 20 and the first pointer is aligned to 24; seven pointers then reach
// 80.
static_assert(offsetof(ProcessData, inputs) == 24);
static_assert(sizeof(ProcessData) == 80);

} // namespace tazu::vst3
