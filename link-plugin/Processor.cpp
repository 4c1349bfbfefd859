/*
 * Connects the host to the sender: setup calls manage buses, saved state and the sender's
 * lifetime, while process fills the shared block and copies audio. initialize starts the sender
 * thread; terminate or the destructor stops it. In each block process takes parameter changes,
 * then timing, then MIDI, and only then looks at the audio buffers. A parameter value is kept
 * twice, as a double in savedValues_ for getState and as a float in shared_ for the sender.
 */
#include "link-plugin/Processor.hpp"

#include <bit>
#include <cstring>
#include <memory>

#include "link-plugin/SavedState.hpp"
#include "link-plugin/VstText.hpp"

namespace tazu {

using namespace vst3;

namespace {

// The processor hands these context fields to the sender; strict hosts fill in only what is asked.
constexpr std::uint32_t kContextNeeds =
    IProcessContextRequirements::kNeedProjectTimeMusic | IProcessContextRequirements::kNeedTempo |
    IProcessContextRequirements::kNeedTimeSignature | IProcessContextRequirements::kNeedTransportState;

// Works channel by channel and skips a null channel pointer, leaving that output as it was. Equal
// pointers have to be skipped as well, since memcpy does not allow overlapping buffers.
template <class Sample> void copyChannels(Sample** in, Sample** out, std::int32_t channels, std::int32_t frames)
{
    if (in == nullptr || out == nullptr) {
        return;
    }
    for (std::int32_t c = 0; c < channels; ++c) {
        if (in[c] != nullptr && out[c] != nullptr && in[c] != out[c]) { // in place costs nothing
            std::memcpy(out[c], in[c], sizeof(Sample) * static_cast<std::size_t>(frames));
        }
    }
}

std::uint8_t velocity7(float velocity)
{
    if (velocity >= 1.0f) {
        return 127;
    }
    return static_cast<std::uint8_t>(velocity * 127.0f + 0.5f);
}

} // namespace

FUnknown* Processor::createInstance(void*)
{
    // Processor reaches FUnknown through several bases, so the conversion has to name one of them
    // to be unambiguous. The unique_ptr gives up ownership, and from here the reference count
    // decides the object's life.
    return static_cast<IAudioProcessor*>(std::make_unique<Processor>().release());
}

Processor::Processor()
{
    // Gives getState the defaults to write before any change or restore: 1.0 for Send and 0.0 for
    // the others. Relaxed stores suffice because no other thread knows the object yet.
    for (int i = 0; i < kParamCount; ++i) {
        savedValues_[i].store(kParamDescriptions[i].defaultValue, std::memory_order_relaxed);
    }
}

Processor::~Processor()
{
    // Covers a host that drops the object without calling terminate. After terminate both steps
    // find nothing to do.
    sender_.stop();
    if (hostContext_ != nullptr) {
        hostContext_->release();
    }
}

tresult Processor::queryInterface(const TUID interfaceId, void** obj)
{
    if (obj == nullptr) {
        return kInvalidArgument;
    }
    // Each interface is a separate base with its own address, so the cast must match the id asked
    // for. FUnknown resolves to the IComponent base each time, so two pointers obtained by asking
    // for it compare equal.
    if (FUnknown::iid.matches(interfaceId) || IPluginBase::iid.matches(interfaceId) ||
        IComponent::iid.matches(interfaceId)) {
        *obj = static_cast<IComponent*>(this);
    } else if (IAudioProcessor::iid.matches(interfaceId)) {
        *obj = static_cast<IAudioProcessor*>(this);
    } else if (IProcessContextRequirements::iid.matches(interfaceId)) {
        *obj = static_cast<IProcessContextRequirements*>(this);
    } else {
        *obj = nullptr;
        return kNoInterface;
    }
    retain();
    return kResultOk;
}

tresult Processor::initialize(FUnknown* context)
{
    if (initialized_) {
        return kResultFalse; // a second initialize leaves the running sender as it is
    }
    initialized_ = true;
    hostContext_ = context;
    if (hostContext_ != nullptr) {
        hostContext_->addRef();
    }
    resetBuses();
    // Must come before start, which copies hostName_ for the sender thread.
    readHostName(context);
    sender_.start("VST3", hostName_); // without a thread the plug-in still passes audio
    return kResultOk;
}

tresult Processor::terminate()
{
    sender_.stop();
    if (hostContext_ != nullptr) {
        hostContext_->release();
        hostContext_ = nullptr;
    }
    // Allows a later initialize to start afresh. Until then findBus finds nothing and the bus
    // counts are 0.
    initialized_ = false;
    return kResultOk;
}

// Discards arrangements and activation flags left from an earlier initialize. The values match the
// member initialisers in the header.
void Processor::resetBuses()
{
    audioIn_ = {"Stereo In", speaker::kStereo, 2, true};
    audioOut_ = {"Stereo Out", speaker::kStereo, 2, true};
    eventIn_ = {"MIDI In", 0, 1, true};
}

// Leaves the name empty when there is no context, no IHostApplication or no name. A successful
// query hands over a reference, which the release at the end gives back.
void Processor::readHostName(FUnknown* context)
{
    hostName_[0] = '\0';
    if (context == nullptr) {
        return;
    }
    IHostApplication* app = nullptr;
    if (context->queryInterface(IHostApplication::iid.data(), reinterpret_cast<void**>(&app)) != kResultOk ||
        app == nullptr) {
        return;
    }
    String128 name = {};
    if (app->getName(name) == kResultOk) {
        // The limit of 64 equals the size of LinkSender's own field, so start does not shorten the
        // name further.
        copyToAscii(hostName_, 64, name, 128); // at most 63 characters
    }
    app->release();
}

tresult Processor::getControllerClassId(TUID classId)
{
    kControllerUID.copyTo(classId);
    return kResultOk;
}

tresult Processor::setIoMode(std::int32_t)
{
    return kNotImplemented;
}

// The bus calls all look buses up here. There is one bus each for audio in, audio out and event
// in, so only index 0 exists; other combinations, and any call outside initialize and terminate,
// give null.
Processor::Bus* Processor::findBus(std::int32_t type, std::int32_t dir, std::int32_t index)
{
    if (!initialized_ || index != 0) {
        return nullptr;
    }
    if (type == kAudio) {
        return dir == kInput ? &audioIn_ : dir == kOutput ? &audioOut_ : nullptr;
    }
    if (type == kEvent && dir == kInput) {
        return &eventIn_;
    }
    return nullptr;
}

std::int32_t Processor::getBusCount(std::int32_t type, std::int32_t dir)
{
    return findBus(type, dir, 0) != nullptr ? 1 : 0;
}

tresult Processor::getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus)
{
    const Bus* found = findBus(type, dir, index);
    if (found == nullptr) {
        return kInvalidArgument;
    }
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = found->channelCount;
    copyToUtf16(bus.name, 128, found->name);
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    return kResultOk;
}

