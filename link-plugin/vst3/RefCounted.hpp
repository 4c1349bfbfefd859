#pragma once
// Reference counting shared by every object that crosses the VST 3 boundary, on either side. The
// count starts at one: the creator holds the first reference. `Object` must be final.
#include <atomic>
#include <cstdint>

namespace tazu::vst3 {

template <class Object> class RefCounted {
public:
    std::uint32_t retain() { return ++count_; }

    std::uint32_t releaseReference()
    {
        const std::uint32_t left = --count_;
        if (left == 0) {
            delete static_cast<Object*>(this); // the last reference owns the object
        }
        return left;
    }

private:
    std::atomic<std::uint32_t> count_{1};
};

} // namespace tazu::vst3
