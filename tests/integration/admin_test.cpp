// veldrin-admin as an administrator runs it: the real executable, started
// from the repository root with DATABASE_URL naming a schema of the test's
// own, its standard input a pipe (or a terminal, for the password prompt),
// its exit status, standard output and standard error checked exactly.
// Also the accounts store itself against the same database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "internal/auth/accounts.hpp"
#include "internal/auth/password.hpp"
#include "internal/db/run.hpp"
#include "lib/csv/csv.hpp"
#include "lib/json/records.hpp"
#include "pg_test_util.hpp"
#include "service_process.hpp"

namespace veldrin::testpg {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err, terminal;
};

// A child process of the executable; stdin is `stdinFd` (closed here).
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& dsn, int stdinFd) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DATABASE_URL=" + dsn};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> argv = {const_cast<char*>(VELDRIN_ADMIN_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(stdinFd, 0);
      dup2(o[1], 1);
      dup2(e[1], 2);
      if (chdir(VELDRIN_SOURCE_DIR) != 0) _exit(127);
      execve(VELDRIN_ADMIN_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(stdinFd);
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads what the child writes (and `extra`, a terminal's master, into
  // `terminal`) until standard error holds `needle`, or, with an empty
  // needle, until both pipes end. False after 30 s: a guard against a hang,
  // not an ordering.
  bool ReadUntil(Outcome* o, const std::string& needle, int extra = -1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (!needle.empty() && o->err.find(needle) != std::string::npos) return true;
      if (needle.empty() && outDone_ && errDone_) return true;
      pollfd fds[3] = {
          {outDone_ ? -1 : out_, POLLIN, 0}, {errDone_ ? -1 : err_, POLLIN, 0}, {extra, POLLIN, 0}};
      if (poll(fds, 3, 1000) < 0) return false;
      drain(fds[0], out_, &o->out, &outDone_);
      drain(fds[1], err_, &o->err, &errDone_);
      bool dummy = false;
      if (extra >= 0) drain(fds[2], extra, &o->terminal, &dummy);
    }
    return false;
  }

  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  static void drain(const pollfd& p, int fd, std::string* to, bool* done) {
    if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      to->append(buf, static_cast<size_t>(n));
    else
      *done = true;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool outDone_ = false, errDone_ = false;
};

// Runs the tool with `input` on a pipe as its standard input.
Outcome RunAdmin(const std::vector<std::string>& args, const std::string& input,
                 const std::string& dsn) {
  int in[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  // Small inputs: the pipe holds them whole, and the end tells EOF.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  Child c(args, dsn, in[0]);
  Outcome o;
  EXPECT_TRUE(c.ReadUntil(&o, ""));
  o.status = c.Wait();
  return o;
}

class AdminTool : public SchemaTest {
 protected:
  std::string Dsn() { return Url("postgres", "search_path=" + schema_); }
  std::string Q(const std::string& sql) { return Admin(sql); }
  std::string T(const char* table) { return schema_ + "." + table; }
};

TEST_F(AdminTool, CommandsAndTheirErrors) {
  Outcome help = RunAdmin({"--help"}, "", Dsn());
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(help.err, "");
  const std::string usage = help.out;
  ASSERT_EQ(usage.rfind("usage: veldrin-admin COMMAND\n", 0), 0u) << usage;
  for (const char* part : {"user add NAME", "user passwd NAME", "user del NAME", "user list"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  auto usageError = [&](const std::string& line) {
    return "veldrin-admin: " + line + "\n\n" + usage;
  };

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-h"}, "", 0, usage, ""},
      {{"help"}, "", 0, usage, ""},
      {{}, "", 1, "", usageError("no command given")},
      {{"frob"}, "", 1, "", usageError("unknown command: frob")},
      {{"user", "frob", "x"}, "", 1, "", usageError("unknown command: user frob")},
      {{"user", "add"}, "", 1, "", usageError("user add needs NAME")},
      {{"user", "del"}, "", 1, "", usageError("user del needs NAME")},
      {{"user", "list", "extra"}, "", 1, "", usageError("too many arguments for user list")},
      {{"user", "list"}, "", 0, "", ""},
      {{"user", "add", "alice"}, "correct horse battery\n", 0, "added alice\n", ""},
      {{"user", "add", "alice"},
       "correct horse battery\n",
       1,
       "",
       "veldrin-admin: name already taken: alice\n"},
      {{"user", "add", " alice\t"},
       "correct horse battery\n",
       1,
       "",
       "veldrin-admin: name already taken: alice\n"},
      {{"user", "add", "bob"},
       "short\n",
       1,
       "",
       "veldrin-admin: password shorter than 10 characters\n"},
      // Nine characters in 18 bytes.
      {{"user", "add", "bob"},
       "ééééééééé\n",
       1,
       "",
       "veldrin-admin: password shorter than 10 characters\n"},
      {{"user", "add", "bob"}, "", 1, "", "veldrin-admin: no password on standard input\n"},
      {{"user", "add", "a\tb"},
       "correct horse battery\n",
       1,
       "",
       "veldrin-admin: invalid name: control character\n"},
      {{"user", "add", "  "},
       "correct horse battery\n",
       1,
       "",
       "veldrin-admin: invalid name: empty\n"},
      {{"user", "add", std::string(65, 'n')},
       "correct horse battery\n",
       1,
       "",
       "veldrin-admin: invalid name: longer than 64 characters\n"},
      // Only the first line counts; a carriage return before its end goes.
      {{"user", "add", "bob"}, "éééééééééé\r\nnot this\n", 0, "added bob\n", ""},
      {{"user", "list"}, "", 0, "alice\tnever\nbob\tnever\n", ""},
      {{"user", "passwd", "carol"},
       "a new password\n",
       1,
       "",
       "veldrin-admin: no such account: carol\n"},
      {{"user", "passwd", "bob"},
       "short\n",
       1,
       "",
       "veldrin-admin: password shorter than 10 characters\n"},
      {{"user", "del", "carol"}, "", 1, "", "veldrin-admin: no such account: carol\n"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += "[" + a + "]";
    Outcome o = RunAdmin(c.args, c.input, Dsn());
    EXPECT_EQ(o.status, c.status) << what;
    EXPECT_EQ(o.out, c.out) << what;
    EXPECT_EQ(o.err, c.err) << what;
  }

  // The stored hashes are Argon2id strings of the passwords given.
  std::string aliceHash = Q("SELECT password_hash FROM " + T("accounts") + " WHERE name = 'alice'");
  EXPECT_EQ(aliceHash.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(auth::VerifyPassword(aliceHash, "correct horse battery"));
  std::string bobHash = Q("SELECT password_hash FROM " + T("accounts") + " WHERE name = 'bob'");
  EXPECT_TRUE(auth::VerifyPassword(bobHash, "éééééééééé"));

  // A new password replaces the hash and ends the account's sessions only.
  auto addSession = [&](const char* name, const char* token) {
    Q("INSERT INTO " + T("sessions") + " (token_hash, account_id) SELECT sha256('" + token +
      "'), id FROM " + T("accounts") + " WHERE name = '" + name + "'");
  };
  auto sessions = [&](const char* name) {
    return Q("SELECT count(*) FROM " + T("sessions") + " s JOIN " + T("accounts") +
             " a ON a.id = s.account_id WHERE a.name = '" + name + "'");
  };
  addSession("bob", "b1");
  addSession("alice", "a1");
  Outcome o = RunAdmin({"user", "passwd", "bob"}, "a new password\n", Dsn());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "password changed for bob\n");
  EXPECT_EQ(o.err, "");
  bobHash = Q("SELECT password_hash FROM " + T("accounts") + " WHERE name = 'bob'");
  EXPECT_TRUE(auth::VerifyPassword(bobHash, "a new password"));
  EXPECT_FALSE(auth::VerifyPassword(bobHash, "éééééééééé"));
  EXPECT_EQ(sessions("bob"), "0");
  EXPECT_EQ(sessions("alice"), "1");

  // Deleting ends the sessions too (the foreign key's cascade).
  addSession("bob", "b2");
  EXPECT_EQ(sessions("bob"), "1");
  o = RunAdmin({"user", "del", "bob"}, "", Dsn());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "deleted bob\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions")), "1");  // alice's

  // The last sign-in shows once there is one.
  Q("UPDATE " + T("accounts") +
    " SET last_sign_in = '2024-05-01 12:34:56+00' WHERE name = 'alice'");
  o = RunAdmin({"user", "list"}, "", Dsn());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "alice\t2024-05-01 12:34:56 UTC\n");
  EXPECT_EQ(o.err, "");
}

