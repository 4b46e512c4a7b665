// The request router: which part of the gate answers a request, the phone gate in
// front of the screen and the engine, and forwarding to the engine.
#include "gate/router.hpp"

#include "gate/admission.hpp"
#include "gate/control.hpp"
#include "gate/engine_head.hpp"
#include "gate/file_work.hpp"
#include "gate/forward.hpp"
#include "gate/pair_request.hpp"
#include "gate/replies.hpp"
#include "gate/routes.hpp"
#include "gate/screen.hpp"
#include "gate/server/wire.hpp"
#include "gate/tunnels.hpp"

#include "bytes.hpp"
#include "fsutil.hpp"
#include "screen_probe.hpp"

namespace corvane::gate::router {
namespace {

constexpr std::string_view kScreenFilesPrefix = "/__screen/novnc/";

asio::awaitable<server::Response> ready(server::Response response) { co_return response; }

server::Response not_found() { return replies::error_reply(bhttp::status::not_found, "not found"); }

server::Response engine_failure(const std::string& sentence) {
    return replies::error_reply(bhttp::status::bad_gateway, "engine", sentence);
}

// The viewer's WebSocket: the bridge is registered under the phone before it relays a
// byte, and register_tunnel checks the pause and the phone again right after, so a cut
// that lands during the handshake still reaches it.
server::Response screen_bridge(GateRef state, const bhttp::request_header<>& head, std::string phone_id) {
    auto accepted = screen::accept_websocket(head);
    if (!accepted) return replies::error_reply(bhttp::status::bad_request, accepted.error().text());
    accepted->on_upgrade = [state, phone_id = std::move(phone_id)](server::Upgraded phone) {
        const auto executor = phone.socket.get_executor();
        auto bridge = screen::prepare_bridge(executor, std::move(phone), state->vnc_port);
        admission::register_tunnel(*state, phone_id, bridge);
        bridge->start();
    };
    return std::move(*accepted);
}

asio::awaitable<server::Response> screen_route(GateRef state, server::Incoming& request, std::string_view path,
                                               std::string phone_id) {
    if (path == "/__screen" || path == "/__screen/") co_return screen::viewer_page();
    if (path == "/__screen/websockify") co_return screen_bridge(state, request.head(), std::move(phone_id));
    if (path == "/__screen/status") {
        const bool sharing = co_await screen_probe::probe(state->vnc_port);
        co_return replies::json_text_reply(bhttp::status::ok,
                                           sharing ? R"({"screenSharing":true})" : R"({"screenSharing":false})");
    }
    if (path.starts_with(kScreenFilesPrefix)) {
        const auto file = screen::viewer_file(state->viewer_dir, path.substr(kScreenFilesPrefix.size()));
        if (!file) co_return not_found();
        auto bytes = co_await on_blocking(*state, [&file] { return fsutil::read_file(*file); });
        if (!bytes) co_return not_found();
        server::Response response;
        response.head.result(bhttp::status::ok);
        response.head.set(bhttp::field::content_type, screen::content_type(*file));
        response.body = std::move(*bytes);
        co_return response;
    }
    co_return not_found();
}

// The engine's answer as the phone's. Kept out of the coroutine that waits for it: its
// frame holds what lives across waits, and a smaller frame is recycled per thread.
server::Response passed_on(const GateRef& state, Result<EngineAnswer> answer, bool upgrade, std::string phone_id) {
    if (!answer) return engine_failure(answer.error().text());

    if (const auto refreshed = answer->head.find("x-refreshed-token"); refreshed != answer->head.end()) {
        std::string value(refreshed->value());
        answer->head.erase("x-refreshed-token");
        if (ascii::visible_or_tab(value)) state->engine.replace(std::move(value));
    }

    server::Response response;
    response.head = std::move(answer->head);
    if (response.head.result() == bhttp::status::switching_protocols && upgrade && answer->upgraded) {
        response.on_upgrade = [state, phone_id = std::move(phone_id),
                               engine_side = std::move(answer->upgraded)](server::Upgraded phone) {
            // A pause or a removal while the answer was on its way: the tunnel never starts.
            if (!admission::still_admitted(*state, phone_id)) return;
            admission::register_tunnel(*state, phone_id, start_tunnel(std::move(phone), std::move(*engine_side)));
        };
        return response;
    }
    response.stream = std::move(answer->body);
    return response;
}

server::Response body_failure(const Error& error) {
    if (error.kind() == ErrorKind::too_large) {
        return replies::error_reply(bhttp::status::payload_too_large, "too large");
    }
    return engine_failure(error.text());
}

asio::awaitable<server::Response> forward(GateRef state, server::Incoming& request, std::string phone_id) {
    auto& head = request.head();
    const bool upgrade = asks_upgrade(head);

    std::string body;
    if (request.body_pending()) {
        auto read = co_await request.read_body(server::kForwardBodyLimit);
        if (!read) co_return body_failure(read.error());
        body = std::move(*read);
    }

    // While the engine takes its time the phone may leave: the exchange (and the body it
    // holds) is given up then, rather than kept until the engine answers, if ever.
    server::Departure& departure = request.watch_departure();
    // Empty only between a refused answer and the next try.
    std::optional<Result<EngineAnswer>> answer;
    for (bool retried = false;; retried = true) {
        // Signed in already, nearly always: then the token is taken without a wait.
        std::optional<std::string> token = state->engine.held();
        if (!token) {
            auto signed_in = co_await state->engine.token();
            if (!signed_in) {
                answer = fail(signed_in.error());
                break;
            }
            token = std::move(*signed_in);
        }
        answer = co_await state->forwarder.forward(head, upgrade, body, *token, &departure);
        if (!*answer || (*answer)->head.result() != bhttp::status::unauthorized || upgrade) break;
        if (retried) {
            answer = fail("The engine refused its own sign-in.");
            break;
        }
        // The engine no longer takes the token: one more try with a fresh sign-in.
        answer.reset();  // lets go of the refused answer and its connection first
        state->engine.invalidate(*token);
    }
    request.end_watch();
    co_return passed_on(state, std::move(*answer), upgrade, std::move(phone_id));
}

}  // namespace

// Not a coroutine itself: each route's own coroutine is handed back as it is, so that a
// request costs no frame here (frames of this size come from the heap's slower paths).
asio::awaitable<server::Response> handle_request(const GateRef& state, server::Incoming& request) {
    auto& head = request.head();
    const Routed routed = route_of(head.method(), head.target());
    switch (routed.route) {
        case Route::health:
            return ready(replies::json_text_reply(bhttp::status::ok, state->settings.paused()
                                                                         ? R"({"ok":true,"paused":true})"
                                                                         : R"({"ok":true,"paused":false})"));
        case Route::pair: return pair_request::handle_pair(state, request);
        case Route::blocked: return ready(replies::error_reply(bhttp::status::forbidden, "blocked"));
        case Route::screen:
        case Route::forward: break;
        default: return control::handle_control(state, request, routed);
    }

    auto phone = admission::authenticate_phone(*state, head);
    if (!phone) return ready(replies::refusal_reply(bhttp::status::unauthorized, "unpaired"));
    admission::hold_connection(*state, request, *phone);
    if (state->settings.paused()) return ready(replies::refusal_reply(bhttp::status::service_unavailable, "paused"));

    if (routed.route == Route::screen) return screen_route(state, request, routed.argument, std::move(*phone));
    return forward(state, request, std::move(*phone));
}

}  // namespace corvane::gate::router

namespace corvane::gate {

asio::awaitable<server::Response> GateState::answer(server::Incoming& request) {
    return router::handle_request(std::static_pointer_cast<GateState>(shared_from_this()), request);
}

}  // namespace corvane::gate
