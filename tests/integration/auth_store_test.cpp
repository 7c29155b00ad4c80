// The sessions and sign-in throttling stores against the real database, each
// test in a schema of its own, time moved by hand through the stores' clock;
// and the access layer checking a signed-in multipart post against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/access.hpp"
#include "internal/auth/sessions.hpp"
#include "internal/auth/throttle.hpp"
#include "lib/http/recorder.hpp"
#include "lib/http/server.hpp"
#include "lib/http/test_client.hpp"
#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// The stores a test builds read time through Clock(), so a test moves time just by assigning now_,
// backwards as well as forwards. Results of store calls are checked both through the stores' own
// answers and by SQL on the test's schema.
class AuthStores : public SchemaTest {
 protected:
  // The closure reads now_ when it is called, not when it is made, so a store built once follows
  // later assignments. It holds the fixture's pointer, so a store must not use it after the
  // fixture is gone.
  auth::StoreClock Clock() {
    return [this] { return now_; };
  }
  std::string Q(const std::string& sql) { return Admin(sql); }
  std::string T(const char* table) { return schema_ + "." + table; }
  // The name is pasted into the SQL text as it is, so it must hold no quote. The password hash is
  // a mere filler, since these tests sign nobody in by password.
  int64_t AddAccount(const std::string& name) {
    return std::stoll(Q("INSERT INTO " + T("accounts") + " (name, password_hash) VALUES ('" + name +
                        "', 'x') RETURNING id"));
  }
  // Seconds since t0 of a session's last use.
  std::string LastUsed(const std::string& token) {
    // The row is found by hashing the token's decoded bytes, not its hex text, which is how the
    // store keys it. The epoch written here is t0_ again, so the two must change together.
    return Q("SELECT extract(epoch FROM last_used - '2024-05-01 00:00:00+00')::bigint FROM " +
             T("sessions") + " WHERE token_hash = sha256(decode('" + token + "', 'hex'))");
  }

  const Time t0_ = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  // Initialized from t0_, so it has to stay declared after it.
  Time now_ = t0_;
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(AuthStores, SessionStartLookupEnd) {
  auth::Sessions sessions(pool_, {}, Clock());
  int64_t ann = AddAccount("ann");
  auto token = RunCo(ioc_, sessions.Start(ctx_, ann));
  ASSERT_TRUE(token.Ok()) << token.error().Message();
  // 64 lower-case hex digits spell 32 bytes; the next line checks the alphabet.
  ASSERT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = RunCo(ioc_, sessions.Start(ctx_, ann));
  ASSERT_TRUE(other.Ok());
  // Both sessions belong to one account and start at the same instant, so a token made from
  // account and time alone would fail here.
  EXPECT_NE(*token, *other);

  auto found = RunCo(ioc_, sessions.Lookup(ctx_, *token));
  ASSERT_TRUE(found.Ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->AccountId, ann);
  EXPECT_EQ((*found)->Name, "ann");
  // The subject is the stored time: it must come from the store's clock, which stands at t0_, and
  // not from the database's own. The query needs no WHERE because ann is the only account.
  EXPECT_EQ(Q("SELECT last_sign_in = '2024-05-01 00:00:00+00' FROM " + T("accounts")), "t");

  // Only the hash is stored: no row holds the token's text or bytes.
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions") + " WHERE token_hash = sha256(decode('" +
              *token + "', 'hex'))"),
            "1");
  // Casting the whole row to text searches every column for the token's hex spelling, while
  // position() searches the hash column for its raw bytes.
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions") + " s WHERE s::text LIKE '%" + *token +
              "%' OR position(decode('" + *token + "', 'hex') IN s.token_hash) > 0"),
            "0");

  // A session of an account that does not exist is refused by the database.
  EXPECT_FALSE(RunCo(ioc_, sessions.Start(ctx_, ann + 1000)).Ok());

  // End answers with an error value that tests true on failure, so EXPECT_FALSE means it
  // succeeded.
  EXPECT_FALSE(RunCo(ioc_, sessions.End(ctx_, *token)));
  EXPECT_FALSE(RunCo(ioc_, sessions.Lookup(ctx_, *token))->has_value());
  EXPECT_TRUE(RunCo(ioc_, sessions.Lookup(ctx_, *other))->has_value());
  // The one row left is the second session's: End removed its own row only, and the refused Start
  // left none behind.
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions")), "1");
}

