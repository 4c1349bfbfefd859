/*
 * Turns a widget and a point, or a widget and a keysym, into XTest requests on the X connection
 * GDK already uses. click() and key() both begin with targetOf(), which yields the display, the
 * window and the native or nothing, so neither sends a request for a widget that is unmapped or
 * not on X11. The caller gets the keysym for key() from keysymFor() beforehand. Xlib queues the
 * requests, and the final XFlush sends them.
 */
#include "platform/ui/SyntheticInput.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace tazu::SyntheticInput {
namespace {

struct Code {
    int code;
    unsigned long keysym;
};

// The keyboard's virtual key codes (US layout positions) and the keys they name.
constexpr Code codes[] = {
    {0, XK_a},         {1, XK_s},          {2, XK_d},
    {3, XK_f},         {4, XK_h},          {5, XK_g},
    {6, XK_z},         {7, XK_x},          {8, XK_c},
    {9, XK_v},         {11, XK_b},         {12, XK_q},
    {13, XK_w},        {14, XK_e},         {15, XK_r},
    {16, XK_y},        {17, XK_t},         {18, XK_1},
    {19, XK_2},        {20, XK_3},         {21, XK_4},
    {22, XK_6},        {23, XK_5},         {24, XK_equal},
    {25, XK_9},        {26, XK_7},         {27, XK_minus},
    {28, XK_8},        {29, XK_0},         {30, XK_bracketright},
    {31, XK_o},        {32, XK_u},         {33, XK_bracketleft},
    {34, XK_i},        {35, XK_p},         {36, XK_Return},
    {37, XK_l},        {38, XK_j},         {39, XK_apostrophe},
    {40, XK_k},        {41, XK_semicolon}, {42, XK_backslash},
    {43, XK_comma},    {44, XK_slash},     {45, XK_n},
    {46, XK_m},        {47, XK_period},    {48, XK_Tab},
    {49, XK_space},    {50, XK_grave},     {51, XK_BackSpace},
    {53, XK_Escape},   {76, XK_KP_Enter},  {96, XK_F5},
    {97, XK_F6},       {98, XK_F7},        {99, XK_F3},
    {100, XK_F8},      {101, XK_F9},       {103, XK_F11},
    {109, XK_F10},     {111, XK_F12},      {115, XK_Home},
    {116, XK_Page_Up}, {117, XK_Delete},   {118, XK_F4},
    {119, XK_End},     {120, XK_F2},       {121, XK_Page_Down},
    {122, XK_F1},      {123, XK_Left},     {124, XK_Right},
    {125, XK_Down},    {126, XK_Up},
};

// The X display and window of a shown widget.
struct Target {
    Display* display = nullptr;
    ::Window window = 0;
    GtkNative* native = nullptr;
};

std::optional<Target> targetOf(GtkWidget* widget)
{
    if (widget == nullptr || !gtk_widget_get_mapped(widget)) {
        return std::nullopt;
    }
    GdkDisplay* display = gtk_widget_get_display(widget);
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native != nullptr ? gtk_native_get_surface(native) : nullptr;
    if (!GDK_IS_X11_DISPLAY(display) || surface == nullptr) {
        return std::nullopt;
    }
    return Target{gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), native};
}

// to_chars writes the shortest text that reads back as the same double and ignores the locale:
// 40.0 gives "40" and 12.5 gives "12.5".
std::string number(double value)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : "0";
}

} // namespace

// The table is searched first, so a known code wins over chars: code 0 with "b" still gives the A
// key. A code of 200 is in no entry, and with "%" it gives keysym 0x25.
std::optional<unsigned long> keysymFor(int code, const std::string& chars)
{
    for (const auto& entry : codes) {
        if (entry.code == code) {
            return entry.keysym;
        }
    }
    if (chars.size() == 1 && chars[0] >= 0x20 && chars[0] < 0x7f) {
        return static_cast<unsigned long>(static_cast<unsigned char>(chars[0])); // Latin-1 keysyms are the code
    }
    return std::nullopt;
}

std::optional<std::string> click(GtkWidget* widget, double x, double y)
{
    auto target = targetOf(widget);
    if (!target) {
        return std::nullopt;
    }
    double wx = 0, wy = 0;
    if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(target->native), x, y, &wx, &wy)) {
        return std::nullopt;
    }
    double sx = 0, sy = 0;
    // GTK counts from the native widget's corner, while the X window can be larger by the shadow
    // around it; the transform is that offset and is added before the server is asked for root
    // coordinates.
    gtk_native_get_surface_transform(target->native, &sx, &sy);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    Display* dpy = target->display;
    XTranslateCoordinates(dpy, target->window, DefaultRootWindow(dpy), static_cast<int>(std::lround(wx + sx)),
                          static_cast<int>(std::lround(wy + sy)), &rootX, &rootY, &child);
    XRaiseWindow(dpy, target->window);
    // A button event carries no position and lands where the pointer is, so the motion must come
    // first. Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(dpy, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    return "{" + number(wx) + ", " + number(wy) + "}";
}

bool key(GtkWidget* widget, unsigned long keysym)
{
    auto target = targetOf(widget);
    if (!target) {
        return false;
    }
    Display* dpy = target->display;
    KeyCode keycode = XKeysymToKeycode(dpy, keysym);
    // Zero means that no key of the current layout produces the keysym, so there is nothing to
    // press.
    if (keycode == 0) {
        return false;
    }
    XRaiseWindow(dpy, target->window);
    XSetInputFocus(dpy, target->window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
    XFlush(dpy);
    return true;
}

} // namespace tazu::SyntheticInput
