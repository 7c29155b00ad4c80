// veldrin-admin: the administrator's tool, run from the repository root.
//
//   veldrin-admin user add NAME      a new account; the password is read as
//                                    password_input.hpp says
//   veldrin-admin user passwd NAME   a new password (the account's sessions end)
//   veldrin-admin user del NAME      removes the account and its sessions
//   veldrin-admin user list          "NAME<TAB>LAST SIGN-IN" lines, by name;
//                                    "never" for an account never signed in
//   veldrin-admin export [--format csv|json|jsonl] [--search TEXT] [-o FILE]
//                                    every pair (or the search's) in id order,
//                                    to FILE or standard output (see
//                                    internal/models/export.hpp)
//   veldrin-admin import [--format F] [--on-duplicate skip|update|add]
//                        [--skip-invalid] [--dry-run] FILE...
//                                    the pairs of the files ("-": standard
//                                    input) in one transaction (see
//                                    internal/models/import.hpp); the bad
//                                    records and the report line on standard
//                                    output, a progress line on standard
//                                    error when it is a terminal
//   veldrin-admin history prune --older-than AGE
//                                    removes the versions older than AGE
//                                    (365d, 12h, 1d12h), each pair's latest
//                                    kept (see internal/models/history.hpp)
//   veldrin-admin help | --help | -h the usage, on standard output
//
// Order: the command line is checked (a usage error prints one error line
// and the usage on standard error), the name's form is checked, then the
// database of DATABASE_URL (the service's default) is reached and the schema
// script (migrations/001_init.sql, relative to the working directory) applied,
// then the command runs. Exit status 0 on success, 1 on any error, with one
// line "veldrin-admin: ..." on standard error. Nothing printed holds the
// connection string, a password, a hash or a statement's text; names are
// escaped as log lines escape them.
//
// Commands are rows of one table (words, operands, run): a new one joins by
// adding its row.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/admin/password_input.hpp"
#include "internal/auth/accounts.hpp"
#include "internal/config/config.hpp"
#include "internal/db/db.hpp"
#include "internal/db/run.hpp"
#include "internal/models/export.hpp"
#include "internal/models/history.hpp"
#include "internal/models/import.hpp"
#include "lib/core/context.hpp"
#include "lib/core/signals.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pool.hpp"

using namespace veldrin;
namespace asio = boost::asio;