// Input that is no token must come back as a successful lookup with an empty optional, not as an
// error, and ending it must be a harmless success too.
TEST_F(AuthStores, TokensThatAreNoSessionFindNothing) {
  auth::Sessions sessions(pool_, {}, Clock());
  auto token = *RunCo(ioc_, sessions.Start(ctx_, AddAccount("ann")));
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = token;
  // One digit is swapped for another valid one, so the token stays well formed and fails only
  // because no row has its hash.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // The cases cover length (0, 63, 65, 10240) and, at the right length of 64, wrong characters, a
  // NUL in the middle and SQL text. The SQL case is 26 characters padded with 38, so its length
  // alone does not rule it out.
  const std::string cases[] = {
      "",
      token.substr(0, 63),
      token + "0",
      token.substr(0, 63) + "g",
      token.substr(0, 63) + " ",
      std::string(10 * 1024, 'a'),
      std::string(64, 'z'),
      token.substr(0, 32) + std::string(1, '\0') + token.substr(33),
      "'; DROP TABLE sessions; --" + std::string(38, 'a'),
      flipped,
      std::string(64, '0'),
  };
  // Upper-case hex decodes to the same 32 bytes, so a lookup that accepted either case would find
  // the session. A token that happens to have no letters equals its upper-case form and must be
  // found, hence the condition.
  if (upper != token) EXPECT_FALSE(RunCo(ioc_, sessions.Lookup(ctx_, upper))->has_value());
  for (const auto& c : cases) {
    auto r = RunCo(ioc_, sessions.Lookup(ctx_, c));
    ASSERT_TRUE(r.Ok()) << c.size() << ": " << r.error().Message();
    EXPECT_FALSE(r->has_value()) << c.size();
    EXPECT_FALSE(RunCo(ioc_, sessions.End(ctx_, c))) << c.size();
  }
  // Each case above was also passed to End, so this shows that none of those calls removed the
  // real session.
  EXPECT_TRUE(RunCo(ioc_, sessions.Lookup(ctx_, token))->has_value());
}

// With default limits a session ends after 12 hours unused or 7 days after its start, and each
// limit counts as reached at the exact second.
TEST_F(AuthStores, SessionsEndWhenIdleOrOld) {
  auth::Sessions sessions(pool_, {}, Clock());
  int64_t ann = AddAccount("ann");
  auto busy = *RunCo(ioc_, sessions.Start(ctx_, ann));
  auto idle = *RunCo(ioc_, sessions.Start(ctx_, ann));
  // Lookup is not a pure read: it may record a use or delete a session that is over, so the order
  // and times of these calls are part of the test.
  auto lookup = [&](const std::string& t) {
    return RunCo(ioc_, sessions.Lookup(ctx_, t))->has_value();
  };

  // A use is recorded only once the last record is a minute old.
  now_ = t0_ + 59s;
  EXPECT_TRUE(lookup(busy));
  EXPECT_EQ(LastUsed(busy), "0");
  now_ = t0_ + 60s;
  EXPECT_TRUE(lookup(busy));
  EXPECT_EQ(LastUsed(busy), "60");

  // Idle: alive a second before 12 hours unused, over at 12 hours, and gone.
  now_ = t0_ + 12h - 1s;
  EXPECT_TRUE(lookup(idle));
  // The lookup a second before 12 hours was itself recorded as a use, so the idle limit now runs
  // from 11:59:59 and is reached 12 hours after that.
  now_ = t0_ + 12h - 1s + 12h;
  EXPECT_FALSE(lookup(idle));
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions") + " WHERE token_hash = sha256(decode('" +
              idle + "', 'hex'))"),
            "0");

  // Used every 11 hours, a session still ends 7 days after its start.
  for (now_ = t0_ + 11h; now_ < t0_ + 7 * 24h; now_ += 11h) EXPECT_TRUE(lookup(busy));
  // The loop's last use is at 165 hours (15 times 11), only 3 hours before the 168-hour limit. The
  // session is therefore far from idle, and only its age can end it.
  now_ = t0_ + 7 * 24h - 1s;
  EXPECT_TRUE(lookup(busy));
  now_ = t0_ + 7 * 24h;
  EXPECT_FALSE(lookup(busy));
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions")), "0");
}

