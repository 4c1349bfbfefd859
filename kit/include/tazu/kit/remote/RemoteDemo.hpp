#pragma once
// The offline demo of the remote: a believable show without a Mac, built from an embedded catalogue,
// changed by the same message texts a remote sends to the relay, and able to play itself. The caller
// owns the RemoteState; the demo only changes the value passed in. Any thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tazu/kit/remote/RemoteState.hpp"

namespace tazu::RemoteDemo {

struct DemoValue {
    std::variant<double, std::string, bool> value; // number, text, flag
    bool operator==(const DemoValue&) const = default;
};

struct SliderKind {
    double min = 0, max = 1, step = 0.01;
    bool operator==(const SliderKind&) const = default;
};
struct SelectKind {
    std::vector<std::string> options;
    bool operator==(const SelectKind&) const = default;
};
struct CheckKind {
    bool operator==(const CheckKind&) const = default;
};

struct Control {
    using Slider = SliderKind;
    using Select = SelectKind;
    using Check = CheckKind;
    using Kind = std::variant<Slider, Select, Check>;

    std::string key;
    std::string label;
    Kind kind;
    DemoValue initial;
    bool operator==(const Control&) const = default;
};

struct Section {
    std::string title;
    std::vector<Control> controls; // never empty
    bool operator==(const Section&) const = default;
};

struct Catalog {
    std::string startMode;
    std::string startLook;
    std::vector<std::string> modes;
    std::vector<RemoteLook> looks;
    std::map<std::string, std::vector<std::string>> presets;
    std::vector<Section> shared;
    std::map<std::string, std::vector<Section>> controls;
    bool operator==(const Catalog&) const = default;
};

inline constexpr std::string_view bannerText = "Demo \u2014 connect a Mac to control a live show";

// A catalogue text; what cannot be used is left out, a text that is no JSON object is the empty catalogue.
Catalog decode(std::string_view text);
// The embedded catalogue, decoded once on first use.
const Catalog& catalog();
// The embedded catalogue text.
std::string_view catalogText();

RemoteState initialState();
// The mode's own sections, then the shared ones.
std::vector<Section> controls(std::string_view mode);
// Applies one remote message; false (state untouched) when the demo does not act on it.
bool apply(std::string_view message, RemoteState& state);
// One step of the demo show; the caller counts ticks up by one per call.
void autoStep(RemoteState& state, std::int64_t tick);

// The name `step` places from `current` in the list, wrapping; the last (step <= 0) or first name
// when there is no current name in the list. The list must not be empty.
std::string stepped(const std::vector<std::string>& names, const std::optional<std::string>& current,
                    std::int64_t step);

} // namespace tazu::RemoteDemo
