/*
 * Keeps the normalized parameter values a VST3 host shows, and converts them to and from text and
 * plain numbers. initialize fills values_ with the defaults, setComponentState overwrites them
 * from the saved state, and the host then reads and writes them by id. A parameter's id is also
 * its index into values_ and kParamDescriptions, so hasParameter guards those lookups. The host
 * context and the component handler are counted references, both given back in terminate.
 */
#include "link-plugin/Controller.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link-plugin/SavedState.hpp"
#include "link-plugin/VstText.hpp"

namespace tazu {

using namespace vst3;

namespace {

bool isList(ParamID id)
{
    return id == kPreset || id == kLook;
}

// A whole decimal number, nothing else.
bool parseNumber(const char* text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text, &end);
    // When strtod finds no number it leaves end at text, which refuses an empty string; "12x"
    // stops at the x and is refused too.
    return end != text && *end == '\0';
}

} // namespace

FUnknown* Controller::createInstance(void*)
{
    // Releasing the unique_ptr passes ownership to the caller, who ends it through the reference
    // count.
    return static_cast<IEditController*>(std::make_unique<Controller>().release());
}

Controller::~Controller()
{
    // Gives back the host references if the host never called terminate. A repeated call does no
    // harm, because the pointers are cleared the first time.
    terminate();
}

tresult Controller::queryInterface(const TUID interfaceId, void** obj)
{
    if (obj == nullptr) {
        return kInvalidArgument;
    }
    if (FUnknown::iid.matches(interfaceId) || IPluginBase::iid.matches(interfaceId) ||
        IEditController::iid.matches(interfaceId)) {
        *obj = static_cast<IEditController*>(this);
        // The caller receives a reference of its own and must release it.
        retain();
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

tresult Controller::initialize(FUnknown* context)
{
    // A second call must not take another reference on the context, since terminate releases just
    // one.
    if (initialized_) {
        return kResultFalse;
    }
    initialized_ = true;
    hostContext_ = context;
    if (hostContext_ != nullptr) {
        hostContext_->addRef();
    }
    for (int i = 0; i < kParamCount; ++i) {
        values_[i] = kParamDescriptions[i].defaultValue;
    }
    return kResultOk;
}

tresult Controller::terminate()
{
    setComponentHandler(nullptr);
    if (hostContext_ != nullptr) {
        hostContext_->release();
        hostContext_ = nullptr;
    }
    initialized_ = false;
    return kResultOk;
}

tresult Controller::setComponentState(IBStream* state)
{
    const auto saved = readSavedState(state);
    if (!saved) {
        return kResultFalse;
    }
    for (int i = 0; i < saved->count; ++i) {
        // Going through setParamNormalized clamps each saved value to the valid range. Parameters
        // beyond saved->count keep what they have.
        setParamNormalized(static_cast<ParamID>(i), saved->values[i]);
    }
    return kResultOk;
}

tresult Controller::setState(IBStream*)
{
    return kNotImplemented; // everything lives in the processor's state
}

tresult Controller::getState(IBStream*)
{
    return kNotImplemented;
}

std::int32_t Controller::getParameterCount()
{
    return initialized_ ? kParamCount : 0;
}

tresult Controller::getParameterInfo(std::int32_t paramIndex, ParameterInfo& info)
{
    // The sign is tested before the cast, which would turn a negative index into a large id.
    // Before initialize every index is refused.
    if (paramIndex < 0 || !hasParameter(static_cast<ParamID>(paramIndex))) {
        return kInvalidArgument;
    }
    const ParamDescription& param = kParamDescriptions[paramIndex];
    info.id = static_cast<ParamID>(paramIndex);
    copyToUtf16(info.title, 128, param.title);
    copyToUtf16(info.shortTitle, 128, param.shortTitle);
    copyToUtf16(info.units, 128, "");
    info.stepCount = param.stepCount;
    info.defaultNormalizedValue = param.defaultValue;
    info.unitId = kRootUnitId;
    info.flags = ParameterInfo::kCanAutomate | (isList(info.id) ? ParameterInfo::kIsList : 0);
    return kResultOk;
}

// What the sender makes of a value: "On"/"Off" for Send, the list entry of Preset and Look.
tresult Controller::getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string)
{
    if (!hasParameter(id)) {
        return kResultFalse;
    }
    char text[32];
    if (id == kSend) {
        std::snprintf(text, sizeof text, "%s", valueNormalized >= 0.5 ? "On" : "Off");
    } else if (isList(id)) {
        const int step = stepOf(valueNormalized, kParamDescriptions[id].stepCount);
        if (step == 0) {
            std::snprintf(text, sizeof text, "Off");
        } else {
            std::snprintf(text, sizeof text, "%d", step);
        }
    } else {
        std::snprintf(text, sizeof text, "%.4f", valueNormalized);
    }
    copyToUtf16(string, 128, text);
    return kResultOk;
}

// Reads back the texts that getParamStringByValue writes. "Off" is accepted for every parameter
// and means 0.0.
tresult Controller::getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized)
{
    if (!hasParameter(id) || string == nullptr) {
        return kResultFalse;
    }
    char text[128];
    copyToAscii(text, sizeof text, string, 128);
    double number = 0.0;
    if (std::strcmp(text, "Off") == 0) {
        valueNormalized = 0.0;
    } else if (id == kSend && std::strcmp(text, "On") == 0) {
        valueNormalized = 1.0;
    } else if (!parseNumber(text, number)) {
        return kResultFalse;
    } else if (isList(id)) {
        const int count = kParamDescriptions[id].stepCount;
        // List entries are whole numbers from 1 to count; entry 0 is entered as "Off", not "0".
        // With a count of 4, "3" gives 0.75, while "2.5" and "5" are refused.
        if (number != static_cast<int>(number) || number < 1 || number > count) {
            return kResultFalse;
        }
        valueNormalized = number / count;
    } else {
        valueNormalized = clampUnit(number);
    }
    return kResultOk;
}

