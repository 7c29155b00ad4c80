// How the engine runs. One job, libcurl driven from a thread of its own
// (the handles, the sockets, the timer, and the posting of completions), in
// one file of about 800 lines: its parts share the engine's state.
//
// One thread per Client drives libcurl's multi interface through its socket
// calls: it adds the easy handles that callers hand over, waits in an epoll
// set of its own on the sockets libcurl names (CURLMOPT_SOCKETFUNCTION) and
// on libcurl's one timer (CURLMOPT_TIMERFUNCTION), tells libcurl which socket
// is ready (curl_multi_socket_action), and collects finished transfers. So a
// wake-up costs work for the ready sockets only, not a poll of every transfer
// in flight, which curl_multi_perform would make. Callers hand a transfer
// over through a queue under the client's mutex and wake the thread through
// an eventfd in the same epoll set; a context that ends puts the transfer on
// a second queue, and the thread removes its easy handle (which closes an
// HTTP/1 connection in mid-transfer). Easy handles are kept for later
// transfers (see release()). A finished transfer's completion handler is
// posted to the caller's executor, together with the others of the same turn
// on the same io_context (see Completions), and the executor's work is held
// until then so that its io_context does not run out of work while the
// transfer is on our thread. Only the client's thread touches libcurl
// handles, so none of libcurl's locking is needed.
//
// Bodies: libcurl undoes the framing (Content-Length, chunked) and no content
// coding. A body coded with gzip alone is inflated here, with zlib, as it
// arrives (Gunzip); every other body, whatever its Content-Encoding, is kept
// byte for byte. A transfer is complete only when libcurl reports it so and,
// for a gzip body, the gzip data ended exactly with the body; anything less is
// a failed call, never a short response.
//
// Nothing sent twice: libcurl 7.88 sends a request again on a fresh
// connection when a reused one closes before any reply byte, even if the
// whole request was written (and maybe acted on). The pre-request callback
// sees that second attempt and refuses it when any byte of the first was
// written, so only a request that never left is sent again.
#include "lib/httpclient/engine.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/text.hpp"
#include "lib/httpclient/gunzip.hpp"

namespace veldrin::httpclient {

namespace asio = boost::asio;
using core::Error;
using core::Result;

std::string_view FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (core::EqualFold(n, name)) return v;
  }
  return {};
}

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// Connections kept open once idle, for later calls to reuse: enough for the
// next few hundred asks after a burst to find one, while a burst of
// thousands leaves no more than this many open (each holds a descriptor
// here and, often, a worker on the other side).
constexpr long kMaxIdleConnections = 256;
constexpr long kReceiveBuffer = 1024;  // libcurl's minimum (CURL_MIN_BUFFERSIZE)
constexpr size_t kMaxIdleHandles = 64;
constexpr int kPollMillis = 1000;
constexpr int kMaxEvents = 64;         // epoll events taken per wait
constexpr int kUnwatchedMillis = 10;   // see onSocket
constexpr size_t kFieldsReserved = 8;  // room for a reply's usual header fields at once

bool isFollowedStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An easy handle kept for a later transfer, with the header lines of its
// last one.
struct KeptHandle {
  CURL* easy = nullptr;
  curl_slist* lines = nullptr;
  std::vector<std::string> texts;  // the text of `lines`
};

struct Transfer {
  Hop hop;
  Outcome out;  // the client's thread's until completion, then the caller's

  // The client's thread only.
  CURL* easy = nullptr;
  curl_slist* lines = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  int attempts = 0;
  bool resend_refused = false;
  std::unique_ptr<Gunzip> gunzip;  // set when the final reply's body is gzip-coded

  // Under Engine::mu.
  Error canceled_by;

  // Set before the hand-over; taken by whoever completes the transfer.
  std::optional<asio::any_completion_handler<void()>> handler;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
};

