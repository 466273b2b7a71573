#pragma once
// Reading the software-rental partner's request bodies (the partner's format,
// matched as plain text): the numbered items of charge, uncharge and
// canCharge, and the customers of getUserInfo. Every reader here takes time
// and memory linear in the body: a body is scanned once, whatever the number
// of items it names.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rentsoft {

// The number of items of charge, uncharge and canCharge: how often "uuid"
// occurs in the body, without overlaps.
size_t CountItems(std::string_view body);

// The fields of items 0 to count - 1, found in one pass over the body.
//
// An item's field is read by its name, the field's name followed by the item
// number in decimal ("uuid0", "txid12"), matched as plain text at the first
// place where it occurs in the body: also inside a longer name ("uuid1" is
// found inside "uuid10" when that pair comes first) or inside a value. The
// value begins one character after the name (normally "=") and runs up to
// the next "&" or the end of the body, bytes unchanged; a name that does not
// occur reads "".
class ItemFields {
public:
    enum Field { kUuid, kTxid, kAmount, kComment, kServiceKey, kServiceName, kFieldCount };

    // The body must outlive this reader. Only the fields named are read.
    ItemFields(std::string_view body, size_t count, std::initializer_list<Field> fields);

    size_t Count() const { return count_; }
    // The value of a field of an item ("" for a field not read, or an item
    // beyond the count).
    std::string_view GetParamFromString(Field field, size_t item) const;
    // The bytes of every value of the fields named, over all items. Values may
    // overlap (a name inside another value), so this may exceed the body's size.
    size_t ValueBytes(std::initializer_list<Field> fields) const;

private:
    std::string_view body_;
    size_t count_;
    // Per field, where each item's name first occurs (npos: nowhere).
    std::array<std::vector<size_t>, kFieldCount> first_;
    // Where the body's "&" stand, in order.
    std::vector<size_t> amps_;
};

// The customers of getUserInfo: per "&"-separated piece (an empty body is one
// empty piece), the text between its first "=" and the next "=" or its end;
// "" for a piece without "=".
std::vector<std::string> UserInfoValues(std::string_view body);

}  // namespace rentsoft
