#pragma once
// The lines of the hold file, all in one table: each line is one word, then
// what that word names. A line changes one thing of one order (or of one
// agent's payment, named by its key before its order exists).
//
//   word                     then                      meaning
//   credit-intent            order id                  a credit is about to be sent (synced)
//   reversal-intent          order id                  a reversal is about to be sent (synced)
//   credit-closed            order id                  the credit's outcome is recorded
//   reversal-closed          order id                  the reversal's outcome is recorded
//   unknown                  order id                  the credit was sent without a reply (synced)
//   reversal-unknown         order id                  the reversal was sent without a reply (synced)
//   credited                 order id [transaction]    the core took the credit, the state is not
//                                                      written yet (synced); with the transaction id
//                                                      the state's write was to store with it
//   reversed                 order id                  the core took the reversal, the state is not
//                                                      written yet (synced)
//   written                  order id                  the credited state is written now
//   reversal-written         order id                  the reversed state is written now
//   not-sent                 order id  credit          the credit never left: our own refusal (synced)
//   not-sent-closed          order id                  the order no longer waits for that credit
//   transaction-kept         order id  transaction     a provider's return's transaction id kept for
//                                                      the order (synced)
//   transaction-kept-closed  order id  transaction     stored on the order, or no longer needed
//   order-intent             name/transaction          an agent's order may be stored and credited (synced)
//   order-closed             name/transaction          that payment's outcome is recorded
//   unsent-claimed           order id  claimant        the order's row of held credits may be taken up
//                                                      by that server run, its credit never sent: the
//                                                      row is to be let wait again (synced)
//   unsent-released          order id                  it waits again (or was never taken up)
//   order-not-sent           name/transaction  credit  its order's insert reported a failure, nothing
//                                                      was sent: an order found under it is held not
//                                                      sent with this credit (synced)
//
// Texts (a credit, a transaction id, the parts of a key) are one word each:
// bytes other than letters, digits and "-._~:" are percent-encoded (%XX).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledger::lines {

enum class Word {
    CreditIntent,
    ReversalIntent,
    CreditClosed,
    ReversalClosed,
    Unknown,
    ReversalUnknown,
    Credited,
    Reversed,
    Written,
    ReversalWritten,
    NotSent,
    NotSentClosed,
    TransactionKept,
    TransactionKeptClosed,
    OrderIntent,
    OrderClosed,
    OrderNotSent,
    UnsentClaimed,
    UnsentReleased,
};

// One line, read or to be written. id: the order (not for the key words);
// text: the credit or transaction id, decoded (absent for a `credited`
// without one; never empty: a word that takes a text is not written with an
// empty one); name and transactionID: the key of an agent's payment (the key
// words only).
struct Line {
    Word word = Word::CreditIntent;
    int64_t id = 0;
    std::optional<std::string> text;
    std::string name;
    std::string transactionID;
};

// The line as the file holds it, with its newline.
std::string Format(const Line& line);
std::string Format(Word word, int64_t id);
std::string Format(Word word, int64_t id, const std::string& text);
std::string Format(Word word, const std::string& name, const std::string& transactionID);
std::string Format(Word word, const std::string& name, const std::string& transactionID, const std::string& text);

// Whether the word is written with this text: an empty text is not (Parse
// would refuse the line), nor a text with a word that takes none.
bool TakesText(Word word, const std::string& text);

// A line of the file (without its newline); nullopt when it is not whole and
// known.
std::optional<Line> Parse(std::string_view text);

}  // namespace ledger::lines
