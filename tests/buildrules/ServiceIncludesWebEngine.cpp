// Built against the services library only: must not compile, since services get no WebKit headers.
#include <webkit/webkit.h>

int serviceWithAWebView()
{
    return webkit_get_major_version() > 0 ? 1 : 0;
}