// A database that cannot be reached: one line, no connection string, no
// password, no user name from it.
TEST_F(AdminTool, UnreachableDatabaseIsOneLineWithoutTheConnectionString) {
  int port = testing::FreePort();
  std::string dsn = "postgres://someadmin:hunter2secret@127.0.0.1:" + std::to_string(port) +
                    "/veldrin?sslmode=disable";
  Outcome o = RunAdmin({"user", "list"}, "", dsn);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("veldrin-admin: cannot connect to the database: ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.err.back(), '\n');
  for (const char* secret : {"hunter2secret", "someadmin", "postgres://"}) {
    EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
  }
  // A connection string that does not parse: its text is not shown either.
  o = RunAdmin({"user", "list"}, "", "postgres://someadmin:hunter2secret@127.0.0.1:99999999/x");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  for (const char* secret : {"hunter2secret", "someadmin", "postgres://"}) {
    EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
  }
}

// On a terminal the password is asked twice without echo; two that differ
// are refused. Each line is typed only once its prompt has been written.
TEST_F(AdminTool, TerminalAsksTwiceWithoutEcho) {
  auto run = [&](const std::string& first, const std::string& second) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    Child c({"user", "add", "carol"}, Dsn(), slave);
    Outcome o;
    EXPECT_TRUE(c.ReadUntil(&o, "New password: ", master)) << o.err;
    EXPECT_EQ(write(master, (first + "\n").data(), first.size() + 1),
              static_cast<ssize_t>(first.size() + 1));
    EXPECT_TRUE(c.ReadUntil(&o, "New password again: ", master)) << o.err;
    EXPECT_EQ(write(master, (second + "\n").data(), second.size() + 1),
              static_cast<ssize_t>(second.size() + 1));
    EXPECT_TRUE(c.ReadUntil(&o, "", master));
    o.status = c.Wait();
    close(master);
    // Nothing typed came back on the terminal.
    EXPECT_EQ(o.terminal.find(first), std::string::npos) << o.terminal;
    EXPECT_EQ(o.terminal.find(second), std::string::npos) << o.terminal;
    return o;
  };
  Outcome o = run("first secret one", "first secret two");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "New password: New password again: veldrin-admin: the passwords differ\n");
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("accounts")), "0");

  o = run("the same secret", "the same secret");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "added carol\n");
  EXPECT_EQ(o.err, "New password: New password again: ");
  EXPECT_TRUE(auth::VerifyPassword(
      Q("SELECT password_hash FROM " + T("accounts") + " WHERE name = 'carol'"),
      "the same secret"));
}

