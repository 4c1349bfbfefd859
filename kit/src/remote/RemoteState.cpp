/*
 * Reads a "state" message into a RemoteState and answers questions about its presets. Parsing is
 * lenient below the envelope: a missing or mistyped member becomes a default, an empty list or an
 * absent optional, and does not fail the message. The queries then fill gaps: modeNames() uses the
 * built-in names, and deckLibrary() uses the current mode's presets when no library came.
 * currentLibraryPreset() and stepLibrary() both work on that deck, so they agree on its order.
 */
#include "tazu/kit/remote/RemoteState.hpp"

#include <algorithm>

namespace tazu {
namespace {

std::optional<std::string> text(const Json& object, std::string_view key)
{
    return JSON::stringMember(object, key);
}

// Accepts real JSON booleans only; 1 or "true" counts as absent, and the caller's default applies.
std::optional<bool> flag(const Json& object, std::string_view key)
{
    const Json* v = JSON::member(object, key);
    if (v == nullptr || !v->is_boolean()) {
        return std::nullopt;
    }
    return v->get<bool>();
}

// An array whose every element passes the test; one element that does not empties the whole list.
const Json* uniformArray(const Json& object, std::string_view key, bool (Json::*test)() const noexcept)
{
    // The result points into the object passed in and is valid only as long as that object. An
    // empty array passes and returns non-null, which readLook() relies on to tell it from a
    // missing one.
    const Json* v = JSON::member(object, key);
    if (v == nullptr || !v->is_array()) {
        return nullptr;
    }
    for (const auto& item : *v) {
        if (!(item.*test)()) {
            return nullptr;
        }
    }
    return v;
}

// Missing, mistyped, mixed and empty arrays all end as an empty list, so callers cannot tell them
// apart.
std::vector<std::string> textList(const Json& object, std::string_view key)
{
    std::vector<std::string> out;
    if (const Json* list = uniformArray(object, key, &Json::is_string)) {
        for (const auto& item : *list) {
            out.push_back(item.get<std::string>());
        }
    }
    return out;
}

// Bad elements are handled at two levels. An element that is not an object empties the list, but
// an object the reader refuses is merely skipped: [{"name":"A"}, {}] gives one mode,
// [{"name":"A"}, 3] gives none. The rest keep their order.
template <typename Record, typename Read>
std::vector<Record> records(const Json& object, std::string_view key, Read read)
{
    std::vector<Record> out;
    if (const Json* list = uniformArray(object, key, &Json::is_object)) {
        for (const auto& item : *list) {
            if (auto record = read(item)) {
                out.push_back(std::move(*record));
            }
        }
    }
    return out;
}

std::optional<RemoteMode> readMode(const Json& o)
{
    auto name = text(o, "name");
    if (!name) {
        return std::nullopt;
    }
    return RemoteMode{std::move(*name), flag(o, "user").value_or(false)};
}

std::optional<RemotePreset> readPreset(const Json& o)
{
    auto name = text(o, "name");
    if (!name) {
        return std::nullopt;
    }
    return RemotePreset{std::move(*name), text(o, "kind").value_or("")};
}

std::optional<RemoteLibraryPreset> readLibraryPreset(const Json& o)
{
    auto name = text(o, "name");
    auto mode = text(o, "mode");
    // Both parts are required because together they form the preset's id; a missing kind only
    // becomes empty.
    if (!name || !mode) {
        return std::nullopt;
    }
    return RemoteLibraryPreset{std::move(*name), std::move(*mode), text(o, "kind").value_or("")};
}

std::optional<RemoteLook> readLook(const Json& o)
{
    auto name = text(o, "name");
    if (!name) {
        return std::nullopt;
    }
    RemoteLook look{std::move(*name), {}};
    // A swatch may be a list of colours or one CSS string. The test is on the array, not on the
    // resulting list, so an empty array stays an empty swatch.
    if (uniformArray(o, "swatch", &Json::is_string)) {
        look.swatch = textList(o, "swatch");
    } else if (auto css = text(o, "swatch")) {
        look.swatch = swatchColors(*css);
    }
    return look;
}

// Returns nothing when there is no usable map, which differs from an empty map. One value that is
// not a string rejects the whole map, not just its own entry.
std::optional<std::map<std::string, std::string>> readThumbs(const Json& data)
{
    const Json* v = JSON::member(data, "thumbs");
    if (v == nullptr || !v->is_object()) {
        return std::nullopt;
    }
    std::map<std::string, std::string> thumbs;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it.value().is_string()) {
            return std::nullopt;
        }
        thumbs.emplace(it.key(), it.value().get<std::string>());
    }
    return thumbs;
}

