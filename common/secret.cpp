/*
 * Makes random hexadecimal tokens from the kernel's random source and compares a presented token
 * with the expected one.
 */
#include "common/secret.hpp"

#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>

namespace common {

Result<std::string> RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t filled = 0;
    while (filled < bytes) {
        // getrandom may deliver fewer bytes than asked for, so each round continues behind the
        // bytes already filled.
        ssize_t count = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return Fail(LastSystemError("reading random bytes"));
        }
        filled += static_cast<size_t>(count);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char byte : raw) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

bool TokenMatches(std::string_view given, std::string_view token) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes have to agree
    // first.
    if (given.size() != token.size() || token.empty()) return false;
    return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace common
