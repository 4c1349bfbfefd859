/*
 * Declares a reference-counted VST3 edit controller that holds one value per parameter and two
 * references to host objects. A host creates it through createInstance, calls initialize before
 * using the parameters, and ends with terminate. Parameter access goes through hasParameter, so an
 * id that is out of range or used outside that period is turned away.
 */
#pragma once
// The edit side of TAZU Link: the eight parameters hosts show and automate in their generic
// parameter view, mirrored from the processor's saved state. There is no editor window.
#include <array>

#include "link-plugin/LinkParams.hpp"
#include "link-plugin/vst3/EditController.hpp"
#include "link-plugin/vst3/RefCounted.hpp"

namespace tazu {

class Controller final : public vst3::IEditController, public vst3::RefCounted<Controller> {
public:
    static vst3::FUnknown* createInstance(void* context);

    Controller() = default;
    ~Controller();

    // FUnknown
    vst3::tresult queryInterface(const vst3::TUID interfaceId, void** obj) override;
    // The interface's counting calls forward to RefCounted, which holds the one count shared by
    // all interfaces of the object.
    std::uint32_t addRef() override { return retain(); }
    std::uint32_t release() override { return releaseReference(); }

    // IPluginBase
    vst3::tresult initialize(vst3::FUnknown* context) override;
    vst3::tresult terminate() override;

    // IEditController
    vst3::tresult setComponentState(vst3::IBStream* state) override;
    vst3::tresult setState(vst3::IBStream* state) override;
    vst3::tresult getState(vst3::IBStream* state) override;
    std::int32_t getParameterCount() override;
    vst3::tresult getParameterInfo(std::int32_t paramIndex, vst3::ParameterInfo& info) override;
    vst3::tresult getParamStringByValue(vst3::ParamID id, vst3::ParamValue valueNormalized,
                                        vst3::String128 string) override;
    vst3::tresult getParamValueByString(vst3::ParamID id, vst3::TChar* string,
                                        vst3::ParamValue& valueNormalized) override;
    vst3::ParamValue normalizedParamToPlain(vst3::ParamID id, vst3::ParamValue valueNormalized) override;
    vst3::ParamValue plainParamToNormalized(vst3::ParamID id, vst3::ParamValue plainValue) override;
    vst3::ParamValue getParamNormalized(vst3::ParamID id) override;
    vst3::tresult setParamNormalized(vst3::ParamID id, vst3::ParamValue value) override;
    vst3::tresult setComponentHandler(vst3::IComponentHandler* handler) override;
    vst3::IPlugView* createView(vst3::FIDString name) override;

private:
    // ParamID is compared as the id type itself, so this one upper bound is the whole range check.
    bool hasParameter(vst3::ParamID id) const { return initialized_ && id < static_cast<vst3::ParamID>(kParamCount); }

    bool initialized_ = false; // the parameters exist between initialize and terminate
    // Normalized values from 0 to 1, indexed by ParamID; initialize replaces the zeros with the
    // described defaults.
    std::array<double, kParamCount> values_{};
    // Retained in initialize and released in terminate; null when the host passed no context.
    vst3::FUnknown* hostContext_ = nullptr;
    // Holds a reference of its own, exchanged only through setComponentHandler so that the counts
    // stay balanced.
    vst3::IComponentHandler* handler_ = nullptr;
};

} // namespace tazu