namespace {

constexpr const char* kUsage =
    "usage: veldrin-admin COMMAND\n"
    "\n"
    "Commands:\n"
    "  user add NAME      add an account; asks for its password twice on a terminal,\n"
    "                     otherwise reads it from the first line of standard input\n"
    "  user passwd NAME   set a new password (read the same way); ends the account's sessions\n"
    "  user del NAME      delete an account and end its sessions\n"
    "  user list          list the accounts and the time of their last sign-in\n"
    "  export [--format csv|json|jsonl] [--search TEXT] [-o FILE]\n"
    "                     write every pair, or those the search finds (as the list page\n"
    "                     searches), in id order, to FILE or standard output; the format\n"
    "                     is FILE's extension's (.csv, .json, .jsonl), else csv\n"
    "  import [--format csv|json|jsonl] [--on-duplicate skip|update|add]\n"
    "         [--skip-invalid] [--dry-run] FILE...\n"
    "                     add the pairs of the files (\"-\" is standard input), all in one\n"
    "                     transaction; the format is each file's extension's. A duplicate\n"
    "                     (a pair with the record's id, or a stored or earlier question)\n"
    "                     is skipped, updated in place, or added again (default skip).\n"
    "                     One invalid record refuses the whole import unless\n"
    "                     --skip-invalid; --dry-run checks and reports, writing nothing\n"
    "  history prune --older-than AGE\n"
    "                     remove the kept versions of the pairs older than AGE (a number\n"
    "                     and a unit, d, h, m or s: 365d, 12h, 1d12h); each pair keeps\n"
    "                     its latest version, and a deleted pair stays in the trash\n"
    "  help, --help, -h   show this text\n"
    "\n"
    "A name is 1 to 64 characters, without control characters; white space around it\n"
    "is dropped. A password has at least 10 characters.\n"
    "\n"
    "Run from the repository root. The database is DATABASE_URL's, as for the service\n"
    "(default postgres://postgres@localhost:5432/veldrin?sslmode=disable); the schema\n"
    "script migrations/001_init.sql is applied first. Exit status: 0 on success, 1 on\n"
    "any error.\n";

// Bound on each command's statements (not on the schema script, which may
// wait for another process applying it, as at the service's start).
constexpr std::chrono::seconds kCommandTimeout{30};

// Failure of a command: the line to print after "veldrin-admin: ".
struct Failure {
  std::string text;
};

std::string oneLine(std::string_view s) {
  std::string flat;
  for (char c : s) flat.push_back(c == '\n' || c == '\t' ? ' ' : c);
  return log::Escape(flat);
}

// What a failed Connect says, without the connection string: its
// "failed to connect to `user=... database=...`:" or "cannot parse `...`:"
// head is replaced.
std::string describeConnectError(const std::string& msg) {
  auto afterQuote = [&](std::string_view head) -> std::optional<std::string> {
    if (msg.rfind(head, 0) != 0) return std::nullopt;
    size_t end = msg.find("`:", head.size());
    if (end == std::string::npos) return std::string();
    std::string rest = msg.substr(end + 2);
    size_t k = rest.find_first_not_of(" \t\n");
    return k == std::string::npos ? std::string() : rest.substr(k);
  };
  if (auto r = afterQuote("failed to connect to `")) {
    return "cannot connect to the database" + (r->empty() ? "" : ": " + oneLine(*r));
  }
  if (auto r = afterQuote("cannot parse `")) {
    return "cannot parse DATABASE_URL" + (r->empty() ? "" : ": " + oneLine(*r));
  }
  return "cannot connect to the database: " + oneLine(msg);
}

// The database and the accounts store, made when a command first needs them.
class Tool {
 public:
  ~Tool() {
    if (pool_) pool_->Close();
    hashing_.join();
  }

  // Connects and applies the schema script; on failure, the line to print.
  std::optional<Failure> Open() {
    std::string dsn = config::Getenv("DATABASE_URL", config::kDefaultDatabaseURL);
    auto pool = db::Connect(ioc_, dsn);
    if (!pool.Ok()) return Failure{describeConnectError(pool.error().Message())};
    pool_ = *pool;
    std::ifstream in(db::kMigrationPath, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      return Failure{std::string("cannot read ") + db::kMigrationPath +
                     " (run veldrin-admin from the repository root)"};
    }
    core::Error err =
        db::RunToEnd<core::Error>(ioc_, pool_->Exec(core::Context::Background(), text.str()));
    if (err) return Failure{"applying the schema script failed: " + oneLine(err.Message())};
    accounts_.emplace(pool_, hashing_.get_executor());
    return std::nullopt;
  }

  auth::Accounts& accounts() { return *accounts_; }
  pg::Pool& pool() { return *pool_; }
  const std::shared_ptr<pg::Pool>& sharedPool() const { return pool_; }

  // Runs one store operation to its end under the command's time limit.
  template <class T, class F>
  T Run(F op) {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kCommandTimeout);
    T out = db::RunToEnd<T>(ioc_, op(ctx));
    cancel();
    return out;
  }
  // The same without a time limit, for work as long as the data is big.
  template <class T, class F>
  T RunLong(F op) {
    return db::RunToEnd<T>(ioc_, op(core::Context::Background()));
  }

 private:
  asio::io_context ioc_;
  asio::thread_pool hashing_{1};
  std::shared_ptr<pg::Pool> pool_;
  std::optional<auth::Accounts> accounts_;
};

