// Requests as a phone's browser sends them and as they reach the gate through the tunnel:
// the one definition that the suites use (and that the benchmarks mirror), so that "a
// small request" is sized from what real phones send, not from a test's four fields.
#pragma once

#include <string>
#include <string_view>

namespace corvane::gate::testing {

// The public address the phone's page is served from.
inline constexpr std::string_view kPhoneOrigin = "https://c-7f3a9d21.tunnel.corvane.test";

// What a phone browser's fetch carries beyond the request line, its body's fields and its
// key: client hints, fetch metadata, languages (thirteen fields, with host and connection).
inline std::string browser_fields(std::string_view fetch_dest = "empty") {
    return "host: c-7f3a9d21.tunnel.corvane.test\r\n"
           "connection: keep-alive\r\n"
           "sec-ch-ua-platform: \"Android\"\r\n"
           "user-agent: Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/131.0.0.0 Mobile Safari/537.36\r\n"
           "sec-ch-ua: \"Google Chrome\";v=\"131\", \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"\r\n"
           "sec-ch-ua-mobile: ?1\r\n"
           "accept: */*\r\n"
           "origin: " +
           std::string(kPhoneOrigin) +
           "\r\n"
           "sec-fetch-site: same-origin\r\n"
           "sec-fetch-mode: cors\r\n"
           "sec-fetch-dest: " +
           std::string(fetch_dest) +
           "\r\n"
           "referer: " +
           std::string(kPhoneOrigin) +
           "/pair\r\n"
           "accept-encoding: gzip, deflate, br, zstd\r\n"
           "accept-language: de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7\r\n";
}

// What the tunnel adds on the way: the phone's address, its scheme, its country, the
// request's id and trace, and the hops it went through (ten fields).
inline std::string tunnel_fields() {
    return "x-forwarded-for: 2a02:8108:1240:5a00:c4f1:9e2b:71d3:08aa\r\n"
           "x-forwarded-proto: https\r\n"
           "cf-connecting-ip: 2a02:8108:1240:5a00:c4f1:9e2b:71d3:08aa\r\n"
           "cf-ray: 8f2c4a1b9d3e7f60-FRA\r\n"
           "cf-visitor: {\"scheme\":\"https\"}\r\n"
           "cf-ipcountry: DE\r\n"
           "cdn-loop: cloudflare; loops=1\r\n"
           "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"
           "via: 1.1 tunnel\r\n"
           "x-request-id: 0b8e2f4c-6a1d-4e7b-9c3f-2d5a8e1b7f60\r\n";
}

// A phone browser's pairing request with its code, as it reaches the gate: its head
// (sixteen fields of the browser's and the tunnel's ten) and, behind it, its body.
struct PairingRequest {
    std::string head;
    std::string body;
    std::string whole() const { return head + body; }
};

inline PairingRequest browser_pairing_request(std::string_view code, std::string_view name = "Pixel 8") {
    PairingRequest request;
    request.body = "{\"code\":\"" + std::string(code) + "\",\"name\":\"" + std::string(name) + "\"}";
    request.head = "POST /__corvane/pair HTTP/1.1\r\n" + browser_fields() +
                   "content-type: application/json\r\n"
                   "content-length: " +
                   std::to_string(request.body.size()) + "\r\n" + tunnel_fields() + "\r\n";
    return request;
}

// The cookies a paired phone's page carries to the web app (the engine's session and the
// page's own settings): some 700 bytes.
inline std::string phone_cookie() {
    return "cookie: connect.sid=s%3A" + std::string(32, 'S') + "." + std::string(43, 'g') +
           "; locale=de; theme=dark; editor-layout=" + std::string(180, 'L') +
           "; recent-projects=" + std::string(360, 'P') + "\r\n";
}

// A paired phone's request for `target` to the web app, as it reaches the gate, split
// where its key begins: everything before the key field, and the key field with the end
// of the head.
struct SplitHead {
    std::string before_key;
    std::string key_and_end;
    std::string whole() const { return before_key + key_and_end; }
};

inline SplitHead phone_request_head(std::string_view target, std::string_view key) {
    SplitHead head;
    head.before_key =
        "GET " + std::string(target) + " HTTP/1.1\r\n" + browser_fields() + tunnel_fields() + phone_cookie();
    head.key_and_end = "authorization: Bearer " + std::string(key) + "\r\n\r\n";
    return head;
}

}  // namespace corvane::gate::testing
