// The built bundle as a host sees it, loaded through our own VST 3 host: factory, classes, buses,
// parameters, audio, the OSC that leaves it, and its saved state.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/link-plugin/LinkTestSupport.hpp"
#include "tools/vst3host/Vst3Host.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;
using namespace vst3;
using test::Bytes;
using test::osc;
using test::oscFloat;
using test::oscInt;
using test::oscString;

// The length is passed explicitly because the id contains NUL bytes, which would end a plain C
// string early: twelve letters plus four bytes make 16.
const Bytes kProcessorId("TAZULinkProc\x26\0\0\x01", 16);
const Bytes kControllerId("TAZULinkCtrl\x26\0\0\x01", 16);

// Copies exactly 16 bytes, so the caller must pass at least that many; both ids above are built
// with that length.
Uid uidOf(const Bytes& bytes)
{
    Uid uid{};
    std::memcpy(uid.bytes, bytes.data(), 16);
    return uid;
}

// Widens each char to one UTF-16 unit, which is right for ASCII only; a multi-byte UTF-8 character
// would come out as several wrong units.
std::u16string u16(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// A saved-state stream: magic, count, doubles, little-endian.
std::vector<unsigned char> stateBytes(std::uint32_t magic, const std::vector<double>& values,
                                      std::optional<std::uint32_t> count = std::nullopt)
{
    std::vector<unsigned char> out;
    // Appends the lowest `size` bytes of v, least significant first, whatever the byte order of
    // the machine. The magic 0x545A4C31 therefore becomes 31 4C 5A 54.
    auto put = [&out](std::uint64_t v, int size) {
        for (int i = 0; i < size; ++i) {
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    };
    put(magic, 4);
    // The count in the header is normally the number of values, but a test may override it to
    // build a stream that promises more than it holds.
    put(count.value_or(static_cast<std::uint32_t>(values.size())), 4);
    for (double v : values) {
        // The double is copied into an integer bit for bit, so NaN and values without a short
        // decimal form survive exactly.
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        put(bits, 8);
    }
    return out;
}

constexpr std::uint32_t kMagic = 0x545A4C31; // "TZL1"

// Loads the bundle afresh for each test and offers helpers that drive one plug-in instance. A test
// usually calls makeDefaultInstance(), feeds blocks through process(), and then reads either the
// receiver's messages or the saved state.
class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On failure load() leaves its reason in `error`, and the fatal assertion in SetUp() keeps
        // the test body from running without a module.
        module = Vst3Module::load(TAZU_LINK_BUNDLE, error);
        ASSERT_TRUE(module) << error;
    }

    // Creates an instance without starting it. EXPECT is used because a gtest ASSERT cannot stand
    // in a function that returns a value, so callers must check for null themselves.
    std::unique_ptr<PluginInstance> makeInstance(FUnknown* context)
    {
        auto made = PluginInstance::create(*module, uidOf(kProcessorId), context, error);
        EXPECT_TRUE(made) << error;
        return made;
    }

    // Sets up the usual instance: 32-bit samples at 48 kHz, with the named host as context. The
    // ASSERTs require a void return type and end only this helper, not the calling test.
    void makeDefaultInstance()
    {
        instance = makeInstance(host.get());
        ASSERT_TRUE(instance);
        ASSERT_TRUE(instance->start(kSample32, 1024, 48000.0));
    }

    // Runs one 64-frame block with whatever the caller attaches.
    void process(IParameterChanges* changes = nullptr, IEventList* events = nullptr, ProcessContext* context = nullptr)
    {
        AudioBlock<float> block(2, 64);
        ProcessData data = block.processData();
        // The three attachments stay null unless given, so each default call is also a block
        // without changes, events or timing. The plug-in gets raw pointers, and the caller keeps
        // ownership during the call.
        data.inputParameterChanges = changes;
        data.inputEvents = events;
        data.processContext = context;
        EXPECT_EQ(instance->processor()->process(data), kResultOk);
    }

    // Hands over the value as a host would, as a change at offset 0 of a processed block. It goes
    // to the processor and not straight to the controller.
    void setParameter(ParamID id, double value)
    {
        auto changes = ParameterChanges::make();
        changes->add(id, 0, value);
        process(changes.get());
    }

    // The next `count` messages other than the heartbeat, waiting at most about 3 s.
    std::vector<Bytes> messagesBesidesHello(std::size_t count)
    {
        std::vector<Bytes> got;
        // One deadline covers the whole wait, so skipped heartbeats do not prolong it. On timeout
        // the shorter list is returned, and the caller's comparison then shows which messages are
        // absent.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (got.size() < count) {
            auto message = receiver.nextMessage(deadline);
            if (!message) {
                break;
            }
            if (test::oscAddress(*message) != "/tazu/link/hello") {
                got.push_back(*message);
            }
        }
        return got;
    }

    // Reads the controller's values in id order, which is also the order of the doubles in a state
    // stream, so the two can be compared directly.
    std::vector<double> controllerValues()
    {
        std::vector<double> values;
        for (ParamID id = 0; id < 8; ++id) {
            values.push_back(instance->controller()->getParamNormalized(id));
        }
        return values;
    }

    // The order of these members matters. The environment needs the receiver's port, so the
    // receiver comes first, and destruction runs in reverse: the instance goes before the module
    // whose code it runs and before the host it was given.
    test::UdpReceiver receiver;
    test::LinkEnvironment environment{receiver.port()};
    ComPtr<HostApplication> host = HostApplication::make(u"Test DAW");
    std::string error;
    std::unique_ptr<Vst3Module> module;
    std::unique_ptr<PluginInstance> instance;
};

