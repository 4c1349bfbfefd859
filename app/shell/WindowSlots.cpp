/*
 * Looks windows up by name in a small fixed array; the const overloads borrow the non-const ones,
 * which change nothing themselves.
 */
#include "app/shell/WindowSlots.hpp"

#include <stdexcept>
#include <string>

namespace tazu {

// Drops this slot's references only; an object that is shared elsewhere lives on.
void WindowSlot::clear()
{
    window.reset();
    view.reset();
    host.reset();
}

WindowSlot* WindowSlots::find(std::string_view name)
{
    for (auto& named : slots_) {
        if (named.name == name) {
            return &named.slot;
        }
    }
    return nullptr;
}

const WindowSlot* WindowSlots::find(std::string_view name) const
{
    return const_cast<WindowSlots*>(this)->find(name);
}

WindowSlot& WindowSlots::operator[](std::string_view name)
{
    if (auto* slot = find(name)) {
        return *slot;
    }
    throw std::out_of_range("no window slot named " + std::string(name));
}

const WindowSlot& WindowSlots::operator[](std::string_view name) const
{
    return const_cast<WindowSlots&>(*this)[name];
}

std::vector<std::shared_ptr<Window>> WindowSlots::windows() const
{
    std::vector<std::shared_ptr<Window>> open;
    for (const auto& named : slots_) {
        // Only the window is tested, so a slot without a view counts here although isOpen would
        // say false.
        if (named.slot.window) {
            open.push_back(named.slot.window);
        }
    }
    return open;
}

} // namespace tazu