size_t onHeader(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t n = size * count;
  Outcome& o = t->out;
  if (o.head) return n;  // trailer fields after a chunked body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      o.headers.clear();  // a new reply's status line
      o.headers.reserve(kFieldsReserved);
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) {
        o.headers.clear();  // an interim (1xx) reply: the final one follows
      } else {
        o.head = true;
        o.status = code;
        o.redirect = isFollowedStatus(code) && !FieldValue(o.headers, "Location").empty();
        if (!o.redirect && IsGzipOnly(o.headers)) t->gunzip = std::make_unique<Gunzip>();
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!o.headers.empty()) {  // a continuation of the previous field
        o.headers.back().second += ' ';
        o.headers.back().second += core::TrimBlanks(line);
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      o.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(core::TrimBlanks(line.substr(colon + 1))));
    }
  } catch (...) {
    return 0;  // out of memory: fails the transfer
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t n = size * count;
  if (t->out.redirect) return n;
  if (t->gunzip) {
    // Returning less than n fails the transfer (and closes its connection).
    return t->gunzip->Feed(std::string_view(data, n), t->out.body, t->out.failure) ? n : 0;
  }
  try {
    t->out.body.append(data, n);
  } catch (...) {
    t->out.failure = "out of memory for the reply body";
    return 0;
  }
  return n;
}

// Called before each attempt to send the request. A second attempt is
// libcurl retrying on a fresh connection; it goes ahead only when nothing of
// the first attempt was written.
int onPrereq(void* arg, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(arg);
  if (++t->attempts == 1) return CURL_PREREQFUNC_OK;
  long written = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK && written == 0) {
    return CURL_PREREQFUNC_OK;
  }
  t->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// A finished call's handler, and the work it holds on its executor so that
// the executor's io_context does not run out of work meanwhile.
struct Completion {
  asio::any_completion_handler<void()> handler;
  asio::executor_work_guard<asio::any_io_executor> work;

  explicit Completion(Transfer& t) : handler(std::move(*t.handler)), work(std::move(*t.work)) {
    t.handler.reset();
    t.work.reset();
  }
  // Runs the handler on its executor, then lets the work go; on a thread of
  // the executor's io_context, where it runs at once.
  void Run() {
    asio::any_io_executor ex = work.get_executor();
    asio::dispatch(ex, std::move(handler));
    work.reset();
  }
};

// The completions of one turn of the client's thread, handed to their
// executors together: one post for all those on one io_context, which runs
// each on its own executor (a strand, say) at once. Under load a turn ends
// many transfers, and one wake-up of an io_context's thread then serves them
// all. Completions on other executors are posted one by one.
//
// An io_context must outlive every call into it, and a post is still inside
// the io_context after it has queued the function: it then wakes a waiting
// thread (pthread_cond_signal after the scheduler's mutex is let go). By then
// the caller's thread may already run the function, resume, return from
// run() and destroy the io_context. So each posted function first takes the
// turn's Gate, which the posting thread holds until every post of the turn
// has returned: no handler runs, and no caller resumes, before the client's
// thread is out of the io_context. The wait is the length of a post. The
// work guards travel with the handlers and are let go on the callers'
// threads, for the same reason: a guard let go here could end the last work
// of an io_context whose thread then returns from run() while the client's
// thread is still inside it.
//
// Any number of elements, the client's thread only (or stop()'s after the
// thread ended). Elements are only ever constructed, never assigned: see the
// move-assignment pitfall of any_completion_handler in Boost 1.81.
class Completions {
 public:
  // The io_context that `ex` runs on, when it is one's executor or a strand
  // on one; else null.
  static asio::io_context* ioContextOf(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return &s->get_inner_executor().context();
    }
    if (const auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
    return nullptr;
  }

  void Add(Transfer& t) { items_.emplace_back(t); }

  // Out of line: it runs on the client's thread.
  [[gnu::noinline]] void Post() {
    if (items_.empty()) return;
    auto gate = std::make_shared<Gate>();
    std::unique_lock held(gate->mu);  // let go once every post below has returned
    std::vector<std::pair<asio::io_context*, std::vector<Completion>>> groups;
    for (Completion& c : items_) {
      asio::io_context* ioc = ioContextOf(c.work.get_executor());
      if (ioc == nullptr) {
        asio::any_io_executor ex = c.work.get_executor();
        asio::post(ex, [gate, c = std::move(c)]() mutable {
          gate->Pass();
          c.Run();
        });
        continue;
      }
      auto g = std::find_if(groups.begin(), groups.end(),
                            [ioc](const auto& group) { return group.first == ioc; });
      if (g == groups.end()) {
        groups.emplace_back(ioc, std::vector<Completion>());
        g = groups.end() - 1;
      }
      g->second.emplace_back(std::move(c));
    }
    items_.clear();
    for (auto& [ioc, batch] : groups) {
      asio::post(ioc->get_executor(), [gate, batch = std::move(batch)]() mutable {
        gate->Pass();
        for (Completion& c : batch) c.Run();
      });
    }
  }