// An absent or mistyped member gives nothing, while an empty object gives a show with both flags
// false.
std::optional<RemoteDemoShow> readDemoShow(const Json& data)
{
    const Json* v = JSON::member(data, "demoShow");
    if (v == nullptr || !v->is_object()) {
        return std::nullopt;
    }
    return RemoteDemoShow{flag(*v, "on").value_or(false), flag(*v, "music").value_or(false), text(*v, "reason")};
}

} // namespace

std::optional<RemoteState> RemoteState::parse(std::string_view text)
{
    auto message = JSON::parse(text);
    if (!message) {
        return std::nullopt;
    }
    return fromMessage(*message);
}

// Takes a message that is already parsed, so a caller holding the JSON need not go through text
// again. Nothing is returned unless the type is "state" and the data is an object.
std::optional<RemoteState> RemoteState::fromMessage(const Json& message)
{
    if (!message.is_object()) {
        return std::nullopt;
    }
    const Json* type = JSON::member(message, "type");
    const Json* data = JSON::member(message, "data");
    // The order of these tests matters: get_ref throws on a value that is not a string, and the
    // pointers must be checked before they are used.
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "state" || data == nullptr ||
        !data->is_object()) {
        return std::nullopt;
    }
    RemoteState s;
    s.mode = text(*data, "mode").value_or("");
    s.modes = records<RemoteMode>(*data, "modes", readMode);
    s.presets = records<RemotePreset>(*data, "presets", readPreset);
    s.currentPreset = text(*data, "currentPreset");
    s.library = records<RemoteLibraryPreset>(*data, "library", readLibraryPreset);
    s.currentPresetMode = text(*data, "currentPresetMode");
    s.thumbs = readThumbs(*data);
    s.looks = records<RemoteLook>(*data, "looks", readLook);
    s.currentLook = text(*data, "currentLook");
    s.transitionMode = text(*data, "transitionMode").value_or("Morph");
    s.transitionModes = textList(*data, "transitionModes");
    s.paused = flag(*data, "paused").value_or(false);
    s.demoShow = readDemoShow(*data);
    return s;
}

std::vector<std::string> RemoteState::modeNames() const
{
    if (modes.empty()) {
        return RemoteModes::all();
    }
    std::vector<std::string> names;
    names.reserve(modes.size());
    for (const auto& m : modes) {
        names.push_back(m.name);
    }
    return names;
}

// Library entries name their own mode, but plain presets do not, so each one is given the state's
// current mode. The deck is a fresh copy on each call.
std::vector<RemoteLibraryPreset> RemoteState::deckLibrary() const
{
    if (!library.empty()) {
        return library;
    }
    std::vector<RemoteLibraryPreset> deck;
    deck.reserve(presets.size());
    for (const auto& p : presets) {
        deck.push_back({p.name, mode, p.kind});
    }
    return deck;
}

std::optional<RemoteLibraryPreset> RemoteState::currentLibraryPreset() const
{
    if (!currentPreset) {
        return std::nullopt;
    }
    // A preset may belong to another mode than the one showing; without an explicit preset mode,
    // the current mode is assumed.
    const std::string& wanted = currentPresetMode ? *currentPresetMode : mode;
    for (auto& entry : deckLibrary()) {
        if (entry.mode == wanted && entry.name == *currentPreset) {
            // Returned as a copy, since the deck being walked is a temporary that ends with the
            // loop.
            return entry;
        }
    }
    return std::nullopt;
}

// Only the sign of the step counts: 5 moves one place just as 1 does, and 0 moves forwards. The
// deck wraps at both ends, and an empty deck gives nothing.
std::optional<RemoteLibraryPreset> RemoteState::stepLibrary(std::int64_t step) const
{
    auto deck = deckLibrary();
    if (deck.empty()) {
        return std::nullopt;
    }
    bool backwards = step < 0;
    std::size_t count = deck.size();
    // Adding count first keeps the unsigned index from going below zero: with 4 entries, index 0
    // gives (0 + 4 - 1) % 4 = 3.
    auto wrapBack = [count](std::size_t i) { return (i + count - 1) % count; };
    if (auto current = currentLibraryPreset()) {
        // The current preset was taken from a deck built the same way, so the search finds it;
        // among duplicates the first is used.
        auto found = static_cast<std::size_t>(std::find(deck.begin(), deck.end(), *current) - deck.begin());
        return deck[backwards ? wrapBack(found) : (found + 1) % count];
    }
    // With no current preset, stepping starts at the edge of the current mode's group. If the
    // deck's modes are A, A, B, B and the mode is B, forwards lands on index 2 itself and
    // backwards on index 1.
    auto first = std::find_if(deck.begin(), deck.end(), [&](const auto& e) { return e.mode == mode; });
    if (first == deck.end()) {
        return backwards ? deck.back() : deck.front();
    }
    auto at = static_cast<std::size_t>(first - deck.begin());
    return deck[backwards ? wrapBack(at) : at];
}

} // namespace tazu
