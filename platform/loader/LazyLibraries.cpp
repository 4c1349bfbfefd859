#include "platform/loader/LazyLibraries.hpp"

#include <dlfcn.h>

namespace tazu {

void* SymbolLookup::find(const char* name) const
{
    for (void* handle : handles_) {
        if (void* found = ::dlsym(handle, name)) {
            return found;
        }
    }
    return nullptr;
}

std::optional<std::string> openLibraries(const std::vector<std::string>& libraries, std::vector<void*>& handles)
{
    // The libraries stay loaded for the rest of the process, also after a failure part-way.
    for (const auto& library : libraries) {
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = ::dlerror();
            return text != nullptr ? text : "unknown error";
        }
        handles.push_back(handle);
    }
    return std::nullopt;
}

} // namespace tazu
