#pragma once
// A small VST 3 host for tests and for trying a bundle by hand: loads a Linux bundle, walks its
// factory, creates a component with its processor and controller, runs blocks, and saves and
// loads state through a memory stream.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link-plugin/vst3/EditController.hpp"
#include "link-plugin/vst3/RefCounted.hpp"

namespace tazu {

// Holds one reference to a VST 3 object and releases it at the end.
template <class Interface> class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(Interface* adopted) : object_(adopted) {}
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComPtr()
    {
        if (object_ != nullptr) {
            object_->release();
        }
    }

    Interface* get() const { return object_; }
    Interface* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    Interface* object_ = nullptr;
};

template <class Interface> ComPtr<Interface> queryAs(vst3::FUnknown* object)
{
    void* found = nullptr;
    if (object == nullptr || object->queryInterface(Interface::iid.data(), &found) != vst3::kResultOk) {
        return {};
    }
    return ComPtr<Interface>(static_cast<Interface*>(found));
}

// A growable byte stream in memory.
class MemoryStream final : public vst3::IBStream, public vst3::RefCounted<MemoryStream> {
public:
    static ComPtr<MemoryStream> make(std::vector<unsigned char> bytes = {});

    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }
    vst3::tresult read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) override;
    vst3::tresult write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten) override;
    vst3::tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) override;
    vst3::tresult tell(std::int64_t* pos) override;

    const std::vector<unsigned char>& bytes() const { return bytes_; }
    void rewind() { position_ = 0; }

private:
    std::vector<unsigned char> bytes_;
    std::size_t position_ = 0;
};

// The host context handed to initialize(): it answers only the host-application interface.
class HostApplication final : public vst3::IHostApplication, public vst3::RefCounted<HostApplication> {
public:
    static ComPtr<HostApplication> make(std::u16string name);

    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }
    vst3::tresult getName(vst3::String128 name) override;
    vst3::tresult createInstance(vst3::TUID, vst3::TUID, void** obj) override;

private:
    std::u16string name_;
};

// A host context without the host-application interface.
class BareContext final : public vst3::FUnknown, public vst3::RefCounted<BareContext> {
public:
    static ComPtr<BareContext> make();
    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }
};

class ParamValueQueue final : public vst3::IParamValueQueue, public vst3::RefCounted<ParamValueQueue> {
public:
    explicit ParamValueQueue(vst3::ParamID id) : id_(id) {}

    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }
    vst3::ParamID getParameterId() override { return id_; }
    std::int32_t getPointCount() override { return static_cast<std::int32_t>(points_.size()); }
    vst3::tresult getPoint(std::int32_t index, std::int32_t& sampleOffset, vst3::ParamValue& value) override;
    vst3::tresult addPoint(std::int32_t sampleOffset, vst3::ParamValue value, std::int32_t& index) override;

private:
    vst3::ParamID id_;
    std::vector<std::pair<std::int32_t, vst3::ParamValue>> points_;
};

class ParameterChanges final : public vst3::IParameterChanges, public vst3::RefCounted<ParameterChanges> {
public:
    static ComPtr<ParameterChanges> make();
    ~ParameterChanges();

    // Adds a point to the queue of `id`, creating the queue when needed.
    void add(vst3::ParamID id, std::int32_t sampleOffset, vst3::ParamValue value);

    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }
    std::int32_t getParameterCount() override { return static_cast<std::int32_t>(queues_.size()); }
    vst3::IParamValueQueue* getParameterData(std::int32_t index) override;
    vst3::IParamValueQueue* addParameterData(const vst3::ParamID& id, std::int32_t& index) override;

private:
    std::vector<ParamValueQueue*> queues_; // each holds one reference
};

class EventList final : public vst3::IEventList, public vst3::RefCounted<EventList> {
public:
    static ComPtr<EventList> make();

    void noteOn(int channel, int pitch, float velocity);
    void noteOff(int channel, int pitch);
    // A raw MIDI data event; the bytes must outlive the process call.
    void data(const std::uint8_t* bytes, std::uint32_t size);

    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }
    std::int32_t getEventCount() override { return static_cast<std::int32_t>(events_.size()); }
    vst3::tresult getEvent(std::int32_t index, vst3::Event& e) override;
    vst3::tresult addEvent(vst3::Event& e) override;

private:
    std::vector<vst3::Event> events_;
};

// Audio buffers of one block: one input and one output bus, `Sample` float or double.
template <class Sample> struct AudioBlock {
    AudioBlock(int channels, int frames);

    // The process data of this block; `inPlace` hands the input buffers as output buffers too.
    vst3::ProcessData processData(bool inPlace = false);

    int frames;
    std::vector<std::vector<Sample>> input;
    std::vector<std::vector<Sample>> output;
    std::vector<Sample*> inputPointers;
    std::vector<Sample*> outputPointers;
    vst3::AudioBusBuffers inputBus{};
    vst3::AudioBusBuffers outputBus{};
};

// A loaded bundle: the shared object, its entry and exit, and its factory.
class Vst3Module {
public:
    // The shared object of a Linux bundle: Contents/<machine>-linux/<bundle name>.so.
    static std::string sharedObjectPath(const std::string& bundlePath);
    static std::unique_ptr<Vst3Module> load(const std::string& bundlePath, std::string& error);
    Vst3Module() = default;
    ~Vst3Module();
    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    vst3::IPluginFactory* factory() const { return factory_.get(); }
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    ComPtr<vst3::IPluginFactory> factory_;
};

// One plug-in instance as a host builds it: the component, its processor and its controller.
class PluginInstance {
public:
    // Creates and initialises the component of class `cid` and its controller; null on failure.
    static std::unique_ptr<PluginInstance> create(const Vst3Module& module, const vst3::Uid& cid,
                                                  vst3::FUnknown* context, std::string& error);
    PluginInstance() = default;
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    vst3::IComponent* component() const { return component_.get(); }
    vst3::IAudioProcessor* processor() const { return processor_.get(); }
    vst3::IEditController* controller() const { return controller_.get(); }

    // setupProcessing, setActive(true) and setProcessing(true).
    bool start(std::int32_t sampleSize, std::int32_t maxFrames, double sampleRate);
    // Saves the component's state and hands it to the controller, as hosts do after loading.
    std::vector<unsigned char> saveState();
    bool loadState(const std::vector<unsigned char>& bytes);

private:
    ComPtr<vst3::IComponent> component_;
    ComPtr<vst3::IAudioProcessor> processor_;
    ComPtr<vst3::IEditController> controller_;
    bool started_ = false;
};

std::string toUtf8(const vst3::TChar* text, std::size_t capacity);

} // namespace tazu
