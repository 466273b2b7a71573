// The WebSocket frame reader: the events and the fault do not depend on how
// the bytes are cut into reads, messages respect the limit, texts are UTF-8,
// control payloads fit a control frame, and close codes are ones a peer may send.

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
        } else {
            FUZZ_CHECK(pending.empty());
        }
    }
    return out;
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
}