// The line for a store error about the account `name`.
Failure accountFailure(const core::Error& err, const std::string& name) {
  if (err.Is(auth::ErrNameTaken) || err.Is(auth::ErrNoSuchAccount)) {
    return {err.Message() + ": " + log::Escape(name)};
  }
  if (err.Is(auth::ErrInvalidName) || err.Is(auth::ErrInvalidPassword)) return {err.Message()};
  return {"database error: " + oneLine(err.Message())};
}

// add and passwd: the account must be absent (add) or present (passwd)
// before a password is asked for; the store decides again when it writes.
std::optional<Failure> setPassword(Tool& t, const std::string& name, bool adding) {
  auto exists = t.Run<core::Result<bool>>(
      [&](core::ContextPtr ctx) { return t.accounts().Exists(ctx, name); });
  if (!exists.Ok()) return accountFailure(exists.error(), name);
  if (adding && *exists) return accountFailure(auth::ErrNameTaken, name);
  if (!adding && !*exists) return accountFailure(auth::ErrNoSuchAccount, name);

  auto password = admin::ReadNewPassword(auth::kMaxPasswordBytes);
  if (!password.Ok()) return Failure{password.error().Message()};
  if (auto err = auth::CheckPassword(*password)) return Failure{err.Message()};

  core::Error err = t.Run<core::Error>([&](core::ContextPtr ctx) {
    return adding ? t.accounts().Add(ctx, name, *password)
                  : t.accounts().SetPassword(ctx, name, *password);
  });
  if (err) return accountFailure(err, name);
  std::cout << (adding ? "added " : "password changed for ") << log::Escape(name) << "\n";
  return std::nullopt;
}

std::optional<Failure> userAdd(Tool& t, const std::vector<std::string>& ops) {
  return setPassword(t, ops[0], true);
}

std::optional<Failure> userPasswd(Tool& t, const std::vector<std::string>& ops) {
  return setPassword(t, ops[0], false);
}

std::optional<Failure> userDel(Tool& t, const std::vector<std::string>& ops) {
  const std::string& name = ops[0];
  core::Error err =
      t.Run<core::Error>([&](core::ContextPtr ctx) { return t.accounts().Delete(ctx, name); });
  if (err) return accountFailure(err, name);
  std::cout << "deleted " << log::Escape(name) << "\n";
  return std::nullopt;
}

std::optional<Failure> userList(Tool& t, const std::vector<std::string>&) {
  auto list = t.Run<core::Result<std::vector<auth::AccountInfo>>>(
      [&](core::ContextPtr ctx) { return t.accounts().List(ctx); });
  if (!list.Ok()) return Failure{"database error: " + oneLine(list.error().Message())};
  for (const auto& a : *list) {
    std::cout << log::Escape(a.Name) << "\t"
              << (a.LastSignIn ? auth::FormatTime(*a.LastSignIn) : "never") << "\n";
  }
  return std::nullopt;
}

// export's options; a usage error's line when they are wrong.
struct ExportOptions {
  std::optional<models::TransferFormat> format;
  std::string search;
  std::string output;  // empty: standard output
};
core::Result<ExportOptions> exportOptions(const std::vector<std::string>& args) {
  ExportOptions o;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&]() -> core::Result<std::string> {
      if (i + 1 >= args.size()) return core::Error::New(a + " needs a value");
      return args[++i];
    };
    if (a == "--format") {
      auto v = value();
      if (!v.Ok()) return v.error();
      auto f = models::ParseTransferFormat(*v);
      if (!f.Ok()) return f.error();
      o.format = *f;
    } else if (a == "--search") {
      auto v = value();
      if (!v.Ok()) return v.error();
      o.search = *v;
    } else if (a == "-o" || a == "--output") {
      auto v = value();
      if (!v.Ok()) return v.error();
      if (v->empty()) return core::Error::New(a + " needs a file name");
      o.output = *v;
    } else {
      return core::Error::New("unknown option for export: " + oneLine(a));
    }
  }
  if (!o.format) {
    o.format = models::TransferFormat::kCsv;
    if (!o.output.empty()) {
      auto f = models::FormatOfFileName(o.output);
      if (!f.Ok()) return f.error();
      o.format = *f;
    }
  }
  return o;
}

