/*
 * Splits files dropped on the engine view into studio files, passed to a callback, and page files,
 * which are opened, lent at one-time URLs and replayed in the page by script. A real drop calls
 * enter and then perform, which prepares by itself when needed; the debug drop walks through
 * enter, update, prepare and perform with pauses. Between the steps files_ holds the dropped paths
 * and prepared_ the opened page files. One page file that cannot be opened or lent refuses the
 * whole drop, studio files included.
 */
#include "app/shell/EngineDrop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "app/AppLog.hpp"
#include "app/http/EngineRouter.hpp"
#include "app/shell/UIProbe.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/folders/ReadOnlyFile.hpp"
#include "platform/ui/WidgetWindow.hpp"

namespace tazu {
namespace {

struct Opened {
    std::shared_ptr<FileBody> body;
    std::string refusal; // empty when opened
};

// The whole file, opened for the server to stream. Only regular files within the page limit: a
// FIFO or device would stall the reader, and a larger file is more than the page takes.
Opened openForPage(const std::filesystem::path& file)
{
    struct stat attributes {};
    // The type is checked before opening, because opening a FIFO can itself block.
    if (::stat(file.c_str(), &attributes) != 0) {
        return {nullptr, std::string("cannot read: ") + std::strerror(errno)};
    }
    if (!S_ISREG(attributes.st_mode)) {
        return {nullptr, "not a regular file"};
    }
    auto opened = ReadOnlyFile::open(file);
    if (!opened.isOpen()) {
        // The path may have changed since stat, so the opened file's own type and size are what
        // count.
        return {nullptr, opened.notRegular() ? "not a regular file" : "cannot read: " + opened.reason()};
    }
    if (static_cast<std::uintmax_t>(opened.size()) > EngineDropTarget::pageFileLimit) {
        return {nullptr, "larger than " + std::to_string(EngineDropTarget::pageFileLimit >> 20) + " MiB"};
    }
    // The size is read before release() gives the handle away to the body.
    const std::int64_t size = opened.size();
    return {std::make_shared<FileBody>(opened.release(), 0, size), {}};
}

// The page receives the drag as the browser would deliver it, built by script: a DataTransfer
// with the files, dispatched at the element under the point. Each file is fetched whole from its
// one-time URL first; one that does not arrive whole is left out, and nothing is dispatched when
// none arrived.
std::string dropScript(const Json& files, double x, double y)
{
    // The arguments are written as JSON literals, so a quote in a file name cannot end the script
    // text early.
    return "(async function (files, x, y) { const transfer = new DataTransfer(); for (const f of files) { "
           "try { const reply = await fetch(f.url, { cache: 'no-store' }); if (!reply.ok) continue; "
           "const bytes = await reply.blob(); if (bytes.size !== f.size) continue; "
           "transfer.items.add(new File([bytes], f.name)); } catch (e) { } } "
           "if (transfer.files.length === 0) return; "
           "const target = document.elementFromPoint(x, y) || document.body || document.documentElement; "
           "for (const type of ['dragenter', 'dragover', 'drop']) { target.dispatchEvent(new DragEvent(type, "
           "{ bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: transfer })); } })(" +
           JSON::write(files) + ", " + JSON::write(Json(x)) + ", " + JSON::write(Json(y)) + ")";
}

} // namespace

EngineDropTarget::EngineDropTarget(std::shared_ptr<WebView> view,
                                   std::function<bool(const std::filesystem::path&)> isStudioFile, Lend lend)
    : view_(std::move(view)), isStudioFile_(std::move(isStudioFile)), lend_(std::move(lend)),
      dropTarget_(std::make_unique<FileDropTarget>(view_->widget(), [this](const Files& files, double x, double y) {
          // The platform hands over files and point in one call, so enter must store the files
          // before perform reads them.
          enter(files, x, y);
          return perform(x, y);
      }))
{
}

EngineDropTarget::~EngineDropTarget() = default;

unsigned EngineDropTarget::enter(const Files& files, double, double)
{
    files_ = files;
    // A new drag discards whatever an earlier one had prepared.
    prepared_.reset();
    return files_.empty() ? 0 : 1;
}

unsigned EngineDropTarget::update(double, double)
{
    return files_.empty() ? 0 : 1;
}

// All or nothing: the opened files are collected locally and stored only when every one succeeded.
// A drop of studio files alone stores an empty list, which perform treats as prepared, unlike no
// list at all.
bool EngineDropTarget::prepare()
{
    prepared_.reset();
    if (files_.empty()) {
        return false;
    }
    std::vector<PageFile> page;
    for (const auto& file : files_) {
        if (isStudio(file)) {
            continue;
        }
        auto opened = openForPage(file);
        if (!opened.body) {
            AppLog::log("drop: refused " + file.filename().string() + " (" + opened.refusal + ")");
            return false;
        }
        page.push_back({file.filename().string(), std::move(opened.body)});
    }
    prepared_ = std::move(page);
    return true;
}

bool EngineDropTarget::perform(double x, double y)
{
    if (!prepared_ && !prepare()) {
        files_.clear();
        return false;
    }
    Files studio;
    std::copy_if(files_.begin(), files_.end(), std::back_inserter(studio), [&](const auto& f) { return isStudio(f); });
    // The state is moved out and cleared before any callback runs, so performing again needs a new
    // enter.
    auto page = std::move(*prepared_);
    prepared_.reset();
    files_.clear();
    Json list = Json::array();
    for (auto& file : page) {
        // Lending comes before the studio callback, so a failure here returns before any studio
        // file is delivered.
        auto url = lend_ ? lend_(file.body) : std::nullopt;
        if (!url) {
            AppLog::log("drop: refused " + file.name + " (no server to hand it over)");
            return false;
        }
        list.push_back(Json{{"name", file.name}, {"size", file.body->length}, {"url", *url}});
    }
    if (!studio.empty() && onStudioFiles) {
        onStudioFiles(studio);
    }
    if (!list.empty()) {
        view_->evaluate(dropScript(list, x, y));
    }
    return true;
}

namespace DebugDrop {

std::int64_t nextNumber()
{
    static std::int64_t seq = 9000; // main thread only
    return ++seq;
}

// Imitates a drag over time: enter at once, update after 300 ms, then a second update, prepare and
// perform after 600 ms. The report is shared because the queued steps outlive this call.
void perform(const std::filesystem::path& file, double x, double y, const std::shared_ptr<EngineDropTarget>& target,
             std::function<void(Json)> done)
{
    if (!target || !WidgetWindow::has(target->view()->widget())) {
        done(Json{{"error", "web view has no window"}});
        return;
    }
    auto report = std::make_shared<Json>(
        Json{{"file", file.filename().string()}, {"seq", nextNumber()}, {"entered", target->enter({file}, x, y)}});
    constexpr auto pause = std::chrono::milliseconds(300);
    MainQueue::after(pause, [target, report, x, y, done, pause] {
        (*report)["updated"] = target->update(x, y);
        MainQueue::after(pause, [target, report, x, y, done] {
            (*report)["updated2"] = target->update(x, y);
            bool prepared = target->prepare();
            // Performing is skipped after a failed prepare, since perform would otherwise try to
            // prepare again.
            bool performed = prepared && target->perform(x, y);
            (*report)["prepared"] = prepared;
            (*report)["performed"] = performed;
            UIProbe::shared().record("drop", *report);
            done(*report);
        });
    });
}

} // namespace DebugDrop
} // namespace tazu
