// The request router: which part of the gate answers a request, the phone gate in
// front of the screen and the engine, and forwarding to the engine.
#include "gate/routes.hpp"
#include "gate/screen.hpp"
#include "gate/server.hpp"

#include "fsutil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace corvane::gate::server {
namespace {

using json = json_util::json;

constexpr std::string_view screen_files_prefix = "/__screen/novnc/";

Response reply_with(bhttp::status status, std::string body) {
    Response response;
    response.head.result(status);
    response.head.set(bhttp::field::content_type, "application/json");
    response.body = std::move(body);
    return response;
}

Response not_found() { return reply_with(bhttp::status::not_found, R"({"error":"not found"})"); }

Response engine_failure(const std::string& sentence) {
    return json_reply(bhttp::status::bad_gateway, json{{"error", "engine"}, {"message", sentence}});
}

bool visible_ascii_or_tab(std::string_view text) noexcept {
    for (const unsigned char c : text) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

std::optional<std::string_view> first_value(const bhttp::request_header<>& head, std::string_view name) {
    const auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return it->value();
}

bool phone_paired(GateState& state, std::string_view id) {
    for (const auto& phone : state.phones.snapshot()) {
        if (phone.id == id) return true;
    }
    return false;
}

// last_seen reaches phones.json off the request's thread, at most one write queued.
void schedule_last_seen_flush(GateState& state) {
    if (!state.phones.flush_due() || state.flush_scheduled.exchange(true)) return;
    asio::post(state.blocking, [&state] {
        state.flush_scheduled.store(false);
        (void)state.phones.flush_last_seen();
    });
}

// The viewer's WebSocket: the bridge is registered under the phone before it relays a
// byte, and register_tunnel checks the pause and the phone again right after, so a cut
// that lands during the handshake still reaches it.
Response screen_bridge(GateRef state, const bhttp::request_header<>& head, std::string phone_id) {
    auto accepted = screen::accept_websocket(head);
    if (!accepted) return json_reply(bhttp::status::bad_request, json{{"error", accepted.error()}});
    accepted->on_upgrade = [state, phone_id = std::move(phone_id)](Upgraded phone) {
        const auto executor = phone.socket.get_executor();
        auto bridge = screen::prepare_bridge(executor, std::move(phone), state->vnc_port);
        register_tunnel(*state, phone_id, bridge);
        bridge->start();
    };
    return std::move(*accepted);
}

asio::awaitable<Response> screen_route(GateRef state, Incoming& request, std::string_view path, std::string phone_id) {
    if (path == "/__screen" || path == "/__screen/") co_return screen::viewer_page();
    if (path == "/__screen/websockify") co_return screen_bridge(state, request.head(), std::move(phone_id));
    if (path == "/__screen/status") {
        const bool sharing = co_await screen::probe(state->vnc_port);
        co_return reply_with(bhttp::status::ok, sharing ? R"({"screenSharing":true})" : R"({"screenSharing":false})");
    }
    if (path.starts_with(screen_files_prefix)) {
        const auto file = screen::viewer_file(state->viewer_dir, path.substr(screen_files_prefix.size()));
        if (!file) co_return not_found();
        // The read runs on the blocking pool so that the runtime's threads never stall.
        auto bytes = co_await asio::co_spawn(
            state->blocking.get_executor(),
            [&file]() -> asio::awaitable<Result<std::string>> { co_return fsutil::read_file(*file); },
            asio::use_awaitable);
        if (!bytes) co_return not_found();
        Response response;
        response.head.result(bhttp::status::ok);
        response.head.set(bhttp::field::content_type, screen::content_type(*file));
        response.body = std::move(*bytes);
        co_return response;
    }
    co_return not_found();
}

asio::awaitable<Response> forward(GateRef state, Incoming& request, std::string phone_id) {
    auto& head = request.head();
    const bool upgrade = head.find(bhttp::field::upgrade) != head.end();

    auto body = co_await request.read_body(forward_body_limit);
    if (!body) {
        if (body.error().too_large) co_return json_reply(bhttp::status::payload_too_large, json{{"error", "too large"}});
        co_return engine_failure(body.error().text);
    }

    // While the engine takes its time the phone may leave: the exchange (and the body it
    // holds) is given up then, rather than kept until the engine answers, if ever.
    const auto forward_watched = [&](const std::string& token) -> asio::awaitable<Result<EngineAnswer>> {
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (state->forwarder.forward(head, *body, token) || request.wait_gone());
        if (outcome.index() == 1) co_return fail("The phone went away.");
        co_return std::move(std::get<0>(outcome));
    };

    auto token = co_await state->engine.token();
    if (!token) co_return engine_failure(token.error().message);
    auto answer = co_await forward_watched(*token);
    if (!answer) co_return engine_failure(answer.error().message);

    if (answer->head.result() == bhttp::status::unauthorized && !upgrade) {
        answer = fail("");  // lets go of the refused answer and its connection first
        state->engine.invalidate(*token);
        token = co_await state->engine.token();
        if (!token) co_return engine_failure(token.error().message);
        answer = co_await forward_watched(*token);
        if (!answer) co_return engine_failure(answer.error().message);
        if (answer->head.result() == bhttp::status::unauthorized) {
            co_return engine_failure("The engine refused its own sign-in.");
        }
    }

    if (const auto refreshed = answer->head.find("x-refreshed-token"); refreshed != answer->head.end()) {
        std::string value(refreshed->value());
        answer->head.erase("x-refreshed-token");
        if (visible_ascii_or_tab(value)) state->engine.replace(std::move(value));
    }

    Response response;
    response.head = std::move(answer->head);
    if (response.head.result() == bhttp::status::switching_protocols && upgrade && answer->upgraded) {
        auto engine_side = std::make_shared<Upgraded>(std::move(*answer->upgraded));
        response.on_upgrade = [state, phone_id = std::move(phone_id), engine_side](Upgraded phone) {
            // A pause or a removal while the answer was on its way: the tunnel never starts.
            if (state->settings.paused() || !phone_paired(*state, phone_id)) return;
            register_tunnel(*state, phone_id, start_tunnel(std::move(phone), std::move(*engine_side)));
        };
        co_return response;
    }
    response.stream = std::move(answer->body);
    co_return response;
}

}  // namespace

Response json_reply(bhttp::status status, const json_util::json& value) {
    return reply_with(status, json_util::dump_compact(value));
}

Response refusal_reply(bhttp::status status, std::string_view code) {
    Response response = reply_with(status, R"({"error":)" + json_util::quote(code) + "}");
    response.head.set("x-corvane-computer", code);
    return response;
}

Response no_content() {
    Response response;
    response.head.result(bhttp::status::no_content);
    return response;
}

std::uint64_t unix_now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<std::string> authenticate_phone(GateState& state, const bhttp::request_header<>& head) {
    phones::KeySources sources;
    sources.authorization = first_value(head, "authorization");
    sources.target = head.target();
    sources.x_corvane_key = first_value(head, "x-corvane-key");
    auto id = state.phones.authenticate(sources, unix_now());
    if (id) schedule_last_seen_flush(state);
    return id;
}

void register_tunnel(GateState& state, const std::string& phone_id, std::shared_ptr<TaskHandle> task) {
    if (!task) return;
    state.tunnels.add(phone_id, task);
    // Registered first, checked second: a cut that came before the registration is seen
    // here, one that comes after finds the task in the registry.
    if (state.settings.paused() || !phone_paired(state, phone_id)) task->abort();
}

void abort_tunnels(GateState& state, std::optional<std::string_view> phone_id) { state.tunnels.abort(phone_id); }

asio::awaitable<Response> handle_request(GateRef state, Incoming& request) {
    auto& head = request.head();
    const Routed routed = route_of(head.method(), head.target());
    switch (routed.route) {
        case Route::health:
            co_return reply_with(bhttp::status::ok, state->settings.paused() ? R"({"ok":true,"paused":true})"
                                                                             : R"({"ok":true,"paused":false})");
        case Route::pair: co_return co_await handle_pair(state, request);
        case Route::blocked: co_return reply_with(bhttp::status::forbidden, R"({"error":"blocked"})");
        case Route::screen:
        case Route::forward: break;
        default: co_return co_await handle_control(state, request);
    }

    auto phone = authenticate_phone(*state, head);
    if (!phone) co_return refusal_reply(bhttp::status::unauthorized, "unpaired");
    if (state->settings.paused()) co_return refusal_reply(bhttp::status::service_unavailable, "paused");

    if (routed.route == Route::screen) {
        co_return co_await screen_route(state, request, routed.argument, std::move(*phone));
    }
    co_return co_await forward(std::move(state), request, std::move(*phone));
}

}  // namespace corvane::gate::server