std::optional<Failure> exportPairs(Tool& t, const std::vector<std::string>& args) {
  auto o = exportOptions(args);
  if (!o.Ok()) return Failure{o.error().Message()};
  FILE* out = stdout;
  if (!o->output.empty()) {
    out = std::fopen(o->output.c_str(), "wb");
    if (out == nullptr) {
      return Failure{"cannot write " + oneLine(o->output) + ": " + std::strerror(errno)};
    }
  }
  std::string where = o->output.empty() ? "standard output" : oneLine(o->output);
  auto sink = [out, &where](std::string_view data) -> asio::awaitable<core::Error> {
    if (std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
      co_return core::Error::New("cannot write " + where + ": " + std::strerror(errno));
    }
    co_return core::Error{};
  };
  auto n = t.RunLong<core::Result<int64_t>>([&](core::ContextPtr ctx) {
    return models::ExportPairs(ctx, t.pool(), *o->format, o->search, sink);
  });
  bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (!n.Ok() || !closed) {
    // A file cut short is worse than none: it would import as a smaller base.
    if (!o->output.empty()) std::remove(o->output.c_str());
    if (!n.Ok()) {
      const std::string& m = n.error().Message();
      return Failure{m.rfind("cannot write ", 0) == 0 ? m : "database error: " + oneLine(m)};
    }
    return Failure{"cannot write " + where + ": " + std::strerror(errno)};
  }
  (o->output.empty() ? std::cerr : std::cout)
      << "exported " << *n << (*n == 1 ? " pair" : " pairs") << " to " << where << "\n";
  return std::nullopt;
}

core::Error checkExport(const std::vector<std::string>& args) {
  auto o = exportOptions(args);
  return o.Ok() ? core::Error{} : o.error();
}

// import's options and files; a usage error's line when they are wrong.
struct ImportArgs {
  std::optional<models::TransferFormat> format;
  models::ImportOptions options;
  std::vector<std::string> files;
};
core::Result<ImportArgs> importArgs(const std::vector<std::string>& args) {
  ImportArgs o;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      o.files.push_back(a);
      continue;
    }
    auto value = [&]() -> core::Result<std::string> {
      if (i + 1 >= args.size()) return core::Error::New(a + " needs a value");
      return args[++i];
    };
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "--format") {
      auto v = value();
      if (!v.Ok()) return v.error();
      auto f = models::ParseTransferFormat(*v);
      if (!f.Ok()) return f.error();
      o.format = *f;
    } else if (a == "--on-duplicate") {
      auto v = value();
      if (!v.Ok()) return v.error();
      auto d = models::ParseOnDuplicate(*v);
      if (!d.Ok()) return d.error();
      o.options.Duplicates = *d;
    } else if (a == "--skip-invalid") {
      o.options.SkipInvalid = true;
    } else if (a == "--dry-run") {
      o.options.DryRun = true;
    } else {
      return core::Error::New("unknown option for import: " + oneLine(a));
    }
  }
  if (o.files.empty())
    return core::Error::New("import needs at least one FILE (- for standard input)");
  if (!o.format) {
    for (const std::string& f : o.files) {
      if (f == "-") return core::Error::New("standard input needs --format csv, json or jsonl");
      if (auto fmt = models::FormatOfFileName(f); !fmt.Ok()) return fmt.error();
    }
  }
  return o;
}

core::Error checkImport(const std::vector<std::string>& args) {
  auto o = importArgs(args);
  return o.Ok() ? core::Error{} : o.error();
}

