// tazu-vst3-host: loads a VST 3 bundle and shows what a host sees: the factory, its classes, and
// for every audio module its buses and parameters; then runs blocks of audio through it and
// saves and reloads its state.
//
//   tazu-vst3-host <bundle.vst3> [--blocks N] [--tempo BPM] [--save FILE] [--load FILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/vst3host/Vst3Host.hpp"

using namespace tazu;
using namespace tazu::vst3;

namespace {

// An empty file name means that the step is skipped; the bundle is the one required value.
struct Options {
    std::string bundle;
    int blocks = 100;
    double tempo = 120.0;
    std::string saveFile;
    std::string loadFile;
};

// Accepts options and the bundle in either order. An unknown option, an option at the end without
// its value, or a second bundle path reaches the last branch and fails the parse.
bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--blocks" && hasValue) {
            // The increment consumes the value, so the loop does not take it for the bundle path.
            options.blocks = std::atoi(argv[++i]);
        } else if (arg == "--tempo" && hasValue) {
            options.tempo = std::atof(argv[++i]);
        } else if (arg == "--save" && hasValue) {
            options.saveFile = argv[++i];
        } else if (arg == "--load" && hasValue) {
            options.loadFile = argv[++i];
        } else if (options.bundle.empty() && arg.rfind("--", 0) != 0) {
            options.bundle = arg;
        } else {
            return false;
        }
    }
    return !options.bundle.empty();
}

// The ID is 16 raw bytes that may include zeros, so it is read by count and not as a C string.
std::string hexId(const char* cid)
{
    std::string text;
    char byte[3];
    for (int i = 0; i < 16; ++i) {
        // The cast prevents sign extension: where char is signed, the byte 0xAB would otherwise be
        // widened to FFFFFFAB, and the three-character buffer would keep only "FF".
        std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(cid[i]));
        text += byte;
    }
    return text;
}

void printBuses(IComponent* component)
{
    for (std::int32_t type : {kAudio, kEvent}) {
        for (std::int32_t dir : {kInput, kOutput}) {
            for (std::int32_t i = 0; i < component->getBusCount(type, dir); ++i) {
                BusInfo bus{};
                if (component->getBusInfo(type, dir, i, bus) == kResultOk) {
                    std::printf("  bus %s %s %d: \"%s\" channels %d flags %u\n", type == kAudio ? "audio" : "event",
                                dir == kInput ? "in" : "out", i, toUtf8(bus.name, 128).c_str(), bus.channelCount,
                                bus.flags);
                }
            }
        }
    }
}

// Shows each parameter with its current value, so a state loaded beforehand is visible in the
// output.
void printParameters(IEditController* controller)
{
    for (std::int32_t i = 0; i < controller->getParameterCount(); ++i) {
        ParameterInfo info{};
        if (controller->getParameterInfo(i, info) != kResultOk) {
            continue;
        }
        // Starts zeroed, so the text prints as empty if the controller writes no string.
        String128 value{};
        controller->getParamStringByValue(info.id, controller->getParamNormalized(info.id), value);
        std::printf("  parameter %u: \"%s\" (\"%s\") steps %d default %g flags %d value %s\n", info.id,
                    toUtf8(info.title, 128).c_str(), toUtf8(info.shortTitle, 128).c_str(), info.stepCount,
                    info.defaultNormalizedValue, info.flags, toUtf8(value, 128).c_str());
    }
}

