// Password hashing: bcrypt in its standard modular-crypt text form, version 2a.
//
// The hash is "$2a$" + the cost in two digits + "$" + 22 characters of salt + 31 of hash,
// 60 characters in all, in bcrypt's own base-64 alphabet. As in every bcrypt, only the
// first 72 bytes of a password take part. Hashing goes through crypt_r (libxcrypt on the
// build machine, the C library on the board); the salt is made and encoded here, because
// not every C library offers crypt_gensalt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden::store {

inline constexpr int kPasswordCost = 10;

// The password does not match the hash.
extern const Error kMismatchedHashAndPassword;

// A fresh salt each call (16 bytes from the system's random source).
Result<std::string> HashPassword(std::string_view password, int cost = kPasswordCost);
// No error when `password` matches `hash`; kMismatchedHashAndPassword when it does not;
// another error when `hash` is not a bcrypt hash.
Error ComparePassword(std::string_view hash, std::string_view password);

// A valid bcrypt hash of cost kPasswordCost for a login that does not exist: comparing
// against it costs what a real comparison costs, so an unknown login takes as long as a
// wrong password.
extern const char* const kNoUserHash;

// How many comparisons ran crypt in this process (for tests of the cost's equality).
uint64_t PasswordComparisons();

// The salt part of a setting: 16 bytes in bcrypt's base-64 (22 characters).
std::string EncodeSalt(const unsigned char (&salt)[16]);

}  // namespace hubwarden::store
