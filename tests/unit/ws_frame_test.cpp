// WebSocket framing over bytes: messages assembled from masked client frames,
// the faults and the close codes they get, the limit, and the server's frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ws_frame.hpp"

namespace {

using http::ws::FrameReader;
using Kind = FrameReader::Event::Kind;

// A client frame: masked with a fixed key unless told otherwise.
std::string Frame(int opcode, const std::string& payload, bool fin = true, bool masked = true, int rsv = 0) {
    std::string out;
    // The first byte holds the final bit, the reserved bits and the opcode side by side, so a
    // reserved bit of 0x40 on a final text frame gives 0xC1. Nothing is checked here, which lets
    // the fault cases ask for illegal combinations.
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
    const unsigned char mask = masked ? 0x80 : 0;
    const size_t n = payload.size();
    // The shortest length form is always picked, so lengths that are not shortest have to be
    // spelled out byte by byte in the fault cases. A payload of 300 bytes takes the 16-bit form:
    // 126, then 0x01 and 0x2C.
    if (n <= 125) {
        out.push_back(static_cast<char>(mask | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(mask | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask | 127));
        // The 64-bit length goes out most significant byte first, from shift 56 down to 0.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t{n} >> shift) & 0xFF));
    }
    const char key[4] = {'\x11', '\x22', '\x33', '\x44'};
    if (masked) out.append(key, 4);
    // The key repeats every four bytes, starting at the first payload byte. An unmasked frame
    // carries no key and is XORed with 0, which leaves the payload as it is.
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0)));
    return out;
}

// The code goes first, high byte before low: 1001 is 0x03E9, sent as 03 E9. Any code is accepted,
// so the tests can send ones a peer must not use; a close body shorter than two bytes has to be
// built with Frame.
std::string Close(int code, const std::string& reason = "") {
    return Frame(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
}

// What one run of the reader produced. Events gathered before a failure are kept, and a fail of 0
// means the input ended without one.
struct Result {
    std::vector<FrameReader::Event> events;
    int fail = 0;
    std::string text;
    size_t left = 0;  // bytes not consumed when it failed
};

// Feeds the bytes in reads of `piece` bytes (all at once when 0).
Result Feed(const std::string& bytes, size_t limit = 0, size_t piece = 0) {
    FrameReader reader(limit);
    Result r;
    size_t fed = 0;
    std::string buffer;
    while (true) {
        // New bytes are fetched only when the buffer is empty, so the reader has to consume
        // everything it is given unless it reports an event or a failure. One that left a partial
        // header in the buffer would be handed the same bytes forever.
        if (buffer.empty()) {
            if (fed == bytes.size()) return r;
            const size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - fed);
            buffer = bytes.substr(fed, n);
            fed += n;
        }
        const auto step = reader.Read(buffer);
        // Consumed bytes are dropped before the state is looked at, so on failure the buffer holds
        // only what the reader left alone.
        buffer.erase(0, step.consumed);
        if (step.state == FrameReader::State::Failed) {
            r.fail = reader.FailCode();
            r.text = reader.FailText();
            // Both the unread rest of this read and the bytes never handed over count, so the
            // figure covers the whole input whatever the piece size.
            r.left = buffer.size() + (bytes.size() - fed);
            return r;
        }
        // The event is taken before the next Read, and the rest of the buffer goes back in on the
        // next turn. One read can therefore yield several events.
        if (step.state == FrameReader::State::Event) r.events.push_back(reader.TakeEvent());
    }
}

