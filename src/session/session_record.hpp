#pragma once
// The customer record a session holds, packed.
//
// A session lives for a day and a customer may hold many of them, so the
// sessions are the bulk of a busy server's memory. db::User keeps each field
// apart (strings and vectors with a block of their own, 376 bytes before
// them); packed, one of our customers takes about 160 bytes in one block. A
// request that passes the session check unpacks its own copy.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "db/users.hpp"

namespace portal {

class SessionRecord {
public:
    // The packed form of a customer record: what a record of it holds, and
    // what Holds compares, so that one packing serves both.
    static std::string Pack(const db::User& user);

    explicit SessionRecord(const db::User& user) : SessionRecord(Pack(user)) {}
    explicit SessionRecord(std::string_view packed);
    SessionRecord(const SessionRecord& other) : SessionRecord(std::string_view(other.bytes_.get(), other.size_)) {}
    SessionRecord& operator=(const SessionRecord&) = delete;

    // The customer record as it was stored, every field of it.
    db::User User() const;
    // Whether this record is the one `user` would be stored as: every field
    // the same, down to the bits of each number.
    bool Holds(const db::User& user) const { return Holds(Pack(user)); }
    bool Holds(std::string_view packed) const;
    std::size_t PackedSize() const { return size_; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

}  // namespace portal
