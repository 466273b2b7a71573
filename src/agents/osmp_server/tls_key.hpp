#pragma once
// The key pair of an HTTPS agent server: the PKCS#1 key file with its
// optional pass phrase (PEM encryption of RFC 1423, the DEK-Info header), and
// the check that certificate and key belong together. OpenSSL stays in this
// file's translation unit.

#include <optional>
#include <string>

struct evp_pkey_st;

namespace osmp_server {

// The first PEM block of the key file as an unencrypted "RSA PRIVATE KEY"
// block: decrypted with the pass phrase when one is given, parsed as PKCS#1
// and written back by PrivateKeyToBytes. Each failure is logged at Error
// ("bad key data, not PEM-encoded", "error decrypting pem file: ...",
// "Bad private key: ...") and gives nothing; a block of another type is
// logged ("Unknown key type: ...") and tried all the same.
std::optional<std::string> DecodeRSAPrivateKey(const std::string& keyFileData, const std::string& passphrase);

// An RSA key as a PEM block of type "RSA PRIVATE KEY" holding its PKCS#1
// encoding, without headers; "" when it cannot be written.
std::string PrivateKeyToBytes(evp_pkey_st* key);

// Whether the first certificate of certPem and the unencrypted key keyPem
// read and make a pair; the error text otherwise.
bool CheckKeyPair(const std::string& certPem, const std::string& keyPem, std::string* error);

}  // namespace osmp_server