// The store itself: counts, and one name taken by two adds at once.
TEST_F(AdminTool, StoreCountsAndRefusesASecondAddOfOneName) {
  asio::thread_pool hashing(2);
  auth::Accounts accounts(pool_, hashing.get_executor(), auth::MinimalCost());
  auto ctx = core::Context::Background();
  EXPECT_EQ(*RunCo(ioc_, accounts.Count(ctx)), 0);
  EXPECT_FALSE(*RunCo(ioc_, accounts.Any(ctx)));

  // Both adds are under way on the loop at once; the database decides.
  std::vector<core::Error> results;
  for (int i = 0; i < 2; i++) {
    asio::co_spawn(ioc_, accounts.Add(ctx, "dora", "0123456789"),
                   [&](std::exception_ptr, core::Error e) { results.push_back(e); });
  }
  while (results.size() < 2) {
    if (ioc_.run_one() == 0) ioc_.restart();
  }
  int taken = 0, ok = 0;
  for (const auto& e : results) {
    if (!e) ok++;
    if (e.Is(auth::ErrNameTaken)) taken++;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(taken, 1);

  EXPECT_FALSE(RunCo(ioc_, accounts.Add(ctx, "erin", "9876543210")));
  EXPECT_EQ(*RunCo(ioc_, accounts.Count(ctx)), 2);
  EXPECT_TRUE(*RunCo(ioc_, accounts.Any(ctx)));
  EXPECT_TRUE(*RunCo(ioc_, accounts.Exists(ctx, " erin ")));
  EXPECT_FALSE(*RunCo(ioc_, accounts.Exists(ctx, "Erin")));  // names compare exactly
  auto list = RunCo(ioc_, accounts.List(ctx));
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "dora");
  EXPECT_FALSE((*list)[0].LastSignIn.has_value());
  EXPECT_TRUE(RunCo(ioc_, accounts.Delete(ctx, "zoe")).Is(auth::ErrNoSuchAccount));
  EXPECT_TRUE(
      RunCo(ioc_, accounts.SetPassword(ctx, "zoe", "0123456789")).Is(auth::ErrNoSuchAccount));
  EXPECT_EQ(RunCo(ioc_, accounts.SetPassword(ctx, "erin", "short")).Message(),
            "password shorter than 10 characters");
  EXPECT_FALSE(RunCo(ioc_, accounts.Delete(ctx, "erin")));
  EXPECT_EQ(*RunCo(ioc_, accounts.Count(ctx)), 1);
  hashing.join();
}

// Export: what is stored comes out exactly, in each format, read back by the
// same readers an import uses; the search means the list page's.
using Pair = std::tuple<int64_t, std::string, std::string>;

