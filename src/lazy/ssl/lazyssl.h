// OpenSSL opened at run time (lean build). Linking `lazyssl` in place of libssl and
// libcrypto gives the entry points the program calls (the HTTPS server and its Asio
// streams, the Z/IP DTLS transport, digests, HMAC, random bytes, PEM parsing), each checked
// against OpenSSL's headers; the first call opens libssl.so.3, which brings libcrypto.so.3.
// So a start-up does not relocate OpenSSL's tables, and libcurl and libnats, opened on first
// use too, share that one OpenSSL. When it cannot be opened every entry point fails the way
// OpenSSL documents a failure (null handles and methods, 0 or -1, SSL_ERROR_SSL;
// CRYPTO_memcmp answers "different") and Library().LoadError() says why.
//
// Library() also exists in every other build (target `lazyssl_check`), where
// the program links OpenSSL at start-up: there it is always loaded.
#pragma once

#include "lazy/lib/lazylib.h"

namespace lazyssl {

// The loader of libssl.so.3 (it brings libcrypto.so.3), opened on first use.
lazylib::Loader& Library();

}  // namespace lazyssl
