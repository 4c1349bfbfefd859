#pragma once
// The factory that TAZU Link's bundle exports: vendor information and the two classes, the
// processor first and then its edit controller.
#include <atomic>

#include "link-plugin/vst3/Base.hpp"

namespace tazu {

class PluginFactory final : public vst3::IPluginFactory3 {
public:
    // The process-wide factory; it lives until the bundle is unloaded.
    static PluginFactory& shared();

    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    std::uint32_t addRef() override;
    std::uint32_t release() override;

    vst3::tresult getFactoryInfo(vst3::PFactoryInfo* info) override;
    std::int32_t countClasses() override;
    vst3::tresult getClassInfo(std::int32_t index, vst3::PClassInfo* info) override;
    vst3::tresult createInstance(vst3::FIDString cid, vst3::FIDString interfaceId, void** obj) override;
    vst3::tresult getClassInfo2(std::int32_t index, vst3::PClassInfo2* info) override;
    vst3::tresult getClassInfoUnicode(std::int32_t index, vst3::PClassInfoW* info) override;
    vst3::tresult setHostContext(vst3::FUnknown* context) override;

private:
    PluginFactory() = default;
    std::atomic<std::uint32_t> references_{0};
};

} // namespace tazu

extern "C" {
__attribute__((visibility("default"))) tazu::vst3::IPluginFactory* GetPluginFactory();
__attribute__((visibility("default"))) bool ModuleEntry(void* sharedLibraryHandle);
__attribute__((visibility("default"))) bool ModuleExit();
}