TEST_F(AuthStores, OtherLimitsEndAllForAndPurge) {
  // Small limits keep the arithmetic short. The refresh of 10 s is well under the 90 s steps used
  // below, so each of those uses is recorded.
  auth::SessionLimits limits;
  limits.idle = 100s;
  limits.max_age = 1000s;
  limits.refresh = 10s;
  auth::Sessions sessions(pool_, limits, Clock());
  int64_t ann = AddAccount("ann"), bob = AddAccount("bob");
  auto a1 = *RunCo(ioc_, sessions.Start(ctx_, ann));
  auto a2 = *RunCo(ioc_, sessions.Start(ctx_, ann));
  auto b1 = *RunCo(ioc_, sessions.Start(ctx_, bob));
  // The result is the number of sessions ended: both of ann's now, and 0 when the call is repeated
  // below. Bob's session must survive.
  EXPECT_EQ(*RunCo(ioc_, sessions.EndAllFor(ctx_, ann)), 2);
  EXPECT_FALSE(RunCo(ioc_, sessions.Lookup(ctx_, a1))->has_value());
  EXPECT_FALSE(RunCo(ioc_, sessions.Lookup(ctx_, a2))->has_value());
  EXPECT_EQ(RunCo(ioc_, sessions.Lookup(ctx_, b1))->value().Name, "bob");
  EXPECT_EQ(*RunCo(ioc_, sessions.EndAllFor(ctx_, ann)), 0);

  // Purge: b1 idle since 0, b2 started at 50 and used at 90, old one kept busy.
  auto old = *RunCo(ioc_, sessions.Start(ctx_, bob));
  now_ = t0_ + 50s;
  auto b2 = *RunCo(ioc_, sessions.Start(ctx_, bob));
  // The clock runs ahead to 990 s, leaving that as old's last recorded use. Each step of 90 s
  // stays inside the idle limit of 100 s.
  for (now_ = t0_ + 90s; now_ < t0_ + 1000s; now_ += 90s) {
    EXPECT_TRUE(RunCo(ioc_, sessions.Lookup(ctx_, old))->has_value());
  }
  // Time goes back so that b2 can be used at 90 s, which moves its end to 190 s. Old's last use
  // now lies in the future, so it cannot count as idle in the purges that follow.
  now_ = t0_ + 90s;
  EXPECT_TRUE(RunCo(ioc_, sessions.Lookup(ctx_, b2))->has_value());
  now_ = t0_ + 100s;
  EXPECT_EQ(*RunCo(ioc_, sessions.Purge(ctx_)), 1);  // b1
  now_ = t0_ + 189s;
  EXPECT_EQ(*RunCo(ioc_, sessions.Purge(ctx_)), 0);
  now_ = t0_ + 190s;
  EXPECT_EQ(*RunCo(ioc_, sessions.Purge(ctx_)), 1);  // b2
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions")), "1");
  // Old was used 10 s ago at 990 s, so this purge can only take it by its age.
  now_ = t0_ + 1000s;
  EXPECT_EQ(*RunCo(ioc_, sessions.Purge(ctx_)), 1);  // old: 1000 s after its start
  EXPECT_EQ(Q("SELECT count(*) FROM " + T("sessions")), "0");
}

// One step of a throttle sequence: at `at` seconds, a failure ('F', expect
// the wait it imposes), a check ('C', expect its answer) or a success ('S').
struct Step {
  int at;
  char op;
  const char* name;
  const char* address;
  // The wait in seconds. It is not looked at for 'S', and the default of 0 lets a step that
  // imposes no wait leave it out.
  int64_t expect = 0;
};
struct Sequence {
  const char* what;
  std::vector<Step> steps;
};

