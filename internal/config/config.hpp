// Config: the service's whole configuration, read once from the environment.
//
// Texts, each with a default, none of them parsed or checked here: a bad
// value fails where it is used (ParseSwitch for the switches). Load writes one log line naming the
// port and the answer service, and the public URL when one is set; the connection strings never
// reach the log.
#pragma once

#include <string>

#include "lib/core/error.hpp"

namespace veldrin::config {

struct Config {
  std::string DatabaseURL;  // DATABASE_URL: PostgreSQL connection string
  std::string FlaskURL;     // FLASK_URL: base URL of the answer service
  std::string Port;         // PORT: TCP port to listen on, as text
  // DATABASE_READ_URL: a replica's connection string for the pages' reads;
  // empty (the default) when every statement goes to DatabaseURL.
  std::string DatabaseReadURL;
  // PUBLIC_URL: the site's own origin as browsers see it (https://kb.example)
  // when a reverse proxy rewrites Host; empty (the default) when the
  // request's Host names the site. Checked at start-up, where it is used.
  std::string PublicURL;
  // READ_REQUIRES_SIGNIN: "1" closes the list, search and ask pages to
  // readers who are not signed in, once accounts exist; empty or "0" (the
  // default) leaves them open.
  std::string ReadRequiresSignIn;
  // COOKIE_SECURE: "1" marks the session cookie Secure (HTTPS only), for a
  // site behind TLS; empty or "0" (the default) does not.
  std::string CookieSecure;
  // TRUSTED_PROXIES: IP addresses, separated by commas, of the reverse
  // proxies whose X-Forwarded-For names the client (for counting failed
  // sign-ins per address); empty (the default): none.
  std::string TrustedProxies;
};

inline constexpr const char* kDefaultDatabaseURL =
    "postgres://postgres@localhost:5432/veldrin?sslmode=disable";
inline constexpr const char* kDefaultFlaskURL = "http://localhost:5000";
inline constexpr const char* kDefaultPort = "8080";

// Reads the variables and logs "config loaded: port=%s flask=%s", followed
// by " public_url=%s" only when PUBLIC_URL is set.
Config Load();

// A switch's value: true for "1", false for "" and "0"; anything else is
// an error saying so.
core::Result<bool> ParseSwitch(const std::string& value);

// The variable's value when it is set and not empty, otherwise `def`.
// Values are taken as they stand: no trimming, no change of case.
std::string Getenv(const char* key, const char* def);

}  // namespace veldrin::config