tresult Processor::getRoutingInfo(RoutingInfo&, RoutingInfo&)
{
    return kNotImplemented;
}

tresult Processor::activateBus(std::int32_t type, std::int32_t dir, std::int32_t index, TBool state)
{
    Bus* found = findBus(type, dir, index);
    if (found == nullptr) {
        return kInvalidArgument;
    }
    found->active = state != 0;
    return kResultOk;
}

// The sender runs from initialize to terminate whatever the active state, so there is nothing to
// switch here.
tresult Processor::setActive(TBool)
{
    return kResultOk;
}

// An unreadable state returns before the first store and changes nothing. Values beyond the saved
// count keep what they had, so a state with 4 values leaves Macro 1 to 4 alone. Both copies are
// written, so the sender sees a restored value without waiting for automation.
tresult Processor::setState(IBStream* state)
{
    const auto saved = readSavedState(state);
    if (!saved) {
        return kResultFalse;
    }
    for (int i = 0; i < saved->count; ++i) {
        const double v = clampUnit(saved->values[i]);
        savedValues_[i].store(v, std::memory_order_relaxed);
        shared_.params[i].store(static_cast<float>(v), std::memory_order_relaxed);
    }
    return kResultOk;
}

tresult Processor::getState(IBStream* state)
{
    std::array<double, kParamCount> values{};
    for (int i = 0; i < kParamCount; ++i) {
        // Reads the doubles and not the floats in shared_, so that a value such as 0.1 is saved
        // without rounding to float.
        values[i] = savedValues_[i].load(std::memory_order_relaxed);
    }
    return writeSavedState(state, values) ? kResultOk : kResultFalse;
}