// Builds n failures at one instant, of which only the final one is expected to return `last`:
// Fails(5, 0, "ann", "a", 60) expects 0, 0, 0, 0, 60.
std::vector<Step> Fails(int n, int at, const char* name, const char* address, int64_t last) {
  std::vector<Step> out;
  for (int i = 0; i < n; i++) out.push_back({at, 'F', name, address, i == n - 1 ? last : 0});
  return out;
}
// Concatenates runs in the order given. Order matters, because each step's answer depends on those
// before it.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(AuthStores, ThrottleSequences) {
  // The defaults under test are five failures, a 900 s window, a first wait of 60 s and a cap of
  // 3600 s. In the doubling case each failure falls just as the previous block ends (60 + 120 =
  // 180, 180 + 240 = 420), and after 1920 the next wait would be 3840, so it is capped. A block of
  // 60 s is forgotten at 60 + 900 = 960 s, but not at 959.
  const std::vector<Sequence> cases = {
      {"four pass, the fifth blocks for a minute", Join({Fails(4, 0, "ann", "10.0.0.1", 0),
                                                         {{4, 'C', "ann", "10.0.0.1", 0},
                                                          {4, 'F', "ann", "10.0.0.1", 60},
                                                          {4, 'C', "ann", "10.0.0.1", 60},
                                                          {34, 'C', "ann", "10.0.0.1", 30},
                                                          {63, 'C', "ann", "10.0.0.1", 1},
                                                          {64, 'C', "ann", "10.0.0.1", 0}}})},
      {"each block doubles the one before, up to an hour", Join({Fails(5, 0, "ann", "a", 60),
                                                                 {{60, 'F', "ann", "a", 120},
                                                                  {180, 'F', "ann", "a", 240},
                                                                  {420, 'F', "ann", "a", 480},
                                                                  {900, 'F', "ann", "a", 960},
                                                                  {1860, 'F', "ann", "a", 1920},
                                                                  {3780, 'F', "ann", "a", 3600},
                                                                  {7380, 'F', "ann", "a", 3600}}})},
      {"a failure during a block counts but does not lengthen it",
       Join({Fails(5, 0, "ann", "a", 60), {{30, 'F', "ann", "a", 30}, {30, 'C', "ann", "a", 30}}})},
      {"the window ending starts the count afresh", Join({Fails(4, 0, "ann", "a", 0),
                                                          Fails(4, 900, "ann", "a", 0),
                                                          {{900, 'F', "ann", "a", 60}}})},
      {"a failure before the window ends still counts",
       Join({Fails(4, 0, "ann", "a", 0), {{899, 'F', "ann", "a", 60}}})},
      {"a quiet window after a block forgets the doubling",
       Join({Fails(5, 0, "ann", "a", 60), Fails(5, 960, "ann", "a", 60)})},
      {"within a window after a block, the next failure doubles",
       Join({Fails(5, 0, "ann", "a", 60), {{959, 'F', "ann", "a", 120}}})},
      {"by name, from many addresses",
       {{0, 'F', "ann", "a1"},
        {0, 'F', "ann", "a2"},
        {0, 'F', "ann", "a3"},
        {0, 'F', "ann", "a4"},
        {0, 'F', "ann", "a5", 60},
        {0, 'C', "ann", "a6", 60},
        {0, 'C', "bob", "a1", 0}}},
      {"from one address, for many names",
       {{0, 'F', "n1", "a"},
        {0, 'F', "n2", "a"},
        {0, 'F', "n3", "a"},
        {0, 'F', "n4", "a"},
        {0, 'F', "n5", "a", 60},
        {0, 'C', "n6", "a", 60},
        {0, 'C', "n1", "b", 0}}},
      {"a name is counted as an account name: trimmed",
       Join({Fails(4, 0, " ann", "a1", 0),
             {{0, 'F', "ann\t", "a2", 60}, {0, 'C', "ann", "a3", 60}}})},
      {"success clears the name's count, not the address's", Join({Fails(4, 0, "ann", "a", 0),
                                                                   {{0, 'S', "ann", "a"}},
                                                                   Fails(4, 0, "ann", "b", 0),
                                                                   {{0, 'F', "cat", "a", 60}}})},
      {"success ends the name's block, not the address's",
       Join({Fails(5, 0, "ann", "a", 60),
             {{0, 'S', "ann", "a"}, {0, 'C', "ann", "b", 0}, {0, 'C', "ann", "a", 60}}})},
  };
  for (const auto& c : cases) {
    // Counts live in the table, not in the throttle object, so a new throttle alone would still
    // see the previous case's failures.
    Admin("DELETE FROM " + T("signin_failures"));
    auth::SignInThrottle throttle(pool_, {}, Clock());
    int i = 0;
    for (const auto& s : c.steps) {
      now_ = t0_ + std::chrono::seconds(s.at);
      if (s.op == 'S') {
        // Success is given only the name, so an address's count and block stay as they were; the
        // last two cases rely on this.
        EXPECT_FALSE(RunCo(ioc_, throttle.RecordSuccess(ctx_, s.name)));
      } else {
        auto r = s.op == 'F' ? RunCo(ioc_, throttle.RecordFailure(ctx_, s.name, s.address))
                             : RunCo(ioc_, throttle.Check(ctx_, s.name, s.address));
        ASSERT_TRUE(r.Ok()) << c.what << " step " << i << ": " << r.error().Message();
        EXPECT_EQ(*r, s.expect) << c.what << ", step " << i << " (" << s.op << " at " << s.at
                                << ")";
      }
      i++;
    }
  }
}

