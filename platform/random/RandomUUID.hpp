#pragma once
// Random (version 4) UUIDs from the kernel's generator, for names nobody else will pick.
#include <string>

namespace tazu {

// The 36-character upper-case form, "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX".
std::string randomUUIDText();

} // namespace tazu
