// The WebSocket frame reader: the events and the fault do not depend on how
// the bytes are cut into reads, messages respect the limit, texts are UTF-8,
// control payloads fit a control frame, and close codes are ones a peer may
// send. And it reads as Boost.Beast's server stream reads the same bytes: the
// same messages, pings and pongs, the same close, the same fault.

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "http/ws_frame.hpp"
#include "text/utf8.hpp"

namespace {

using http::ws::FrameReader;

struct Outcome {
    std::vector<FrameReader::Event> events;
    int fail = 0;
};

// Feeds the bytes in pieces whose sizes cycle through cuts (all at once when empty).
Outcome Run(std::string_view bytes, size_t limit, const std::vector<size_t>& cuts) {
    FrameReader reader(limit);
    Outcome out;
    size_t next = 0;
    std::string pending;
    size_t fed = 0;
    while (true) {
        if (pending.empty()) {
            if (fed == bytes.size()) break;
            const size_t n = cuts.empty() ? bytes.size() : std::min(cuts[next++ % cuts.size()], bytes.size() - fed);
            pending.assign(bytes.substr(fed, n));
            fed += n;
        }
        const auto step = reader.Read(pending);
        FUZZ_CHECK(step.consumed <= pending.size());
        pending.erase(0, step.consumed);
        if (step.state == FrameReader::State::Failed) {
            out.fail = reader.FailCode();
            FUZZ_CHECK(!reader.FailText().empty());
            break;
        }
        if (step.state == FrameReader::State::Event) {
            out.events.push_back(reader.TakeEvent());
            if (out.events.back().kind == FrameReader::Event::Kind::Close) break;  // nothing is read after a close
        } else {
            FUZZ_CHECK(pending.empty());
        }
    }
    return out;
}

// The same bytes through Boost.Beast's WebSocket stream in the server's role.
Outcome Beast(std::string_view bytes, size_t limit) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::asio::io_context ioc;
    beast::test::stream client(ioc), server(ioc);
    client.connect(server);
    server.append(
        "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    server.append(bytes);
    client.close();
    websocket::stream<beast::test::stream&> ws(server);
    Outcome out;
    beast::error_code ec;
    ws.accept(ec);
    FUZZ_CHECK(!ec);
    ws.read_message_max(limit);
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        FrameReader::Event e;
        e.kind = kind == websocket::frame_type::ping   ? FrameReader::Event::Kind::Ping
                 : kind == websocket::frame_type::pong ? FrameReader::Event::Kind::Pong
                                                       : FrameReader::Event::Kind::Close;
        e.data = std::string(payload);
        out.events.push_back(std::move(e));
    });
    while (true) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (!ec) {
            FrameReader::Event e;
            e.text = ws.got_text();
            e.data = beast::buffers_to_string(buffer.data());
            // Beast checks the end of a text message only when its last frame
            // carries bytes: after an empty last frame a cut character passes.
            // The frame reader refuses that message, as RFC 6455 asks.
            if (e.text && !text::IsUtf8(e.data)) {
                out.fail = 1007;
                return out;
            }
            out.events.push_back(std::move(e));
            continue;
        }
        if (ec == websocket::error::closed) {
            FUZZ_CHECK(!out.events.empty());
            if (!out.events.empty()) out.events.back().close_code = ws.reason().code == 0 ? 1005 : ws.reason().code;
        } else if (ec == websocket::error::message_too_big) {
            out.fail = 1009;
        } else if (ec == websocket::error::bad_frame_payload) {
            out.fail = 1007;
        } else if (ec == websocket::condition::protocol_violation) {
            out.fail = 1002;
        }
        return out;
    }
}

}  // namespace

FUZZ_TARGET(ws_frame) {
    if (data.size() < 2) return;
    // The first byte chooses the limit, the second how reads are cut.
    const size_t limit = static_cast<unsigned char>(data[0]) * 4;
    std::vector<size_t> cuts;
    for (unsigned bits = static_cast<unsigned char>(data[1]); bits != 0; bits >>= 2) cuts.push_back((bits & 3) + 1);
    const std::string_view bytes = data.substr(2);

    const Outcome whole = Run(bytes, limit, {});
    const Outcome pieces = Run(bytes, limit, cuts.empty() ? std::vector<size_t>{1} : cuts);
    FUZZ_CHECK(whole.fail == pieces.fail);
    FUZZ_CHECK(whole.events.size() == pieces.events.size());
    for (size_t i = 0; i < whole.events.size() && i < pieces.events.size(); ++i) {
        const auto& a = whole.events[i];
        const auto& b = pieces.events[i];
        FUZZ_CHECK(a.kind == b.kind && a.text == b.text && a.data == b.data && a.close_code == b.close_code);
        using Kind = FrameReader::Event::Kind;
        if (a.kind == Kind::Message) {
            FUZZ_CHECK(limit == 0 || a.data.size() <= limit);
            if (a.text) FUZZ_CHECK(text::IsUtf8(a.data));
        } else {
            FUZZ_CHECK(a.data.size() <= 125);
        }
        if (a.kind == Kind::Close) {
            FUZZ_CHECK(a.close_code == 1005 || http::ws::IsValidCloseCode(a.close_code));
            FUZZ_CHECK(text::IsUtf8(a.data));
        }
    }
    FUZZ_CHECK(whole.fail == 0 || whole.fail == 1002 || whole.fail == 1007 || whole.fail == 1009);

    // Beast without a limit makes room for the whole length a frame declares
    // before its bytes arrive, so it is compared with a limit only.
    if (limit == 0) return;
    const Outcome beast = Beast(bytes, limit);
    const std::vector<FrameReader::Event>& until = whole.events;
    FUZZ_CHECK(beast.fail == whole.fail);
    FUZZ_CHECK(beast.events.size() == until.size());
    for (size_t i = 0; i < until.size() && i < beast.events.size(); ++i) {
        FUZZ_CHECK(beast.events[i].kind == until[i].kind);
        FUZZ_CHECK(beast.events[i].data == until[i].data);
        FUZZ_CHECK(beast.events[i].close_code == until[i].close_code);
        if (until[i].kind == FrameReader::Event::Kind::Message) FUZZ_CHECK(beast.events[i].text == until[i].text);
    }
}
