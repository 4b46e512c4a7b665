// The tray icon on a Linux desktop: a StatusNotifier item made by the indicator library,
// which is loaded when the program starts (libayatana-appindicator3, else the older
// libappindicator3), so the program runs on desktops that have either.
#pragma once

#include "tray/tray.hpp"

namespace corvane::desktop::shell {

// Makes the icon; on the main thread. Every later change is posted to the main thread
// through `shell`. Fails when neither library can be loaded or the pictures cannot be
// written.
Result<std::unique_ptr<tray::Icon>> make_indicator_icon(Shell& shell, tray::IconSetup setup);

// Deletes the folders of the icons' pictures; on the main thread, once its event loop is
// over. The icon lives on until the process ends, which runs no destructor.
void remove_indicator_pictures();

}  // namespace corvane::desktop::shell
