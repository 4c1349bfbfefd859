/*
 * Lays out the binary interface by which a host and the plug-in's controller talk about
 * parameters. The host walks the parameters by index through IEditController, then converts, reads
 * and sets their values by ParamID. The handler it passes to setComponentHandler takes edits in
 * the other direction. The order of the virtual functions fixes their slots in the virtual table,
 * and ParameterInfo crosses the boundary as raw memory, so neither may be reordered or extended.
 */
#pragma once
// Our own declarations of the VST 3 edit-controller side: parameter information, the host's
// component handler and the edit-controller interface.
#include "link-plugin/vst3/Component.hpp"

namespace tazu::vst3 {

struct ParameterInfo {
    enum : std::int32_t {
        kNoFlags = 0,
        kCanAutomate = 1 << 0,
        kIsReadOnly = 1 << 1,
        kIsWrapAround = 1 << 2,
        kIsList = 1 << 3,
        kIsHidden = 1 << 4,
        kIsProgramChange = 1 << 15,
        kIsBypass = 1 << 16,
    };
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    std::int32_t stepCount;
    ParamValue defaultNormalizedValue;
    std::int32_t unitId;
    std::int32_t flags;
};

inline constexpr std::int32_t kRootUnitId = 0;

class IComponentHandler : public FUnknown {
public:
    static constexpr Uid iid = makeUid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);

    virtual tresult beginEdit(ParamID id) = 0;
    virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(std::int32_t flags) = 0;

protected:
    // Protected, so code that holds only an interface pointer cannot delete the object through it.
    ~IComponentHandler() = default;
};

class IPlugView; // never defined here: the plug-in has no editor of its own

class IEditController : public IPluginBase {
public:
    static constexpr Uid iid = makeUid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);

    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual std::int32_t getParameterCount() = 0;
    virtual tresult getParameterInfo(std::int32_t paramIndex, ParameterInfo& info) = 0;
    virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
    virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* createView(FIDString name) = 0;

protected:
    ~IEditController() = default;
};

// The id takes 4 bytes and the three strings 256 each, which gives 4 + 3 * 256 = 772. stepCount
// brings that to 776, a multiple of eight, so the double needs no padding before it, and 776 + 8 +
// 4 + 4 ends at 792.
static_assert(offsetof(ParameterInfo, stepCount) == 772);
static_assert(offsetof(ParameterInfo, defaultNormalizedValue) == 776);
static_assert(sizeof(ParameterInfo) == 792);

} // namespace tazu::vst3
