#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/log/log.hpp"

namespace veldrin::config {
namespace {

// Runs Load with the given environment and captures the log line it writes.
struct Loaded {
  Config config;
  std::string line;
};

Loaded loadWith(const char* db, const char* flask, const char* port) {
  auto set = [](const char* k, const char* v) {
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  };
  set("DATABASE_URL", db);
  set("FLASK_URL", flask);
  set("PORT", port);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  log::SetOutputFd(fds[1]);
  Loaded out{Load(), ""};
  log::SetOutputFd(STDERR_FILENO);
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.line.append(buf, n);
  close(fds[0]);
  return out;
}

std::string message(const std::string& line) { return line.substr(20); }  // after the date

TEST(Load, DefaultsAndTheLogLine) {
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {  // unset and empty alike
    Loaded l = loadWith(empty, empty, empty);
    EXPECT_EQ(l.config.DatabaseURL, "postgres://postgres@localhost:5432/veldrin?sslmode=disable");
    EXPECT_EQ(l.config.FlaskURL, "http://localhost:5000");
    EXPECT_EQ(l.config.Port, "8080");
    EXPECT_EQ(l.config.DatabaseReadURL, "");
    EXPECT_EQ(l.config.PublicURL, "");
    EXPECT_EQ(message(l.line), "config loaded: port=8080 flask=http://localhost:5000\n");
  }
}

TEST(Load, ValuesTakenUnchangedAndPasswordNeverLogged) {
  Loaded l = loadWith("postgres://u:s3cret@db/x", "http://answers:9000/", " ");
  EXPECT_EQ(l.config.Port, " ");
  EXPECT_EQ(l.config.FlaskURL, "http://answers:9000/");
  EXPECT_EQ(l.config.DatabaseURL, "postgres://u:s3cret@db/x");
  EXPECT_EQ(message(l.line), "config loaded: port=  flask=http://answers:9000/\n");
  EXPECT_EQ(l.line.find("s3cret"), std::string::npos);

  setenv("DATABASE_READ_URL", "postgres://u:r3plica@replica/x", 1);
  Loaded replica = loadWith(nullptr, nullptr, nullptr);
  unsetenv("DATABASE_READ_URL");
  EXPECT_EQ(replica.config.DatabaseReadURL, "postgres://u:r3plica@replica/x");
  EXPECT_EQ(message(replica.line), "config loaded: port=8080 flask=http://localhost:5000\n");

  setenv("PUBLIC_URL", "https://kb.example", 1);
  Loaded with_public = loadWith(nullptr, nullptr, nullptr);
  unsetenv("PUBLIC_URL");
  EXPECT_EQ(with_public.config.PublicURL, "https://kb.example");
  EXPECT_EQ(message(with_public.line),
            "config loaded: port=8080 flask=http://localhost:5000 public_url=https://kb.example\n");

  Loaded only_port = loadWith(nullptr, nullptr, "9999");
  EXPECT_EQ(only_port.config.Port, "9999");
  EXPECT_EQ(only_port.config.FlaskURL, "http://localhost:5000");
}

}  // namespace
}  // namespace veldrin::config
