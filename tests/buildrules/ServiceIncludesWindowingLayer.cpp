// Built against the services library only: must not compile, since the windowing layers' headers
// refuse a target without tazu_platform_gui even where they name no toolkit type.
#include "platform/ui/Window.hpp"

int serviceWithAWindow()
{
    return 0;
}
