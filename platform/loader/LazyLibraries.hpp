#pragma once
// Libraries opened with the dynamic loader on first use rather than by the program's own load: a
// library and its tree of dependencies that the engine page never needs would otherwise add to
// every launch. Each user names its functions in one X-macro list; TAZU_LAZY_TABLE turns the list
// into a table of function pointers, and LazyLibraries<Table> opens the libraries and fills it once.
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tazu {

// The opened libraries, searched in order for each function of a table.
class SymbolLookup {
public:
    explicit SymbolLookup(std::vector<void*> handles) : handles_(std::move(handles)) {}

    // False when no library defines `name`.
    template <typename Function> bool resolve(Function*& pointer, const char* name) const
    {
        pointer = reinterpret_cast<Function*>(find(name));
        return pointer != nullptr;
    }

private:
    void* find(const char* name) const;

    std::vector<void*> handles_;
};

// Opens every library (sonames) for the rest of the process: the handles, or why not.
std::optional<std::string> openLibraries(const std::vector<std::string>& libraries, std::vector<void*>& handles);

// Opens the named libraries and resolves every function of `Table` in them, once.
template <typename Table> class LazyLibraries {
public:
    explicit LazyLibraries(std::vector<std::string> libraries) : libraries_(std::move(libraries)) {}

    // Loads on the first call; a caller arriving while another thread loads waits for it. The outcome
    // stays: nothing when the table is complete, else why not (a failure is not tried again).
    const std::optional<std::string>& load()
    {
        std::call_once(once_, [this] {
            if (auto failed = open()) {
                error_ = std::string(Table::subject) + " could not be loaded: " + *failed;
            }
        });
        return error_;
    }
    // Starts load() on a thread of its own and returns at once (the loader must outlive it), so that
    // the first caller finds the libraries loaded or loading.
    void preload()
    {
        std::thread([this] { load(); }).detach();
    }
    // Complete once load() has reported no error.
    const Table& functions() const { return functions_; }

private:
    std::optional<std::string> open()
    {
        std::vector<void*> handles;
        if (auto failed = openLibraries(libraries_, handles)) {
            return failed;
        }
        Table found;
        if (auto missing = found.resolve(SymbolLookup(std::move(handles)))) {
            return "undefined symbol: " + *missing;
        }
        functions_ = found;
        return std::nullopt;
    }

    std::vector<std::string> libraries_;
    std::once_flag once_;
    std::optional<std::string> error_;
    Table functions_;
};

} // namespace tazu

#define TAZU_LAZY_POINTER(name) decltype(&::name) name = nullptr;
#define TAZU_LAZY_RESOLVE(name)                                                                                        \
    if (!symbols.resolve(name, #name)) {                                                                               \
        return std::string(#name);                                                                                     \
    }

// A table of the functions in FUNCTIONS, named SUBJECT in its failure message ("the X library").
#define TAZU_LAZY_TABLE(Type, SUBJECT, FUNCTIONS)                                                                      \
    struct Type {                                                                                                      \
        static constexpr const char* subject = SUBJECT;                                                                \
        FUNCTIONS(TAZU_LAZY_POINTER)                                                                                   \
        /* The first function no library defines, else nothing. */                                                     \
        std::optional<std::string> resolve(const ::tazu::SymbolLookup& symbols)                                        \
        {                                                                                                              \
            FUNCTIONS(TAZU_LAZY_RESOLVE)                                                                               \
            return std::nullopt;                                                                                       \
        }                                                                                                              \
    };
