#pragma once
// A private network namespace made by a test and deleted with everything in it when the test ends,
// and a scope that moves the calling thread into it. The machine's own interfaces are never touched.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tazu::test {

// A namespace of our own; `made` is false where namespaces cannot be made (the test then skips).
struct Namespace {
    std::string name;
    bool made = false;
    Namespace()
    {
        static std::atomic<int> counter{0};
        name = "tazu-nw-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        made = sh("ip netns add " + name);
    }
    ~Namespace()
    {
        if (made) {
            sh("ip netns delete " + name);
        }
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool run(const std::string& args) const { return sh("ip -n " + name + " " + args); }

    static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
};

// Moves this thread into the namespace, and back when it goes out of scope. Threads started
// meanwhile stay inside.
struct Inside {
    int home = -1;
    bool entered = false;
    explicit Inside(const Namespace& ns)
    {
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            close(target);
        }
    }
    ~Inside()
    {
        if (entered && setns(home, CLONE_NEWNET) != 0) {
            std::abort(); // the rest of the tests must not run in the wrong namespace
        }
        if (home >= 0) {
            close(home);
        }
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

} // namespace tazu::test
