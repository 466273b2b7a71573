/*
 * Turns the text of a PEM key file into an unencrypted PKCS#1 block, and checks that a certificate
 * and a key form a pair. Decoding runs in a fixed order: unwrap the PEM, decrypt when a pass
 * phrase is given, check the DER's shape, parse it, write it out again. Error texts come from
 * OpenSSL's per-thread error queue, so decoding and pair checking both empty it first; otherwise
 * an older failure could be reported as theirs.
 */
#include "agents/osmp_server/tls_key.hpp"

#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "log/log.hpp"

namespace osmp_server {

namespace {

constexpr const char* kRsaBlockType = "RSA PRIVATE KEY";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads the string's own bytes without copying them, so the string must outlive it.
Bio MemBio(const std::string& data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// The reason of the earliest queued OpenSSL error (the queue is emptied), or
// the fallback.
std::string OpenSslReason(const std::string& fallback) {
    // Takes the oldest error because later entries are usually the outer layers' consequences of
    // it.
    unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0) return fallback;
    const char* reason = ERR_reason_error_string(first);
    return reason ? reason : fallback;
}

// Never prompts: an encrypted key that reaches an OpenSSL reader without
// its pass phrase fails.
int NoPassphrase(char*, int, int, void*) { return -1; }

// OpenSSL asks for the pass phrase through this callback; u is the std::string handed to
// PEM_do_header. The result is a byte count, so no terminator is written, and at most size bytes
// are copied.
int GivenPassphrase(char* buf, int size, int, void* u) {
    const auto* pass = static_cast<const std::string*>(u);
    const int n = static_cast<int>(std::min<size_t>(pass->size(), static_cast<size_t>(size)));
    std::memcpy(buf, pass->data(), static_cast<size_t>(n));
    return n;
}

// DES, the old default cipher of the PEM encryption, lives in OpenSSL's
// legacy provider. It is loaded (with the default provider, which an explicit
// load would otherwise keep from loading by itself) only when a key needs it.
void ensureCipherAvailable(const EVP_CIPHER* cipher) {
    // The fetch is only a probe for a loaded provider that implements the cipher; the handle is
    // released at once.
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(cipher), nullptr);
    if (fetched) {
        EVP_CIPHER_free(fetched);
        return;
    }
    ERR_clear_error();
    static std::once_flag once;
    // The providers stay loaded for the rest of the process. A failed load is not reported here;
    // it shows up as a decryption error in the caller.
    std::call_once(once, [] {
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_clear_error();
    });
}

// PKCS#1 RSAPrivateKey: one SEQUENCE of nine INTEGERs (version, modulus,
// exponents, primes, CRT values), perhaps followed by the other primes of a
// multi-prime key, and nothing after it. (OpenSSL's decoder would also take
// a PKCS#8 key here.)
bool isPkcs1Shape(const unsigned char* data, long len) {
    const unsigned char* p = data;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, len);
    if (!seq) {
        ERR_clear_error();
        return false;
    }
    // d2i moved p past the SEQUENCE, so p == data + len means nothing follows it. A two-prime key
    // has exactly nine items; a multi-prime key has a tenth that is no INTEGER, hence only the
    // first nine are type-checked. A PKCS#8 key starts INTEGER, SEQUENCE, OCTET STRING and fails.
    bool ok = p == data + len && sk_ASN1_TYPE_num(seq) >= 9;
    for (int i = 0; ok && i < 9; ++i) ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return ok;
}

}  // namespace

