// Whether a local screen-sharing (VNC) server listens: the gate tells the page, the doctor
// and the desktop's projects screen show it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace corvane::screen_probe {

// True when a TCP connection to 127.0.0.1 on `port` opens within 1.5 s; never fails.
boost::asio::awaitable<bool> probe(std::uint16_t port);

}  // namespace corvane::screen_probe
