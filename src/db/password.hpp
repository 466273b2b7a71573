#pragma once
// Deciphering of the customer passwords that the billing core stores enciphered.
//
// The core enciphers a password with single DES in ECB mode under a key of its
// own for each customer: the first 8 bytes of the salt (the customer's id in
// decimal followed by the login), zero-padded, enciphered as one DES block under
// the master key. The stored text is the Base64 form of the cipher text; the
// clear text is zero-padded to whole blocks.
//
// The master key is the setting password_master_key: 16 hexadecimal digits,
// read at every call.

#include <string>

namespace db {

struct DecryptResult {
    bool ok = false;
    std::string password;  // only meaningful when ok; always empty otherwise
    std::string error;     // what failed; empty when ok
    bool keyUnusable = false;  // what failed is password_master_key: unset, or not 16 hexadecimal digits
};

// Turns the stored text back into the password. An empty stored text gives the
// empty password with ok set. On any failure (master key missing or malformed,
// text not strict Base64, decoded length not a whole number of 8-byte blocks)
// ok is false, the password is empty and error says what failed; the texts of
// the key, the stored text and the password never appear in the error.
//
// Callers must treat !ok as "password unknown": the empty password of a failure
// must never match anything a customer types.
//
// Base64 is read strictly: the standard alphabet with "+" and "/", length a
// multiple of 4, at most two "=" and only at the end, zero pad bits; any other
// character, embedded blanks and line breaks included, is an error.
DecryptResult Decrypt(const std::string& cryptData, const std::string& salt);

}  // namespace db