// --- factory ---------------------------------------------------------------------------------

TEST_F(PluginHostTest, TheFactoryPublishesVendorAndBothClassesInOrder)
{
    // Asking for the factory again must yield the same object. Each call hands out a reference, so
    // the extra one is released here.
    auto getFactory = reinterpret_cast<GetFactoryProc>(module->symbol("GetPluginFactory"));
    IPluginFactory* again = getFactory();
    EXPECT_EQ(again, module->factory());
    again->release();

    PFactoryInfo info{};
    ASSERT_EQ(module->factory()->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "TAZU");
    EXPECT_NE(std::string(info.url), "");
    EXPECT_NE(std::string(info.email).find('@'), std::string::npos);
    EXPECT_EQ(info.flags, PFactoryInfo::kUnicode);
    ASSERT_EQ(module->factory()->countClasses(), 2);

    // What all three kinds of class description must agree on for one class.
    struct Expected {
        Bytes cid;
        const char* category;
        const char* name;
        std::uint32_t flags;
        const char* subCategories;
    };
    // The row number is the class index, so this table also fixes the order in which the classes
    // are published.
    const Expected expected[] = {
        {kProcessorId, "Audio Module Class", "TAZU Link", 1, "Fx|Analyzer"},
        {kControllerId, "Component Controller Class", "TAZU Link Controller", 0, ""},
    };
    // IPluginFactory3 extends the older factory interfaces, so this one pointer serves both the
    // extended and the Unicode queries below.
    auto factory3 = queryAs<IPluginFactory3>(module->factory());
    ASSERT_TRUE(factory3);
    for (int i = 0; i < 2; ++i) {
        const Expected& e = expected[i];
        PClassInfo plain{};
        ASSERT_EQ(module->factory()->getClassInfo(i, &plain), kResultOk);
        EXPECT_EQ(Bytes(plain.cid, 16), e.cid);
        EXPECT_EQ(plain.cardinality, PClassInfo::kManyInstances);
        EXPECT_STREQ(plain.category, e.category);
        EXPECT_STREQ(plain.name, e.name);

        PClassInfo2 info2{};
        ASSERT_EQ(factory3->getClassInfo2(i, &info2), kResultOk);
        EXPECT_EQ(Bytes(info2.cid, 16), e.cid);
        EXPECT_EQ(info2.classFlags, e.flags);
        EXPECT_STREQ(info2.subCategories, e.subCategories);
        // The vendor is left empty per class; it is given once in the factory info checked above.
        EXPECT_STREQ(info2.vendor, "");
        EXPECT_STREQ(info2.version, "0.1.0");
        EXPECT_STREQ(info2.sdkVersion, "VST 3.8.1");

        PClassInfoW wide{};
        ASSERT_EQ(factory3->getClassInfoUnicode(i, &wide), kResultOk);
        EXPECT_EQ(Bytes(wide.cid, 16), e.cid);
        EXPECT_EQ(toUtf8(wide.name, 64), e.name);
        EXPECT_STREQ(wide.category, e.category);
        EXPECT_EQ(wide.classFlags, e.flags);
        EXPECT_EQ(toUtf8(wide.version, 64), "0.1.0");
        EXPECT_EQ(toUtf8(wide.sdkVersion, 64), "VST 3.8.1");
    }
    // With two classes the valid indexes are 0 and 1, so 2 is the first that must be refused.
    PClassInfo beyond{};
    EXPECT_NE(module->factory()->getClassInfo(2, &beyond), kResultOk);
}

// A refused request must also clear the output pointer, so that a host which ignores the result
// does not use a stale object.
TEST_F(PluginHostTest, TheFactoryCreatesOnlyItsClassesAndInterfaces)
{
    // A non-null start value makes the clearing visible; with nullptr the check below would pass
    // even if the factory never wrote to it.
    void* object = reinterpret_cast<void*>(1);
    const Bytes unknown("TAZULinkNone\x26\0\0\x01", 16);
    EXPECT_EQ(module->factory()->createInstance(unknown.data(), IComponent::iid.data(), &object), kNoInterface);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    // Here the class exists but does not offer the requested interface, unlike the unknown id
    // above.
    EXPECT_EQ(module->factory()->createInstance(kProcessorId.data(), IEditController::iid.data(), &object),
              kNoInterface);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(module->factory()->createInstance(kControllerId.data(), IEditController::iid.data(), &object), kResultOk);
    ComPtr<IEditController> controller(static_cast<IEditController*>(object));
    // Processor and controller are separate objects, so the controller must not answer to the
    // component interface.
    EXPECT_FALSE(queryAs<IComponent>(controller.get()));
}

// --- component -------------------------------------------------------------------------------