std::vector<Pair> readCsv(const std::string& out) {
  std::vector<Pair> got;
  bool header = true;
  csv::Reader reader([&](const csv::Record& r) {
    if (header) {
      header = false;
      EXPECT_EQ(r.fields.size(), 3u);
      EXPECT_EQ(r.fields[0].text, "id");
      return core::Error{};
    }
    got.emplace_back(std::stoll(std::string(r.fields[0].text)),
                     std::string(csv::RestoreFormula(r.fields[1].text)),
                     std::string(csv::RestoreFormula(r.fields[2].text)));
    return core::Error{};
  });
  EXPECT_FALSE(reader.Feed(out));
  EXPECT_FALSE(reader.Finish());
  return got;
}

std::vector<Pair> readJson(const std::string& out, json::Format f) {
  std::vector<Pair> got;
  json::RecordReader reader(f, [&](json::Record& r) {
    got.emplace_back(r.id.value_or(0), std::move(r.question), std::move(r.answer));
    return core::Error{};
  });
  EXPECT_FALSE(reader.Feed(out));
  EXPECT_FALSE(reader.Finish());
  return got;
}

TEST_F(AdminTool, ExportWritesEveryPairExactlyInEachFormat) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"=SUM(A1:A2)", "a, \"quoted\"\r\nCRLF\nLF\rCR"},
      {"tab\there", "\xf0\x9f\x98\x80 e\xcc\x81 \\ back"},
      {"'already quoted", "'=x"},
      {"-5", "@home"},
      {"a needle here", std::string(1 << 20, 'z') + ",\"\n"},
  };
  std::vector<Pair> want;
  for (const auto& [q, a] : pairs) {
    auto r = db::RunToEnd<core::Result<pg::QueryResult>>(
        ioc_, pool_->Query(core::Context::Background(),
                           "INSERT INTO qa_pairs(question, answer) VALUES ($1, $2) RETURNING id",
                           {q, a}));
    ASSERT_TRUE(r.Ok()) << r.error().Message();
    want.emplace_back(std::stoll(std::string(r->Text(0, 0))), q, a);
  }

  Outcome csvOut = RunAdmin({"export"}, "", Dsn());
  ASSERT_EQ(csvOut.status, 0) << csvOut.err;
  EXPECT_EQ(csvOut.err, "exported 5 pairs to standard output\n");
  const std::string head = "\xef\xbb\xbfid,question,answer\r\n";  // UTF-8 for spreadsheets
  EXPECT_EQ(csvOut.out.substr(0, head.size()), head);
  EXPECT_NE(csvOut.out.find("'=SUM(A1:A2)"), std::string::npos);  // no formula runs
  EXPECT_EQ(readCsv(csvOut.out), want);
  for (auto [name, f] :
       {std::pair{"json", json::Format::Json}, {"jsonl", json::Format::JsonLines}}) {
    Outcome o = RunAdmin({"export", "--format", name}, "", Dsn());
    ASSERT_EQ(o.status, 0) << name << o.err;
    EXPECT_EQ(readJson(o.out, f), want) << name;
  }

  Outcome found = RunAdmin({"export", "--format", "jsonl", "--search", "  NEEDLE "}, "", Dsn());
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(readJson(found.out, json::Format::JsonLines), std::vector<Pair>{want[4]});
  Outcome none = RunAdmin({"export", "--search", "nothing like it"}, "", Dsn());
  EXPECT_EQ(readCsv(none.out), std::vector<Pair>{});

  std::string file = ::testing::TempDir() + "/" + schema_ + ".json";
  Outcome toFile = RunAdmin({"export", "-o", file}, "", Dsn());
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "exported 5 pairs to " + file + "\n");
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(readJson(text, json::Format::Json), want);  // the format from the name
  std::remove(file.c_str());

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"export", "--format", "xml"}, "unknown format \"xml\" (want csv, json or jsonl)"},
      {{"export", "-o", "pairs.txt"},
       "cannot tell the format of \"pairs.txt\" from its name (use --format csv, json or jsonl)"},
      {{"export", "--search"}, "--search needs a value"},
      {{"export", "--everything"}, "unknown option for export: --everything"},
  };
  for (const Bad& b : bad) {
    Outcome o = RunAdmin(b.args, "", Dsn());
    EXPECT_EQ(o.status, 1) << b.err;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "veldrin-admin: " + b.err);
    EXPECT_EQ(o.out, "");
  }
  Outcome unwritable = RunAdmin({"export", "-o", "/nonexistent/dir/x.csv"}, "", Dsn());
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err,
            "veldrin-admin: cannot write /nonexistent/dir/x.csv: No such file or directory\n");
}