std::optional<std::string> DecodeRSAPrivateKey(const std::string& keyFileData, const std::string& passphrase) {
    ERR_clear_error();
    Bio bio = MemBio(keyFileData);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        logging::Error("bad key data, not PEM-encoded");
        return std::nullopt;
    }
    // PEM_read_bio allocated the three buffers; this releases them on every return below.
    // Decryption rewrites data in place, so the pointer held here stays valid.
    struct Freed {
        char* name;
        char* header;
        unsigned char* data;
        ~Freed() {
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
    } freed{name, header, data};

    if (std::strcmp(name, kRsaBlockType) != 0)
        logging::Error(std::string("Unknown key type: ") + name + " want: " + kRsaBlockType);

    // Without a pass phrase the header is not looked at, so an encrypted key goes on as ciphertext
    // and is refused by the shape check.
    if (!passphrase.empty()) {
        EVP_CIPHER_INFO cipher;
        if (PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1) {
            logging::Error("error decrypting pem file: " + OpenSslReason("unknown encryption mode"));
            return std::nullopt;
        }
        // An empty header parses successfully but leaves the cipher null: a pass phrase given for
        // an unencrypted key is an error, not ignored.
        if (cipher.cipher == nullptr) {
            logging::Error("error decrypting pem file: no DEK-Info header in block");
            return std::nullopt;
        }
        ensureCipherAvailable(cipher.cipher);
        std::string pass = passphrase;
        if (PEM_do_header(&cipher, data, &len, GivenPassphrase, &pass) != 1) {
            // Only peeked at, so that OpenSslReason can still take the same error from the queue.
            unsigned long code = ERR_peek_error();
            // A wrong pass phrase shows as bad padding ("bad decrypt", raised by
            // the PEM, EVP or provider layer depending on the version).
            const char* why = code ? ERR_reason_error_string(code) : nullptr;
            const bool badDecrypt = why && std::strcmp(why, "bad decrypt") == 0;
            std::string reason = badDecrypt ? "decryption password incorrect" : OpenSslReason("decryption failed");
            ERR_clear_error();
            logging::Error("error decrypting pem file: " + reason);
            return std::nullopt;
        }
    }

    if (!isPkcs1Shape(data, len)) {
        logging::Error("Bad private key: not a PKCS#1 RSA private key");
        return std::nullopt;
    }
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
        &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
    const unsigned char* p = data;
    size_t left = static_cast<size_t>(len);
    const bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1 && raw != nullptr;
    // Takes ownership before the result is tested, so a key is freed on the failure path too.
    Pkey key(raw);
    if (!decoded) {
        logging::Error("Bad private key: " + OpenSslReason("not a PKCS#1 RSA private key"));
        return std::nullopt;
    }
    if (left != 0) {
        logging::Error("Bad private key: trailing data after the PKCS#1 key");
        return std::nullopt;
    }
    std::string pem = PrivateKeyToBytes(key.get());
    if (pem.empty()) {
        logging::Error("Bad private key: " + OpenSslReason("cannot be written as PKCS#1"));
        return std::nullopt;
    }
    return pem;
}

std::string PrivateKeyToBytes(evp_pkey_st* key) {
    Bio out(BIO_new(BIO_s_mem()));
    // The null cipher and pass phrase make the output unencrypted.
    if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* bytes = nullptr;
    long n = BIO_get_mem_data(out.get(), &bytes);
    // The bytes belong to the BIO and go away with it, so they are copied into the string here.
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
}

bool CheckKeyPair(const std::string& certPem, const std::string& keyPem, std::string* error) {
    ERR_clear_error();
    Bio certBio = MemBio(certPem);
    // Reads one certificate only: in a file holding a chain, the one that belongs to the key must
    // come first.
    std::unique_ptr<X509, X509Free> cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, NoPassphrase, nullptr)
                                                 : nullptr);
    if (!cert) {
        if (error) *error = "no certificate: " + OpenSslReason("failed to find any PEM data in certificate input");
        return false;
    }
    Bio keyBio = MemBio(keyPem);
    Pkey key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    if (!key) {
        if (error) *error = "no private key: " + OpenSslReason("failed to find any PEM data in key input");
        return false;
    }
    // Compares the public parts of the two.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        if (error) *error = "private key does not match public key";
        return false;
    }
    return true;
}

}  // namespace osmp_server