TEST_F(PluginHostTest, BusesAreStereoInStereoOutAndOneMidiInput)
{
    makeDefaultInstance();
    IComponent* component = instance->component();
    // One row for each pair of media type and direction; name and channels count only where a bus
    // exists.
    struct BusCase {
        std::int32_t type;
        std::int32_t dir;
        int count;
        const char* name;
        int channels;
    };
    const BusCase cases[] = {
        {kAudio, kInput, 1, "Stereo In", 2},
        {kAudio, kOutput, 1, "Stereo Out", 2},
        {kEvent, kInput, 1, "MIDI In", 1},
        {kEvent, kOutput, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(component->getBusCount(c.type, c.dir), c.count);
        BusInfo bus{};
        // Without a bus even index 0 is out of range, and the name in this row is null, so the
        // checks below must be skipped.
        if (c.count == 0) {
            EXPECT_NE(component->getBusInfo(c.type, c.dir, 0, bus), kResultOk);
            continue;
        }
        ASSERT_EQ(component->getBusInfo(c.type, c.dir, 0, bus), kResultOk);
        EXPECT_EQ(bus.mediaType, c.type);
        EXPECT_EQ(bus.direction, c.dir);
        EXPECT_EQ(toUtf8(bus.name, 128), c.name);
        EXPECT_EQ(bus.channelCount, c.channels);
        EXPECT_EQ(bus.busType, kMain);
        EXPECT_EQ(bus.flags, BusInfo::kDefaultActive);
        // Each existing kind has one bus, which makes index 1 the first invalid one.
        EXPECT_NE(component->getBusInfo(c.type, c.dir, 1, bus), kResultOk);
    }
    // A host finds the matching controller through this id, so it must equal the one the factory
    // publishes.
    TUID controllerId = {};
    ASSERT_EQ(component->getControllerClassId(controllerId), kResultOk);
    EXPECT_EQ(Bytes(controllerId, 16), kControllerId);
}

// The cases share one instance, so the arrangement carries over: after mono and stereo are
// accepted, every refused case must leave stereo in place.
TEST_F(PluginHostTest, OnlyEqualStereoOrMonoArrangementsAreAccepted)
{
    makeDefaultInstance();
    IAudioProcessor* processor = instance->processor();
    using A = std::vector<SpeakerArrangement>;
    // 5.1 is equal on both sides and still refused, as is the lone left speaker below, which has
    // one channel but is not the mono arrangement.
    const SpeakerArrangement kSurround51 = 0x3F;
    struct Case {
        A in;
        A out;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{speaker::kMono}, {speaker::kMono}, true},
        {{speaker::kStereo}, {speaker::kStereo}, true},
        {{speaker::kStereo}, {speaker::kMono}, false},
        {{speaker::kMono}, {speaker::kStereo}, false},
        {{speaker::kStereo, speaker::kStereo}, {speaker::kStereo}, false},
        {{speaker::kStereo}, {}, false},
        {{kSurround51}, {kSurround51}, false},
        {{speaker::kL}, {speaker::kL}, false},
    };
    for (const auto& c : cases) {
        // setBusArrangements() takes non-const pointers, so it works on copies and the table stays
        // intact for the checks after it.
        A in = c.in;
        A out = c.out;
        SpeakerArrangement before = 0;
        ASSERT_EQ(processor->getBusArrangement(kInput, 0, before), kResultOk);
        const tresult result = processor->setBusArrangements(in.data(), static_cast<std::int32_t>(in.size()),
                                                             out.data(), static_cast<std::int32_t>(out.size()));
        EXPECT_EQ(result == kResultOk, c.accepted) << in.size() << " in, first " << (in.empty() ? 0 : in[0]);
        SpeakerArrangement now = 0;
        ASSERT_EQ(processor->getBusArrangement(kOutput, 0, now), kResultOk);
        // Input and output share one arrangement whenever a request succeeds, so the input read
        // before the call also tells what the output must be after a refusal.
        EXPECT_EQ(now, c.accepted ? c.in[0] : before);
        BusInfo bus{};
        ASSERT_EQ(instance->component()->getBusInfo(kAudio, kInput, 0, bus), kResultOk);
        // An arrangement has one bit for each speaker, so the number of set bits is the channel
        // count: stereo gives 2, mono gives 1.
        EXPECT_EQ(bus.channelCount, std::popcount(now));
    }
}