// Checks that audio passes through bit for bit. A block counts as changed if even one sample
// differs, so a plug-in that alters or delays the signal makes this return false.
bool runBlocks(PluginInstance& instance, const Options& options)
{
    constexpr int kFrames = 512;
    constexpr double kRate = 48000.0;
    if (!instance.start(kSample32, kFrames, kRate)) {
        std::fprintf(stderr, "the processor refuses 32-bit processing\n");
        return false;
    }
    AudioBlock<float> block(2, kFrames);
    ProcessContext context{};
    // The valid bits tell the plug-in which context fields it may use; tempo and projectTimeMusic
    // would be ignored without theirs.
    context.state = ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid;
    context.sampleRate = kRate;
    context.tempo = options.tempo;
    int mismatches = 0;
    for (int b = 0; b < options.blocks; ++b) {
        // The input is refilled for each block, with the same ramp in both channels. Values run
        // from 0 to 96/97, and because 97 does not divide 512, the phase shifts between blocks:
        // block 1 starts at 512 % 97 = 27, or about 0.278. Output left over from the previous
        // block therefore does not match.
        for (auto& channel : block.input) {
            for (int f = 0; f < kFrames; ++f) {
                channel[static_cast<std::size_t>(f)] = static_cast<float>((b * kFrames + f) % 97) / 97.0f;
            }
        }
        context.projectTimeSamples = static_cast<std::int64_t>(b) * kFrames;
        // Converts samples to seconds and then to quarter notes. Block 75 at 120 BPM starts at
        // sample 38400, which is 0.8 seconds or 1.6 quarter notes.
        context.projectTimeMusic = static_cast<double>(context.projectTimeSamples) / kRate * options.tempo / 60.0;
        ProcessData data = block.processData();
        // processData returns a fresh structure without a context, so it is attached for every
        // block.
        data.processContext = &context;
        instance.processor()->process(data);
        mismatches += block.input != block.output ? 1 : 0;
    }
    std::printf("ran %d blocks of %d frames; %d came out changed\n", options.blocks, kFrames, mismatches);
    return mismatches == 0;
}

// If the path cannot be opened, the stream is already in a failed state, the write does nothing
// and the result is false.
bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

// Exits with 2 for bad arguments, 1 if the module or a later step fails, and 0 otherwise.
int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s <bundle.vst3> [--blocks N] [--tempo BPM] [--save FILE] [--load FILE]\n",
                     argv[0]);
        return 2;
    }
    std::string error;
    auto module = Vst3Module::load(options.bundle, error);
    if (!module) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    PFactoryInfo factoryInfo{};
    module->factory()->getFactoryInfo(&factoryInfo);
    std::printf("factory: vendor \"%s\" url \"%s\" email \"%s\" flags %d\n", factoryInfo.vendor, factoryInfo.url,
                factoryInfo.email, factoryInfo.flags);
    // Declared after `module`, so it is destroyed first and releases its factory reference while
    // the shared object is still loaded. Class details are read only through this interface.
    auto factory2 = queryAs<IPluginFactory2>(module->factory());
    bool ok = true;
    for (std::int32_t i = 0; i < module->factory()->countClasses(); ++i) {
        PClassInfo2 info{};
        if (!factory2 || factory2->getClassInfo2(i, &info) != kResultOk) {
            continue;
        }
        std::printf("class %d: %s \"%s\" category \"%s\" sub-categories \"%s\" version \"%s\" sdk \"%s\" flags %u\n", i,
                    hexId(info.cid).c_str(), info.name, info.category, info.subCategories, info.version,
                    info.sdkVersion, info.classFlags);
        // Only classes of this category are components to instantiate. A controller class is
        // skipped here, since PluginInstance::create finds it through its component.
        if (std::strcmp(info.category, "Audio Module Class") != 0) {
            continue;
        }
        Uid cid{};
        std::memcpy(cid.bytes, info.cid, 16);
        // Declared before `instance`, so the context outlives the component and the controller
        // that were initialised with it.
        auto host = HostApplication::make(u"tazu-vst3-host");
        auto instance = PluginInstance::create(*module, cid, host.get(), error);
        if (!instance) {
            std::fprintf(stderr, "%s\n", error.c_str());
            // One failing class marks the whole run as failed, but the remaining classes are still
            // tried.
            ok = false;
            continue;
        }
        printBuses(instance->component());
        if (!options.loadFile.empty()) {
            std::ifstream in(options.loadFile, std::ios::binary);
            // The stream-buffer iterators read raw bytes, whitespace included. The extra
            // parentheses keep the line from being parsed as a function declaration.
            std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const bool loaded = instance->loadState(bytes);
            std::printf("state %s: %s\n", options.loadFile.c_str(), loaded ? "loaded" : "refused");
            ok = ok && loaded;
        }
        printParameters(instance->controller());
        // runBlocks stands on the left so that it runs even when `ok` is already false.
        ok = runBlocks(*instance, options) && ok;
        if (!options.saveFile.empty()) {
            // The state is taken after the blocks, while the instance is still active, so it
            // includes whatever processing changed in it.
            const bool saved = writeFile(options.saveFile, instance->saveState());
            std::printf("state saved to %s: %s\n", options.saveFile.c_str(), saved ? "yes" : "no");
            ok = ok && saved;
        }
    }
    return ok ? 0 : 1;
}