 private:
  // Held by the posting thread while it posts one turn's completions.
  struct Gate {
    std::mutex mu;
    void Pass() { std::lock_guard lk(mu); }
  };

  std::vector<Completion> items_;
};

// Adds `fd` to the epoll set `epfd`, or changes its events when it is in
// the set already; returns 0, or the errno of the failure. The system call
// and its errno stay together in this one function.
[[gnu::noinline]] int watchSocket(int epfd, int fd, uint32_t events, bool added) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epfd, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
  const int err = errno;
  // libcurl's note of the socket and the set disagree: the socket was closed
  // and its number reused, or it never made it in.
  if (err != ENOENT && err != EEXIST) return err;
  if (epoll_ctl(epfd, err == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
  return errno;
}

std::once_flag global_once;
bool global_ok = false;

}  // namespace

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine() {
    std::call_once(global_once, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == 0; });
    if (!global_ok) return;
    multi = curl_multi_init();
    share = curl_share_init();
    epfd = epoll_create1(EPOLL_CLOEXEC);
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd >= 0 && wakefd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wakefd;
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) closeFds();
    } else {
      closeFds();
    }
    if (multi != nullptr && epfd < 0) {
      curl_multi_cleanup(multi);  // cannot run without its epoll set
      multi = nullptr;
    }
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    // TLS sessions outlive the easy handles (freed when not kept), so that a new
    // connection to a known server resumes its session.
    if (share != nullptr) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    user_agent = UserAgent();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sends one request; completes when it has ended one way or another.
  asio::awaitable<Outcome> perform(core::ContextPtr ctx, std::shared_ptr<Transfer> t) {
    // Registered here, before the hand-over, so that the registration is this
    // frame's alone: once handed over, the call may resume on another thread.
    core::Registration reg =
        ctx->OnDone([weak = weak_from_this(), wt = std::weak_ptr<Transfer>(t)](const Error& why) {
          auto self = weak.lock();
          auto tr = wt.lock();
          if (self && tr) self->cancel(tr, why);
        });
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &t](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          hand(t, ex, asio::any_completion_handler<void()>(std::move(handler)));
        },
        asio::use_awaitable);
    co_return std::move(t->out);
  }

  // Stops the thread. With `complete_pending`, also completes every call in
  // flight with ErrClosed and frees libcurl's handles; without it (at process
  // exit) leaves them all as they are.
  void stop(bool complete_pending) {
    std::vector<std::shared_ptr<Transfer>> queued;
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      if (multi != nullptr) wake();
    }
    if (thread.joinable()) thread.join();
    if (!complete_pending) return;
    {
      std::lock_guard lk(mu);
      queued.swap(incoming);
      canceled.clear();
    }
    for (auto& [easy, t] : active) {
      release(*t);
      t->out.closed = true;
      complete(*t);
    }
    active.clear();
    for (auto& t : queued) {
      t->out.closed = true;
      complete(*t);
    }
    flushCompletions();
    for (KeptHandle& k : idle_easy) {
      curl_easy_cleanup(k.easy);
      curl_slist_free_all(k.lines);
    }
    idle_easy.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    multi = nullptr;
    share = nullptr;
    closeFds();
  }

  std::string user_agent;

 private:
  // Queues `t` for the thread, or completes it at once when the client has
  // stopped (or cannot run).
  void hand(const std::shared_ptr<Transfer>& t, asio::any_io_executor ex,
            asio::any_completion_handler<void()> handler) {
    {
      std::lock_guard lk(mu);
      if (!stopping && multi != nullptr && share != nullptr && startThread()) {
        t->handler.emplace(std::move(handler));
        t->work.emplace(ex);
        incoming.push_back(t);
        wakeIfWaiting();
        return;
      }
    }
    t->out.closed = true;
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }

  // Under mu.
  bool startThread() {
    if (thread.joinable()) return true;
    try {
      thread = std::thread([this] { run(); });
    } catch (...) {
      return false;
    }
    return true;
  }

  // Called when the caller's context ends, on the thread that ended it.
  void cancel(const std::shared_ptr<Transfer>& t, const Error& why) {
    std::lock_guard lk(mu);
    if (stopping || t->canceled_by) return;
    t->canceled_by = why;
    canceled.push_back(t);
    wakeIfWaiting();
  }

  // Under mu, with work just queued. The thread looks at the queues once
  // more before each wait (run()), so it needs waking only when it waits or
  // is about to, and then once: one wake-up serves a whole batch.
  void wakeIfWaiting() {
    if (!waiting || woken) return;
    woken = true;
    wake();
  }

  // The transfer's handler joins the completions handed over at the end of
  // the thread's turn (flushCompletions).
  void complete(Transfer& t) { done.Add(t); }
  void flushCompletions() { done.Post(); }

  // Wakes the thread from its wait. Under mu while !stopping, or in stop().
  void wake() {
    const uint64_t one = 1;
    // Cannot fail but by overflowing the counter, and then a wake-up is due
    // anyway.
    [[maybe_unused]] ssize_t n = ::write(wakefd, &one, sizeof one);
  }

  void closeFds() {
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
    epfd = wakefd = -1;
  }

  // --- the client's thread -------------------------------------------------

  void run() {
    std::vector<std::pair<std::shared_ptr<Transfer>, Error>> starting, ending;
    epoll_event events[kMaxEvents];
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        waiting = false;
        woken = false;
        for (auto& t : incoming) {
          Error why = t->canceled_by;
          starting.emplace_back(std::move(t), std::move(why));
        }
        incoming.clear();
        for (auto& t : canceled) {
          Error why = t->canceled_by;
          ending.emplace_back(std::move(t), std::move(why));
        }
        canceled.clear();
      }
      for (auto& [t, why] : starting) {
        if (why) {
          t->out.ended = why;
          complete(*t);
        } else {
          start(t);
        }
      }
      for (auto& [t, why] : ending) {
        if (t->easy != nullptr) {  // not finished yet
          t->out.ended = why;
          finish(t, CURLE_OK);
        }
      }
      starting.clear();
      ending.clear();

      // A handle just added asks for its timer at once: it starts there, and
      // may finish there too (a reply already waiting on a kept connection).
      runTimer();
      collectFinished();
      flushCompletions();
      int wait = waitMillis();
      {
        // Work queued meanwhile needs no wake-up: the sockets are only
        // looked at, and the next turn takes it. From here on, work queued
        // wakes the thread (wakeIfWaiting).
        std::lock_guard lk(mu);
        if (stopping) return;
        if (!incoming.empty() || !canceled.empty()) {
          wait = 0;
        } else {
          waiting = true;
        }
      }
      const int n = epoll_wait(epfd, events, kMaxEvents, wait);
      if (n < 0) {
        // No busy loop on failure; a signal (EINTR) only cuts the wait short.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (int i = 0; i < n; i++) {
        const int fd = events[i].data.fd;
        if (fd == wakefd) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t r = ::read(wakefd, &count, sizeof count);
          continue;
        }
        const uint32_t e = events[i].events;
        const int bits = ((e & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                         ((e & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                         ((e & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
        int running = 0;
        curl_multi_socket_action(multi, fd, bits, &running);
      }
      runUnwatched();
      runTimer();
      collectFinished();
    }
  }

  // libcurl asks to watch socket `s` for `what`, or to stop watching it.
  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Engine*>(userp);
    auto& unwatched = self->unwatched;
    unwatched.erase(std::remove(unwatched.begin(), unwatched.end(), s), unwatched.end());
    if (what == CURL_POLL_REMOVE) {
      // Fails harmlessly when libcurl closed the socket first.
      epoll_ctl(self->epfd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    const uint32_t events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (watchSocket(self->epfd, s, events, socketp != nullptr) != 0) {
      // The set is out of room (ENOMEM, ENOSPC): the socket is polled each
      // kUnwatchedMillis instead. Returning -1 would end every transfer.
      try {
        unwatched.push_back(s);
      } catch (...) {
      }
      return 0;
    }
    // Any non-null pointer marks the socket as in the set.
    if (socketp == nullptr) curl_multi_assign(self->multi, s, self);
    return 0;
  }

  // libcurl asks for its timer to fire in `ms` milliseconds (-1: not at all).
  static int onTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (ms < 0) {
      self->timer_at.reset();
    } else {
      self->timer_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  // How long epoll_wait may sleep: until libcurl's timer, at most kPollMillis.
  int waitMillis() const {
    const int most = unwatched.empty() ? kPollMillis : kUnwatchedMillis;
    if (!timer_at) return most;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*timer_at - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, most));
  }

  // Tells libcurl to try the sockets the epoll set could not take.
  void runUnwatched() {
    if (unwatched.empty()) return;
    const std::vector<curl_socket_t> fds = unwatched;  // the calls may change the list
    for (curl_socket_t fd : fds) {
      int running = 0;
      curl_multi_socket_action(multi, fd, CURL_CSELECT_IN | CURL_CSELECT_OUT, &running);
    }
  }

  // Fires libcurl's timer when it is due.
  void runTimer() {
    // Bounded: libcurl may ask for the timer at once again, and the loop's
    // next turn serves that.
    for (int i = 0; i < 4 && timer_at && std::chrono::steady_clock::now() >= *timer_at; i++) {
      timer_at.reset();
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  // Completes the transfers libcurl reports finished.
  void collectFinished() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      const CURLcode rc = m->data.result;
      auto it = active.find(m->easy_handle);
      if (it == active.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      finish(t, rc);
    }
  }

  // An easy handle with the options every request shares: one kept from an
  // earlier transfer (with its header lines), or a new one. Null when libcurl
  // cannot make one.
  KeptHandle takeEasy() {
    if (!idle_easy.empty()) {
      KeptHandle k = std::move(idle_easy.back());
      idle_easy.pop_back();
      return k;
    }
    KeptHandle k;
    k.easy = makeEasy();
    return k;
  }

  CURL* makeEasy() {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    CURLcode bad = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (bad == CURLE_OK) bad = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Always set, "" included: otherwise libcurl reads the environment itself.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_USERAGENT, user_agent.c_str());
    // libcurl decodes nothing (see Gunzip). "Accept-Encoding: gzip" is one of
    // our header lines (headerLines), not CURLOPT_ACCEPT_ENCODING: with that
    // option set, libcurl 7.88 reads every Content-Encoding and refuses a
    // reply naming more than five codings even when it decodes nothing.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    // The receive buffer: libcurl 7.88 allocates one per transfer, 16 KiB by
    // default, and thousands of slow answers may be awaited at once. Answers
    // are small; the least size libcurl takes keeps a waiting call light, and a
    // large body costs only more, smaller reads.
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // Removing a handle mid-resolution must not wait for the resolver thread.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_PREREQFUNCTION, &onPrereq);
    if (bad != CURLE_OK) {
      curl_easy_cleanup(easy);
      return nullptr;
    }
    return easy;
  }

  void start(const std::shared_ptr<Transfer>& t) {
    Transfer& tr = *t;
    const Hop& hop = tr.hop;
    KeptHandle kept = takeEasy();
    tr.easy = kept.easy;
    CURLcode bad = tr.easy == nullptr ? CURLE_OUT_OF_MEMORY : CURLE_OK;
    // A caller sending the same header lines each time (the ask relay does)
    // sends them from the list kept with the handle.
    if (bad == CURLE_OK && kept.lines != nullptr && kept.texts == hop.lines) {
      tr.lines = std::exchange(kept.lines, nullptr);
    }
    curl_slist_free_all(kept.lines);
    if (tr.lines == nullptr) {
      for (const std::string& line : hop.lines) {
        if (bad != CURLE_OK) break;
        curl_slist* l = curl_slist_append(tr.lines, line.c_str());
        if (l == nullptr) bad = CURLE_OUT_OF_MEMORY;
        tr.lines = l != nullptr ? l : tr.lines;
      }
    }
    auto set = [&](CURLoption option, auto value) {
      if (bad == CURLE_OK) bad = curl_easy_setopt(tr.easy, option, value);
    };
    set(CURLOPT_URL, hop.url.c_str());
    // Always set, "" included: otherwise libcurl reads the environment itself.
    set(CURLOPT_PROXY, hop.proxy.c_str());
    set(CURLOPT_HTTPHEADER, tr.lines);
    set(CURLOPT_ERRORBUFFER, tr.errbuf);
    set(CURLOPT_HEADERDATA, &tr);
    set(CURLOPT_WRITEDATA, &tr);
    set(CURLOPT_PREREQDATA, &tr);
    // The method as a new handle has it (GET, no body), whatever the
    // handle's last transfer used; POSTFIELDS first, as setting it makes the
    // method POST.
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTPGET, 1L);
    if (hop.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (hop.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      set(CURLOPT_POSTFIELDS, hop.body->data());  // not copied: the hop keeps it
      if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method != "GET") {
      set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (bad == CURLE_OK && curl_multi_add_handle(multi, tr.easy) != CURLM_OK) {
      bad = CURLE_OUT_OF_MEMORY;
    }
    if (bad != CURLE_OK) {
      if (tr.easy != nullptr) curl_easy_cleanup(tr.easy);
      tr.easy = nullptr;
      curl_slist_free_all(tr.lines);
      tr.lines = nullptr;
      tr.out.failure = curl_easy_strerror(bad);
      complete(tr);
      return;
    }
    active.emplace(tr.easy, t);
  }

  // Takes the transfer's handle out of libcurl; keeps it, with its header
  // lines, for a later transfer when `keep` (its transfer went through) and
  // fewer than kMaxIdleHandles are kept, and frees them otherwise. A handle
  // keeps nothing of its transfer but options, and start() sets every option
  // a transfer sets; a new handle costs tens of kilobytes of allocations.
  void release(Transfer& t, bool keep = false) {
    curl_multi_remove_handle(multi, t.easy);
    bool kept = false;
    if (keep && idle_easy.size() < kMaxIdleHandles) {
      try {
        idle_easy.push_back(KeptHandle{t.easy, t.lines, std::move(t.hop.lines)});
        kept = true;
      } catch (...) {
      }
    }
    if (!kept) {
      curl_easy_cleanup(t.easy);
      curl_slist_free_all(t.lines);
    }
    t.easy = nullptr;
    t.lines = nullptr;
  }

  // Ends an active transfer with `rc` (ignored when the context ended it).
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    CURL* easy = t->easy;
    release(*t, rc == CURLE_OK && !t->out.ended);
    active.erase(easy);
    if (!t->out.ended && rc == CURLE_OK && t->gunzip && t->gunzip->Unfinished()) {
      t->out.failure = "damaged gzip body: it ends inside the gzip data";
    } else if (!t->out.ended && rc != CURLE_OK && t->out.failure.empty()) {
      std::string text = t->errbuf;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (t->resend_refused) {
        text = "connection closed after the request was sent, before any reply";
      } else if (text.empty()) {
        text = curl_easy_strerror(rc);
      }
      t->out.failure = std::move(text);
    }
    complete(*t);
  }

  std::mutex mu;
  bool stopping = false;  // under mu
  bool waiting = false;   // under mu: the thread waits in epoll_wait, or is about to
  bool woken = false;     // under mu: wakefd written since the thread last took the queues
  std::thread thread;     // started under mu
  std::vector<std::shared_ptr<Transfer>> incoming;  // under mu
  std::vector<std::shared_ptr<Transfer>> canceled;  // under mu
  CURLM* multi = nullptr;  // the thread's, and stop()'s after the thread ends
  CURLSH* share = nullptr;
  int epfd = -1;                         // the thread's epoll set: libcurl's sockets and wakefd
  int wakefd = -1;                       // written by wake()
  std::vector<curl_socket_t> unwatched;  // the thread's: sockets the epoll set refused
  std::optional<std::chrono::steady_clock::time_point> timer_at;  // libcurl's timer
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;    // the thread's
  std::vector<KeptHandle> idle_easy;  // the thread's: handles kept for reuse
  Completions done;                   // the thread's (stop()'s after it ended)
};

std::shared_ptr<Engine> NewEngine() { return std::make_shared<Engine>(); }

std::string UserAgent() {
  std::call_once(global_once, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == 0; });
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

asio::awaitable<Outcome> Perform(Engine& engine, core::ContextPtr ctx, Hop hop) {
  auto t = std::make_shared<Transfer>();
  t->hop = std::move(hop);
  co_return co_await engine.perform(std::move(ctx), std::move(t));
}

void Stop(Engine& engine, bool complete_pending) { engine.stop(complete_pending); }

}  // namespace veldrin::httpclient
