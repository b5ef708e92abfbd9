#pragma once
// Stand-in for the surrounding application's panel single-instance module. The real module
// tells a running panel that a new sign-in token was saved, so it can refresh its account view.
// No panel runs beside this build, so the notice reaches nobody: the function only counts the
// notices and says that no panel was told.
#include <cstddef>

namespace ztr_vellum::host::panel_instance {

// Returns whether a panel was told (always false here: there is none).
bool notify_login_token_saved();

// How many notices this process has sent so far.
std::size_t login_token_saved_notices();

}  // namespace ztr_vellum::host::panel_instance