TEST(WsFrame, AssemblesMessagesWhateverTheReads) {
    // Nine frames make seven events, as three of them are fragments of one message. The two bytes
    // of the accented letter fall in different fragments, so the UTF-8 check has to carry its
    // state from frame to frame.
    const std::string bytes = Frame(1, "hello \xC3\xA9") + Frame(1, "fra", false) + Frame(9, "p1") +
                              Frame(0, "gm\xC3", false) + Frame(0, "\xA9nt") + Frame(2, std::string(300, '\0')) +
                              Frame(10, "") + Frame(1, "") + Close(1001, "bye");
    // Reads of one byte split every header, length and key; 3 and 7 move the cuts to other places.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
        SCOPED_TRACE(piece);
        const Result r = Feed(bytes, 0, piece);
        EXPECT_EQ(r.fail, 0) << r.text;
        ASSERT_EQ(r.events.size(), 7u);
        EXPECT_EQ(r.events[0].kind, Kind::Message);
        EXPECT_TRUE(r.events[0].text);
        EXPECT_EQ(r.events[0].data, "hello \xC3\xA9");
        EXPECT_EQ(r.events[1].kind, Kind::Ping);  // a control frame between fragments comes first
        EXPECT_EQ(r.events[1].data, "p1");
        EXPECT_EQ(r.events[2].data, "fragm\xC3\xA9nt");
        EXPECT_FALSE(r.events[3].text);
        EXPECT_EQ(r.events[3].data, std::string(300, '\0'));
        EXPECT_EQ(r.events[4].kind, Kind::Pong);
        EXPECT_EQ(r.events[5].data, "");
        EXPECT_EQ(r.events[6].kind, Kind::Close);
        EXPECT_EQ(r.events[6].close_code, 1001);
        EXPECT_EQ(r.events[6].data, "bye");
    }
    // A close frame without a body is reported as 1005, a code that is itself refused when it
    // arrives in a body, as the next test shows.
    const Result bare = Feed(Frame(8, ""));
    ASSERT_EQ(bare.events.size(), 1u);
    EXPECT_EQ(bare.events[0].close_code, 1005);
}

