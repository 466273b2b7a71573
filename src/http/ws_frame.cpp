/*
 * Turns a client's byte stream into WebSocket events and builds the server's frames. Read gathers
 * a header across calls, has it checked, then unmasks the payload into either the control buffer
 * or the message buffer, so a ping may arrive between the fragments of a message without
 * disturbing it. A finished control frame or message becomes the single pending event, and reading
 * resumes only after TakeEvent. A fault is kept for good in the fail code, which every later Read
 * reports without consuming anything.
 */
#include "http/ws_frame.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace http::ws {

namespace {

constexpr int kProtocolError = 1002;
constexpr int kNoStatus = 1005;
constexpr int kInvalidPayload = 1007;
constexpr int kTooBig = 1009;

bool IsControl(Opcode op) { return (static_cast<uint8_t>(op) & 0x08) != 0; }

bool IsKnown(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Whether t (1 to 3 bytes) can begin a UTF-8 sequence that more bytes complete.
bool IsUtf8Prefix(std::string_view t) {
    // The caller passes at least one byte; an empty view would make this read invalid.
    const auto b0 = static_cast<unsigned char>(t[0]);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // Four lead bytes narrow the second byte: E0 and F0 to exclude overlong forms, ED to
        // exclude surrogates, F4 to stay within U+10FFFF. So E0 80 is refused at once instead of
        // waiting for a third byte.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    // A tail as long as its lead byte asks for is not cut short: since it did not decode, it is
    // malformed.
    if (t.size() >= need) return false;
    for (size_t i = 1; i < t.size(); ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    return true;
}

// Writes the first byte and the shortest length form, big-endian and with the mask bit clear. A
// length of 300 (0x012C) becomes 126, 0x01, 0x2C.
void AppendLength(std::string& out, unsigned char first, uint64_t n) {
    out.push_back(static_cast<char>(first));
    if (n <= 125) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
}

}  // namespace

bool IsValidCloseCode(int code) {
    switch (code) {
        case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
        case 1012: case 1013:
            return true;
        case 1004: case 1005: case 1006: case 1014: case 1015:
            return false;
        default:
            // Decides the codes not listed above: 2999 is refused, 3000 and 65535 are accepted.
            return code >= 3000 && code <= 0xFFFF;
    }
}

FrameReader::Step FrameReader::Fail(size_t consumed, int code, const char* text) {
    // The code must not be 0, because Read recognises a failed reader by a nonzero code.
    fail_code_ = code;
    fail_text_ = text;
    return {consumed, State::Failed};
}

// The header in header_ is whole: checks it in the order Boost.Beast does and
// takes its fields.
bool FrameReader::ParseHeader(std::string_view h, size_t& header_size, int& code, const char*& text) {
    // Expects the complete header plus four key bytes, which Read guarantees. Frame state other
    // than key_ is set only once all the checks have passed.
    const auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
    const bool fin = (b0 & 0x80) != 0, rsv = (b0 & 0x70) != 0, masked = (b1 & 0x80) != 0;
    const uint8_t op = b0 & 0x0F;
    uint64_t len = b1 & 0x7F;
    // Holds for each refusal below except the size limit, which replaces it. The returns use the
    // comma operator: they store the text, then yield false.
    code = kProtocolError;
    if (op == 1 || op == 2) {
        if (in_message_) return text = "The WebSocket data frame was unexpected", false;
        if (rsv) return text = "The WebSocket frame contained illegal reserved bits", false;
    } else if (op == 0) {
        if (!in_message_) return text = "The WebSocket continuation frame was unexpected", false;
        if (rsv) return text = "The WebSocket frame contained illegal reserved bits", false;
    } else {
        if (!IsKnown(op)) return text = "The WebSocket frame contained an illegal opcode", false;
        if (!fin) return text = "The WebSocket control frame was fragmented", false;
        if (len > 125) return text = "The WebSocket control frame size was invalid", false;
        if (rsv) return text = "The WebSocket frame contained illegal reserved bits", false;
    }
    if (!masked) return text = "The WebSocket frame was unmasked", false;
    size_t at = 2;
    if (len == 126) {
        len = (static_cast<uint64_t>(static_cast<unsigned char>(h[2])) << 8) | static_cast<unsigned char>(h[3]);
        at = 4;
        // For example, 126 followed by 00 7D encodes 125, which fits in the short form, so it is
        // refused.
        if (len < 126) return text = "The WebSocket frame size was not canonical", false;
    } else if (len == 127) {
        len = 0;
        for (size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(h[i]);
        at = 10;
        if (len < 65536) return text = "The WebSocket frame size was not canonical", false;
    }
    std::copy(h.begin() + static_cast<std::ptrdiff_t>(at), h.begin() + static_cast<std::ptrdiff_t>(at + 4), key_);
    header_size = at + 4;
    const Opcode opcode = static_cast<Opcode>(op);
    if (!IsControl(opcode)) {
        const uint64_t so_far = op == 0 ? message_.size() : 0;
        // Judged from the announced length, before any payload is stored. Comparing len with
        // limit_ first keeps limit_ - len from wrapping. With a limit of 4096 and 4000 bytes
        // gathered, a frame of 96 passes (4000 > 4000 is false) and one of 97 fails (4000 > 3999).
        if (so_far > UINT64_MAX - len || (limit_ != 0 && (len > limit_ || so_far > limit_ - len))) {
            code = kTooBig;
            return text = "The WebSocket message exceeded the locally configured limit", false;
        }
    }
    fin_ = fin;
    opcode_ = opcode;
    remaining_ = len;
    key_pos_ = 0;
    return true;
}

// Checks the message's bytes added since the last call; a sequence cut at the
// end waits for more unless the message is complete.
bool FrameReader::CheckUtf8(bool final) {
    size_t i = utf8_checked_;
    while (i < message_.size()) {
        const size_t len = text::DecodeUtf8(message_, i).len;
        if (len == 0) {
            const std::string_view tail = std::string_view(message_).substr(i);
            // If a fragment ends in C3, the loop stops there and utf8_checked_ stays on that byte,
            // so the next call decodes it together with the A9 that follows. With final set, the
            // same tail is an error.
            if (!final && tail.size() < 4 && IsUtf8Prefix(tail)) break;
            return false;
        }
        i += len;
    }
    utf8_checked_ = i;
    return true;
}

FrameReader::Step FrameReader::Read(std::string_view bytes) {
    if (fail_code_ != 0) return {0, State::Failed};
    // An event not yet taken blocks reading, so it cannot be overwritten; nothing is consumed
    // meanwhile.
    if (has_event_) return {0, State::Event};
    size_t used = 0;
    while (true) {
        if (!in_frame_) {
            if (used == bytes.size()) return {used, State::NeedMore};
            // Gather the header: 2 bytes, then the extended length and the key.
            while (header_.size() < 2 && used < bytes.size()) header_.push_back(bytes[used++]);
            if (header_.size() < 2) return {used, State::NeedMore};
            const auto b1 = static_cast<unsigned char>(header_[1]);
            const size_t ext = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
            // A second byte of 0xFE means masked with a 16-bit length: 2 + 2 + 4 = 8 header bytes.
            // Whatever is lacking stays in header_ for the next call.
            const size_t want = 2 + ext + ((b1 & 0x80) ? 4 : 0);
            const size_t take = std::min(want - header_.size(), bytes.size() - used);
            header_.append(bytes.substr(used, take));
            used += take;
            if (header_.size() < want) return {used, State::NeedMore};
            // An unmasked header is complete without a key, and refused.
            if ((b1 & 0x80) == 0) header_.append(4, '\0');
            size_t header_size = 0;
            int code = 0;
            const char* text = nullptr;
            if (!ParseHeader(header_, header_size, code, text)) return Fail(used, code, text);
            header_.clear();
            in_frame_ = true;
            // A control frame resets only its own buffer. A continuation resets nothing, so its
            // payload is appended to the message begun earlier.
            if (IsControl(opcode_)) {
                control_.clear();
            } else if (opcode_ != Opcode::Continuation) {
                in_message_ = true;
                message_text_ = opcode_ == Opcode::Text;
                message_.clear();
                utf8_checked_ = 0;
            }
        }

        // The payload, unmasked as it arrives.
        std::string& target = IsControl(opcode_) ? control_ : message_;
        // Takes no more than this frame's share, leaving bytes of the next frame in place. The
        // minimum is found in 64 bits because remaining_ may not fit size_t. An empty payload
        // passes through with take 0 and completes the frame at once.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - used));
        const size_t from = target.size();
        target.append(bytes.substr(used, take));
        // key_pos_ carries on across calls: after 5 payload bytes the next one uses key_[1],
        // however the stream was split.
        for (size_t i = from; i < target.size(); ++i) target[i] = static_cast<char>(target[i] ^ key_[key_pos_++ & 3]);
        used += take;
        remaining_ -= take;
        // The check is final only at the last byte of the last fragment. It also runs for an empty
        // last frame, which catches a sequence left incomplete by the fragment before.
        if (!IsControl(opcode_) && message_text_ && !CheckUtf8(remaining_ == 0 && fin_))
            return Fail(used, kInvalidPayload, "The WebSocket frame payload was not valid utf8");
        if (remaining_ > 0) return {used, State::NeedMore};
        in_frame_ = false;

        if (IsControl(opcode_)) {
            event_ = Event{};
            switch (opcode_) {
                case Opcode::Ping: event_.kind = Event::Kind::Ping; break;
                case Opcode::Pong: event_.kind = Event::Kind::Pong; break;
                default: {
                    event_.kind = Event::Kind::Close;
                    if (control_.empty()) {
                        event_.close_code = kNoStatus;
                        break;
                    }
                    if (control_.size() == 1)
                        return Fail(used, kProtocolError, "The WebSocket close frame payload size was invalid");
                    // The code is big-endian: bytes 03 E8 give 1000. The casts stop a negative
                    // char from spoiling the result.
                    event_.close_code = (static_cast<unsigned char>(control_[0]) << 8) |
                                        static_cast<unsigned char>(control_[1]);
                    if (!IsValidCloseCode(event_.close_code))
                        return Fail(used, kProtocolError, "The WebSocket close frame reason code was invalid");
                    control_.erase(0, 2);
                    if (!text::IsUtf8(control_))
                        return Fail(used, kProtocolError, "The WebSocket close frame payload was not valid utf8");
                    break;
                }
            }
            event_.data = std::move(control_);
            // A moved-from string has unspecified contents, so it is emptied explicitly.
            control_.clear();
            has_event_ = true;
            return {used, State::Event};
        }
        // After a fragment that is not the last, the loop goes back to read the next header, with
        // in_message_ still set so that a continuation is accepted.
        if (fin_) {
            event_ = Event{};
            event_.kind = Event::Kind::Message;
            event_.text = message_text_;
            event_.data = std::move(message_);
            message_.clear();
            in_message_ = false;
            has_event_ = true;
            return {used, State::Event};
        }
    }
}

FrameReader::Event FrameReader::TakeEvent() {
    // Clearing the flag is what lets Read go on to the bytes after this event.
    has_event_ = false;
    return std::move(event_);
}

std::string EncodeFrame(Opcode opcode, std::string_view payload, bool fin) {
    std::string out;
    // The largest header is 10 bytes: the first byte, the marker 127 and 8 length bytes.
    out.reserve(payload.size() + 10);
    AppendLength(out, static_cast<unsigned char>((fin ? 0x80 : 0) | static_cast<uint8_t>(opcode)), payload.size());
    out.append(payload);
    return out;
}

std::string EncodeClose(int code, std::string_view reason) {
    std::string payload;
    // Code 0 gives an empty payload and drops the reason too, as a reason can only follow the two
    // code bytes.
    if (code != 0) {
        payload.push_back(static_cast<char>((code >> 8) & 0xFF));
        payload.push_back(static_cast<char>(code & 0xFF));
        payload.append(reason);
    }
    return EncodeFrame(Opcode::Close, payload);
}

}  // namespace http::ws
