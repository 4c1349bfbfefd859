/*
 * Describes the plug-in's classes to the host and creates them, both from the one table kClasses.
 * A host gets the static factory from GetPluginFactory, reads class records by index, and then
 * passes a class id to createInstance. The three record getters share fillClassInfo, so what they
 * report about a class agrees.
 */
#include "link-plugin/PluginFactory.hpp"

#include <array>
#include <type_traits>

#include "link-plugin/Controller.hpp"
#include "link-plugin/LinkParams.hpp"
#include "link-plugin/Processor.hpp"
#include "link-plugin/VstText.hpp"

namespace tazu {

using namespace vst3;

namespace {

constexpr std::uint32_t kDistributable = 1 << 0; // processor and controller may run apart

// One row per class. create returns a new object whose creation reference the caller must release.
struct ClassEntry {
    const Uid* cid;
    const char* category;
    const char* name;
    std::uint32_t classFlags;
    const char* subCategories;
    FUnknown* (*create)(void*);
};

// The row number is the index a host passes to the class-info calls, while createInstance searches
// by id and does not depend on the order.
const std::array<ClassEntry, 2> kClasses = {{
    {&kProcessorUID, "Audio Module Class", "TAZU Link", kDistributable, "Fx|Analyzer", &Processor::createInstance},
    {&kControllerUID, "Component Controller Class", "TAZU Link Controller", 0, "", &Controller::createInstance},
}};

constexpr const char* kVendor = "TAZU";
constexpr const char* kVendorURL = "https://tazu.app";
constexpr const char* kVendorEmail = "support@tazu.app";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kSdkVersion = "VST 3.8.1";

// Gives null outside 0..1, which fillClassInfo turns into kInvalidArgument. The sign is tested
// before the cast, since -1 would become a huge unsigned index.
const ClassEntry* classAt(std::int32_t index)
{
    if (index < 0 || index >= static_cast<std::int32_t>(kClasses.size())) {
        return nullptr;
    }
    return &kClasses[static_cast<std::size_t>(index)];
}

// N comes from the field's own declaration, so the copy limit follows the record. The overload for
// TChar lets fillClassInfo treat char and UTF-16 fields alike.
template <std::size_t N> void setText(char (&field)[N], const char* text)
{
    copyToField(field, N, text);
}

template <std::size_t N> void setText(TChar (&field)[N], const char* text)
{
    copyToUtf16(field, N, text);
}

// Fills the fields a class-info record of any of the three kinds has.
template <class Info> tresult fillClassInfo(const ClassEntry* entry, Info* info)
{
    if (entry == nullptr || info == nullptr) {
        return kInvalidArgument;
    }
    entry->cid->copyTo(info->cid);
    info->cardinality = PClassInfo::kManyInstances;
    setText(info->category, entry->category);
    setText(info->name, entry->name);
    // PClassInfo lacks these fields, so the branch has to vanish at compile time; a plain if would
    // not compile for it.
    if constexpr (!std::is_same_v<Info, PClassInfo>) {
        info->classFlags = entry->classFlags;
        setText(info->subCategories, entry->subCategories);
        setText(info->vendor, ""); // the factory's vendor applies
        setText(info->version, kVersion);
        setText(info->sdkVersion, kSdkVersion);
    }
    return kResultOk;
}

} // namespace

PluginFactory& PluginFactory::shared()
{
    static PluginFactory factory;
    return factory;
}

tresult PluginFactory::queryInterface(const TUID interfaceId, void** obj)
{
    if (obj == nullptr) {
        return kInvalidArgument;
    }
    // One pointer serves all four ids, because each factory interface extends the one before it.
    if (FUnknown::iid.matches(interfaceId) || IPluginFactory::iid.matches(interfaceId) ||
        IPluginFactory2::iid.matches(interfaceId) || IPluginFactory3::iid.matches(interfaceId)) {
        *obj = static_cast<IPluginFactory3*>(this);
        addRef();
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// The factory is a static object: references are counted for the host's sake only.
std::uint32_t PluginFactory::addRef()
{
    return ++references_;
}

std::uint32_t PluginFactory::release()
{
    // A release at count 0 returns 0, and reaching 0 deletes nothing.
    return references_ > 0 ? --references_ : 0;
}

tresult PluginFactory::getFactoryInfo(PFactoryInfo* info)
{
    if (info == nullptr) {
        return kInvalidArgument;
    }
    copyToField(info->vendor, sizeof info->vendor, kVendor);
    copyToField(info->url, sizeof info->url, kVendorURL);
    copyToField(info->email, sizeof info->email, kVendorEmail);
    info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
}

std::int32_t PluginFactory::countClasses()
{
    return static_cast<std::int32_t>(kClasses.size());
}

tresult PluginFactory::getClassInfo(std::int32_t index, PClassInfo* info)
{
    return fillClassInfo(classAt(index), info);
}

tresult PluginFactory::getClassInfo2(std::int32_t index, PClassInfo2* info)
{
    return fillClassInfo(classAt(index), info);
}

tresult PluginFactory::getClassInfoUnicode(std::int32_t index, PClassInfoW* info)
{
    return fillClassInfo(classAt(index), info);
}

tresult PluginFactory::createInstance(FIDString cid, FIDString interfaceId, void** obj)
{
    if (obj == nullptr) {
        return kInvalidArgument;
    }
    *obj = nullptr;
    for (const ClassEntry& entry : kClasses) {
        if (!entry.cid->matches(cid)) {
            continue;
        }
        // The new object starts with its creation reference, and a successful query adds the
        // host's. Releasing the first on both paths leaves the host as sole owner on success and
        // keeps no reference on failure.
        FUnknown* instance = entry.create(nullptr);
        const tresult result = instance->queryInterface(interfaceId, obj);
        instance->release(); // the creation reference; the interface asked for holds its own
        return result == kResultOk ? kResultOk : kNoInterface;
    }
    return kNoInterface;
}

// The factory stores no context; the processor receives its own in initialize.
tresult PluginFactory::setHostContext(FUnknown*)
{
    return kNotImplemented;
}

} // namespace tazu

// The reference added here belongs to the host, which gives it back with release.
extern "C" tazu::vst3::IPluginFactory* GetPluginFactory()
{
    auto& factory = tazu::PluginFactory::shared();
    factory.addRef();
    return &factory;
}

// Nothing needs the library handle, and the factory is built on the first GetPluginFactory call.
extern "C" bool ModuleEntry(void*)
{
    return true;
}

extern "C" bool ModuleExit()
{
    return true;
}
