#include "app/shell/EngineDrop.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <iterator>

#include "app/AppLog.hpp"
#include "app/shell/UIProbe.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "tazu/kit/text/Base64.hpp"

namespace tazu {
namespace {

std::string readBytes(const std::filesystem::path& file)
{
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error || size > EngineDropTarget::pageFileLimit) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The page receives the drag as the browser would deliver it, built by script: a DataTransfer
// with the files, dispatched at the element under the point.
std::string dropScript(const EngineDropTarget::Files& files, double x, double y)
{
    Json list = Json::array();
    for (const auto& file : files) {
        list.push_back(Json{{"name", file.filename().string()}, {"data", Base64::encoded(readBytes(file))}});
    }
    return "(function (files, x, y) { const transfer = new DataTransfer(); for (const f of files) { "
           "const raw = atob(f.data); const bytes = new Uint8Array(raw.length); "
           "for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i); "
           "transfer.items.add(new File([bytes], f.name)); } "
           "const target = document.elementFromPoint(x, y) || document.body || document.documentElement; "
           "for (const type of ['dragenter', 'dragover', 'drop']) { target.dispatchEvent(new DragEvent(type, "
           "{ bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: transfer })); } })(" +
           JSON::write(list) + ", " + JSON::write(Json(x)) + ", " + JSON::write(Json(y)) + ")";
}

gboolean onDrop(GtkDropTarget*, const GValue* value, double x, double y, gpointer data)
{
    auto* self = static_cast<EngineDropTarget*>(data);
    if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
        return FALSE;
    }
    EngineDropTarget::Files files;
    for (GSList* item = static_cast<GSList*>(g_value_get_boxed(value)); item != nullptr; item = item->next) {
        if (char* path = g_file_get_path(G_FILE(item->data))) {
            files.emplace_back(path);
            g_free(path);
        }
    }
    self->enter(files, x, y);
    return self->prepare() && self->perform(x, y);
}

} // namespace

EngineDropTarget::EngineDropTarget(std::shared_ptr<WebView> view,
                                   std::function<bool(const std::filesystem::path&)> isStudioFile)
    : view_(std::move(view)), isStudioFile_(std::move(isStudioFile))
{
    GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    g_signal_connect(target, "drop", G_CALLBACK(onDrop), this);
    gtk_widget_add_controller(view_->widget(), GTK_EVENT_CONTROLLER(target));
    controller_ = target;
}

EngineDropTarget::~EngineDropTarget()
{
    g_signal_handlers_disconnect_by_data(controller_, this);
    gtk_widget_remove_controller(view_->widget(), GTK_EVENT_CONTROLLER(controller_));
}

unsigned EngineDropTarget::enter(const Files& files, double, double)
{
    files_ = files;
    return files_.empty() ? 0 : 1;
}

unsigned EngineDropTarget::update(double, double)
{
    return files_.empty() ? 0 : 1;
}

bool EngineDropTarget::perform(double x, double y)
{
    Files studio, others;
    for (const auto& file : files_) {
        (isStudioFile_ && isStudioFile_(file) ? studio : others).push_back(file);
    }
    files_.clear();
    if (!studio.empty() && onStudioFiles) {
        onStudioFiles(studio);
    }
    if (!others.empty()) {
        view_->evaluate(dropScript(others, x, y));
    }
    return !studio.empty() || !others.empty();
}

namespace DebugDrop {

std::int64_t nextNumber()
{
    static std::int64_t seq = 9000; // main thread only
    return ++seq;
}

void perform(const std::filesystem::path& file, double x, double y, const std::shared_ptr<EngineDropTarget>& target,
             std::function<void(Json)> done)
{
    GtkWidget* widget = target ? target->view()->widget() : nullptr;
    if (widget == nullptr || gtk_widget_get_root(widget) == nullptr) {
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
