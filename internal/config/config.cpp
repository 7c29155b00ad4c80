#include "internal/config/config.hpp"

#include <cstdlib>
#include <cstring>

#include "lib/log/log.hpp"

namespace veldrin::config {
namespace {

// The variable's value when it is set and not empty, otherwise `def`.
// Values are taken as they stand: no trimming, no change of case.
std::string getenv(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string(def);
}

}  // namespace

Config Load() {
  Config c;
  c.DatabaseURL = getenv("DATABASE_URL", kDefaultDatabaseURL);
  c.FlaskURL = getenv("FLASK_URL", kDefaultFlaskURL);
  c.Port = getenv("PORT", kDefaultPort);
  log::Print("config loaded: port=" + c.Port + " flask=" + c.FlaskURL);
  return c;
}

}  // namespace veldrin::config