TEST(WsFrame, FaultsAndTheirCloseCodes) {
    struct Case {
        std::string name;
        std::string bytes;
        int code;
        std::string text;
    };
    const std::string data = "The WebSocket data frame was unexpected";
    // Handwritten frames give their length to std::string because they hold zero bytes, and "abcd"
    // is their masking key. In the overflowing continuation, 2 bytes are already held and the
    // header declares 2^64 - 1 more, a sum that wraps to 1 in 64 bits. It must be refused even
    // under limit 0, which lets the 300-byte message above through.
    const std::vector<Case> cases = {
        {"unmasked", Frame(1, "x", true, false), 1002, "The WebSocket frame was unmasked"},
        {"reserved bit", Frame(1, "x", true, true, 0x40), 1002, "The WebSocket frame contained illegal reserved bits"},
        {"reserved opcode", Frame(3, "x"), 1002, "The WebSocket frame contained an illegal opcode"},
        {"reserved control opcode", Frame(0xB, "x"), 1002, "The WebSocket frame contained an illegal opcode"},
        {"continuation first", Frame(0, "x"), 1002, "The WebSocket continuation frame was unexpected"},
        {"new message inside a fragmented one", Frame(1, "a", false) + Frame(2, "b"), 1002, data},
        {"fragmented ping", Frame(9, "x", false), 1002, "The WebSocket control frame was fragmented"},
        {"ping above 125 bytes", Frame(9, std::string(126, 'x')), 1002, "The WebSocket control frame size was invalid"},
        {"length not shortest", std::string("\x81\xFE\x00\x05", 4) + "abcd" + "hello", 1002,
         "The WebSocket frame size was not canonical"},
        {"64-bit length not shortest", std::string("\x82\xFF\0\0\0\0\0\0\0\x05", 10) + "abcd", 1002,
         "The WebSocket frame size was not canonical"},
        {"close of one byte", Frame(8, "\x03"), 1002, "The WebSocket close frame payload size was invalid"},
        {"close code 1005", Close(1005), 1002, "The WebSocket close frame reason code was invalid"},
        {"close code 999", Close(999), 1002, "The WebSocket close frame reason code was invalid"},
        {"close code 2999", Close(2999), 1002, "The WebSocket close frame reason code was invalid"},
        {"close reason not UTF-8", Close(1000, "\xFF"), 1002, "The WebSocket close frame payload was not valid utf8"},
        {"text not UTF-8", Frame(1, "a\xFFz"), 1007, "The WebSocket frame payload was not valid utf8"},
        {"text cut inside a character", Frame(1, "a\xC3"), 1007, "The WebSocket frame payload was not valid utf8"},
        {"text cut inside a character, then an empty last frame", Frame(1, "a\xC3", false) + Frame(0, ""), 1007,
         "The WebSocket frame payload was not valid utf8"},
        {"continuation overflowing the length",
         Frame(2, "ab", false) + std::string("\x80\xFF", 2) + std::string(8, '\xFF') + "abcd", 1009,
         "The WebSocket message exceeded the locally configured limit"},
        {"surrogate in text", Frame(1, "\xED\xA0\x80"), 1007, "The WebSocket frame payload was not valid utf8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The code and the text must be the same whether the frame arrives whole or byte by byte.
        for (size_t piece : {size_t{0}, size_t{1}}) {
            const Result r = Feed(c.bytes, 0, piece);
            EXPECT_EQ(r.fail, c.code);
            EXPECT_EQ(r.text, c.text);
        }
    }
    // A valid close code of the private range passes.
    EXPECT_EQ(Feed(Close(4000)).events.at(0).close_code, 4000);
    // A bad byte fails the message at once, before the rest of it arrives.
    const Result early = Feed(Frame(1, "\xFF", false) + Frame(0, std::string(1000, 'x')));
    EXPECT_EQ(early.fail, 1007);
    // The second frame is 1008 bytes: 2 of header, 2 of length, 4 of key and 1000 of payload. More
    // than 1000 left means that its header was not fully read either.
    EXPECT_GT(early.left, 1000u);
}

TEST(WsFrame, MessagesAboveTheLimitAreRefusedByTheirHeader) {
    // The limit is inclusive: exactly 4096 bytes pass, and one more fails below.
    EXPECT_EQ(Feed(Frame(1, std::string(4096, 'a')), 4096).events.at(0).data.size(), 4096u);
    const Result one = Feed(Frame(1, std::string(4097, 'a')), 4096);
    EXPECT_EQ(one.fail, 1009);
    EXPECT_EQ(one.text, "The WebSocket message exceeded the locally configured limit");
    EXPECT_EQ(one.left, 4097u);  // the payload was never read
    // Neither fragment is above the limit alone; the sum, 3000 + 1097 = 4097, is.
    const Result fragments = Feed(Frame(1, std::string(3000, 'a'), false) + Frame(0, std::string(1097, 'b')), 4096);
    EXPECT_EQ(fragments.fail, 1009);
    // A declared length no memory could hold is refused the same way.
    EXPECT_EQ(Feed(std::string("\x82\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10) + "abcd", 4096).fail, 1009);
    // Control frames do not count towards it.
    EXPECT_EQ(Feed(Frame(9, std::string(125, 'p')), 10).events.size(), 1u);
}

TEST(WsFrame, ServerFramesInTheirShortestForm) {
    struct Case {
        size_t size;
        std::string head;
    };
    // The sizes sit on both sides of each change of length form. Server frames are unmasked, so
    // the second byte lacks the 0x80 bit: 125 is 7D. The size 65536 is 0x10000, written as eight
    // bytes.
    const std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7D"},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, "\x81\x7E\xFF\xFF"},
        {65536, std::string("\x81\x7F\0\0\0\0\0\x01\0\0", 10)},
    };
    for (const auto& c : cases) {
        const std::string frame = http::ws::EncodeFrame(http::ws::Opcode::Text, std::string(c.size, 'x'));
        EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.size;
        // The total size shows that nothing, such as a masking key, stands between head and
        // payload.
        EXPECT_EQ(frame.size(), c.head.size() + c.size);
    }
    // The last argument clears the final bit, giving 0x02 rather than 0x82. The literal is split
    // because "a" and "b" are hex digits and would be read as part of the escape before them.
    EXPECT_EQ(http::ws::EncodeFrame(http::ws::Opcode::Binary, "ab", false), std::string("\x02\x02" "ab", 4));
    // The payload length 5 is two bytes of code, 1009 being 0x03F1, plus three of reason.
    EXPECT_EQ(http::ws::EncodeClose(1009, "big"), std::string("\x88\x05\x03\xF1" "big", 7));
    // Code 0 writes no body at all, not a body holding zero.
    EXPECT_EQ(http::ws::EncodeClose(0, ""), std::string("\x88\x00", 2));
}

}  // namespace
