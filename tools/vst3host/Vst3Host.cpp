/*
 * Loads a VST 3 bundle with dlopen, builds a component, its processor and its controller from the
 * bundle's factory, and supplies the objects a plug-in calls back into: streams, contexts,
 * parameter queues and event lists. Those objects are reference counted, and the make functions
 * return them in a ComPtr that owns one reference. A caller loads the module first, creates
 * instances from it, starts them and then passes them blocks. Teardown runs the other way, because
 * the code behind the instances and the factory lives in the shared object and must not be called
 * after dlclose.
 */
#include "tools/vst3host/Vst3Host.hpp"

#include <algorithm>
#include <cstring>

#include <dlfcn.h>
#include <sys/utsname.h>

namespace tazu {

using namespace vst3;

namespace {

// Answers FUnknown and the object's own interface; everything else is refused.
template <class Interface> tresult answerQuery(Interface* self, const TUID interfaceId, void** obj)
{
    if (obj == nullptr) {
        return kInvalidArgument;
    }
    if (FUnknown::iid.matches(interfaceId) || Interface::iid.matches(interfaceId)) {
        // The caller receives a reference of its own and must release it; queryAs does so by
        // adopting the pointer into a ComPtr.
        self->addRef();
        *obj = self;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// Ownership passes from the unique_ptr to the reference count. ComPtr adopts the pointer without
// addRef, so it takes over the reference a new object starts with, and the last release ends the
// object.
template <class Object, class... Args> ComPtr<Object> makeObject(Args&&... args)
{
    return ComPtr<Object>(std::make_unique<Object>(std::forward<Args>(args)...).release());
}

} // namespace

// --- stream -----------------------------------------------------------------------------------

ComPtr<MemoryStream> MemoryStream::make(std::vector<unsigned char> bytes)
{
    // The position starts at 0, so a reader begins at the first of the given bytes.
    auto stream = makeObject<MemoryStream>();
    stream->bytes_ = std::move(bytes);
    return stream;
}

tresult MemoryStream::queryInterface(const TUID interfaceId, void** obj)
{
    return answerQuery<IBStream>(this, interfaceId, obj);
}

// A request past the end is shortened and still succeeds, so callers must look at numBytesRead to
// notice the end. With 10 bytes and position 8, asking for 4 copies 2 and leaves the position at
// 10; the next read returns 0 bytes.
tresult MemoryStream::read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead)
{
    if (numBytes < 0 || (buffer == nullptr && numBytes > 0)) {
        return kInvalidArgument;
    }
    // The subtraction cannot wrap, because seek, write and read all keep position_ at or below
    // bytes_.size().
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(numBytes), bytes_.size() - position_);
    // With nothing to copy, the buffer or the vector's data pointer may be null, which memcpy does
    // not accept even for a zero length.
    if (count > 0) {
        std::memcpy(buffer, bytes_.data() + position_, count);
    }
    position_ += count;
    if (numBytesRead != nullptr) {
        *numBytesRead = static_cast<std::int32_t>(count);
    }
    return kResultOk;
}

// Overwrites from the current position and grows the vector only by what does not fit. With 10
// bytes and position 8, writing 4 replaces the last two, extends the size to 12 and leaves the
// position at 12.
tresult MemoryStream::write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten)
{
    if (numBytes < 0 || (buffer == nullptr && numBytes > 0)) {
        return kInvalidArgument;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (position_ + static_cast<std::size_t>(numBytes) > bytes_.size()) {
        bytes_.resize(position_ + static_cast<std::size_t>(numBytes));
    }
    std::copy(bytes, bytes + numBytes, bytes_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += static_cast<std::size_t>(numBytes);
    if (numBytesWritten != nullptr) {
        *numBytesWritten = numBytes;
    }
    return kResultOk;
}

// Moves to an absolute target computed from the chosen base. In a stream of 10 bytes, mode
// kIBSeekEnd with pos -4 gives 6. On failure neither the position nor the result changes.
tresult MemoryStream::seek(std::int64_t pos, std::int32_t mode, std::int64_t* result)
{
    std::int64_t base = 0;
    if (mode == kIBSeekCur) {
        base = static_cast<std::int64_t>(position_);
    } else if (mode == kIBSeekEnd) {
        base = static_cast<std::int64_t>(bytes_.size());
    } else if (mode != kIBSeekSet) {
        return kInvalidArgument;
    }
    const std::int64_t target = base + pos;
    // The end itself is a valid target, so that a write can append there; anything beyond it is
    // refused, which keeps the invariant that read relies on.
    if (target < 0 || target > static_cast<std::int64_t>(bytes_.size())) {
        return kInvalidArgument;
    }
    position_ = static_cast<std::size_t>(target);
    if (result != nullptr) {
        *result = target;
    }
    return kResultOk;
}

tresult MemoryStream::tell(std::int64_t* pos)
{
    if (pos == nullptr) {
        return kInvalidArgument;
    }
    *pos = static_cast<std::int64_t>(position_);
    return kResultOk;
}

// --- host context -----------------------------------------------------------------------------

ComPtr<HostApplication> HostApplication::make(std::u16string name)
{
    auto app = makeObject<HostApplication>();
    app->name_ = std::move(name);
    return app;
}

tresult HostApplication::queryInterface(const TUID interfaceId, void** obj)
{
    return answerQuery<IHostApplication>(this, interfaceId, obj);
}

tresult HostApplication::getName(String128 name)
{
    // String128 holds 128 units, so at most 127 are copied and the last place stays free for the
    // terminator.
    const std::size_t n = std::min<std::size_t>(name_.size(), 127);
    std::copy(name_.begin(), name_.begin() + static_cast<std::ptrdiff_t>(n), name);
    name[n] = 0;
    return kResultOk;
}

// This host creates no objects for plug-ins. The output is cleared so that a caller ignoring the
// result does not use a stale pointer.
tresult HostApplication::createInstance(TUID, TUID, void** obj)
{
    if (obj != nullptr) {
        *obj = nullptr;
    }
    return kNotImplemented;
}

ComPtr<BareContext> BareContext::make()
{
    return makeObject<BareContext>();
}

tresult BareContext::queryInterface(const TUID interfaceId, void** obj)
{
    return answerQuery<FUnknown>(this, interfaceId, obj);
}

// --- parameter changes ------------------------------------------------------------------------

tresult ParamValueQueue::queryInterface(const TUID interfaceId, void** obj)
{
    return answerQuery<IParamValueQueue>(this, interfaceId, obj);
}

// A bad index leaves both output arguments untouched.
tresult ParamValueQueue::getPoint(std::int32_t index, std::int32_t& sampleOffset, ParamValue& value)
{
    if (index < 0 || index >= getPointCount()) {
        return kInvalidArgument;
    }
    sampleOffset = points_[static_cast<std::size_t>(index)].first;
    value = points_[static_cast<std::size_t>(index)].second;
    return kResultOk;
}

// Points stay in the order they were added: they are neither sorted by offset nor merged when two
// share one. A caller that needs rising offsets must add them that way.
tresult ParamValueQueue::addPoint(std::int32_t sampleOffset, ParamValue value, std::int32_t& index)
{
    points_.emplace_back(sampleOffset, value);
    index = getPointCount() - 1;
    return kResultOk;
}

ComPtr<ParameterChanges> ParameterChanges::make()
{
    return makeObject<ParameterChanges>();
}

ParameterChanges::~ParameterChanges()
{
    // Drops only the list's own reference, so a queue that someone else has retained outlives the
    // list.
    for (ParamValueQueue* queue : queues_) {
        queue->release();
    }
}

void ParameterChanges::add(ParamID id, std::int32_t sampleOffset, ParamValue value)
{
    // The variable first receives the queue's index and then the point's index; neither is needed
    // here.
    std::int32_t index = 0;
    addParameterData(id, index)->addPoint(sampleOffset, value, index);
}

tresult ParameterChanges::queryInterface(const TUID interfaceId, void** obj)
{
    return answerQuery<IParameterChanges>(this, interfaceId, obj);
}

// The returned pointer is borrowed: no reference is added, so the caller must not release it
// without an addRef of its own.
IParamValueQueue* ParameterChanges::getParameterData(std::int32_t index)
{
    if (index < 0 || index >= getParameterCount()) {
        return nullptr;
    }
    return queues_[static_cast<std::size_t>(index)];
}

// Keeps one queue for each parameter ID by searching the existing ones first. Adding IDs 7, 9 and
// 7 yields indexes 0, 1 and 0, the last call returning the first queue again. The pointer is
// borrowed, as in getParameterData.
IParamValueQueue* ParameterChanges::addParameterData(const ParamID& id, std::int32_t& index)
{
    for (std::size_t i = 0; i < queues_.size(); ++i) {
        if (queues_[i]->getParameterId() == id) {
            index = static_cast<std::int32_t>(i);
            return queues_[i];
        }
    }
    // The raw pointer keeps the new object's first reference, which the destructor gives back.
    queues_.push_back(std::make_unique<ParamValueQueue>(id).release());
    index = getParameterCount() - 1;
    return queues_.back();
}

// --- events -----------------------------------------------------------------------------------

ComPtr<EventList> EventList::make()
{
    return makeObject<EventList>();
}

void EventList::noteOn(int channel, int pitch, float velocity)
{
    // Value initialisation zeroes the event, so the fields not set below keep a defined value.
    Event e{};
    e.type = Event::kNoteOnEvent;
    e.noteOn.channel = static_cast<std::int16_t>(channel);
    e.noteOn.pitch = static_cast<std::int16_t>(pitch);
    e.noteOn.velocity = velocity;
    // In VST 3 a note ID of -1 means that none is assigned, so the note is matched by channel and
    // pitch. noteOff uses the same value to pair with it.
    e.noteOn.noteId = -1;
    events_.push_back(e);
}

void EventList::noteOff(int channel, int pitch)
{
    Event e{};
    e.type = Event::kNoteOffEvent;
    e.noteOff.channel = static_cast<std::int16_t>(channel);
    e.noteOff.pitch = static_cast<std::int16_t>(pitch);
    e.noteOff.noteId = -1;
    events_.push_back(e);
}

void EventList::data(const std::uint8_t* bytes, std::uint32_t size)
{
    Event e{};
    e.type = Event::kDataEvent;
    e.data.size = size;
    e.data.type = DataEvent::kMidiSysEx;
    e.data.bytes = bytes;
    events_.push_back(e);
}

tresult EventList::queryInterface(const TUID interfaceId, void** obj)
{
    return answerQuery<IEventList>(this, interfaceId, obj);
}

tresult EventList::getEvent(std::int32_t index, Event& e)
{
    if (index < 0 || index >= getEventCount()) {
        return kInvalidArgument;
    }
    e = events_[static_cast<std::size_t>(index)];
    return kResultOk;
}

tresult EventList::addEvent(Event& e)
{
    events_.push_back(e);
    return kResultOk;
}

// --- audio ------------------------------------------------------------------------------------

template <class Sample>
AudioBlock<Sample>::AudioBlock(int channels, int frameCount)
    : frames(frameCount), input(static_cast<std::size_t>(channels), std::vector<Sample>(frameCount)),
      output(static_cast<std::size_t>(channels), std::vector<Sample>(frameCount))
{
    // The pointer tables refer to the storage of the channel vectors. Samples may be changed
    // freely, but resizing a channel would leave its entry dangling.
    for (int c = 0; c < channels; ++c) {
        inputPointers.push_back(input[static_cast<std::size_t>(c)].data());
        outputPointers.push_back(output[static_cast<std::size_t>(c)].data());
    }
}

// Fills the bus structures and returns a description that points into this block, so the block
// must stay alive and in place while the result is used.
template <class Sample> ProcessData AudioBlock<Sample>::processData(bool inPlace)
{
    inputBus.numChannels = static_cast<std::int32_t>(input.size());
    outputBus.numChannels = static_cast<std::int32_t>(output.size());
    Sample** in = inputPointers.data();
    // In place, the plug-in writes its result over `input`, and `output` is left as it was.
    Sample** out = inPlace ? inputPointers.data() : outputPointers.data();
    // The sample type picks the pointer member at compile time, since assigning a float table to
    // the double member would not compile. It must agree with symbolicSampleSize below.
    if constexpr (sizeof(Sample) == 8) {
        inputBus.channelBuffers64 = in;
        outputBus.channelBuffers64 = out;
    } else {
        inputBus.channelBuffers32 = in;
        outputBus.channelBuffers32 = out;
    }
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = sizeof(Sample) == 8 ? kSample64 : kSample32;
    data.numSamples = frames;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inputBus;
    data.outputs = &outputBus;
    return data;
}

// The member templates are defined in this source file, so other files can link only against the
// sample types instantiated here.
template struct AudioBlock<float>;
template struct AudioBlock<double>;

// --- module -----------------------------------------------------------------------------------

std::string Vst3Module::sharedObjectPath(const std::string& bundlePath)
{
    std::string bundle = bundlePath;
    // Trailing slashes would leave the name empty. A lone "/" is kept.
    while (bundle.size() > 1 && bundle.back() == '/') {
        bundle.pop_back();
    }
    // Without a slash, find_last_of returns npos, and npos + 1 wraps to 0, so the whole string is
    // the name.
    std::string name = bundle.substr(bundle.find_last_of('/') + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0) {
        name.resize(name.size() - 5);
    }
    utsname machine{};
    uname(&machine);
    return bundle + "/Contents/" + machine.machine + "-linux/" + name + ".so";
}

std::unique_ptr<Vst3Module> Vst3Module::load(const std::string& bundlePath, std::string& error)
{
    const std::string path = sharedObjectPath(bundlePath);
    auto module = std::make_unique<Vst3Module>();
    // RTLD_NOW resolves function symbols here, so a missing one fails the load instead of a later
    // call. RTLD_LOCAL keeps the bundle's symbols from serving libraries loaded afterwards.
    module->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle_ == nullptr) {
        error = std::string("cannot load ") + path + ": " + dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<ModuleEntryProc>(module->symbol("ModuleEntry"));
    auto getFactory = reinterpret_cast<GetFactoryProc>(module->symbol("GetPluginFactory"));
    if (entry == nullptr || getFactory == nullptr) {
        error = "the shared object lacks ModuleEntry or GetPluginFactory";
        return nullptr;
    }
    // The entry function must run before the factory is requested, as it sets up the module.
    if (!entry(module->handle_)) {
        error = "ModuleEntry failed";
        return nullptr;
    }
    module->factory_ = ComPtr<IPluginFactory>(getFactory());
    if (!module->factory_) {
        error = "GetPluginFactory returned no factory";
        return nullptr;
    }
    return module;
}

Vst3Module::~Vst3Module()
{
    if (handle_ == nullptr) {
        return;
    }
    // Assigning swaps the old factory into the temporary, which releases it at the end of this
    // statement. That has to happen while the shared object is still mapped and before ModuleExit;
    // leaving it to the member's destructor would call into unloaded code.
    factory_ = ComPtr<IPluginFactory>();
    if (auto exit = reinterpret_cast<ModuleExitProc>(symbol("ModuleExit"))) {
        exit();
    }
    dlclose(handle_);
}

void* Vst3Module::symbol(const char* name) const
{
    return dlsym(handle_, name);
}

// --- instance ---------------------------------------------------------------------------------

std::unique_ptr<PluginInstance> PluginInstance::create(const Vst3Module& module, const Uid& cid, FUnknown* context,
                                                       std::string& error)
{
    // An early return destroys this partly built object, and its destructor then terminates a
    // component that already exists.
    auto instance = std::make_unique<PluginInstance>();
    void* object = nullptr;
    // Asking for IComponent::iid is what makes the cast from void* below valid. Success with a
    // null object also counts as failure.
    if (module.factory()->createInstance(cid.data(), IComponent::iid.data(), &object) != kResultOk || !object) {
        error = "the factory cannot create the component";
        return nullptr;
    }
    instance->component_ = ComPtr<IComponent>(static_cast<IComponent*>(object));
    if (instance->component_->initialize(context) != kResultOk) {
        error = "the component refuses to initialise";
        return nullptr;
    }
    // The processor is another interface of the component, not a second object from the factory,
    // so it needs no initialize or terminate of its own.
    instance->processor_ = queryAs<IAudioProcessor>(instance->component_.get());
    if (!instance->processor_) {
        error = "the component has no audio processor";
        return nullptr;
    }
    TUID controllerId = {};
    // The controller is a separate class here, so a component that reports no controller class is
    // refused.
    if (instance->component_->getControllerClassId(controllerId) != kResultOk) {
        error = "the component names no controller";
        return nullptr;
    }
    object = nullptr;
    if (module.factory()->createInstance(controllerId, IEditController::iid.data(), &object) != kResultOk || !object) {
        error = "the factory cannot create the controller";
        return nullptr;
    }
    instance->controller_ = ComPtr<IEditController>(static_cast<IEditController*>(object));
    if (instance->controller_->initialize(context) != kResultOk) {
        error = "the controller refuses to initialise";
        return nullptr;
    }
    return instance;
}

PluginInstance::~PluginInstance()
{
    // Undoes start in reverse: processing stops before the component is deactivated, and both
    // precede terminate. The ComPtr members drop their references only after this body.
    if (started_) {
        processor_->setProcessing(0);
        component_->setActive(0);
    }
    if (controller_) {
        controller_->terminate();
    }
    if (component_) {
        component_->terminate();
    }
}

bool PluginInstance::start(std::int32_t sampleSize, std::int32_t maxFrames, double sampleRate)
{
    ProcessSetup setup{kRealtime, sampleSize, maxFrames, sampleRate};
    // Setup comes before activation, because VST 3 allows setupProcessing only while the component
    // is inactive.
    if (processor_->setupProcessing(setup) != kResultOk || component_->setActive(1) != kResultOk) {
        return false;
    }
    // The result is not checked, so a processor that does not implement this call still starts.
    processor_->setProcessing(1);
    started_ = true;
    return true;
}

// An empty result can mean either that getState failed or that the component wrote nothing.
std::vector<unsigned char> PluginInstance::saveState()
{
    auto stream = MemoryStream::make();
    if (component_->getState(stream.get()) != kResultOk) {
        return {};
    }
    return stream->bytes();
}

bool PluginInstance::loadState(const std::vector<unsigned char>& bytes)
{
    auto stream = MemoryStream::make(bytes);
    if (component_->setState(stream.get()) != kResultOk) {
        return false;
    }
    // The component's read moved the shared position, so without this the controller would start
    // reading where the component stopped. If the controller then refuses, the component still
    // keeps the new state.
    stream->rewind();
    return controller_->setComponentState(stream.get()) == kResultOk;
}

// Stops at a terminator or after `capacity` units, so a full array without a terminator is not
// overrun.
std::string toUtf8(const TChar* text, std::size_t capacity)
{
    std::string out;
    for (std::size_t i = 0; i < capacity && text[i] != 0; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9. The branch below uses three bytes
            // with 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace tazu