// An unknown sample size must be refused both when the host asks about it and when it tries to set
// it up.
TEST_F(PluginHostTest, ProcessesThirtyTwoAndSixtyFourBitSamplesAndAsksForTiming)
{
    makeDefaultInstance();
    EXPECT_EQ(instance->processor()->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(instance->processor()->canProcessSampleSize(kSample64), kResultTrue);
    EXPECT_EQ(instance->processor()->canProcessSampleSize(2), kResultFalse);
    ProcessSetup odd{kRealtime, 2, 512, 48000.0};
    EXPECT_NE(instance->processor()->setupProcessing(odd), kResultOk);

    // A host may leave out timing data that nobody asks for, so these flags must cover what the
    // tempo, transport and beat messages are made from.
    auto requirements = queryAs<IProcessContextRequirements>(instance->component());
    ASSERT_TRUE(requirements);
    EXPECT_EQ(requirements->getProcessContextRequirements(),
              IProcessContextRequirements::kNeedProjectTimeMusic | IProcessContextRequirements::kNeedTempo |
                  IProcessContextRequirements::kNeedTimeSignature | IProcessContextRequirements::kNeedTransportState);
    EXPECT_EQ(instance->processor()->getLatencySamples(), 0u);
    EXPECT_EQ(instance->processor()->getTailSamples(), 0u);
}

// --- audio -----------------------------------------------------------------------------------

template <class Sample> void fillNoise(AudioBlock<Sample>& block, std::mt19937_64& random)
{
    // Each sample takes its own size in bytes from a 64-bit random number: all eight for double,
    // four for float.
    for (auto& channel : block.input) {
        for (auto& sample : channel) {
            // Any bit pattern: denormals, infinities and NaN payloads must pass untouched too.
            std::uint64_t bits = random();
            std::memcpy(&sample, &bits, sizeof sample);
        }
    }
    // The output starts at a known value, so a channel that was never written can be told from one
    // that was. The test with uneven channel counts relies on this 0.25.
    for (auto& channel : block.output) {
        std::fill(channel.begin(), channel.end(), Sample(0.25));
    }
}

// Runs blocks of several sizes through a started processor, which must have been set up for the
// same sample type as the template argument.
template <class Sample> void expectBitIdenticalPassThrough(IAudioProcessor* processor)
{
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937_64 random(42);
    // The sizes include a single frame, a length that is no power of two, and 4096, which is more
    // than the 1024 given to start() in the 32-bit test.
    for (int frames : {1, 32, 64, 256, 1000, 1024, 4096}) {
        AudioBlock<Sample> block(2, frames);
        fillNoise(block, random);
        ProcessData data = block.processData();
        // Each bit stands for one channel, so 0b10 marks only the second as silent. The output
        // flags start at 0, and finding 0b10 there afterwards shows that they were carried over.
        block.inputBus.silenceFlags = 0b10;
        block.outputBus.silenceFlags = 0;
        ASSERT_EQ(processor->process(data), kResultOk);
        for (int c = 0; c < 2; ++c) {
            // The bytes are compared because NaN is unequal to itself, so comparing the samples as
            // numbers would fail on a perfect copy.
            EXPECT_EQ(std::memcmp(block.input[c].data(), block.output[c].data(), sizeof(Sample) * frames), 0)
                << frames << " frames, channel " << c;
        }
        EXPECT_EQ(block.outputBus.silenceFlags, 0b10u);
    }
}

TEST_F(PluginHostTest, AudioPassesBitIdenticalInThirtyTwoBits)
{
    makeDefaultInstance();
    expectBitIdenticalPassThrough<float>(instance->processor());
}

// makeDefaultInstance() always starts with 32-bit samples, so this test starts its own instance
// for doubles.
TEST_F(PluginHostTest, AudioPassesBitIdenticalInSixtyFourBits)
{
    instance = makeInstance(host.get());
    ASSERT_TRUE(instance && instance->start(kSample64, 4096, 96000.0));
    expectBitIdenticalPassThrough<double>(instance->processor());
}

// When input and output are the same memory, the block must come back unchanged.
TEST_F(PluginHostTest, InPlaceBuffersAreLeftAlone)
{
    makeDefaultInstance();
    std::mt19937_64 random(7);
    AudioBlock<float> block(2, 512);
    fillNoise(block, random);
    // A real copy is needed, since processing writes to the same buffers it reads.
    const auto before = block.input;
    ProcessData data = block.processData(true);
    ASSERT_EQ(instance->processor()->process(data), kResultOk);
    // NaN in the noise can make the comparison by value fail for identical data, and then the
    // bytes decide. 512 floats of 4 bytes are 2048 bytes.
    EXPECT_TRUE(block.input == before || std::memcmp(block.input[0].data(), before[0].data(), 2048) == 0);
    EXPECT_EQ(std::memcmp(block.input[1].data(), before[1].data(), 2048), 0);
}

// Covers a changed arrangement and a block whose two sides differ in channel count; only channels
// present on both sides may be copied.
TEST_F(PluginHostTest, MonoPassesAndExtraOutputChannelsAreNotTouched)
{
    makeDefaultInstance();
    SpeakerArrangement mono = speaker::kMono;
    ASSERT_EQ(instance->processor()->setBusArrangements(&mono, 1, &mono, 1), kResultOk);
    std::mt19937_64 random(9);
    AudioBlock<float> block(1, 128);
    fillNoise(block, random);
    ProcessData data = block.processData();
    ASSERT_EQ(instance->processor()->process(data), kResultOk);
    EXPECT_EQ(block.input, block.output);

    // A host handing one input channel and two output channels: the second stays as it was.
    AudioBlock<float> uneven(2, 128);
    fillNoise(uneven, random);
    data = uneven.processData();
    // The count is lowered after processData() has described the block, so the processor sees one
    // input channel beside two output channels.
    uneven.inputBus.numChannels = 1;
    ASSERT_EQ(instance->processor()->process(data), kResultOk);
    EXPECT_EQ(uneven.output[0], uneven.input[0]);
    EXPECT_EQ(uneven.output[1], std::vector<float>(128, 0.25f));
}

// Hosts may call process() with nothing to process, for instance only to deliver parameter
// changes, so such calls must succeed.
TEST_F(PluginHostTest, BlocksWithoutBuffersOrSamplesAreHarmless)
{
    makeDefaultInstance();
    // All fields are zero or null here: no buses, no samples and no context.
    ProcessData empty{};
    EXPECT_EQ(instance->processor()->process(empty), kResultOk);
    AudioBlock<float> block(2, 16);
    ProcessData data = block.processData();
    data.numSamples = 0;
    EXPECT_EQ(instance->processor()->process(data), kResultOk);
    // Only the second input pointer is removed; the first channel must still be copied, which the
    // last check of this test confirms.
    block.inputPointers[1] = nullptr; // a missing channel is skipped
    data = block.processData();
    EXPECT_EQ(instance->processor()->process(data), kResultOk);
    EXPECT_EQ(block.output[0], block.input[0]);
}

// --- parameters ------------------------------------------------------------------------------

TEST_F(PluginHostTest, TheControllerDeclaresTheEightParameters)
{
    makeDefaultInstance();
    IEditController* controller = instance->controller();
    // The row number is also the parameter id, so the order of the table below is part of what is
    // tested.
    struct Expected {
        const char* title;
        const char* shortTitle;
        int steps;
        double defaultValue;
        std::int32_t flags;
    };
    const std::int32_t automate = ParameterInfo::kCanAutomate;
    const std::int32_t list = ParameterInfo::kCanAutomate | ParameterInfo::kIsList;
    // A step count of 32 means 33 positions, Off and 1 to 32; 0 steps means a continuous value and
    // 1 step a switch.
    const Expected expected[] = {
        {"Send", "Send", 1, 1.0, automate},    {"Preset", "Preset", 32, 0.0, list},
        {"Look", "Look", 16, 0.0, list},       {"Intensity", "Intens", 0, 0.0, automate},
        {"Macro 1", "Mac1", 0, 0.0, automate}, {"Macro 2", "Mac2", 0, 0.0, automate},
        {"Macro 3", "Mac3", 0, 0.0, automate}, {"Macro 4", "Mac4", 0, 0.0, automate},
    };
    ASSERT_EQ(controller->getParameterCount(), 8);
    for (int i = 0; i < 8; ++i) {
        ParameterInfo info{};
        ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
        EXPECT_EQ(info.id, static_cast<ParamID>(i));
        EXPECT_EQ(toUtf8(info.title, 128), expected[i].title);
        EXPECT_EQ(toUtf8(info.shortTitle, 128), expected[i].shortTitle);
        EXPECT_EQ(toUtf8(info.units, 128), "");
        EXPECT_EQ(info.stepCount, expected[i].steps);
        EXPECT_EQ(info.defaultNormalizedValue, expected[i].defaultValue);
        EXPECT_EQ(info.unitId, 0);
        EXPECT_EQ(info.flags, expected[i].flags);
        // A new controller must already stand at the declared defaults, before any state is
        // loaded.
        EXPECT_EQ(controller->getParamNormalized(static_cast<ParamID>(i)), expected[i].defaultValue);
    }
    ParameterInfo beyond{};
    EXPECT_NE(controller->getParameterInfo(8, beyond), kResultOk);
    EXPECT_NE(controller->getParameterInfo(-1, beyond), kResultOk);
    // The plug-in has no view of its own, and a host learns this from the null result.
    EXPECT_EQ(controller->createView("editor"), nullptr);
}

// Position k of a list is stored as k / count, so entry 5 of Preset is 5 / 32 = 0.15625 and entry
// 5 of Look is 5 / 16 = 0.3125.
TEST_F(PluginHostTest, PresetAndLookAreListsFromOffToTheirStepCount)
{
    makeDefaultInstance();
    IEditController* controller = instance->controller();
    for (const auto& [id, count] : {std::pair<ParamID, int>{1, 32}, {2, 16}}) {
        std::vector<std::string> entries;
        // The upper bound is inclusive because Off takes position 0 in addition to the numbered
        // entries.
        for (int k = 0; k <= count; ++k) {
            String128 text{};
            ASSERT_EQ(controller->getParamStringByValue(id, double(k) / count, text), kResultOk);
            entries.push_back(toUtf8(text, 128));
            EXPECT_EQ(controller->normalizedParamToPlain(id, double(k) / count), k);
            // Exact equality is intended: both sides must be the same division, so that converting
            // back and forth never drifts.
            EXPECT_EQ(controller->plainParamToNormalized(id, k), double(k) / count);
        }
        EXPECT_EQ(entries.size(), static_cast<std::size_t>(count + 1));
        EXPECT_EQ(entries.front(), "Off");
        EXPECT_EQ(entries.back(), std::to_string(count));
        EXPECT_EQ(entries[5], "5");

        ParamValue value = -1;
        // The text is kept in a string object because the call takes a pointer to non-const
        // characters.
        std::u16string five = u"5";
        ASSERT_EQ(controller->getParamValueByString(id, five.data(), value), kResultOk);
        EXPECT_EQ(value, 5.0 / count);
        std::u16string off = u"Off";
        ASSERT_EQ(controller->getParamValueByString(id, off.data(), value), kResultOk);
        EXPECT_EQ(value, 0.0);
        // Refused are a number one past the end (33 or 17), "0", because position 0 is spelled
        // Off, a fraction, and a word that is no entry.
        for (std::u16string bad :
             {u16(std::to_string(count + 1)), std::u16string(u"0"), std::u16string(u"2.5"), std::u16string(u"loud")}) {
            EXPECT_NE(controller->getParamValueByString(id, bad.data(), value), kResultOk);
        }
    }
    String128 text{};
    controller->getParamStringByValue(0, 1.0, text);
    EXPECT_EQ(toUtf8(text, 128), "On");
    controller->getParamStringByValue(0, 0.0, text);
    EXPECT_EQ(toUtf8(text, 128), "Off");
    // Continuous parameters are shown with four decimals.
    controller->getParamStringByValue(3, 0.25, text);
    EXPECT_EQ(toUtf8(text, 128), "0.2500");

    // Values outside 0 to 1 are clamped and still reported as success; only an unknown id is an
    // error.
    EXPECT_EQ(controller->setParamNormalized(3, 1.5), kResultOk);
    EXPECT_EQ(controller->getParamNormalized(3), 1.0);
    EXPECT_EQ(controller->setParamNormalized(3, -1.0), kResultOk);
    EXPECT_EQ(controller->getParamNormalized(3), 0.0);
    EXPECT_NE(controller->setParamNormalized(8, 0.5), kResultOk);
}

// --- what the sender sends ---------------------------------------------------------------------

TEST_F(PluginHostTest, TheHelloNamesTheKindAndTheHost)
{
    makeDefaultInstance();
    auto hello = receiver.waitFor("/tazu/link/hello", 3s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, osc("/tazu/link/hello", {oscString("VST3"), oscString("Test DAW")}));
}

// The hello carries at most 63 characters of the host name, with a question mark for each
// non-ASCII one. The instances are never started, so creating one is enough for the hello to be
// sent.
TEST_F(PluginHostTest, HostNamesBecomeAsciiAndAHostWithoutNameSendsAnEmptyOne)
{
    struct Case {
        // A function rather than a finished object, so that each case builds its context only when
        // its turn comes.
        std::function<ComPtr<FUnknown>()> context;
        std::string expected;
    };
    auto named = [](std::u16string name) {
        return [name] {
            // The local pointer is gone when the lambda returns; the reference obtained through
            // queryInterface() keeps the host object alive.
            auto app = HostApplication::make(name);
            void* unknown = nullptr;
            app->queryInterface(FUnknown::iid.data(), &unknown);
            return ComPtr<FUnknown>(static_cast<FUnknown*>(unknown));
        };
    };
    const std::vector<Case> cases = {
        {named(u"Räper \u00e9 DAW"), "R?per ? DAW"},
        {named(std::u16string(100, u'x')), std::string(63, 'x')},
        {[] {
             auto bare = BareContext::make();
             void* unknown = nullptr;
             bare->queryInterface(FUnknown::iid.data(), &unknown);
             return ComPtr<FUnknown>(static_cast<FUnknown*>(unknown));
         },
         ""},
        {[] { return ComPtr<FUnknown>(); }, ""},
    };
    for (const auto& c : cases) {
        auto context = c.context();
        auto made = makeInstance(context.get());
        ASSERT_TRUE(made);
        auto hello = receiver.waitFor("/tazu/link/hello", 3s);
        ASSERT_TRUE(hello);
        EXPECT_EQ(*hello, osc("/tazu/link/hello", {oscString("VST3"), oscString(c.expected)}));
        // The sender must be stopped before the socket is emptied, or a late hello with this host
        // name could be taken for the answer to the next case.
        made.reset();
        receiver.drain();
    }
}

// Checks three rules at once: the last point of a queue wins, unknown ids are ignored, and
// messages follow the parameter ids, not the order in which changes were added.
TEST_F(PluginHostTest, ParameterChangesArriveAsOsc)
{
    makeDefaultInstance();
    // Once a hello has arrived the sender is known to be running, so the wait for the messages
    // that follow does not include its start.
    ASSERT_TRUE(receiver.waitFor("/tazu/link/hello", 3s));

    auto changes = ParameterChanges::make();
    changes->add(3, 0, 0.2); // only the last point of a queue counts
    changes->add(3, 20, 0.5);
    changes->add(3, 40, 0.9);
    // 5 / 32 is entry 5 of the list, while the OSC presets count from 0, which gives
    // /tazu/preset/4.
    changes->add(1, 10, 5.0 / 32);
    // Ids 4 to 7 are Macro 1 to Macro 4, so id 6 is sent as macro 3.
    changes->add(6, 0, 0.75);
    changes->add(99, 0, 1.0); // not a parameter of ours
    process(changes.get());
    const std::vector<Bytes> expected = {osc("/tazu/preset/4"), osc("/tazu/intensity", {oscFloat(0.9f)}),
                                         osc("/tazu/macro/3", {oscFloat(0.75f)})};
    EXPECT_EQ(messagesBesidesHello(expected.size()), expected);
}

// A playing block must send tempo, transport and beat in this order. While playing, the beat is
// advanced by the time since the block; when stopped, it is sent exactly as given.
TEST_F(PluginHostTest, TempoTransportAndBeatArriveAsOsc)
{
    makeDefaultInstance();
    ASSERT_TRUE(receiver.waitFor("/tazu/link/hello", 3s));
    ProcessContext context{};
    context.state = ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid |
                    ProcessContext::kTimeSigValid;
    context.tempo = 128.0;
    context.projectTimeMusic = 16.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;
    process(nullptr, nullptr, &context);
    auto bpm = receiver.waitFor("/tazu/bpm", 3s);
    ASSERT_TRUE(bpm);
    EXPECT_EQ(*bpm, osc("/tazu/bpm", {oscFloat(128.0f)}));
    // The deadline has already been reached, so this passes only if the message is waiting right
    // behind the tempo.
    auto playing = receiver.nextMessage(std::chrono::steady_clock::now());
    ASSERT_TRUE(playing);
    EXPECT_EQ(*playing, osc("/tazu/transport", {oscInt(1)}));
    auto moving = receiver.nextMessage(std::chrono::steady_clock::now());
    ASSERT_TRUE(moving);
    ASSERT_EQ(test::oscAddress(*moving), "/tazu/beat");
    float position = 0;
    std::uint32_t bits = 0;
    // An OSC float is big-endian and is the last argument, so its four bytes are read from the
    // end, highest first.
    for (int i = 0; i < 4; ++i) {
        bits = bits << 8 | static_cast<unsigned char>((*moving)[moving->size() - 4 + i]);
    }
    std::memcpy(&position, &bits, 4);
    EXPECT_GE(position, 16.0f); // moved on by the age of the block at 128 bpm
    // The upper limit allows half a beat, which at 128 bpm is about 0.23 s between the block and
    // the message.
    EXPECT_LT(position, 16.5f);

    // Stopping: transport 0 and the position of the block at once.
    context.state = ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid;
    context.projectTimeMusic = 17.5;
    process(nullptr, nullptr, &context);
    auto transport = receiver.waitFor("/tazu/transport", 3s);
    ASSERT_TRUE(transport);
    EXPECT_EQ(*transport, osc("/tazu/transport", {oscInt(0)}));
    auto beat = receiver.waitFor("/tazu/beat", 1s);
    ASSERT_TRUE(beat);
    EXPECT_EQ(*beat, osc("/tazu/beat", {oscFloat(17.5f)}));
}

// Nine events go in and five messages come out, in the order of the events. The cues come on
// different channels, and note events and raw MIDI bytes lead to the same kinds of message.
TEST_F(PluginHostTest, MidiCuesArriveAsOsc)
{
    makeDefaultInstance();
    ASSERT_TRUE(receiver.waitFor("/tazu/link/hello", 3s));
    // A raw program change has a status byte and one data byte. The program number is used as it
    // is, so 5 gives /tazu/preset/5, unlike the Preset parameter, where entry 5 gives 4.
    const std::uint8_t programChange[] = {0xC3, 0x05};
    const std::uint8_t noteOnBytes[] = {0x91, 62, 100};
    // A program change without its data byte, which must be dropped and not read beyond its
    // length.
    const std::uint8_t tooShort[] = {0xC0};
    auto events = EventList::make();
    events->noteOn(0, 36, 0.8f);   // Paint
    events->noteOn(0, 96, 0.001f); // rounds to velocity 0: not a note-on
    events->noteOff(0, 36);
    events->noteOn(2, 40, 0.5f);    // Stargate
    events->data(programChange, 2); // program 5
    events->data(tooShort, 1);
    events->data(noteOnBytes, 3);      // Night Drive
    events->noteOn(9, 96, 1.0f);       // drop impact
    // The pitch is 293; cut down to 8 bits it would become note 37, so the range must be checked
    // before any narrowing.
    events->noteOn(0, 37 + 256, 1.0f); // not a MIDI note
    process(nullptr, events.get());
    const std::vector<Bytes> expected = {
        osc("/tazu/mode", {oscString("Paint")}),
        osc("/tazu/mode", {oscString("Stargate")}),
        osc("/tazu/preset/5"),
        osc("/tazu/mode", {oscString("Night Drive")}),
        osc("/tazu/action/drop-impact"),
    };
    EXPECT_EQ(messagesBesidesHello(expected.size()), expected);
}

// A repeated initialize() must fail and leave the first host in place, whereas after terminate()
// the component may be initialized again with a new one.
TEST_F(PluginHostTest, ASecondInitializeKeepsTheSenderAndTerminateStopsIt)
{
    makeDefaultInstance();
    ASSERT_TRUE(receiver.waitFor("/tazu/link/hello", 3s));
    auto other = HostApplication::make(u"Other");
    EXPECT_NE(instance->component()->initialize(other.get()), kResultOk);
    // The hello repeats as a heartbeat, so a later one shows which host name the sender still
    // uses.
    auto hello = receiver.waitFor("/tazu/link/hello", 3s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, osc("/tazu/link/hello", {oscString("VST3"), oscString("Test DAW")}));

    ASSERT_EQ(instance->component()->terminate(), kResultOk);
    // Messages sent before terminate() may still be queued and have to go first, so that the
    // silence measured next is real.
    receiver.drain();
    EXPECT_TRUE(receiver.collect(1200ms).empty());
    ASSERT_EQ(instance->component()->initialize(other.get()), kResultOk);
    hello = receiver.waitFor("/tazu/link/hello", 3s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, osc("/tazu/link/hello", {oscString("VST3"), oscString("Other")}));
}

// --- saved state -------------------------------------------------------------------------------

TEST_F(PluginHostTest, StateRoundTripsExactly)
{
    makeDefaultInstance();
    // Several values have no exact short form and would lose digits if they passed through a
    // float, so equality here demands full doubles all the way.
    const std::vector<double> values = {0.0, 7.0 / 32, 0.3125, 0.123456789012345, 1.0 / 3, 0.999999, 0.5, 1e-9};
    auto changes = ParameterChanges::make();
    for (ParamID id = 0; id < 8; ++id) {
        changes->add(id, 0, values[id]);
    }
    process(changes.get());
    const auto saved = instance->saveState();
    ASSERT_EQ(saved, stateBytes(kMagic, values));
    // Spells out the header byte by byte, independently of stateBytes(): the magic, lowest byte
    // first, and then the count 8.
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 8), Bytes("1LZT\x08\0\0\0", 8));

    // The second instance is never started; loading and saving must work before processing begins.
    auto fresh = makeInstance(host.get());
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->loadState(saved));
    EXPECT_EQ(fresh->saveState(), saved);
    for (ParamID id = 0; id < 8; ++id) {
        EXPECT_EQ(fresh->controller()->getParamNormalized(id), values[id]);
    }
}

