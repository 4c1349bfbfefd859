/*
 * Turns query text into typed values and offers a call to the registered tables in turn. The typed
 * readers start from the same lookup, item(), and a malformed number comes back as absent rather
 * than as a partial value.
 */
#include "app/TestEndpoints.hpp"

#include <charconv>
#include <cmath>

namespace tazu {

std::optional<std::string> TestEndpointCall::item(const char* name) const
{
    auto it = query.find(name);
    return it != query.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

bool TestEndpointCall::strictFlag(const char* name) const
{
    auto value = item(name);
    return value && *value == "1";
}

std::optional<bool> TestEndpointCall::looseFlag(const char* name) const
{
    auto value = item(name);
    if (!value) {
        return std::nullopt;
    }
    return *value == "1" || *value == "true";
}

std::optional<double> TestEndpointCall::number(const char* name) const
{
    auto value = item(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    double parsed = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    // The whole text must be used up, so "12px" is refused although its "12" parses. "inf" and
    // "nan" do parse, hence the finite check.
    if (error != std::errc() || end != value->data() + value->size() || !std::isfinite(parsed)) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<int> TestEndpointCall::keyCode() const
{
    auto value = item("code");
    if (!value || value->empty()) {
        return std::nullopt;
    }
    unsigned parsed = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    // The unsigned parse refuses "-1"; "70000" parses but fails the range.
    if (error != std::errc() || end != value->data() + value->size() || parsed > 65535) {
        return std::nullopt;
    }
    return static_cast<int>(parsed);
}

bool TestEndpointRegistry::run(const TestEndpointCall& call) const
{
    // Tables are asked in the order they were added, so the earlier one wins a shared path.
    for (const auto& table : tables_) {
        if (table(call)) {
            return true;
        }
    }
    return false;
}

} // namespace tazu
