#pragma once
// Clicks and key presses made as real input through the X server's test extension (XTest), so a
// page receives them exactly as from a mouse and keyboard. X11 backend only. Main thread only.
#include <optional>
#include <string>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tazu::SyntheticInput {

// The keysym of a key by the keyboard's virtual key code as the pages and tests know it (53 is
// Escape, 36 Return, 0 the A key, …); a code outside the table takes the keysym of `chars` when
// that is one printable ASCII character. Nothing otherwise.
std::optional<unsigned long> keysymFor(int code, const std::string& chars);

// A left click at (x, y) in the widget's own coordinates. The window point, as "{x, y}", or
// nothing when the widget is not shown on an X11 display.
std::optional<std::string> click(GtkWidget* widget, double x, double y);

// Focuses the widget's window and presses and releases the key. False when it cannot.
bool key(GtkWidget* widget, unsigned long keysym);

} // namespace tazu::SyntheticInput