// A valid stream need not hold exactly eight values: surplus ones are ignored, absent ones leave
// their parameters as they were, and each value read is brought into 0 to 1.
TEST_F(PluginHostTest, SetStateClampsAndTakesWhatIsThere)
{
    const std::vector<double> start = {1.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    struct Case {
        const char* name;
        std::vector<unsigned char> stream;
        std::vector<double> expected;
    };
    // In the first case -0.5 becomes 0, 1.7 and 2.0 become 1, and NaN becomes 0. With three values
    // the remaining five keep the 0.5 of the starting state.
    const std::vector<Case> cases = {
        {"clamped",
         stateBytes(kMagic, {-0.5, 1.7, 0.25, std::nan(""), 1.0, 0.0, 0.75, 2.0}),
         {0.0, 1.0, 0.25, 0.0, 1.0, 0.0, 0.75, 1.0}},
        {"ten values",
         stateBytes(kMagic, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}),
         {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}},
        {"three values", stateBytes(kMagic, {0.0, 0.125, 0.25}), {0.0, 0.125, 0.25, 0.5, 0.5, 0.5, 0.5, 0.5}},
        {"no values", stateBytes(kMagic, {}), start},
    };
    makeDefaultInstance();
    const auto startBytes = stateBytes(kMagic, start);
    for (const auto& c : cases) {
        // Each case begins from the same state, because a short stream keeps old values and would
        // otherwise show those of the case before.
        ASSERT_TRUE(instance->loadState(startBytes));
        ASSERT_TRUE(instance->loadState(c.stream)) << c.name;
        EXPECT_EQ(instance->saveState(), stateBytes(kMagic, c.expected)) << c.name;
        // The controller reads the same stream by itself, so it must clamp and fill in by the same
        // rules as the processor.
        EXPECT_EQ(controllerValues(), c.expected) << c.name;
    }
}

