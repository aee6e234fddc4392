// OpenSSL opened at run time (lean build). Linking `lazyssl` in place of libssl and
// libcrypto gives the entry points the program calls (the HTTPS server and its Asio
// streams, the Z/IP DTLS transport, digests, HMAC, random bytes, PEM parsing), each checked
// against OpenSSL's headers; the first call opens libssl.so.3, which brings libcrypto.so.3.
// So a start-up does not relocate OpenSSL's tables, and libcurl and libnats, opened on first
// use too, share that one OpenSSL. When it cannot be opened every entry point fails the way
// OpenSSL documents a failure (null handles and methods, 0 or -1, SSL_ERROR_SSL;
// CRYPTO_memcmp answers "different") and LoadError() says why.
//
// Load() and LoadError() also exist in every other build (target `lazyssl_check`), where
// the program links OpenSSL at start-up: there Load() is always true.
#pragma once

#include <string>

namespace lazyssl {

// The shared library opened on first use; it brings libcrypto.so.3.
inline constexpr const char* kLibrary = "libssl.so.3";

// Opens the library now (idempotent, thread-safe); false when it cannot be opened.
bool Load();

// Why the library could not be opened; empty after a successful load or before any.
std::string LoadError();

// Tests only, before the first use: open `path` instead of kLibrary.
void SetLibraryForTesting(const char* path);

}  // namespace lazyssl