ParamValue Controller::normalizedParamToPlain(ParamID id, ParamValue valueNormalized)
{
    // hasParameter must come first, as it keeps an unknown id from indexing kParamDescriptions.
    // Parameters that are not lists have the same plain and normalized value.
    return hasParameter(id) && isList(id) ? stepOf(valueNormalized, kParamDescriptions[id].stepCount) : valueNormalized;
}

ParamValue Controller::plainParamToNormalized(ParamID id, ParamValue plainValue)
{
    // With a stepCount of 4, entry 3 becomes 0.75 and an entry of 5 is clamped to 1.
    return hasParameter(id) && isList(id) ? clampUnit(plainValue / kParamDescriptions[id].stepCount) : plainValue;
}

ParamValue Controller::getParamNormalized(ParamID id)
{
    return hasParameter(id) ? values_[id] : 0.0;
}

tresult Controller::setParamNormalized(ParamID id, ParamValue value)
{
    if (!hasParameter(id)) {
        return kResultFalse;
    }
    // Only stores the value; handler_ is not notified of a change that comes from the host.
    values_[id] = clampUnit(value);
    return kResultOk;
}

tresult Controller::setComponentHandler(IComponentHandler* handler)
{
    if (handler == handler_) {
        return kResultOk;
    }
    // The new handler is retained before the old one is released, so it survives even if the old
    // one held its last reference. An unchanged pointer has already returned above, which leaves
    // its count alone.
    if (handler != nullptr) {
        handler->addRef();
    }
    if (handler_ != nullptr) {
        handler_->release();
    }
    handler_ = handler;
    return kResultOk;
}

IPlugView* Controller::createView(FIDString)
{
    // A null view tells the host that there is no editor, so it falls back to its own parameter
    // display.
    return nullptr;
}

} // namespace tazu
