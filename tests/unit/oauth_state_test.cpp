// The sign-in state cookie's sealing and the PKCE helpers.

#include <gtest/gtest.h>

#include <string>

#include "portal/oauth.hpp"

namespace {

// Padded and bare forms share the URL-safe alphabet and differ just in the closing "=" signs. The
// last row pins the alphabet: FB FF FE splits into the six-bit values 62, 63, 63, 62, written
// "-__-" where plain Base64 would give "+//+".
TEST(OAuthState, Base64URLAndChallenge) {
    struct Case {
        std::string bytes, padded, bare;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xfe", "-__-", "-__-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portal::Base64URL(c.bytes, true), c.padded);
        EXPECT_EQ(portal::Base64URL(c.bytes, false), c.bare);
    }
    // The S256 example of the PKCE standard.
    EXPECT_EQ(portal::PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthState, SealedCookieOpensOnlyIntactFreshAndUnderItsKey) {
    // The state holds "/" and "=", which the character check below does not allow, so sealing has
    // to encode the fields rather than copy them into the cookie.
    const portal::PendingSignIn pending{"google", "st/ate=", "verifier-123", 1'700'000'000};
    const std::string key = "k1";
    const std::string sealed = portal::SealPendingSignIn(pending, key);
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);

    std::string flipped = sealed;
    // The new character must differ from the old one, or the cookie would stay intact and rightly
    // open.
    flipped[0] = flipped[0] == 'e' ? 'f' : 'e';
    std::string otherPayload = portal::SealPendingSignIn({"google", "evil", "v", pending.Issued}, key);
    // Both halves are genuine and made under the same key, but the signature after the dot belongs
    // to the other payload.
    std::string spliced = otherPayload.substr(0, otherPayload.find('.')) + sealed.substr(sealed.find('.'));

    struct Case {
        std::string name, value, key;
        int64_t now;
        bool opens;
    };
    const int64_t t = pending.Issued;
    // The life is 600 seconds from Issued with the last second included, hence t + 600 opens and t
    // + 601 does not. An issue time an hour ahead of the clock is refused too.
    const Case cases[] = {
        {"fresh", sealed, key, t + 5, true},
        {"at the end of its life", sealed, key, t + 600, true},
        {"expired", sealed, key, t + 601, false},
        {"from the future", sealed, key, t - 3600, false},
        {"other key", sealed, "k2", t, false},
        {"empty key", sealed, "", t, false},
        {"payload altered", flipped, key, t, false},
        {"payload of another cookie", spliced, key, t, false},
        {"no signature", sealed.substr(0, sealed.find('.')), key, t, false},
        {"empty", "", key, t, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal::PendingSignIn out;
        std::string error;
        EXPECT_EQ(portal::OpenPendingSignIn(c.value, c.key, c.now, out, &error), c.opens) << error;
        if (c.opens) {
            EXPECT_EQ(out.Provider, pending.Provider);
            EXPECT_EQ(out.State, pending.State);
            EXPECT_EQ(out.Verifier, pending.Verifier);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // An empty key still signs: such a cookie opens under the empty key only.
    std::string unkeyed = portal::SealPendingSignIn(pending, "");
    portal::PendingSignIn out;
    // The error pointer is optional: null is passed here for a success and below for a failure.
    EXPECT_TRUE(portal::OpenPendingSignIn(unkeyed, "", t, out, nullptr));
    EXPECT_FALSE(portal::OpenPendingSignIn(unkeyed, key, t, out, nullptr));
}

}  // namespace
