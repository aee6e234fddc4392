// libxcrypt with bcrypt alone. The program hashes and checks passwords with bcrypt only
// (services/store/password.h), but crypt_r reaches every hashing method libxcrypt carries through
// its method table in crypt.o: DES and its variants, MD5, SHA-1, SHA-256 and SHA-512 crypt,
// NT hash, Sun MD5, scrypt, yescrypt and GOST yescrypt with their digests, about 0.2 MB of
// the board's agent. Their entry points are defined here in front of the archive
// (cmake/Lean.cmake, which checks at configure time that crypt.o calls exactly these and
// the bcrypt ones, and that each object named below defines only stubbed entry points), so
// the linker never takes those objects. A setting of such a method fails as an unknown one
// does: crypt_r gives libxcrypt's failure token with errno EINVAL.
#include <cerrno>
#include <cstddef>
#include <cstdint>

// The two entry points of one method: the hash of a passphrase for a setting, and a new
// setting. Both report "not supported".
#define HW_CRYPT_UNSUPPORTED(method)                                                       \
  void _crypt_crypt_##method##_rn(const char*, size_t, const char*, size_t, uint8_t*,      \
                                  size_t, void*, size_t) {                                 \
    errno = EINVAL;                                                                        \
  }                                                                                        \
  void _crypt_gensalt_##method##_rn(unsigned long, const uint8_t*, size_t, uint8_t*,       \
                                    size_t) {                                              \
    errno = EINVAL;                                                                        \
  }

extern "C" {

HW_CRYPT_UNSUPPORTED(descrypt)       // crypt-des.o
HW_CRYPT_UNSUPPORTED(bigcrypt)       // crypt-des.o
HW_CRYPT_UNSUPPORTED(bsdicrypt)      // crypt-des.o
HW_CRYPT_UNSUPPORTED(md5crypt)       // crypt-md5.o
HW_CRYPT_UNSUPPORTED(sunmd5)         // crypt-sunmd5.o
HW_CRYPT_UNSUPPORTED(sha1crypt)      // crypt-pbkdf1-sha1.o
HW_CRYPT_UNSUPPORTED(sha256crypt)    // crypt-sha256.o
HW_CRYPT_UNSUPPORTED(sha512crypt)    // crypt-sha512.o
HW_CRYPT_UNSUPPORTED(nt)             // crypt-nthash.o
HW_CRYPT_UNSUPPORTED(scrypt)         // crypt-scrypt.o
HW_CRYPT_UNSUPPORTED(yescrypt)       // crypt-yescrypt.o
HW_CRYPT_UNSUPPORTED(gost_yescrypt)  // crypt-gost-yescrypt.o

// Named by the link's -u, so that this object is taken before the archive is searched.
void hw_crypt_methods() {}

}  // extern "C"