// A stream must be checked completely before any value is taken over. Processor and controller are
// tested separately, since each reads the stream on its own.
TEST_F(PluginHostTest, ForeignOrTruncatedStateIsRefusedAndChangesNothing)
{
    const std::vector<double> start = {1.0, 3.0 / 32, 0.5, 0.25, 0.1, 0.2, 0.3, 0.4};
    // The first value, 0.0, differs from the 1.0 in the starting state, so even a partly applied
    // stream would be noticed.
    auto full = stateBytes(kMagic, {0.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
    struct Case {
        const char* name;
        std::vector<unsigned char> stream;
    };
    // The streams fail at different points: a wrong magic, an incomplete header, or fewer bytes
    // than the count demands. Five of eight values, for example, leave 48 bytes where 72 are
    // needed.
    const std::vector<Case> cases = {
        {"other magic", stateBytes(0x545A4C32, {0.0, 0.5, 0.5})},
        {"magic written big-endian",
         [] {
             // Writing the byte-swapped number in little-endian order gives 54 5A 4C 31, the bytes
             // a big-endian writer would have produced for the right magic.
             auto bytes = stateBytes(0x314C5A54, {0.0});
             return bytes;
         }()},
        {"empty", {}},
        {"half a magic", {0x31, 0x4C}},
        {"no count", {0x31, 0x4C, 0x5A, 0x54}},
        {"five of eight values", std::vector<unsigned char>(full.begin(), full.begin() + 8 + 5 * 8)},
        {"last value cut short", std::vector<unsigned char>(full.begin(), full.end() - 1)},
        {"count beyond the data", stateBytes(kMagic, {0.0, 0.5}, 1000)},
    };
    makeDefaultInstance();
    const auto startBytes = stateBytes(kMagic, start);
    // Loaded only once, because none of the refused streams may change anything; the state must
    // still be the same after the last case.
    ASSERT_TRUE(instance->loadState(startBytes));
    for (const auto& c : cases) {
        auto stream = MemoryStream::make(c.stream);
        EXPECT_EQ(instance->component()->setState(stream.get()), kResultFalse) << c.name;
        // setState() may have read part of the stream, and the controller has to see it from the
        // beginning.
        stream->rewind();
        EXPECT_EQ(instance->controller()->setComponentState(stream.get()), kResultFalse) << c.name;
        EXPECT_EQ(instance->saveState(), startBytes) << c.name;
        EXPECT_EQ(controllerValues(), start) << c.name;
    }
    EXPECT_EQ(instance->component()->setState(nullptr), kResultFalse);
    EXPECT_EQ(instance->controller()->setComponentState(nullptr), kResultFalse);
    EXPECT_EQ(instance->component()->getState(nullptr), kResultFalse);
}

// A host passes the component's saved state to the controller so that both show the same values;
// this test does that step by hand.
TEST_F(PluginHostTest, TheControllerFollowsTheProcessorState)
{
    makeDefaultInstance();
    setParameter(3, 0.25);
    const auto saved = instance->saveState();
    auto stream = MemoryStream::make(saved);
    ASSERT_EQ(instance->controller()->setComponentState(stream.get()), kResultOk);
    EXPECT_EQ(instance->controller()->getParamNormalized(3), 0.25);
    // Only the changed parameter differs from the defaults, where Send is 1 and all others are 0.
    EXPECT_EQ(controllerValues(), (std::vector<double>{1.0, 0, 0, 0.25, 0, 0, 0, 0}));
}

} // namespace
} // namespace tazu