// Accepts one input and one output with the same layout, mono or stereo, because process copies
// channel to channel without mixing. A refusal leaves both buses unchanged, and the host can ask
// getBusArrangement what applies.
tresult Processor::setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns, SpeakerArrangement* outputs,
                                      std::int32_t numOuts)
{
    if (numIns != 1 || numOuts != 1 || inputs == nullptr || outputs == nullptr || inputs[0] != outputs[0] ||
        (inputs[0] != speaker::kStereo && inputs[0] != speaker::kMono)) {
        return kResultFalse;
    }
    // An arrangement is a mask with one bit per speaker, so the bit count is the channel count: 2
    // for stereo, 1 for mono.
    const auto channels = static_cast<std::int32_t>(std::popcount(inputs[0]));
    audioIn_.arrangement = audioOut_.arrangement = inputs[0];
    audioIn_.channelCount = audioOut_.channelCount = channels;
    return kResultOk;
}

tresult Processor::getBusArrangement(std::int32_t dir, std::int32_t index, SpeakerArrangement& arr)
{
    const Bus* found = findBus(kAudio, dir, index);
    if (found == nullptr) {
        return kResultFalse;
    }
    arr = found->arrangement;
    return kResultOk;
}

tresult Processor::canProcessSampleSize(std::int32_t symbolicSampleSize)
{
    return symbolicSampleSize == kSample32 || symbolicSampleSize == kSample64 ? kResultTrue : kResultFalse;
}

tresult Processor::setupProcessing(ProcessSetup& setup)
{
    if (canProcessSampleSize(setup.symbolicSampleSize) != kResultTrue) {
        return kResultFalse;
    }
    setup_ = setup;
    return kResultOk;
}

tresult Processor::setProcessing(TBool)
{
    return kResultOk;
}

std::uint32_t Processor::getProcessContextRequirements()
{
    return kContextNeeds;
}

// Runs on the host's audio thread: no lock, no allocation, no system call but the clock.
tresult Processor::process(ProcessData& data)
{
    applyParameterChanges(data.inputParameterChanges);
    if (data.processContext != nullptr) {
        storeTiming(*data.processContext);
    }
    queueMidi(data.inputEvents);

    // A host may call with no buses or zero samples just to deliver parameters. Those, the timing
    // and the MIDI are already taken above, so returning here loses none of them.
    if (data.numInputs < 1 || data.numOutputs < 1 || data.numSamples < 1 || data.inputs == nullptr ||
        data.outputs == nullptr) {
        return kResultOk;
    }
    AudioBusBuffers& in = data.inputs[0];
    AudioBusBuffers& out = data.outputs[0];
    // The smaller count keeps the copy within both pointer arrays.
    const std::int32_t channels = in.numChannels < out.numChannels ? in.numChannels : out.numChannels;
    if (data.symbolicSampleSize == kSample64) {
        copyChannels(in.channelBuffers64, out.channelBuffers64, channels, data.numSamples);
    } else {
        copyChannels(in.channelBuffers32, out.channelBuffers32, channels, data.numSamples);
    }
    // The flags hold one bit per channel and stay true for the output because its samples are the
    // input's.
    out.silenceFlags = in.silenceFlags;
    return kResultOk;
}

