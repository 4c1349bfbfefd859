#include "platform/dispatch/MainQueue.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

namespace tazu::MainQueue {
namespace {

std::atomic<std::thread::id> mainThread{};

gboolean runOnce(gpointer data)
{
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

void claimIfUnset()
{
    std::thread::id none{};
    mainThread.compare_exchange_strong(none, std::this_thread::get_id());
}

} // namespace

void adoptCurrentThread()
{
    mainThread.store(std::this_thread::get_id());
}

bool isMain()
{
    claimIfUnset();
    return mainThread.load() == std::this_thread::get_id();
}

void async(std::function<void()> work)
{
    auto* boxed = new std::function<void()>(std::move(work)); // owned by the GLib source
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, boxed, destroyWork);
}

void after(std::chrono::milliseconds delay, std::function<void()> work)
{
    auto* boxed = new std::function<void()>(std::move(work)); // owned by the GLib source
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runOnce, boxed, destroyWork);
}

void iterate(std::chrono::milliseconds budget)
{
    claimIfUnset();
    auto end = std::chrono::steady_clock::now() + budget;
    GMainContext* context = g_main_context_default();
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(context, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

} // namespace tazu::MainQueue
