#include "tray/icons.hpp"

#include "picture/picture.hpp"

namespace corvane::desktop::tray {

namespace {

constexpr std::uint32_t kInk = 0x0D1514;  // the initial

}  // namespace

std::uint32_t disc_colour(TrayLevel level) noexcept {
    switch (level) {
        case TrayLevel::reachable: return 0x3DC0B5;
        case TrayLevel::attention: return 0xF5A524;
        case TrayLevel::unreachable: return 0xE5484D;
        case TrayLevel::not_set_up: return 0x8A9693;
    }
    return 0x8A9693;
}

std::string icon_png(TrayLevel level) {
    return picture::png(picture::initial_on_disc(kIconSize, disc_colour(level), kInk));
}

}  // namespace corvane::desktop::tray