// The progress line on standard error, when it is a terminal: records read,
// their rate, and the time left when the input's size is known.
class Progress {
 public:
  Progress() : on_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}
  void SetTotal(uint64_t bytes) { total_ = bytes; }
  // `after`: what the line ends with (what is being done now).
  void Update(int64_t records, uint64_t bytes, bool force = false, const char* after = "") {
    if (!on_) return;
    auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    char line[160];
    int n = std::snprintf(line, sizeof line, "\r\033[Kread %" PRId64 " records", records);
    if (secs > 0.5) {
      n +=
          std::snprintf(line + n, sizeof line - n, ", %.0f/s", static_cast<double>(records) / secs);
      if (total_ > 0 && bytes > 0 && bytes < total_) {
        double left = secs * static_cast<double>(total_ - bytes) / static_cast<double>(bytes);
        n += std::snprintf(line + n, sizeof line - n, ", about %.0f s left", left);
      }
    }
    std::fputs(line, stderr);
    std::fputs(after, stderr);
    shown_ = true;
  }
  void Clear() {
    if (on_ && shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  Clock::time_point start_, last_;
  uint64_t total_ = 0;
  bool shown_ = false;
};

std::optional<Failure> importPairs(Tool& t, const std::vector<std::string>& args) {
  auto o = importArgs(args);
  if (!o.Ok()) return Failure{o.error().Message()};
  models::Importer im(t.pool(), o->options);
  Progress progress;
  std::vector<char> buf(256 << 10);
  // Each file is opened when its turn comes; a file that cannot be read
  // fails the import (the transaction is rolled back when `im` goes).
  auto run = [&](core::ContextPtr ctx) -> asio::awaitable<core::Result<models::ImportReport>> {
    if (core::Error err = co_await im.Begin(ctx)) co_return err;
    uint64_t done = 0;
    for (const std::string& name : o->files) {
      bool stdinput = name == "-";
      FILE* in = stdinput ? stdin : std::fopen(name.c_str(), "rb");
      if (in == nullptr)
        co_return core::Error::New("cannot read " + oneLine(name) + ": " + std::strerror(errno));
      struct stat st;
      if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode))
        progress.SetTotal(done + static_cast<uint64_t>(st.st_size));
      models::TransferFormat f = o->format ? *o->format : *models::FormatOfFileName(name);
      im.StartFile(stdinput ? "standard input" : name, f);
      core::Error err;
      while (!err && !im.FileStopped()) {
        size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n == 0) {
          if (std::ferror(in))
            err = core::Error::New("cannot read " + oneLine(name) + ": " + std::strerror(errno));
          break;
        }
        done += n;
        err = co_await im.Feed(ctx, std::string_view(buf.data(), n));
        progress.Update(im.RecordsRead(), done);
      }
      if (!stdinput) std::fclose(in);
      if (err) co_return err;
      if (core::Error e = co_await im.EndFile(ctx)) co_return e;
    }
    progress.Update(im.RecordsRead(), done, true, "; checking duplicates and writing...");
    co_return co_await im.Finish(ctx);
  };
  auto rep = t.RunLong<core::Result<models::ImportReport>>(run);
  progress.Clear();
  if (!rep.Ok()) {
    const std::string& m = rep.error().Message();
    return Failure{m.rfind("cannot read ", 0) == 0 ? m : "database error: " + oneLine(m)};
  }
  for (const models::BadRecord& b : rep->Bad) {
    models::BadRecord shown = b;
    shown.File = oneLine(b.File);
    std::cout << models::DescribeBadRecord(shown) << "\n";
  }
  if (rep->Invalid > static_cast<int64_t>(rep->Bad.size())) {
    std::cout << "... and " << rep->Invalid - static_cast<int64_t>(rep->Bad.size())
              << " more invalid records\n";
  }
  std::cout << models::ReportLine(*rep) << "\n";
  if (!rep->Refused.empty()) {
    return Failure{"import refused (" + rep->Refused + "): nothing was written" +
                   (o->options.SkipInvalid || rep->Refused.find("invalid") == std::string::npos
                        ? ""
                        : "; --skip-invalid imports the valid records")};
  }
  if (rep->Read == 0) return Failure{"no records found: nothing was written"};
  if (o->options.DryRun) std::cout << "dry run: nothing was written\n";
  return std::nullopt;
}

