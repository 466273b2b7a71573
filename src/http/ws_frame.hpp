#pragma once
// WebSocket framing (RFC 6455) as pure functions over bytes: the server's
// reader of a client's frames, which assembles messages and answers with the
// close code a protocol fault calls for, and the writer of the server's frames.
// No socket here: the connection feeds the bytes it reads and writes the
// bytes it is given.
//
//   ws::FrameReader reader(4096);            // largest message; 0: no limit
//   while (...) {
//       auto step = reader.Read(buffer);       // consumes a prefix of buffer
//       buffer.erase(0, step.consumed);
//       if (step.state == ws::FrameReader::State::Event) Handle(reader.TakeEvent());
//       if (step.state == ws::FrameReader::State::Failed)
//           Send(ws::EncodeClose(reader.FailCode(), "")), then close;
//   }
//
// No extension is negotiated, so the reserved bits must be clear; frames from
// the client must be masked. Faults and the close codes they get, as Boost.Beast
// gives them: a message above the limit (or whose length would pass 2^64
// bytes) 1009, a text message that is not UTF-8 1007 (checked as its bytes
// arrive; unlike Beast, also when its last frame is empty), anything else
// (bad opcode, reserved bits, unmasked frame, length not in its shortest form,
// a control frame fragmented or above 125 bytes, a continuation without a
// message, a new message inside a fragmented one, a close frame of one byte,
// with a code no peer may send or a reason that is not UTF-8) 1002.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::ws {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Whether a close frame may carry the code.
bool IsValidCloseCode(int code);

class FrameReader {
public:
    // What the bytes so far made.
    struct Event {
        enum class Kind { Message, Ping, Pong, Close };
        Kind kind = Kind::Message;
        bool text = false;   // a text message (else binary)
        std::string data;    // the message, or the ping's or pong's payload, or the close reason
        int close_code = 0;  // the peer's close code; 1005 for a close frame without one
    };

    enum class State {
        NeedMore,  // every byte consumed, no event complete yet
        Event,     // an event is complete: TakeEvent(); bytes may remain
        Failed,    // a protocol fault: FailCode() and FailText(); the reader stays failed
    };

    struct Step {
        size_t consumed = 0;
        State state = State::NeedMore;
    };

    explicit FrameReader(size_t message_limit = 0) : limit_(message_limit) {}

    // Reads from the front of bytes. Call again with the rest after an event.
    Step Read(std::string_view bytes);
    Event TakeEvent();

    int FailCode() const { return fail_code_; }
    // The fault, worded as Boost.Beast words it ("The WebSocket frame was unmasked").
    const std::string& FailText() const { return fail_text_; }

private:
    Step Fail(size_t consumed, int code, const char* text);
    bool ParseHeader(std::string_view bytes, size_t& header_size, int& code, const char*& text);
    bool CheckUtf8(bool final);

    size_t limit_;
    // The frame being read.
    std::string header_;  // bytes of a header that has not fully arrived
    bool in_frame_ = false;
    bool fin_ = false;
    Opcode opcode_ = Opcode::Continuation;
    uint64_t remaining_ = 0;
    unsigned char key_[4] = {0, 0, 0, 0};
    uint64_t key_pos_ = 0;
    std::string control_;  // payload of a control frame
    // The message being assembled.
    bool in_message_ = false;
    bool message_text_ = false;
    std::string message_;
    size_t utf8_checked_ = 0;
    bool has_event_ = false;
    Event event_;
    int fail_code_ = 0;
    std::string fail_text_;
};

// One unmasked frame as the server sends it.
std::string EncodeFrame(Opcode opcode, std::string_view payload, bool fin = true);
// A close frame: the code (none when 0) and the reason.
std::string EncodeClose(int code, std::string_view reason);

}  // namespace http::ws
