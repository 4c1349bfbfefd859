/*
 * Runs a RemoteState from a built-in catalog of modes, looks, presets and controls. decode() reads
 * the catalog text, catalog() keeps the one decoded copy, and initialState() builds the starting
 * state from it. After that apply() routes a JSON message by its "type" to one handler, and
 * autoStep() moves the state on while the show is on. In the state, library holds the presets of
 * different modes while presets lists those of the current mode; select() rebuilds that list, and
 * savePreset() adds to both.
 */
#include "tazu/kit/remote/RemoteDemo.hpp"

#include <algorithm>

#include "tazu/kit/text/Characters.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu::remotedemo {
// The lower-case namespace keeps this variable apart from the function RemoteDemo::catalogText(),
// which returns it.
extern const std::string_view catalogText;
}

namespace tazu::RemoteDemo {
namespace {

constexpr std::string_view factoryKind = "factory";
constexpr std::string_view userKind = "user";
constexpr std::string_view userMark = "\u2605 ";
constexpr std::size_t maxUserNameCharacters = 40;
constexpr double defaultStep = 0.01;

// A list whose every element passes the test, or nothing.
const Json* uniformArray(const Json* value, bool (Json::*test)() const noexcept)
{
    // Null stands for a missing member and fails like a value of the wrong kind. An empty array
    // passes, so a caller that needs an element has to check for it, as readControl() does.
    if (value == nullptr || !value->is_array()) {
        return nullptr;
    }
    for (const auto& item : *value) {
        if (!(item.*test)()) {
            return nullptr;
        }
    }
    return value;
}

std::vector<std::string> texts(const Json& array)
{
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& item : array) {
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<double> number(const Json& object, std::string_view key)
{
    const Json* v = JSON::member(object, key);
    return v != nullptr ? JSON::toDouble(*v) : std::nullopt;
}

// The strings "k", "l" and "t" are required, and an unknown type yields nothing. An unusable "v"
// does not reject the control: the start value falls back to the minimum, the first option or
// false.
std::optional<Control> readControl(const Json& o)
{
    auto key = JSON::stringMember(o, "k");
    auto label = JSON::stringMember(o, "l");
    auto type = JSON::stringMember(o, "t");
    if (!key || !label || !type) {
        return std::nullopt;
    }
    const Json* v = JSON::member(o, "v");
    if (*type == "slider") {
        auto min = number(o, "min");
        auto max = number(o, "max");
        // Written as a negated comparison so that NaN is refused along with an empty or reversed
        // range. std::clamp below relies on min not exceeding max.
        if (!min || !max || !(*max > *min)) {
            return std::nullopt;
        }
        auto step = number(o, "step");
        double initial = v != nullptr && v->is_number() ? v->get<double>() : *min;
        // A missing, zero or negative step becomes 0.01. The start value is pulled into the range:
        // with 0 to 2, a "v" of 5 starts at 2.
        return Control{*key, *label, Control::Slider{*min, *max, step && *step > 0 ? *step : defaultStep},
                       DemoValue{std::clamp(initial, *min, *max)}};
    }
    if (*type == "select") {
        const Json* options = uniformArray(JSON::member(o, "o"), &Json::is_string);
        if (options == nullptr || options->empty()) {
            return std::nullopt;
        }
        auto list = texts(*options);
        // The first option is copied here, before the list is moved into the Select.
        std::string initial = v != nullptr && v->is_string() ? v->get<std::string>() : list.front();
        return Control{*key, *label, Control::Select{std::move(list)}, DemoValue{std::move(initial)}};
    }
    if (*type == "check") {
        bool initial = v != nullptr && v->is_boolean() && v->get<bool>();
        return Control{*key, *label, Control::Check{}, DemoValue{initial}};
    }
    return std::nullopt;
}

// Strict about the list, lenient inside it: one element that is not an object empties the whole
// result, while a section with no title, a bad "ctls" or no usable control is left out on its own.
std::vector<Section> sections(const Json* value)
{
    std::vector<Section> out;
    if (uniformArray(value, &Json::is_object) == nullptr) {
        return out;
    }
    for (const auto& item : *value) {
        auto title = JSON::stringMember(item, "title");
        const Json* ctls = uniformArray(JSON::member(item, "ctls"), &Json::is_object);
        if (!title || ctls == nullptr) {
            continue;
        }
        Section section{std::move(*title), {}};
        for (const auto& c : *ctls) {
            if (auto control = readControl(c)) {
                section.controls.push_back(std::move(*control));
            }
        }
        if (!section.controls.empty()) {
            out.push_back(std::move(section));
        }
    }
    return out;
}

// A look without a text name is skipped, but one element that is not an object empties the whole
// list.
std::vector<RemoteLook> looks(const Json* value)
{
    std::vector<RemoteLook> out;
    if (uniformArray(value, &Json::is_object) == nullptr) {
        return out;
    }
    for (const auto& item : *value) {
        if (auto name = JSON::stringMember(item, "name")) {
            out.push_back({std::move(*name), swatchColors(JSON::stringMember(item, "swatch").value_or(""))});
        }
    }
    return out;
}

std::map<std::string, std::vector<std::string>> presets(const Json* value)
{
    std::map<std::string, std::vector<std::string>> out;
    if (value == nullptr || !value->is_object()) {
        return out;
    }
    for (auto it = value->begin(); it != value->end(); ++it) {
        if (uniformArray(&it.value(), &Json::is_string) == nullptr) {
            // One list that is not all strings discards the presets of all modes, not just its
            // own.
            return {};
        }
        out.emplace(it.key(), texts(it.value()));
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The mode, its factory presets, then the user presets saved for it; no current preset.
void select(std::string_view mode, RemoteState& state)
{
    state.mode = std::string(mode);
    state.presets.clear();
    const auto& all = catalog().presets;
    // A mode without catalog presets is allowed and starts with an empty list.
    if (auto it = all.find(state.mode); it != all.end()) {
        for (const auto& name : it->second) {
            state.presets.push_back({name, std::string(factoryKind)});
        }
    }
    for (const auto& entry : state.library) {
        // Factory entries of the library are passed over because the catalog loop above has
        // already added them; taking them here would list them twice.
        if (entry.mode == state.mode && entry.kind == userKind) {
            state.presets.push_back({entry.name, std::string(userKind)});
        }
    }
    // A caller that wants a current preset has to set it after this call, since an earlier value
    // is cleared here.
    state.currentPreset.reset();
    state.currentPresetMode.reset();
}

std::vector<std::string> presetNames(const RemoteState& state)
{
    std::vector<std::string> names;
    for (const auto& p : state.presets) {
        names.push_back(p.name);
    }
    return names;
}

// Handles the mode alone. Asking for the mode already current returns false, which also keeps
// select() from clearing the current preset on a repeated message.
bool applyParam(const Json& data, RemoteState& state)
{
    auto mode = JSON::stringMember(data, "mode");
    if (!mode || *mode == state.mode || !contains(catalog().modes, *mode)) {
        return false;
    }
    select(*mode, state);
    return true;
}

// Without a "mode" the current one is meant. The library is searched for the given mode, but the
// visible preset list only counts when that mode is the current one.
bool applyPreset(const Json& data, RemoteState& state)
{
    auto name = JSON::stringMember(data, "name");
    if (!name) {
        return false;
    }
    std::string mode = JSON::stringMember(data, "mode").value_or(state.mode);
    bool inLibrary = std::any_of(state.library.begin(), state.library.end(),
                                 [&](const auto& e) { return e.mode == mode && e.name == *name; });
    bool inPresets = mode == state.mode && std::any_of(state.presets.begin(), state.presets.end(),
                                                       [&](const auto& p) { return p.name == *name; });
    if (!inLibrary && !inPresets) {
        return false;
    }
    // Switching comes before the two assignments below because select() resets both fields. Within
    // the same mode the list stays as it is.
    if (mode != state.mode) {
        select(mode, state);
    }
    state.currentPreset = std::move(*name);
    state.currentPresetMode = std::move(mode);
    return true;
}

bool savePreset(const Json& data, RemoteState& state)
{
    // The remote sends the name under "to"; older remotes sent it under "name".
    auto given = JSON::stringMember(data, "to");
    // The fallback applies only when "to" is missing or not a string. A blank "to" is kept and
    // ends in the refusal below, even if "name" holds text.
    if (!given) {
        given = JSON::stringMember(data, "name");
    }
    std::string givenText = given.value_or("");
    std::string_view trimmed = Whitespace::trimmed(givenText);
    if (trimmed.empty() || state.mode.empty()) {
        return false;
    }
    // The mark is put in front after the cut, so it does not count toward the 40 characters: "
    // Sun " is stored as the star, a space and "Sun".
    std::string name = std::string(userMark) + std::string(Characters::prefix(trimmed, maxUserNameCharacters));
    auto& library = state.library;
    bool known = std::any_of(library.begin(), library.end(),
                             [&](const auto& e) { return e.name == name && e.mode == state.mode; });
    // Saving under a name the mode already has adds nothing; the existing entry just becomes
    // current.
    if (!known) {
        auto lastOfMode =
            std::find_if(library.rbegin(), library.rend(), [&](const auto& e) { return e.mode == state.mode; });
        // base() of the reverse match is the position right after it, so saving for mode A into A,
        // A, B gives A, A, new, B. The case without a match is separate because rend().base()
        // would be the front of the library.
        auto at = lastOfMode == library.rend() ? library.end() : lastOfMode.base();
        library.insert(at, {name, state.mode, std::string(userKind)});
        state.presets.push_back({name, std::string(userKind)});
    }
    state.currentPreset = name;
    state.currentPresetMode = state.mode;
    return true;
}

bool stepPreset(const Json& data, RemoteState& state)
{
    const Json* dir = JSON::member(data, "dir");
    auto step = dir != nullptr ? JSON::toInt64(*dir) : std::nullopt;
    // The empty list has to be stopped here, as stepped() takes the first or last name and divides
    // by the count.
    if (!step || state.presets.empty()) {
        return false;
    }
    state.currentPreset = stepped(presetNames(state), state.currentPreset, *step);
    state.currentPresetMode = state.mode;
    return true;
}

bool applyPresetAdmin(const Json& data, RemoteState& state)
{
    auto op = JSON::stringMember(data, "op");
    // A missing "op" is an empty optional, which equals neither text, so it ends in false.
    if (op == "save") {
        return savePreset(data, state);
    }
    if (op == "step") {
        return stepPreset(data, state);
    }
    return false;
}

bool applyLook(const Json& data, RemoteState& state)
{
    auto name = JSON::stringMember(data, "name");
    // A known name wins over "step". With an unknown name the code goes on, so a message carrying
    // both can still step.
    if (name && std::any_of(state.looks.begin(), state.looks.end(), [&](const auto& l) { return l.name == *name; })) {
        state.currentLook = std::move(*name);
        return true;
    }
    const Json* stepValue = JSON::member(data, "step");
    auto step = stepValue != nullptr ? JSON::toInt64(*stepValue) : std::nullopt;
    if (!step || state.looks.empty()) {
        return false;
    }
    std::vector<std::string> names;
    for (const auto& l : state.looks) {
        names.push_back(l.name);
    }
    state.currentLook = stepped(names, state.currentLook, *step);
    return true;
}

// Accepts any action that starts with "demo:". "demo:toggle" flips the show, with an absent show
// counting as off; "demo:on" starts it, and every other suffix turns it off.
bool applyAction(const Json& data, RemoteState& state)
{
    auto action = JSON::stringMember(data, "action");
    if (!action || !action->starts_with("demo:")) {
        return false;
    }
    bool on = false;
    if (*action == "demo:toggle") {
        on = !(state.demoShow && state.demoShow->on);
    } else {
        on = *action == "demo:on";
    }
    // Replaces the whole record, so turning on a show that is already running sets its reason back
    // to "start".
    state.demoShow = on ? RemoteDemoShow{true, false, "start"} : RemoteDemoShow{false, false, std::nullopt};
    return true;
}

} // namespace

// Unparsable text gives an empty Catalog. Otherwise the parts are read independently, so a
// malformed one comes out empty or shortened without affecting the rest.
Catalog decode(std::string_view text)
{
    auto root = JSON::parseObject(text);
    if (!root) {
        return {};
    }
    Catalog c;
    c.startMode = JSON::stringMember(*root, "startMode").value_or("");
    c.startLook = JSON::stringMember(*root, "startLook").value_or("");
    if (const Json* modes = uniformArray(JSON::member(*root, "modes"), &Json::is_string)) {
        c.modes = texts(*modes);
    }
    c.looks = looks(JSON::member(*root, "looks"));
    c.presets = presets(JSON::member(*root, "presets"));
    c.shared = sections(JSON::member(*root, "shared"));
    if (const Json* controls = JSON::member(*root, "controls"); controls != nullptr && controls->is_object()) {
        for (auto it = controls->begin(); it != controls->end(); ++it) {
            // Each mode keeps its key even when its sections are unusable; it then maps to an
            // empty list.
            c.controls.emplace(it.key(), sections(&it.value()));
        }
    }
    return c;
}

std::string_view catalogText()
{
    return remotedemo::catalogText;
}

const Catalog& catalog()
{
    // A function-local static is initialized once, on first use, even with several threads
    // calling. Later callers share the same const object.
    static const Catalog decoded = decode(catalogText());
    return decoded;
}

// The names must not be empty. The step wraps in both directions: from index 1 of 5 names, a step
// of -8 reduces to -3, the sum is -2, and the result is index 3.
std::string stepped(const std::vector<std::string>& names, const std::optional<std::string>& current, std::int64_t step)
{
    auto n = static_cast<std::int64_t>(names.size());
    auto found = current ? std::find(names.begin(), names.end(), *current) : names.end();
    if (found == names.end()) {
        // With no current name, or one not in the list, stepping forward enters at the first name
        // and stepping back, or by zero, at the last.
        return step <= 0 ? names.back() : names.front();
    }
    // Reduce the step first, so no sum can leave the 64-bit range.
    std::int64_t index = (found - names.begin()) + step % n;
    // The remainder can be negative, so n is added before the second reduction brings the index
    // into 0 to n - 1.
    index = ((index % n) + n) % n;
    return names[static_cast<std::size_t>(index)];
}

RemoteState initialState()
{
    const Catalog& c = catalog();
    RemoteState state;
    for (const auto& mode : c.modes) {
        state.modes.push_back({mode, false});
        if (auto it = c.presets.find(mode); it != c.presets.end()) {
            for (const auto& name : it->second) {
                // The library is filled in the order of the catalog's modes, which later sets the
                // order in which autoStep() visits them. Presets of a mode missing from that list
                // are not added.
                state.library.push_back({name, mode, std::string(factoryKind)});
            }
        }
    }
    state.looks = c.looks;
    // The start look is used only if a look has that name; otherwise the first look is taken, and
    // with no looks at all currentLook is left unset.
    bool hasStartLook =
        std::any_of(c.looks.begin(), c.looks.end(), [&](const auto& l) { return l.name == c.startLook; });
    if (hasStartLook) {
        state.currentLook = c.startLook;
    } else if (!c.looks.empty()) {
        state.currentLook = c.looks.front().name;
    }
    state.demoShow = RemoteDemoShow{false, false, std::nullopt};
    std::string mode = !c.startMode.empty() ? c.startMode : (c.modes.empty() ? std::string() : c.modes.front());
    // Has to run before the current preset is chosen: it fills state.presets and clears
    // currentPreset.
    select(mode, state);
    if (!state.presets.empty()) {
        state.currentPreset = state.presets.front().name;
        state.currentPresetMode = state.mode;
    }
    return state;
}

// The mode's own sections come first, then the shared ones. An unknown mode gets the shared ones
// alone. The result is a copy, so changing it leaves the catalog untouched.
std::vector<Section> controls(std::string_view mode)
{
    const Catalog& c = catalog();
    std::vector<Section> out;
    if (auto it = c.controls.find(std::string(mode)); it != c.controls.end()) {
        out = it->second;
    }
    out.insert(out.end(), c.shared.begin(), c.shared.end());
    return out;
}

// True means the message was accepted, not that the state differs: choosing the current preset
// again also returns true. Malformed text, a missing type or an unknown type returns false.
bool apply(std::string_view message, RemoteState& state)
{
    auto root = JSON::parseObject(message);
    if (!root) {
        return false;
    }
    auto type = JSON::stringMember(*root, "type");
    if (!type) {
        return false;
    }
    static const Json empty = Json::object();
    const Json* dataValue = JSON::member(*root, "data");
    // Missing or non-object data is read as an empty object, so the handlers find their fields
    // absent and return false. The empty object is static because data refers to it.
    const Json& data = dataValue != nullptr && dataValue->is_object() ? *dataValue : empty;
    if (*type == "param") {
        return applyParam(data, state);
    }
    if (*type == "preset") {
        return applyPreset(data, state);
    }
    if (*type == "presetAdmin") {
        return applyPresetAdmin(data, state);
    }
    if (*type == "look") {
        return applyLook(data, state);
    }
    if (*type == "action") {
        return applyAction(data, state);
    }
    return false;
}

// Does nothing unless the show is on and the library has entries. With two or more modes, ticks 3,
// 7, 11 and so on move to the next mode; other ticks move to the next preset of the current one.
void autoStep(RemoteState& state, std::int64_t tick)
{
    if (!state.demoShow || !state.demoShow->on || state.library.empty()) {
        return;
    }
    // Collects the distinct modes in order of first appearance in the library, so a catalog mode
    // without presets is passed over.
    std::vector<std::string> modes;
    for (const auto& entry : state.library) {
        if (!contains(modes, entry.mode)) {
            modes.push_back(entry.mode);
        }
    }
    if (tick >= 0 && tick % 4 == 3 && modes.size() >= 2) {
        auto at = std::find(modes.begin(), modes.end(), state.mode);
        // The last mode wraps to the first, and a current mode that has no library entry also
        // continues at the first.
        std::string next = at == modes.end() || at + 1 == modes.end() ? modes.front() : *(at + 1);
        select(next, state);
        // The search cannot fail, because next was taken from the library's own entries. Setting
        // the preset after select() keeps it from being cleared.
        auto first =
            std::find_if(state.library.begin(), state.library.end(), [&](const auto& e) { return e.mode == next; });
        state.currentPreset = first->name;
        state.currentPresetMode = next;
        state.demoShow->reason = "timer";
        return;
    }
    if (!state.presets.empty()) {
        state.currentPreset = stepped(presetNames(state), state.currentPreset, 1);
        state.currentPresetMode = state.mode;
    }
}

} // namespace tazu::RemoteDemo
