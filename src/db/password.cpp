// Single DES through OpenSSL's low-level DES_* calls. OpenSSL 3 marks them
// deprecated and keeps DES for EVP only in the legacy provider; the low-level
// calls need no provider, so nothing process-wide is loaded or changed and the
// deployment needs no legacy module on disk.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "db/password.hpp"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/init.hpp"
#include "text/base64.hpp"

namespace db {
namespace {

constexpr size_t kBlock = 8;
using Block = std::array<unsigned char, kBlock>;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 16 hexadecimal digits, either case, first byte first.
std::optional<Block> ParseMasterKey(std::string_view text) {
    if (text.size() != 2 * kBlock) return std::nullopt;
    Block key{};
    for (size_t i = 0; i < kBlock; ++i) {
        int hi = HexValue(text[2 * i]);
        int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return key;
}

void SetKey(const Block& key, DES_key_schedule& schedule) {
    DES_cblock cblock;
    std::copy(key.begin(), key.end(), cblock);
    DES_set_key_unchecked(&cblock, &schedule);  // parity bits ignored
    OPENSSL_cleanse(cblock, sizeof cblock);
}

DecryptResult Fail(std::string error, bool keyUnusable = false) {
    DecryptResult r;
    r.error = std::move(error);
    r.keyUnusable = keyUnusable;
    return r;
}

}  // namespace

DecryptResult Decrypt(const std::string& cryptData, const std::string& salt) {
    std::optional<std::string> cipher = text::DecodeBase64(cryptData, true);
    if (!cipher) return Fail("stored password is not valid Base64");
    if (cipher->size() % kBlock != 0)
        return Fail("stored password is " + std::to_string(cipher->size()) +
                    " bytes, not a whole number of 8-byte blocks");
    // Checked even for an empty stored text: without the key nothing is deciphered.
    const auto settings = CurrentSettings();
    if (!settings->password_master_key) return Fail("password_master_key is not set", true);
    std::optional<Block> master = ParseMasterKey(*settings->password_master_key);
    if (!master) return Fail("password_master_key is not 16 hexadecimal digits", true);

    // Per-customer key: the salt's first 8 bytes, zero-padded, enciphered under the master key.
    Block keyBlock{};
    std::copy_n(salt.begin(), std::min(salt.size(), kBlock), keyBlock.begin());
    DES_key_schedule schedule;
    SetKey(*master, schedule);
    DES_cblock in, out;
    std::copy(keyBlock.begin(), keyBlock.end(), in);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    Block customerKey;
    std::copy(std::begin(out), std::end(out), customerKey.begin());
    SetKey(customerKey, schedule);

    // Each block on its own (ECB).
    DecryptResult r;
    r.password.resize(cipher->size());
    for (size_t off = 0; off < cipher->size(); off += kBlock) {
        std::copy_n(cipher->data() + off, kBlock, in);
        DES_ecb_encrypt(&in, &out, &schedule, DES_DECRYPT);
        std::copy(std::begin(out), std::end(out), r.password.begin() + off);
    }
    size_t end = r.password.size();
    while (end > 0 && r.password[end - 1] == '\0') --end;
    r.password.resize(end);

    OPENSSL_cleanse(master->data(), master->size());
    OPENSSL_cleanse(customerKey.data(), customerKey.size());
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(out, sizeof out);
    r.ok = true;
    return r;
}

}  // namespace db