TEST_F(AuthStores, ThrottleSmallLimitsAndPurge) {
  auth::ThrottleLimits limits;
  limits.max_failures = 2;
  limits.window = 10s;
  limits.first_wait = 3s;
  limits.max_wait = 5s;
  auth::SignInThrottle throttle(pool_, limits, Clock());
  EXPECT_EQ(*RunCo(ioc_, throttle.RecordFailure(ctx_, "ann", "a")), 0);
  EXPECT_EQ(*RunCo(ioc_, throttle.RecordFailure(ctx_, "ann", "a")), 3);
  now_ = t0_ + 3s;
  // This failure comes as the 3 s block ends, so the wait doubles to 6 and is cut to 5, blocking
  // until 8 s.
  EXPECT_EQ(*RunCo(ioc_, throttle.RecordFailure(ctx_, "ann", "a")), 5);  // 6, capped
  now_ = t0_ + 12s;
  EXPECT_EQ(*RunCo(ioc_, throttle.RecordFailure(ctx_, "bob", "b")), 0);
  // ann's and a's runs end 10 s after their block (to 8 s).
  now_ = t0_ + 17s;
  EXPECT_EQ(*RunCo(ioc_, throttle.Purge(ctx_)), 0);
  now_ = t0_ + 18s;
  // The two rows removed are ann's name and her address, over at 8 + 10 = 18 s. Bob's pair dates
  // from 12 s, so its window is still open.
  EXPECT_EQ(*RunCo(ioc_, throttle.Purge(ctx_)), 2);
  EXPECT_EQ(
      Q("SELECT string_agg(kind || ':' || key, ',' ORDER BY kind) FROM " + T("signin_failures")),
      "address:b,name:bob");
  // With a limit of one, the first failure blocks.
  limits.max_failures = 1;
  // A new throttle is built for the changed limit. Its wait is first_wait, since cat and c have no
  // earlier block.
  auth::SignInThrottle strict(pool_, limits, Clock());
  EXPECT_EQ(*RunCo(ioc_, strict.RecordFailure(ctx_, "cat", "c")), 3);
}

