#include "session/session_record.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace portal {

namespace {

// Every field of the record, in one list that packs and unpacks alike (a
// Packer reads the fields, an Unpacker writes them). A field added to one of
// these types must be added here: the sizes below stop the build until the
// list has been looked at.
static_assert(sizeof(db::User) == 376 && sizeof(db::Account) == 104 && sizeof(db::Tariff) == 88 &&
                  sizeof(db::Service) == 248,
              "a customer record type changed: bring the session record's field lists up to date");

template <class C, class T>
void Fields(C& c, T& t) requires std::is_same_v<std::remove_const_t<T>, db::Tariff> {
    c(t.ID), c(t.Name), c(t.NextTariffName), c(t.TariffLinkID), c(t.AccountID);
}

template <class C, class T>
void Fields(C& c, T& t) requires std::is_same_v<std::remove_const_t<T>, db::Service> {
    c(t.ID), c(t.ServiceID), c(t.Name), c(t.TariffLinkID), c(t.CostWithTaxes), c(t.Cost), c(t.PeriodicCostCoef);
    c(t.TurboID), c(t.TurboName), c(t.TurboDuration), c(t.TurboLinkSettingID), c(t.TurboCost);
    c(t.TurboIncomingLimit), c(t.TurboOutgoingLimit), c(t.TurboIncomingRate), c(t.TurboOutgoingRate);
}

template <class C, class T>
void Fields(C& c, T& t) requires std::is_same_v<std::remove_const_t<T>, db::Account> {
    c(t.ID), c(t.Credit), c(t.Balance), c(t.InternetStatus), c(t.VatRate), c(t.ExternalID), c(t.Services);
    c(t.BlockID);
}

template <class C, class T>
void Fields(C& c, T& t) requires std::is_same_v<std::remove_const_t<T>, db::User> {
    c(t.ID), c(t.BasicAccount), c(t.Login), c(t.Password), c(t.Full_name), c(t.MobileTelephone);
    c(t.ActualAddress), c(t.IsActive), c(t.Balance), c(t.Credit), c(t.Payment_in_month), c(t.Tariffs);
    c(t.Accounts), c(t.Groups), c(t.Encrypted), c(t.Email), c(t.IsJuridical), c(t.IsSendKeepAlive);
    c(t.HotspotLogin), c(t.PasswordUnknown);
}

// Integers as variable-length numbers (an id of six digits takes three
// bytes), the sign folded into the lowest bit; doubles as their eight bytes.
struct Packer {
    std::string out;

    void Unsigned(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void operator()(const int64_t& v) {
        Unsigned((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
    }
    void operator()(const double& v) {
        char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        out.append(b, sizeof b);
    }
    void operator()(const bool& v) { out.push_back(v ? 1 : 0); }
    void operator()(const std::string& v) {
        Unsigned(v.size());
        out.append(v);
    }
    void operator()(const db::NullInt64& v) { (*this)(v.Valid), (*this)(v.Int64); }
    void operator()(const db::NullString& v) { (*this)(v.Valid), (*this)(v.String); }
    void operator()(const db::NullFloat64& v) { (*this)(v.Valid), (*this)(v.Float64); }
    template <class T>
    void operator()(const std::vector<T>& v) {
        Unsigned(v.size());
        for (const T& item : v) Item(item);
    }
    void Item(const int64_t& v) { (*this)(v); }
    template <class T>
    void Item(const T& v) { Fields(*this, v); }
};

// Reads what a Packer wrote. The bytes are our own, so a short or bad one is
// a fault of ours; it throws rather than make up a customer.
struct Unpacker {
    const char* at;
    const char* end;

    void Need(std::size_t n) {
        if (static_cast<std::size_t>(end - at) < n) throw std::runtime_error("session record cut short");
    }
    uint64_t Unsigned() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            Need(1);
            const auto b = static_cast<unsigned char>(*at++);
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        throw std::runtime_error("session record: number too long");
    }
    void operator()(int64_t& v) {
        const uint64_t u = Unsigned();
        v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    }
    void operator()(double& v) {
        Need(sizeof v);
        std::memcpy(&v, at, sizeof v);
        at += sizeof v;
    }
    void operator()(bool& v) {
        Need(1);
        v = *at++ != 0;
    }
    void operator()(std::string& v) {
        const uint64_t n = Unsigned();
        Need(n);
        v.assign(at, n);
        at += n;
    }
    void operator()(db::NullInt64& v) { (*this)(v.Valid), (*this)(v.Int64); }
    void operator()(db::NullString& v) { (*this)(v.Valid), (*this)(v.String); }
    void operator()(db::NullFloat64& v) { (*this)(v.Valid), (*this)(v.Float64); }
    template <class T>
    void operator()(std::vector<T>& v) {
        const uint64_t n = Unsigned();
        Need(n);  // every item takes a byte at least
        v.resize(n);
        for (T& item : v) Item(item);
    }
    void Item(int64_t& v) { (*this)(v); }
    template <class T>
    void Item(T& v) { Fields(*this, v); }
};

}  // namespace

std::string SessionRecord::Pack(const db::User& user) {
    Packer p;
    p.out.reserve(256);
    Fields(p, user);
    return std::move(p.out);
}

SessionRecord::SessionRecord(std::string_view packed)
    : bytes_(std::make_unique_for_overwrite<char[]>(packed.size())), size_(packed.size()) {
    std::memcpy(bytes_.get(), packed.data(), size_);
}

db::User SessionRecord::User() const {
    db::User user;
    Unpacker u{bytes_.get(), bytes_.get() + size_};
    Fields(u, user);
    if (u.at != u.end) throw std::runtime_error("session record: bytes left over");
    return user;
}

bool SessionRecord::Holds(std::string_view packed) const {
    return packed == std::string_view(bytes_.get(), size_);
}

}  // namespace portal
