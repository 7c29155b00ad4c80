/*
 * Hashes and checks passwords with libsodium. Both operations call InitSodium first, so callers
 * need no set-up of their own; its outcome is kept for the life of the process, so a failed start
 * is not retried.
 */
#include "internal/auth/password.hpp"

#include <sodium.h>

#include <cstring>

namespace veldrin::auth {

HashCost DefaultCost() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

HashCost MinimalCost() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

core::Error InitSodium() {
  // sodium_init is itself safe to call again; the flag keeps the answer.
  static const bool ok = sodium_init() >= 0;
  if (!ok) return core::Error::New("cannot initialise libsodium");
  return {};
}

core::Result<std::string> HashPassword(std::string_view password, HashCost cost) {
  if (auto err = InitSodium()) return err;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return core::Error::New("cannot hash password: out of memory");
  }
  // libsodium ends the hash with a NUL, so this constructor copies the hash without the rest of
  // the buffer.
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  // An error that is set counts as true, so a failed start refuses the password.
  if (InitSodium()) return false;
  // libsodium reads a NUL-terminated string of less than STRBYTES bytes.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  // The size test above leaves at least one zero byte after the copy, which ends the string.
  char buf[crypto_pwhash_STRBYTES] = {};
  std::memcpy(buf, hash.data(), hash.size());
  return crypto_pwhash_str_verify(buf, password.data(), password.size()) == 0;
}

}  // namespace veldrin::auth