// Hostile names and addresses are stored small, as text, and still counted.
TEST_F(AuthStores, ThrottleKeysOfHostileInput) {
  auth::ThrottleLimits limits;
  limits.max_failures = 2;
  auth::SignInThrottle throttle(pool_, limits, Clock());
  // In turn: an overlong name, bytes that are not UTF-8, an embedded NUL, an empty name and a
  // control character inside a name.
  const std::string names[] = {std::string(10 * 1024, 'n'), std::string("\xff\xfe", 2),
                               std::string("a\0b", 3), "", "a\tb"};
  for (const auto& n : names) {
    std::string key = auth::SignInThrottle::NameKey(n);
    // Such names are not stored as they are but as '#' and 64 more characters, a fixed size
    // whatever the input's length. An ordinary name is its own key once trimmed, as checked below.
    EXPECT_EQ(key.size(), 65u);
    EXPECT_EQ(key[0], '#');
    // The address differs for each name, so no count carries over between rounds. "other" never
    // fails itself, so each of the two checks below tests one key alone, first the name's and then
    // the address's.
    std::string addr = n + "addr";
    EXPECT_EQ(*RunCo(ioc_, throttle.RecordFailure(ctx_, n, addr)), 0);
    EXPECT_EQ(*RunCo(ioc_, throttle.RecordFailure(ctx_, n, addr)), 60);
    EXPECT_EQ(*RunCo(ioc_, throttle.Check(ctx_, n, "other")), 60);
    EXPECT_EQ(*RunCo(ioc_, throttle.Check(ctx_, "other", addr)), 60);
  }
  // The replacement key must still tell names apart, or failures for one would block the other.
  EXPECT_NE(auth::SignInThrottle::NameKey("a\tb"), auth::SignInThrottle::NameKey("a\nb"));
  EXPECT_EQ(auth::SignInThrottle::AddressKey("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(auth::SignInThrottle::NameKey(" ann "), "ann");
  // The maximum is over names and addresses together, so the 10 KB address was shortened as well.
  EXPECT_EQ(Q("SELECT max(octet_length(key)) FROM " + T("signin_failures")), "65");
}

// Twenty failures under way at once, on four connections, are twenty.
TEST_F(AuthStores, ConcurrentFailuresAreCountedExactly) {
  auth::SignInThrottle throttle(pool_, {}, Clock());
  int done = 0, blocked = 0;
  for (int i = 0; i < 20; i++) {
    // The coroutines only start here; they run inside run_one() below, on this thread, so the
    // counters need no lock. They refer to this function's locals, so the loop must not end before
    // all twenty are done.
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          auto r = co_await throttle.RecordFailure(ctx_, "ann", "10.0.0.9");
          EXPECT_TRUE(r.Ok()) << r.error().Message();
          if (r.Ok() && *r == 60) blocked++;
          done++;
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  while (done < 20) {
    // run_one() returns 0 once the context has stopped for lack of work, and it then runs nothing
    // more until restart() is called.
    if (ioc_.run_one() == 0) ioc_.restart();
  }
  // All twenty at one instant: the fifth blocks, the later ones find the block.
  EXPECT_EQ(blocked, 16);
  // There is one row for the address and one for the name. Each counted all twenty failures but
  // only one block, as failures during a block do not open another.
  EXPECT_EQ(
      Q("SELECT string_agg(kind || ':' || failures || ':' || blocks, ',' ORDER BY kind) FROM " +
        T("signin_failures")),
      "address:20:1,name:20:1");
}

// A signed-in multipart post through the access layer: the form token must
// be its first part, and the handler reads the whole body as sent.
TEST_F(AuthStores, ManagedMultipartPostsCarryTheirTokenFirst) {
  auto sessions = std::make_shared<auth::Sessions>(pool_);
  auto accounts = std::make_shared<auth::Accounts>(pool_, ioc_.get_executor());
  // The refusal handler writes a different text for an expired form, so the cases can tell a bad
  // form token from a missing sign-in, though both are 403.
  auth::Access access(
      sessions, accounts, {},
      [](http::ResponseWriter& w, const http::Request&, auth::Refusal why) -> http::Task<void> {
        w.WriteHeader(403);
        w.Write(why == auth::Refusal::kFormExpired ? "expired" : "sign in");
        co_return;
      });
  std::string token = *RunCo(ioc_, sessions->Start(ctx_, AddAccount("ann")));
  std::string seen;
  bool ran = false;
  http::Handler manage = access.Manage([&](http::ResponseWriter& w, http::Request& r) {
    // The inner lambda captures nothing and takes everything as parameters, because a coroutine's
    // parameters live in its frame while captures live in the lambda object, which may be gone
    // when the coroutine resumes.
    return [](http::ResponseWriter& w, http::Request& r, std::string& seen,
              bool& ran) -> http::Task<void> {
      ran = true;
      auto body = co_await http::ReadAll(*r.Body, 100 << 20);
      seen = body.Ok() ? *body : "error: " + body.error().Message();
      w.Write("saved");
    }(w, r, seen, ran);
  });

  // At least 5 MiB of data that itself contains boundary lines. If checking the token altered or
  // dropped anything after the first part, the comparison of bodies below would show it.
  std::string file;
  while (file.size() < (5 << 20)) file += "question,answer\r\n--bnd\r\n";
  // A null filename makes a plain form field; otherwise the part is a file upload.
  auto part = [](const std::string& name, const std::string& data, const char* filename) {
    std::string p = "--bnd\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) p += std::string("; filename=\"") + filename + "\"";
    return p + "\r\n\r\n" + data + "\r\n";
  };
  const std::string formToken = auth::Sessions::FormToken(token);
  const std::string filePart = part("file", file, "pairs.csv");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  // Only a correct token in the first part lets the post through. A malformed part header is
  // answered with 400 and its own text, not by the refusal handler.
  const std::vector<Case> cases = {
      {"token first", part("csrf_token", formToken, nullptr) + filePart + "--bnd--\r\n", 200,
       "saved"},
      {"token second", filePart + part("csrf_token", formToken, nullptr) + "--bnd--\r\n", 403,
       "expired"},
      {"no token", filePart + "--bnd--\r\n", 403, "expired"},
      {"wrong token", part("csrf_token", std::string(64, '0'), nullptr) + filePart + "--bnd--\r\n",
       403, "expired"},
      {"broken", "--bnd\r\nno header line\r\n\r\n" + filePart + "--bnd--\r\n", 400,
       "invalid form\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler writes to these two by reference, so they are cleared lest one case pass on the
    // result of another.
    seen.clear();
    ran = false;
    http::ChunkedBody body(c.body, size_t{64} << 10);
    http::Request r = http::NewRequest("POST", "/qa/import");
    r.Headers.Set("Cookie", std::string(auth::kSessionCookie) + "=" + token);
    r.Headers.Set("Content-Type", "multipart/form-data; boundary=bnd");
    // The request holds only a pointer, so body has to outlive the call to manage.
    r.Body = &body;
    http::ResponseRecorder w;
    // The wrapper gives RunCo a value to return, as manage itself yields none.
    RunCo(ioc_, [&]() -> asio::awaitable<bool> {
      co_await manage(w, r);
      co_return true;
    }());
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(w.Body, c.reply);
    EXPECT_EQ(ran, c.status == 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two bodies of 5 MiB.
    if (ran) EXPECT_TRUE(seen == c.body) << "the handler read " << seen.size() << " bytes";
  }
}

// Clients that go away in the middle of a signed-in multipart post, over
// real sockets: in the token, and in the file after the token passed (closed,
// and reset). The server goes on serving.
TEST_F(AuthStores, ManagedMultipartPostsSurviveClientsLeaving) {
  auto sessions = std::make_shared<auth::Sessions>(pool_);
  auto accounts = std::make_shared<auth::Accounts>(pool_, ioc_.get_executor());
  auth::Access access(
      sessions, accounts, {},
      [](http::ResponseWriter& w, const http::Request&, auth::Refusal) -> http::Task<void> {
        w.WriteHeader(403);
        co_return;
      });
  std::string token = *RunCo(ioc_, sessions->Start(ctx_, AddAccount("ann")));

  // What the handler read: counted, with the outcome of its last read.
  std::mutex mu;
  std::condition_variable cv;
  int reads_done = 0;
  std::string last;
  http::Handler manage = access.Manage([&](http::ResponseWriter& w, http::Request& r) {
    return [](http::ResponseWriter& w, http::Request& r, std::mutex& mu,
              std::condition_variable& cv, int& done, std::string& last) -> http::Task<void> {
      auto body = co_await http::ReadAll(*r.Body, 100 << 20);
      {
        std::lock_guard lk(mu);
        last = body.Ok() ? "read " + std::to_string(body->size()) : body.error().Message();
        done++;
      }
      cv.notify_all();
      w.Write("saved");
    }(w, r, mu, cv, reads_done, last);
  });
  // The count is a running total, so a caller passes the number of reads expected since the start,
  // not since its last wait. It returns false after 20 seconds.
  auto waitReads = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return reads_done >= n; });
  };

  http::Server server(ioc_, manage);
  // Port 0 lets the system pick a free port, which the test learns from BoundPort() once the
  // server is listening.
  std::thread serving([&] { (void)server.ListenAndServe("127.0.0.1:0", 1); });
  // Runs on every way out, including the early return of a failed ASSERT. It is declared after the
  // server and the thread so that it is destroyed before them; destroying a thread still joinable
  // would terminate the program.
  struct Stop {
    http::Server& s;
    std::thread& t;
    ~Stop() {
      s.Shutdown();
      t.join();
    }
  } stop{server, serving};
  // Polls for up to 1000 times 5 ms, about 5 seconds.
  for (int i = 0; i < 1000 && server.BoundPort() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_NE(server.BoundPort(), 0);

  const std::string formToken = auth::Sessions::FormToken(token);
  std::string file(1 << 20, 'f');
  std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                     formToken +
                     "\r\n--bnd\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"a.csv\"\r\n\r\n" +
                     file + "\r\n--bnd--\r\n";
  // Content-Length announces the whole body even where only a piece is sent, so the server keeps
  // waiting for the rest and can see that the client left early.
  std::string head =
      "POST /qa/import HTTP/1.1\r\nHost: a\r\nCookie: " + std::string(auth::kSessionCookie) + "=" +
      token + "\r\nContent-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // The first cut falls ten characters into the token, the second 500000 bytes into a file of
  // 1048576, well after the token has been checked.
  size_t inToken = body.find(formToken) + 10;
  size_t inFile = body.find(file) + 500000;

  {  // in the token: refused before any handler runs
    http::testing::Conn c(server.BoundPort());
    ASSERT_TRUE(c.Send(head + body.substr(0, inToken)));
  }
  {  // in the file, closed
    http::testing::Conn c(server.BoundPort());
    ASSERT_TRUE(c.Send(head + body.substr(0, inFile)));
  }
  ASSERT_TRUE(waitReads(1));
  EXPECT_EQ(last, "unexpected EOF");
  {  // in the file, reset
    http::testing::Conn c(server.BoundPort());
    ASSERT_TRUE(c.Send(head + body.substr(0, inFile)));
    // Lingering with a timeout of zero makes close() send a reset instead of an orderly end of
    // stream.
    linger l{1, 0};
    ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  }
  ASSERT_TRUE(waitReads(2));
  // The error's wording is left open for a reset; it only must not be reported as a complete read.
  EXPECT_NE(last.rfind("read ", 0), 0u) << last;

  http::testing::Conn whole(server.BoundPort());
  ASSERT_TRUE(whole.Send(head + body));
  auto reply = whole.ReadReply(false, std::chrono::milliseconds(20000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 200);
  EXPECT_EQ(reply->body, "saved");
  // Declared after stop, so the lock is released before stop's destructor joins the serving
  // thread, whose handler takes the same mutex.
  std::lock_guard lk(mu);
  // The handler's count equals the full body, so the token part that was already examined is
  // delivered to it as well.
  EXPECT_EQ(last, "read " + std::to_string(body.size()));
}

}  // namespace
}  // namespace veldrin::testpg