// history prune's age in seconds; a usage error's line when the options are
// wrong.
core::Result<int64_t> pruneAge(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--older-than") {
    return core::Error::New("history prune needs --older-than AGE (for example 365d)");
  }
  return models::ParseAge(args[1]);
}

std::optional<Failure> historyPrune(Tool& t, const std::vector<std::string>& args) {
  auto age = pruneAge(args);
  if (!age.Ok()) return Failure{age.error().Message()};
  models::HistoryStore store(t.sharedPool());
  auto n = t.RunLong<core::Result<int64_t>>(
      [&](core::ContextPtr ctx) { return store.Prune(ctx, *age); });
  if (!n.Ok()) return Failure{"database error: " + oneLine(n.error().Message())};
  std::cout << "removed " << *n << (*n == 1 ? " version" : " versions") << " older than " << args[1]
            << "\n";
  return std::nullopt;
}

core::Error checkPrune(const std::vector<std::string>& args) {
  auto age = pruneAge(args);
  return age.Ok() ? core::Error{} : age.error();
}

struct Command {
  std::vector<std::string> words;     // "user", "add"
  std::vector<std::string> operands;  // "NAME"
  // Whether the operands start with a NAME whose form is checked first.
  bool takesName;
  std::function<std::optional<Failure>(Tool&, const std::vector<std::string>&)> run;
  // Whether it reads options of its own, any number (operands then unused),
  // and what checks them.
  bool takesOptions = false;
  std::function<core::Error(const std::vector<std::string>&)> check;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {{"user", "add"}, {"NAME"}, true, userAdd, false, {}},
      {{"user", "passwd"}, {"NAME"}, true, userPasswd, false, {}},
      {{"user", "del"}, {"NAME"}, true, userDel, false, {}},
      {{"user", "list"}, {}, false, userList, false, {}},
      {{"export"}, {}, false, exportPairs, true, checkExport},
      {{"import"}, {}, false, importPairs, true, checkImport},
      {{"history", "prune"}, {}, false, historyPrune, true, checkPrune},
  };
  return table;
}

int fail(const std::string& line) {
  std::cerr << "veldrin-admin: " << line << "\n";
  return 1;
}

int usageError(const std::string& line) {
  std::cerr << "veldrin-admin: " << line << "\n\n" << kUsage;
  return 1;
}

std::string joined(const std::vector<std::string>& words, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < words.size(); i++) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  core::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("no command given");
  if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }

  const Command* cmd = nullptr;
  for (const auto& c : commands()) {
    if (args.size() >= c.words.size() && std::equal(c.words.begin(), c.words.end(), args.begin())) {
      cmd = &c;
      break;
    }
  }
  if (!cmd) return usageError("unknown command: " + oneLine(joined(args, 2)));
  std::vector<std::string> ops(args.begin() + static_cast<long>(cmd->words.size()), args.end());
  std::string name = joined(cmd->words, cmd->words.size());
  if (ops.size() < cmd->operands.size()) {
    return usageError(name + " needs " + joined(cmd->operands, cmd->operands.size()));
  }
  if (ops.size() > cmd->operands.size() && !cmd->takesOptions) {
    return usageError("too many arguments for " + name);
  }
  if (cmd->check) {  // options are checked before the database is reached
    if (core::Error err = cmd->check(ops)) return usageError(err.Message());
  }
  if (cmd->takesName) {
    auto n = auth::NormalizeName(ops[0]);
    if (!n.Ok()) return fail(n.error().Message());
    ops[0] = *n;
  }

  Tool tool;
  if (auto f = tool.Open()) return fail(f->text);
  if (auto f = cmd->run(tool, ops)) return fail(f->text);
  std::cout.flush();
  return std::cout ? 0 : fail("cannot write standard output");
}
