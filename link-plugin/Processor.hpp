/*
 * Joins three host interfaces in one reference-counted object and owns both the shared block and
 * the sender that reads it. The audio thread writes to shared_ and the sender thread reads from
 * it, so neither calls the other. Parameter values for saving sit in atomics, because process may
 * write them while the host saves from another thread. The bus records and the host name are plain
 * fields that process does not touch.
 */
#pragma once
// The audio side of TAZU Link: passes audio through unchanged and, without waiting on anything,
// leaves the host's timing, the parameter values and MIDI cues in the shared block for its sender.
#include <array>
#include <atomic>

#include "link-plugin/LinkSender.hpp"
#include "link-plugin/vst3/Component.hpp"
#include "link-plugin/vst3/RefCounted.hpp"

namespace tazu {

class Processor final : public vst3::IComponent,
                        public vst3::IAudioProcessor,
                        public vst3::IProcessContextRequirements,
                        public vst3::RefCounted<Processor> {
public:
    static vst3::FUnknown* createInstance(void* context);

    Processor();
    ~Processor();

    // FUnknown
    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    // Every interface base declares its own addRef and release; these overrides serve them all
    // with one count.
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }

    // IPluginBase
    vst3::tresult initialize(vst3::FUnknown* context) override;
    vst3::tresult terminate() override;

    // IComponent
    vst3::tresult getControllerClassId(vst3::TUID classId) override;
    vst3::tresult setIoMode(std::int32_t mode) override;
    std::int32_t getBusCount(std::int32_t type, std::int32_t dir) override;
    vst3::tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, vst3::BusInfo& bus) override;
    vst3::tresult getRoutingInfo(vst3::RoutingInfo& inInfo, vst3::RoutingInfo& outInfo) override;
    vst3::tresult activateBus(std::int32_t type, std::int32_t dir, std::int32_t index, vst3::TBool state) override;
    vst3::tresult setActive(vst3::TBool state) override;
    vst3::tresult setState(vst3::IBStream* state) override;
    vst3::tresult getState(vst3::IBStream* state) override;

    // IAudioProcessor
    vst3::tresult setBusArrangements(vst3::SpeakerArrangement* inputs, std::int32_t numIns,
                                     vst3::SpeakerArrangement* outputs, std::int32_t numOuts) override;
    vst3::tresult getBusArrangement(std::int32_t dir, std::int32_t index, vst3::SpeakerArrangement& arr) override;
    vst3::tresult canProcessSampleSize(std::int32_t symbolicSampleSize) override;
    // process writes each block's input to the same block's output, so nothing is delayed and no
    // tail follows.
    std::uint32_t getLatencySamples() override { return 0; }
    vst3::tresult setupProcessing(vst3::ProcessSetup& setup) override;
    vst3::tresult setProcessing(vst3::TBool state) override;
    vst3::tresult process(vst3::ProcessData& data) override;
    std::uint32_t getTailSamples() override { return 0; }

    // IProcessContextRequirements
    std::uint32_t getProcessContextRequirements() override;

    // What the sender reads (the tests look at the MIDI ring through it).
    SharedBlock& sharedBlock() { return shared_; }

private:
    // The name is not copied, so it must outlive the object; string literals do. The event bus has
    // arrangement 0 and one channel.
    struct Bus {
        const char* name;
        vst3::SpeakerArrangement arrangement; // audio buses only
        std::int32_t channelCount;
        bool active;
    };

    // Points into this object's own members, so activateBus can change the bus through it. Null
    // means no such bus.
    Bus* findBus(std::int32_t type, std::int32_t dir, std::int32_t index);
    void readHostName(vst3::FUnknown* context);
    // This and the next two run inside process on the audio thread, so they must not lock,
    // allocate or wait. Null changes or events are accepted, but storeTiming needs a context,
    // which process checks first.
    void applyParameterChanges(vst3::IParameterChanges* changes);
    void storeTiming(const vst3::ProcessContext& context);
    void queueMidi(vst3::IEventList* events);
    void resetBuses();

    // Must stay declared before sender_: members are destroyed in reverse order, so the sender's
    // thread has been joined before the block it reads goes away.
    SharedBlock shared_;
    LinkSender sender_{&shared_};
    char hostName_[128] = {};
    // Written by process and setState, read by getState. Each value stands alone, so relaxed
    // access is enough.
    std::array<std::atomic<double>, kParamCount> savedValues_;
    vst3::FUnknown* hostContext_ = nullptr; // holds a reference between initialize and terminate
    Bus audioIn_{"Stereo In", vst3::speaker::kStereo, 2, true};
    Bus audioOut_{"Stereo Out", vst3::speaker::kStereo, 2, true};
    Bus eventIn_{"MIDI In", 0, 1, true};
    // Turns away a second initialize and makes findBus return null while false.
    bool initialized_ = false;
    vst3::ProcessSetup setup_{vst3::kRealtime, vst3::kSample32, 1024, 44100.0};
};

} // namespace tazu
