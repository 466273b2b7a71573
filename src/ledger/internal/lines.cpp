#include "ledger/internal/lines.hpp"

#include <array>
#include <cctype>
#include <sstream>

#include "ledger/internal/stages.hpp"
#include "text/percent.hpp"

namespace ledger::lines {

namespace {

// What follows a word.
enum class Shape {
    Id,               // the order id
    IdMaybeText,      // the order id, and a text or none
    IdText,           // the order id and a text
    Key,              // the key of an agent's payment
    KeyText,          // the key of an agent's payment and a text
};

struct Entry {
    Word word;
    std::string_view text;
    Shape shape;
    bool stage;  // a change of an order's credit or reversal (ledger/internal/stages.hpp)
};

constexpr std::array<Entry, 19> kWords{{
    {Word::CreditIntent, "credit-intent", Shape::Id, true},
    {Word::ReversalIntent, "reversal-intent", Shape::Id, true},
    {Word::CreditClosed, "credit-closed", Shape::Id, true},
    {Word::ReversalClosed, "reversal-closed", Shape::Id, true},
    {Word::Unknown, "unknown", Shape::Id, true},
    {Word::ReversalUnknown, "reversal-unknown", Shape::Id, true},
    {Word::Credited, "credited", Shape::IdMaybeText, true},
    {Word::Reversed, "reversed", Shape::Id, true},
    {Word::Written, "written", Shape::Id, true},
    {Word::ReversalWritten, "reversal-written", Shape::Id, true},
    {Word::NotSent, "not-sent", Shape::IdText, true},
    {Word::NotSentClosed, "not-sent-closed", Shape::Id, true},
    {Word::TransactionKept, "transaction-kept", Shape::IdText, false},
    {Word::TransactionKeptClosed, "transaction-kept-closed", Shape::IdText, false},
    {Word::OrderIntent, "order-intent", Shape::Key, false},
    {Word::OrderClosed, "order-closed", Shape::Key, false},
    {Word::OrderNotSent, "order-not-sent", Shape::KeyText, false},
    {Word::UnsentClaimed, "unsent-claimed", Shape::IdText, false},
    {Word::UnsentReleased, "unsent-released", Shape::Id, false},
}};

constexpr const Entry& entryOf(Word word) { return kWords[static_cast<size_t>(word)]; }

static_assert([] {
    for (size_t i = 0; i < kWords.size(); ++i)
        if (static_cast<size_t>(kWords[i].word) != i) return false;
    return true;
}());

// The words of the stages are those of the stage table's changes, no more,
// no fewer; each of them names an order by its id.
static_assert([] {
    for (const Entry& e : kWords) {
        if (e.stage != StageWord(e.word)) return false;
        if (e.stage && e.shape == Shape::Key) return false;
    }
    return true;
}());

// Every word is the line of one table: the stages', the order intents' or
// the notes'.
static_assert([] {
    for (const Entry& e : kWords)
        if (int(StageWord(e.word)) + int(KeyWord(e.word)) + int(NoteWord(e.word)) != 1) return false;
    return true;
}());

// The words that name an agent's payment by its key are those of the order
// intents' table, no more, no fewer.
static_assert([] {
    for (const Entry& e : kWords)
        if ((e.shape == Shape::Key || e.shape == Shape::KeyText) != KeyWord(e.word)) return false;
    return true;
}());

// The bytes a text keeps as they are; any other is percent-encoded.
constexpr std::string_view kPlainBytes = "-._~:";

bool plainByte(unsigned char c) { return std::isalnum(c) || kPlainBytes.find(static_cast<char>(c)) != std::string_view::npos; }

std::string encode(const std::string& text) { return text::PercentEncodeExcept(text, kPlainBytes); }

bool decode(std::string_view text, std::string& out) {
    for (char c : text)
        if (c != '%' && !plainByte(static_cast<unsigned char>(c))) return false;
    bool ok = false;
    out = text::PercentDecode(text, false, &ok);
    return ok;
}

// An agent's payment key as one word, "<name>/<transaction id>", each part
// encoded.
std::string KeyWord(const std::string& name, const std::string& transactionID) {
    return encode(name) + "/" + encode(transactionID);
}

bool ParseKeyWord(std::string_view word, std::string& name, std::string& transactionID) {
    const size_t slash = word.find('/');
    if (slash == std::string_view::npos) return false;
    return decode(word.substr(0, slash), name) && decode(word.substr(slash + 1), transactionID);
}

}  // namespace

std::string Format(const Line& line) {
    const Entry& e = entryOf(line.word);
    std::string out(e.text);
    out += ' ';
    if (e.shape == Shape::Key || e.shape == Shape::KeyText) {
        out += KeyWord(line.name, line.transactionID);
        if (e.shape == Shape::KeyText) out += ' ' + encode(line.text.value_or(""));
    } else {
        out += std::to_string(line.id);
        if (line.text && e.shape != Shape::Id) out += ' ' + encode(*line.text);
    }
    return out + '\n';
}

std::string Format(Word word, int64_t id) { return Format(Line{word, id, std::nullopt, {}, {}}); }

std::string Format(Word word, int64_t id, const std::string& text) { return Format(Line{word, id, text, {}, {}}); }

std::string Format(Word word, const std::string& name, const std::string& transactionID) {
    return Format(Line{word, 0, std::nullopt, name, transactionID});
}

std::string Format(Word word, const std::string& name, const std::string& transactionID, const std::string& text) {
    return Format(Line{word, 0, text, name, transactionID});
}

bool TakesText(Word word, const std::string& text) {
    const Shape shape = entryOf(word).shape;
    return !text.empty() && shape != Shape::Id && shape != Shape::Key;
}

std::optional<Line> Parse(std::string_view text) {
    std::istringstream fields{std::string(text)};
    std::string word, rest;
    if (!(fields >> word)) return std::nullopt;
    const Entry* entry = nullptr;
    for (const Entry& e : kWords)
        if (e.text == word) entry = &e;
    if (!entry) return std::nullopt;
    Line line;
    line.word = entry->word;
    if (entry->shape == Shape::Key || entry->shape == Shape::KeyText) {
        std::string key;
        if (!(fields >> key) || !ParseKeyWord(key, line.name, line.transactionID)) return std::nullopt;
        if (entry->shape == Shape::KeyText) {
            std::string token, decoded;
            if (!(fields >> token) || !decode(token, decoded)) return std::nullopt;
            line.text = std::move(decoded);
        }
        if (fields >> rest) return std::nullopt;
        return line;
    }
    if (!(fields >> line.id)) return std::nullopt;
    std::string token;
    if (entry->shape != Shape::Id && (fields >> token)) {
        std::string decoded;
        if (!decode(token, decoded)) return std::nullopt;
        line.text = std::move(decoded);
    } else if (entry->shape == Shape::IdText) {
        return std::nullopt;
    }
    if (fields >> rest) return std::nullopt;
    return line;
}

}  // namespace ledger::lines
