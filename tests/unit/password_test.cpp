#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db/password.hpp"
#include "fakes/settings.hpp"

// Known answers made with the openssl command line, independent of the code under test:
//
//   M=8A1F0C3B5D7E9264                                    # the master key
//   des() { xxd -r -p | openssl enc -des-ecb -provider legacy -provider default -K "$1" -nopad; }
//   # per-customer key: the salt's first 8 bytes, zero-padded, as one block under M
//   echo 3761620000000000 | des $M | xxd -p               # salt "7ab"          -> d672814a6811a124
//   echo 34326976616e6f76 | des $M | xxd -p               # salt "42ivanov..."  -> cd5dc05a98bd2f99
//   echo 34326976616e6f66 | des $M | xxd -p               # salt "42ivanoff"    -> 80253c4cf317fb48
//   echo 31303035736d6972 | des $M | xxd -p               # salt "1005smirnov"  -> 0b5d9162d74e56fb
//   # stored text: the zero-padded password under the per-customer key, in Base64
//   echo 7365637265740000 | des d672814a6811a124 | base64                  # "secret"
//   echo 5177657274792d313233343500000000 | des cd5dc05a98bd2f99 | base64  # "Qwerty-12345"
//   echo 5177657274792d313233343500000000 | des 80253c4cf317fb48 | base64  # "Qwerty-12345"
//   echo 746869727465656e2d63686172000000 | des 0b5d9162d74e56fb | base64  # "thirteen-char"
//   echo 7369787465656e2d62797465732d7077 | des 0b5d9162d74e56fb | base64  # "sixteen-bytes-pw"
//   echo 61620063640000000000000000000000 | des 0b5d9162d74e56fb | base64  # "ab\0cd" + 11 zeros

namespace {

constexpr const char* kMasterKey = "8A1F0C3B5D7E9264";

class PasswordDecrypt : public ::testing::Test {
protected:
    void SetUp() override { testenv::SetSetting("password_master_key", kMasterKey); }
    void TearDown() override { testenv::UnsetSetting("password_master_key"); }
};

TEST_F(PasswordDecrypt, KnownAnswers) {
    struct Case {
        const char* salt;
        const char* stored;
        std::string want;
    } cases[] = {
        // three-byte salt, padded with five zero bytes
        {"7ab", "/I3WKuE2jcA=", "secret"},
        // 16 bytes whose last 4 are zero
        {"42ivanov", "GsPge7ZYq9A6SCLSdnlbaA==", "Qwerty-12345"},
        // salts equal in their first 8 bytes share the key, whatever follows
        {"42ivanovich", "GsPge7ZYq9A6SCLSdnlbaA==", "Qwerty-12345"},
        {"42ivanov\xff\x01", "GsPge7ZYq9A6SCLSdnlbaA==", "Qwerty-12345"},
        // the eighth byte does count
        {"42ivanoff", "32PFB/KOKC4bCxbHg1FD8A==", "Qwerty-12345"},
        // 16 bytes, last 3 zero: 13 bytes remain
        {"1005smirnov", "YddovhP9EUTGz/MMvEOwbA==", "thirteen-char"},
        // 16 bytes, last not zero: returned whole
        {"1005smirnov", "o+9RngK6i5ImWu20iEZgQg==", "sixteen-bytes-pw"},
        // every trailing zero goes (a whole zero block too); an inner zero stays
        {"1005smirnov", "PUi1pyVfXo1S0gWHKhQ++w==", std::string("ab\0cd", 5)},
    };
    for (const auto& c : cases) {
        db::DecryptResult r = db::Decrypt(c.stored, c.salt);
        EXPECT_TRUE(r.ok) << c.salt << " " << c.stored << ": " << r.error;
        EXPECT_EQ(r.error, "") << c.salt;
        EXPECT_EQ(r.password, c.want) << c.salt << " " << c.stored;
    }
}

TEST_F(PasswordDecrypt, WrongSaltGivesOtherText) {
    // The key of "42ivanoff" differs only by the eighth salt byte.
    db::DecryptResult r = db::Decrypt("GsPge7ZYq9A6SCLSdnlbaA==", "42ivanoff");
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.password, "Qwerty-12345");
}

TEST_F(PasswordDecrypt, MasterKeyDigitsInEitherCase) {
    testenv::SetSetting("password_master_key", "8a1f0c3b5d7e9264");
    db::DecryptResult r = db::Decrypt("/I3WKuE2jcA=", "7ab");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.password, "secret");
}

TEST_F(PasswordDecrypt, EmptyStoredTextIsEmptyPassword) {
    db::DecryptResult r = db::Decrypt("", "7ab");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.password, "");
    EXPECT_EQ(r.error, "");
}

TEST_F(PasswordDecrypt, BadStoredTextFails) {
    // Each but the last two would give 8 or 16 bytes to a lenient decoder.
    for (const char* stored : {
             "/I3WKuE2jc!=",              // outside the alphabet
             "/I3WKuE2jcA",               // padding missing
             "/I3W=uE2jcA=",              // "=" inside a group
             "/I3WKuE2jcA=/I3WKuE2jcA=",  // padding before the end
             "/I3WKuE2 jcA=",             // embedded blank
             "/I3WKuE2jcA=\n",            // trailing line break
             "/I3WKuE2jcB=",              // pad bits not zero
             "/I3W_uE2jcA=",              // URL-safe alphabet
             "A===",                      // three "="
             "YWJjZGVmZ2hpamts",          // 12 bytes decoded
             "YQ==",                      // 1 byte decoded
         }) {
        db::DecryptResult r = db::Decrypt(stored, "7ab");
        EXPECT_FALSE(r.ok) << stored;
        EXPECT_EQ(r.password, "") << stored;
        EXPECT_NE(r.error, "") << stored;
    }
}

TEST_F(PasswordDecrypt, MissingOrMalformedMasterKeyFails) {
    for (const char* key : {"", "8A1F0C3B5D7E926", "8A1F0C3B5D7E92640", "8A1F0C3B5D7E926G",
                            "0x8A1F0C3B5D7E92", " 8A1F0C3B5D7E9264", "8A1F0C3B5D7E9264 ",
                            "8A1F 0C3B5D7E9264"}) {
        testenv::SetSetting("password_master_key", key);
        for (const char* stored : {"/I3WKuE2jcA=", ""}) {
            db::DecryptResult r = db::Decrypt(stored, "7ab");
            EXPECT_FALSE(r.ok) << "key '" << key << "', stored '" << stored << "'";
            EXPECT_EQ(r.password, "");
            EXPECT_NE(r.error, "");
            if (*key) {
                EXPECT_EQ(r.error.find(key), std::string::npos);  // key never echoed
            }
        }
    }
    testenv::UnsetSetting("password_master_key");
    db::DecryptResult r = db::Decrypt("/I3WKuE2jcA=", "7ab");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.password, "");
    EXPECT_NE(r.error, "");
}

}  // namespace
