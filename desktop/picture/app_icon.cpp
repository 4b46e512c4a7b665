/*
 * Draws the application's icon from the shared drawing, in its colours.
 */
#include "picture/app_icon.hpp"

namespace corvane::desktop::picture {

Image app_icon(int size) { return initial_on_disc(size, kAppDisc, kAppInk); }

}  // namespace corvane::desktop::picture