// Takes only the last point of each queue: with 3 points it reads index 2. A queue that is null,
// empty, unknown or failing leaves the earlier value in place.
void Processor::applyParameterChanges(IParameterChanges* changes)
{
    if (changes == nullptr) {
        return;
    }
    const std::int32_t queues = changes->getParameterCount();
    for (std::int32_t q = 0; q < queues; ++q) {
        IParamValueQueue* queue = changes->getParameterData(q);
        if (queue == nullptr) {
            continue;
        }
        const ParamID id = queue->getParameterId();
        const std::int32_t points = queue->getPointCount();
        // ParamID is unsigned, so this one comparison keeps id within 0..7 for both arrays below.
        if (id >= static_cast<ParamID>(kParamCount) || points < 1) {
            continue;
        }
        std::int32_t offset = 0;
        ParamValue value = 0.0;
        if (queue->getPoint(points - 1, offset, value) != kResultOk) { // the value at the end of the block
            continue;
        }
        savedValues_[id].store(value, std::memory_order_relaxed);
        shared_.params[id].store(static_cast<float>(value), std::memory_order_relaxed);
    }
}

// Fields the host does not mark valid are stored as 0, so no leftover number reaches the sender.
// musicTimeValid tells a real position 0.0 from a missing one. The stamp uses the same clock as
// LinkSender::run, which makes the two comparable. Relaxed stores set no order among the fields,
// so a reader must not take one new value as proof that the others are new.
void Processor::storeTiming(const ProcessContext& context)
{
    const bool tempoValid = (context.state & ProcessContext::kTempoValid) != 0;
    const bool musicValid = (context.state & ProcessContext::kProjectTimeMusicValid) != 0;
    shared_.tempo.store(tempoValid ? context.tempo : 0.0, std::memory_order_relaxed);
    shared_.projectTimeMusic.store(musicValid ? context.projectTimeMusic : 0.0, std::memory_order_relaxed);
    shared_.playing.store((context.state & ProcessContext::kPlaying) != 0 ? 1 : 0, std::memory_order_relaxed);
    shared_.musicTimeValid.store(musicValid ? 1 : 0, std::memory_order_relaxed);
    shared_.stampNs.store(monotonicNs(), std::memory_order_relaxed);
}

// Packs each message into 32 bits: status in the low byte, then the first and second data bytes. A
// note-on for pitch 60 on channel 0 at full velocity becomes 0x7F3C90. Note-offs and note-ons with
// velocity 0 end in the last branch and are skipped.
void Processor::queueMidi(IEventList* events)
{
    if (events == nullptr) {
        return;
    }
    const std::int32_t count = events->getEventCount();
    for (std::int32_t i = 0; i < count; ++i) {
        Event e{};
        if (events->getEvent(i, e) != kResultOk) {
            continue;
        }
        std::uint32_t message = 0;
        if (e.type == Event::kNoteOnEvent && e.noteOn.velocity > 0.0f) {
            const std::uint8_t velocity = velocity7(e.noteOn.velocity);
            // A velocity that rounds to 0 must not pass, since MIDI reads a note-on with velocity
            // 0 as a note-off. The pitch check keeps the value within its 7 bits.
            if (velocity == 0 || e.noteOn.pitch < 0 || e.noteOn.pitch > 127) { // no MIDI note: no cue
                continue;
            }
            message = (0x90u | (static_cast<std::uint32_t>(e.noteOn.channel) & 0x0F)) |
                      static_cast<std::uint32_t>(e.noteOn.pitch) << 8 | static_cast<std::uint32_t>(velocity) << 16;
        } else if (e.type == Event::kDataEvent && e.data.size >= 2 && e.data.bytes != nullptr) {
            // A two-byte message gets 0 as its third byte: C0 05 becomes 0x0005C0. Bytes after the
            // third are ignored.
            const std::uint8_t* bytes = e.data.bytes;
            message = bytes[0] | static_cast<std::uint32_t>(bytes[1]) << 8 |
                      static_cast<std::uint32_t>(e.data.size >= 3 ? bytes[2] : 0) << 16;
        } else {
            continue;
        }
        shared_.pushMidi(message); // a full ring drops the message
    }
}

} // namespace tazu
