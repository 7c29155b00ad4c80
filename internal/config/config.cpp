#include "internal/config/config.hpp"

#include <cstdlib>
#include <cstring>

#include "lib/log/log.hpp"

namespace veldrin::config {

std::string Getenv(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string(def);
}

core::Result<bool> ParseSwitch(const std::string& value) {
  if (value.empty() || value == "0") return false;
  if (value == "1") return true;
  return core::Error::New("want 0 or 1");
}

Config Load() {
  Config c;
  c.DatabaseURL = Getenv("DATABASE_URL", kDefaultDatabaseURL);
  c.FlaskURL = Getenv("FLASK_URL", kDefaultFlaskURL);
  c.Port = Getenv("PORT", kDefaultPort);
  c.DatabaseReadURL = Getenv("DATABASE_READ_URL", "");
  c.PublicURL = Getenv("PUBLIC_URL", "");
  c.ReadRequiresSignIn = Getenv("READ_REQUIRES_SIGNIN", "");
  c.CookieSecure = Getenv("COOKIE_SECURE", "");
  c.TrustedProxies = Getenv("TRUSTED_PROXIES", "");
  std::string line = "config loaded: port=" + c.Port + " flask=" + c.FlaskURL;
  if (!c.PublicURL.empty()) line += " public_url=" + c.PublicURL;
  log::Print(line);
  return c;
}

}  // namespace veldrin::config