// What an administrator sees of an import: the bad records, the report
// line, the refusal and the exit status; standard input; usage errors
// before the database is reached.
TEST_F(AdminTool, ImportReportsAndRefuses) {
  std::string dir = ::testing::TempDir() + "/" + schema_;
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  std::string good =
      write("good.csv", "\xef\xbb\xbfQuestion,Answer,Notes\r\nq1,a1,x\r\nq2,a2,\r\n");
  std::string bad = write("bad.csv", "question,answer\nq3,a3\n,no question\nq4,\n");

  Outcome dry = RunAdmin({"import", "--dry-run", good}, "", Dsn());
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "added 2, updated 0, skipped 0 duplicates, 0 invalid\ndry run: nothing was written\n");
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("qa_pairs")), "0");
  Outcome ok = RunAdmin({"import", good}, "", Dsn());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "added 2, updated 0, skipped 0 duplicates, 0 invalid\n");
  EXPECT_EQ(ok.err, "");  // no progress line off a terminal

  Outcome refused = RunAdmin({"import", bad}, "", Dsn());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, bad + ": line 3, column 1: the question is empty\n" + bad +
                             ": line 4, column 2: the answer is empty\n"
                             "added 0, updated 0, skipped 0 duplicates, 2 invalid\n");
  EXPECT_EQ(refused.err,
            "veldrin-admin: import refused (2 invalid records): nothing was written; "
            "--skip-invalid imports the valid records\n");
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("qa_pairs")), "2");
  Outcome skipped = RunAdmin({"import", "--skip-invalid", bad, good}, "", Dsn());
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.out.substr(skipped.out.rfind("added")),
            "added 1, updated 0, skipped 2 duplicates, 2 invalid\n");

  Outcome piped = RunAdmin({"import", "--format", "jsonl", "--on-duplicate", "update", "-"},
                           "{\"question\":\"q1\",\"answer\":\"changed\"}\n", Dsn());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "added 0, updated 1, skipped 0 duplicates, 0 invalid\n");
  EXPECT_EQ(Q("SELECT answer FROM " + T("qa_pairs") + " WHERE question = 'q1'"), "changed");
  Outcome empty = RunAdmin({"import", "--format", "csv", "-"}, "question,answer\r\n", Dsn());
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "veldrin-admin: no records found: nothing was written\n");

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"import"}, "import needs at least one FILE (- for standard input)"},
      {{"import", "-"}, "standard input needs --format csv, json or jsonl"},
      {{"import", "pairs.txt"},
       "cannot tell the format of \"pairs.txt\" from its name (use --format csv, json or jsonl)"},
      {{"import", "--on-duplicate", "merge", "a.csv"},
       "unknown duplicate choice \"merge\" (want skip, update or add)"},
      {{"import", "--all", "a.csv"}, "unknown option for import: --all"},
  };
  for (const Bad& b : usage) {
    Outcome o = RunAdmin(b.args, "", Dsn());
    EXPECT_EQ(o.status, 1) << b.err;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "veldrin-admin: " + b.err);
  }
  Outcome missing = RunAdmin({"import", dir + "/none.csv"}, "", Dsn());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "veldrin-admin: cannot read " + dir + "/none.csv: No such file or directory\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
// Versions older than the age go, each pair's latest stays; a wrong age is a
// usage error before the database is reached.
TEST_F(AdminTool, HistoryPruneKeepsEachPairsLatest) {
  Q("SET search_path=" + schema_ + "; " +
    "INSERT INTO qa_pairs(question, answer) VALUES ('Q', 'A'); "
    "UPDATE qa_pairs SET answer = 'B'; "
    "UPDATE qa_versions SET at = now() - interval '400 days'");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"history", "prune"},
        std::vector<std::string>{"history", "prune", "--older-than"},
        std::vector<std::string>{"history", "prune", "--older-than", "365"},
        std::vector<std::string>{"history", "prune", "--older-than", "1y"}}) {
    Outcome o = RunAdmin(args, "", Dsn());
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("usage: veldrin-admin"), std::string::npos) << o.err;
  }
  Outcome o = RunAdmin({"history", "prune", "--older-than", "365d"}, "", Dsn());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "removed 1 version older than 365d\n");
  EXPECT_EQ(Q("SELECT string_agg(action || ':' || answer, ',') FROM " + T("qa_versions")),
            "edit:B");
  o = RunAdmin({"history", "prune", "--older-than", "1d"}, "", Dsn());
  EXPECT_EQ(o.out, "removed 0 versions older than 1d\n");
}

}  // namespace veldrin::testpg
