// Built against the services library only: must not compile, since services get no GTK headers.
#include <gtk/gtk.h>

int serviceWithAWidget()
{
    return gtk_get_major_version() > 0 ? 1 : 0;
}
