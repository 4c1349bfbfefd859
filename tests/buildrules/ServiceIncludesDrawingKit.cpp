// Built against the services library only: must not compile, since services get no GDK headers.
#include <gdk/gdk.h>

int serviceWithADisplay()
{
    return gdk_display_get_default() != nullptr ? 1 : 0;
}
