#pragma once
// A drop target for file lists on a widget, with a copy action: each drop hands the local paths of
// the dropped files (files without one are left out) and the drop point, in the widget's own
// coordinates, to `onDrop`, whose answer tells the source whether the drop was taken. The target
// leaves the widget with this object. Main thread only.
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tazu {

class FileDropTarget {
public:
    using Files = std::vector<std::filesystem::path>;
    using OnDrop = std::function<bool(const Files& files, double x, double y)>;

    // The widget must outlive this object.
    FileDropTarget(GtkWidget* widget, OnDrop onDrop);
    ~FileDropTarget();
    FileDropTarget(const FileDropTarget&) = delete;
    FileDropTarget& operator=(const FileDropTarget&) = delete;

private:
    static int onDropSignal(void* target, const void* value, double x, double y, void* self);

    GtkWidget* widget_;
    OnDrop onDrop_;
    void* controller_ = nullptr; // the GtkDropTarget, owned by the widget
};

} // namespace tazu
