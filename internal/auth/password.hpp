// Password hashing: Argon2id through libsodium's crypto_pwhash_str.
//
// HashPassword gives the whole hash string ("$argon2id$v=19$m=...,t=...,
// p=1$salt$hash"), salted from the system's random source; the string names
// its own cost, so VerifyPassword checks hashes of any cost, and a change of
// the default cost leaves older hashes valid. VerifyPassword is false for a
// wrong password and for a string that is no hash libsodium reads
// (malformed, cut short, empty); the comparison inside is constant-time.
//
// Both are synchronous and CPU-heavy (the default cost takes tens of
// milliseconds and 64 MiB of memory): the admin tool calls them directly, the
// service must run them on a thread of their own, never on an event-loop
// thread (Accounts does so through its HashExecutor). They call
// InitSodium themselves; it is safe from any thread, any number of times.
//
// Default cost: libsodium's INTERACTIVE limits (2 passes over 64 MiB), not
// MODERATE (3 passes over 256 MiB). Sign-in waits for one hash on a server
// of two cores: at MODERATE a handful of concurrent sign-ins would take a
// gigabyte of memory and seconds of CPU each, an easy way to starve the
// service. INTERACTIVE is above what the OWASP Password Storage cheat sheet
// asks of Argon2id (19 MiB, 2 passes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace veldrin::auth {

// libsodium's cost of one hash: passes (opslimit) and memory in bytes.
struct HashCost {
  unsigned long long ops = 0;
  size_t mem = 0;
};
// libsodium's INTERACTIVE limits (see above).
HashCost DefaultCost();
// The smallest cost libsodium takes (1 pass over 8 KiB): for tests only.
HashCost MinimalCost();

// Initialises libsodium once; "cannot initialise libsodium" when it cannot.
core::Error InitSodium();

// The hash string of `password` (any bytes) at `cost`. Fails with "cannot
// hash password: out of memory" when the memory cannot be had.
core::Result<std::string> HashPassword(std::string_view password, HashCost cost = DefaultCost());

// Whether `password` matches `hash`; false for a malformed hash.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace veldrin::auth
