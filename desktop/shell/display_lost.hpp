// The end of the program when its X display goes away (the X server ends, the session's
// connection breaks). The toolkit's own handler ends the process on the spot, past the
// clean-up that Quit runs; this one hands the end to the program instead.
#pragma once

namespace corvane::desktop::shell {

// From now on a broken connection to the X display runs `end` on the thread that found it
// (the main thread: only it talks to the display). `end` must not return, and must make no
// GTK call: the display is gone.
void on_display_lost(void (*end)());

}  // namespace corvane::desktop::shell
