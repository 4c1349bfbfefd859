#pragma once
// The one shape of a synchronous hop onto a queue: inline when already there (no self-deadlock),
// else post the work and wait for its result.
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace tazu {

template <typename F, typename Post> auto syncCall(bool alreadyThere, Post&& post, F&& work) -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    if (alreadyThere) {
        return work();
    }
    std::packaged_task<R()> task(std::forward<F>(work));
    auto result = task.get_future();
    post(std::function<void()>([&task] { task(); }));
    return result.get();
}

} // namespace tazu
