/*
 * Checks that a session record packs a db::User and gives it back unchanged. FullUser builds a
 * user whose values strain the packing; the tests store it, read it back through User() and
 * compare it with other users through Holds(). One test asks for equality, one alters the user
 * piece by piece and expects Holds() to notice, and the last bounds the packed size of an ordinary
 * customer. A field added to db::User needs a non-default value in FullUser, or its loss in
 * packing could go unnoticed here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "session/session_record.hpp"

namespace {

// Every field set, none to its default, with the values that take the
// packing's longer paths: negative and extreme numbers, a string longer than
// one length byte can say, bytes that are not text, an empty vector beside
// full ones, nullable fields both ways.
db::User FullUser() {
    db::User u;
    u.ID = 9'000'000'000'123;
    u.BasicAccount = -7;
    u.Login = "ann";
    // The explicit length of 4 keeps the zero byte and what follows it; built from the bare
    // literal, the string would end after "p".
    u.Password = std::string("p\0w\xff", 4);
    u.Full_name = "Анна Петровна";
    u.MobileTelephone = "79001234567";
    u.ActualAddress = std::string(300, 'a');
    u.IsActive = true;
    u.Balance = -12.75;
    u.Credit = 1e300;
    u.Payment_in_month = 0.1;
    u.Tariffs.push_back(db::Tariff{3, "Home", "Home 2", 4, 5});
    db::Account a;
    a.ID = std::numeric_limits<int64_t>::max();
    a.Credit = 5;
    a.Balance = -0.5;
    a.InternetStatus = 1;
    a.VatRate = 20;
    a.ExternalID = "ext-1";
    a.BlockID = std::numeric_limits<int64_t>::min();
    db::Service s;
    s.ID = 1, s.ServiceID = 2, s.Name = "Internet", s.TariffLinkID = 3;
    s.CostWithTaxes = 360, s.Cost = 300, s.PeriodicCostCoef = 1;
    // Each pair is the value and its Valid flag. TurboDuration holds 0 and false, so that a null
    // and a valid zero differ by the flag alone, which a change in HoldsNoOtherRecord relies on.
    s.TurboID = {7, true}, s.TurboName = {"Turbo", true}, s.TurboDuration = {0, false};
    s.TurboLinkSettingID = {9, true}, s.TurboCost = {49.5, true}, s.TurboIncomingLimit = {100, true};
    s.TurboOutgoingLimit = {-1, true}, s.TurboIncomingRate = {0, false}, s.TurboOutgoingRate = {8, true};
    a.Services = {s, db::Service{}};
    u.Accounts = {a, db::Account{}};
    u.Groups = {4, -1, 0};
    u.Encrypted = 1;
    u.Email = "ann@example.net";
    u.IsJuridical = 1;
    u.IsSendKeepAlive = true;
    u.HotspotLogin = "ann-hs";
    u.PasswordUnknown = true;
    return u;
}

TEST(SessionRecord, GivesBackEveryFieldAsStored) {
    for (const db::User& user : {FullUser(), db::User{}}) {
        const portal::SessionRecord record(user);
        EXPECT_EQ(record.User(), user);
        EXPECT_TRUE(record.Holds(user));
        const portal::SessionRecord copy(record);
        EXPECT_EQ(copy.User(), user);
    }
}

TEST(SessionRecord, HoldsNoOtherRecord) {
    const portal::SessionRecord record(FullUser());
    // Small differences that a loose comparison would miss: the swap turns groups 4, -1, 0 into
    // -1, 4, 0, so order counts, and pop_back cuts only the last byte of the password, after its
    // zero byte.
    const std::vector<std::function<void(db::User&)>> changes{
        [](db::User& u) { u.Accounts[0].Balance = 0.5; },
        [](db::User& u) { u.Accounts[0].Balance = 0.0; u.Balance = -0.0; },
        [](db::User& u) { u.Password.pop_back(); },
        [](db::User& u) { u.PasswordUnknown = false; },
        [](db::User& u) { std::swap(u.Groups[0], u.Groups[1]); },
        [](db::User& u) { u.Accounts[0].Services[0].TurboName.Valid = false; },
        [](db::User& u) { u.Accounts[0].Services[0].TurboDuration.Valid = true; },
        [](db::User& u) { u.Tariffs.clear(); },
        [](db::User& u) { u.Login = "ann2"; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        db::User other = FullUser();
        changes[i](other);
        EXPECT_FALSE(record.Holds(other)) << "change " << i;
        // The altered user must also survive its own packing, so a change that the packed form
        // drops shows up here as well.
        EXPECT_EQ(portal::SessionRecord(other).User(), other) << "change " << i;
    }
}

TEST(SessionRecord, ATypicalCustomerTakesLittleRoom) {
    db::User u;
    u.ID = 12345, u.BasicAccount = 12345, u.Login = "user12345", u.Password = "pw12345";
    u.Full_name = "Customer 12345", u.MobileTelephone = "79000012345", u.ActualAddress = "Street 345, 12345";
    u.Email = "user12345@example.net";
    u.Accounts.resize(1);
    u.Accounts[0].ID = 12345, u.Accounts[0].Balance = 345.5, u.Accounts[0].ExternalID = "ext12345";
    u.Groups = {6};
    EXPECT_LT(portal::SessionRecord(u).PackedSize(), 200u);  // db::User alone is 376 bytes
}

}  // namespace
