// The interpreter: execution of one analysed template; see exec.hpp.
//
// Execution walks an Instance's tree with the caller's data by reference:
// fields, keys and list elements are read in place and only values that
// functions compute are owned. Escaped output goes to the Writer as each
// node is reached.
#include "lib/tmpl/exec.hpp"

#include <atomic>
#include <new>

#include "lib/tmpl/escapers.hpp"
#include "lib/tmpl/fmt.hpp"
#include "lib/tmpl/parse.hpp"

namespace veldrin::tmpl::internal {
namespace {

// Nested walks (control structures and template calls) deeper than this
// fail the execution instead of exhausting the stack.
constexpr int kMaxDepth = 500;

// The two booleans, lent to the operands that comparisons and "not" yield.
const Value kTrue(true);
const Value kFalse(false);

// An evaluated operand: borrowed from the data (or the tree, or the constants
// above) or owned.
struct Operand {
  // Null means that the value is in `own`. Because `ref` never points at `own`, an Operand can be
  // moved without leaving a pointer into the old object. The default makes an operand that was
  // never set read as no value.
  const Value* ref = &kAbsent;
  Value own;
  const Value& get() const { return ref ? *ref : own; }
  void Own(Value v) {
    own = std::move(v);
    ref = nullptr;
  }
  // A boolean result costs no owned value.
  void Bool(bool b) { ref = b ? &kTrue : &kFalse; }
};

// Function arguments: up to four live inline (only as many as are used are
// constructed), more on the heap.
template <class T>
class SmallVec {
 public:
  // The size is fixed here, and n_ alone tells the other members which storage is live. With n of
  // 3, three inline slots are constructed; with 5, the vector holds all five and the inline bytes
  // stay raw.
  explicit SmallVec(size_t n) : n_(n) {
    if (n > kInline) {
      heap_.resize(n);
    } else {
      for (size_t i = 0; i < n; ++i) new (slot(i)) T();
    }
  }
  ~SmallVec() {
    // Mirrors the constructor's test: inline elements were made by placement new and must be
    // destroyed by hand, while the vector destroys its own.
    if (n_ <= kInline) {
      for (size_t i = 0; i < n_; ++i) slot(i)->~T();
    }
  }
  SmallVec(const SmallVec&) = delete;
  SmallVec& operator=(const SmallVec&) = delete;
  T& operator[](size_t i) { return n_ > kInline ? heap_[i] : *slot(i); }
  // Needs at least one element; evalArgs calls it only when there is a piped value, which is then
  // counted in the size.
  T& back() { return (*this)[n_ - 1]; }
  size_t size() const { return n_; }
  T* data() { return n_ > kInline ? heap_.data() : slot(0); }

 private:
  static constexpr size_t kInline = 4;
  // The storage is declared as bytes, so launder is needed to reach the T objects that placement
  // new put there.
  T* slot(size_t i) { return std::launder(reinterpret_cast<T*>(inline_) + i); }
  alignas(T) unsigned char inline_[kInline * sizeof(T)];
  std::vector<T> heap_;
  size_t n_;
};

// One template variable: borrowed while `ref` is set, else held in `own`. The frames of all active
// templates lie one after another in Exec::vars_, and a variable is found at its frame's base plus
// its slot number.
struct Slot {
  const Value* ref = nullptr;
  Value own;
};

// Decides if, with, and, or and not. Zero, empty and absent values are false; a record is true
// even without fields, and NaN is true because it differs from 0.
bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      return false;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt() != 0;
    case Value::Kind::Float:
      return v.AsFloat() != 0;
    case Value::Kind::Text:
      return !v.AsText().empty();
    case Value::Kind::List:
      return !v.AsList().empty();
    case Value::Kind::Map:
      return !v.AsMap().Entries().empty();
    case Value::Kind::Record:
      return true;
  }
  return false;
}

const char* kindName(const Value& v) { return Value::KindName(v.kind()); }

// The kinds that compare accepts. Absent is among them because a value may be tested for equality
// with no value.
bool isBasic(const Value& v) {
  auto k = v.kind();
  return k == Value::Kind::Absent || k == Value::Kind::Bool || k == Value::Kind::Int ||
         k == Value::Kind::Float || k == Value::Kind::Text;
}

// Holds the state of one execution: the variable stack, the gathered output, the depth and the
// error. A step that fails sets err_ and returns false; its callers must stop and pass the false
// up, since the operand they asked for may not be set.
class Exec {
 public:
  explicit Exec(Writer& w) : w_(w) {}

  core::Error Run(const Instance& in, const Value& data) {
    vars_.reserve(16);
    // Slot 0 of a frame holds the template's data. For the outermost template that is the caller's
    // value, which is also the first dot.
    vars_.push_back(Slot{&data, {}});
    // The last escaper writes into out_ before the size is checked, so there is headroom of half a
    // chunk: 6144 bytes in all.
    out_.reserve(kChunk + kChunk / 2);
    // The result is not tested because a failure is recorded in err_ and the flush below has to
    // run either way.
    walk(in, in.tree->root, &data, 0);
    // What was produced before an error still reaches the writer, unless
    // the writer itself failed.
    if (!writeFailed_) {
      // flush replaces err_ when the writer fails, so the earlier error is kept aside and put
      // back: the first one is reported.
      core::Error prior = err_;
      if (!flush() && prior) err_ = prior;
    }
    return err_;
  }

 private:
  // Output is gathered into pieces of about this size before it is handed
  // to the writer: few writer calls, and values escaped in place.
  static constexpr size_t kChunk = 4096;

  // Says where an error arose. It holds references and serves only during the call it is made for.
  // `cmd` is null when the whole pipe is concerned, as in range, and fail then quotes the pipe's
  // source.
  struct Where {
    const Instance& in;
    const Pipe& pipe;
    const Command* cmd;
  };

  bool fail(const Where& at, const std::string& msg) {
    const Tree& t = *at.in.tree;
    err_ = core::Error::New("template: " + t.file + ":" + std::to_string(at.pipe.line) +
                            ": executing " + QuoteText(t.name) + " at <" +
                            (at.cmd ? at.cmd->src : at.pipe.src) + ">: " + msg);
    return false;
  }

  // The piece is dropped even when the writer fails, and writeFailed_ then keeps Run from calling
  // the writer again.
  bool flush() {
    if (out_.empty()) return true;
    core::Error e = w_.Write(out_);
    out_.clear();
    if (e) {
      err_ = std::move(e);
      writeFailed_ = true;
      return false;
    }
    return true;
  }

  // Appends to the current piece; the rare rest is out of line, so that this
  // (called for every text and most values) stays small enough to inline.
  bool write(std::string_view s) {
    if (out_.size() + s.size() <= kChunk) [[likely]] {
      out_.append(s);
      return true;
    }
    return writeOver(s);
  }

  // Flushes first so that the output keeps its order. With 4000 bytes gathered, 200 more send out
  // the 4000 and start a new piece; a text of 4096 bytes or more goes to the writer directly,
  // without a copy.
  [[gnu::noinline]] bool writeOver(std::string_view s) {
    if (!flush()) return false;
    if (s.size() >= kChunk) {
      if (core::Error e = w_.Write(s)) {
        err_ = std::move(e);
        writeFailed_ = true;
        return false;
      }
      return true;
    }
    out_.append(s);
    return true;
  }

  // Escapes `v` through the chain; the last escaper appends to the output.
  bool emit(const Value& v, const EscChain& ch) {
    if (ch.n == 0 || ch.ops[0] == Esc::Comment) return true;
    std::string* scratch[2] = {&bufA_, &bufB_};
    int next = 0;
    std::string_view cur;
    const int last = ch.n - 1;
    for (int k = 0; k <= last; ++k) {
      Esc op = ch.ops[static_cast<size_t>(k)];
      std::string& dst = k == last ? out_ : *scratch[next];
      if (k != last) dst.clear();
      size_t before = dst.size();
      // JsVal needs the value's kind to choose a literal, so it takes the Value. Other first steps
      // take its text, and each later step takes the result of the one before.
      std::string_view r = (k == 0 && op == Esc::JsVal)
                               ? JsValue(v, dst)
                               : Escape(op, k == 0 ? Stringify(v, num_) : cur, dst);
      bool appended = dst.size() != before;
      if (k == last) {
        // Nothing was appended, so `r` does not view out_, and write may flush out_ before it
        // copies `r`.
        if (!appended) return write(r);
        return out_.size() < kChunk || flush();
      }
      cur = r;
      // `cur` now views the buffer just filled, so the next step must clear the other one. For `a
      // b` through UrlFilter, UrlNormalize and Html, the first step appends nothing, the second
      // puts `a%20b` in bufA_ and sets `next` to 1, and the third finds nothing to change, so
      // write copies the text from bufA_.
      if (appended) next ^= 1;
    }
    return true;
  }

  // `base` is where the running template's frame starts in vars_. Node ids index the tables of
  // `in`, so `list` must come from that instance's tree. Variables declared by an action stay
  // until the enclosing if, with, range or template call cuts vars_ back.
  bool walk(const Instance& in, const NodeList& list, const Value* dot, size_t base) {
    // 500 nested walks pass and the next one fails, which stops a template that calls itself
    // without end. This path leaves depth_ raised, as the failure ends the execution.
    if (++depth_ > kMaxDepth) {
      err_ = core::Error::New("template: " + in.tree->file + ": executing " +
                              QuoteText(in.tree->name) + ": exceeded maximum template depth (" +
                              std::to_string(kMaxDepth) + ")");
      return false;
    }
    bool ok = true;
    for (const auto& np : list) {
      const Node& n = *np;
      switch (n.kind) {
        case Node::Kind::Text:
          ok = write(in.texts[static_cast<size_t>(n.id)]);
          break;
        case Node::Kind::Action: {
          Operand v;
          ok = pipe(in, *n.pipe, dot, base, v, true);
          // An action that declares or assigns a variable prints nothing.
          if (ok && n.pipe->decl.empty()) ok = emit(v.get(), in.actions[static_cast<size_t>(n.id)]);
          break;
        }
        case Node::Kind::If:
        case Node::Kind::With: {
          // Taken before the pipe runs, so that a variable declared in the condition is dropped
          // together with those of the branch. Until then both branches can use it.
          size_t mark = vars_.size();
          Operand v;
          ok = pipe(in, *n.pipe, dot, base, v, true);
          if (ok) {
            if (truth(v.get())) {
              // `with` lends the operand as dot, so `v` must live until this walk returns. The
              // else branch keeps the outer dot.
              ok = walk(in, n.list, n.kind == Node::Kind::With ? &v.get() : dot, base);
            } else {
              ok = walk(in, n.elseList, dot, base);
            }
          }
          vars_.resize(mark);
          break;
        }
        case Node::Kind::Range:
          ok = range(in, n, dot, base);
          break;
        case Node::Kind::Template: {
          // Without a pipe this keeps its default, and the called template gets no value as its
          // dot.
          Operand v;
          if (n.pipe) ok = pipe(in, *n.pipe, dot, base, v, true);
          if (ok) {
            const Instance& callee = *in.calls[static_cast<size_t>(n.id)];
            size_t mark = vars_.size();
            // The callee's frame begins here with its data in slot 0. Its slot numbers count from
            // `mark`, so it cannot reach the caller's variables by them.
            vars_.push_back(Slot{&v.get(), {}});
            ok = walk(callee, callee.tree->root, &v.get(), mark);
            vars_.resize(mark);
          }
          break;
        }
      }
      if (!ok) break;
    }
    --depth_;
    return ok;
  }

  // `ref` wins over `own` when it is set. A declaration pushes a new slot, so values must be bound
  // in the order of the slot numbers in the tree; an assignment overwrites an existing slot.
  void bind(const Pipe& p, size_t base, size_t k, const Value* ref, Value own) {
    if (p.assign) {
      size_t at = base + static_cast<size_t>(p.decl[k]);
      if (at >= vars_.size()) return;  // unreachable: the parser scopes variables
      Slot& s = vars_[at];
      s.own = ref ? *ref : std::move(own);  // assigned values outlive the scope: own them
      // Clearing `ref` turns a borrowed variable into an owned one; the caller's data that it
      // pointed to is not changed.
      s.ref = nullptr;
    } else {
      vars_.push_back(Slot{ref, ref ? Value() : std::move(own)});
    }
  }

  bool range(const Instance& in, const Node& n, const Value* dot, size_t base) {
    size_t mark = vars_.size();
    Operand v;
    // `declare` is false because the loop variables take keys and elements, not the collection
    // itself.
    if (!pipe(in, *n.pipe, dot, base, v, false)) return false;
    const Value& col = v.get();
    const Pipe& p = *n.pipe;
    bool ok = true;
    // One variable receives the element, two receive key and element: over a list of `a` and `b`
    // they are 0 and `a`, then 1 and `b`. Elements are lent as dot and as variable, so `v` has to
    // outlive the loop.
    auto iterate = [&](const Value* key, Value keyOwned, const Value& elem) {
      if (p.decl.size() == 2) {
        bind(p, base, 0, key, std::move(keyOwned));
        bind(p, base, 1, &elem, {});
      } else if (p.decl.size() == 1) {
        bind(p, base, 0, &elem, {});
      }
      ok = walk(in, n.list, &elem, base);
      // Drops the loop variables and whatever the body declared, so that the next pass binds at
      // the same slots.
      vars_.resize(mark);
      return ok;
    };
    switch (col.kind()) {
      case Value::Kind::List: {
        const auto& l = col.AsList();
        if (l.empty()) return walk(in, n.elseList, dot, base);
        for (size_t i = 0; i < l.size(); ++i) {
          // The index is a temporary with nothing lasting to point to, so no key pointer is given
          // and the slot owns it.
          if (!iterate(nullptr, Value(static_cast<int64_t>(i)), l[i])) return false;
        }
        return true;
      }
      case Value::Kind::Map: {
        const auto& m = col.AsMap().Entries();
        if (m.empty()) return walk(in, n.elseList, dot, base);
        for (const auto& [k, e] : m) {
          if (!iterate(nullptr, Value(k), e)) return false;
        }
        return true;
      }
      // No value counts as an empty collection and runs the else list; text, numbers, booleans and
      // records are errors.
      case Value::Kind::Absent:
        return walk(in, n.elseList, dot, base);
      default:
        return fail(Where{in, p, nullptr},
                    std::string("range can't iterate over ") + kindName(col));
    }
  }

  bool pipe(const Instance& in, const Pipe& p, const Value* dot, size_t base, Operand& out,
            bool declare) {
    if (p.cmds.size() == 1) {
      if (!command(Where{in, p, &p.cmds[0]}, p.cmds[0], dot, base, nullptr, out)) return false;
    } else if (!pipeline(in, p, dot, base, out)) {
      return false;
    }
    if (declare && !p.decl.empty()) {
      // The caller still reads `out` after this, for example as the condition of an if, so an
      // owned value is copied into the variable and not moved.
      Value own;
      if (!out.ref) own = out.own;
      bind(p, base, 0, out.ref, std::move(own));
    }
    return true;
  }

  // Hands each result to the next command as its last argument: `.X | printf "%d"` calls printf
  // with the format and then .X. `out` is set only when all commands succeed.
  bool pipeline(const Instance& in, const Pipe& p, const Value* dot, size_t base, Operand& out) {
    Operand prev;
    bool hasPrev = false;
    for (const auto& c : p.cmds) {
      Operand r;
      if (!command(Where{in, p, &c}, c, dot, base, hasPrev ? &prev : nullptr, r)) return false;
      prev = std::move(r);
      hasPrev = true;
    }
    out = std::move(prev);
    return true;
  }

  // Only a function takes the remaining arguments and the piped value; for other kinds the first
  // argument alone gives the result.
  bool command(const Where& at, const Command& c, const Value* dot, size_t base, Operand* final,
               Operand& out) {
    const Arg& first = c.args.front();
    if (first.kind == Arg::Kind::Func) {
      return call(at, first, std::span<const Arg>(c.args).subspan(1), dot, base, final, out);
    }
    return arg(at, first, dot, base, out);
  }

  bool arg(const Where& at, const Arg& a, const Value* dot, size_t base, Operand& out) {
    switch (a.kind) {
      case Arg::Kind::Dot:
        out.ref = dot;
        return true;
      case Arg::Kind::Nil:
        out.ref = &kAbsent;
        return true;
      case Arg::Kind::Literal:
        // Literals live in the tree and can be lent for the whole execution.
        out.ref = &a.literal;
        return true;
      case Arg::Kind::Field:
        out.ref = dot;
        return fields(at, out, a);
      case Arg::Kind::Variable: {
        // The parser resolves every variable to a live slot; checked anyway
        // so that no parser fault can read outside the frame.
        if (base + static_cast<size_t>(a.slot) >= vars_.size()) {
          return fail(at, "variable " + a.name + " is out of scope");
        }
        const Slot& s = vars_[base + static_cast<size_t>(a.slot)];
        if (s.ref) {
          out.ref = s.ref;
        } else {
          // An owned variable is copied and not lent: vars_ may move its slots when it grows, and
          // an assignment may replace the value while the operand is still in use.
          out.Own(s.own);
        }
        return fields(at, out, a);
      }
      case Arg::Kind::Func:
        // A function named as an argument is called without arguments, and the field chain is
        // applied to its result.
        return call(at, a, {}, dot, base, nullptr, out) && fields(at, out, a);
      case Arg::Kind::Pipe:
        return pipe(at.in, *a.pipe, dot, base, out, false) && fields(at, out, a);
    }
    return true;
  }

  // A missing map key gives no value, and so does a field of no value, so `.a.b.c` on a map
  // without `a` yields no value instead of failing. An unknown field of a record is an error.
  bool fields(const Where& at, Operand& v, const Arg& a) {
    for (size_t i = 0; i < a.chain.size(); ++i) {
      const std::string& name = a.chain[i];
      const Value& cur = v.get();
      const Value* next = &kAbsent;
      switch (cur.kind()) {
        case Value::Kind::Map:
          if (const Value* f = cur.AsMap().Find(name)) next = f;
          break;
        case Value::Kind::Record: {
          const RecordValue& r = cur.AsRecord();
          // A hint remembers the last lookup in one word: the type id in the upper 48 bits, the
          // field index in the lower 16. Id 5 and index 2 are stored as 327682, and shifting right
          // by 16 gives 5 again. Relaxed order is enough because both parts are read and written
          // together; a hint for another type only costs a lookup by name.
          const uint64_t id = r.Type().Id() & 0xFFFFFFFFFFFF;
          const uint64_t hint = a.hints[i].load(std::memory_order_relaxed);
          const size_t idx = hint & 0xFFFF;
          if ((hint >> 16) == id && idx < r.Values().size()) {
            next = &r.Values()[idx];
          } else {
            int found = r.Type().Find(name);
            if (found < 0) return fail(at, "can't evaluate field " + name + " in record");
            next = &r.Values()[static_cast<size_t>(found)];
            // A larger index would spill into the bits of the id, so such a field is looked up by
            // name each time.
            if (found <= 0xFFFF) {
              a.hints[i].store(id << 16 | static_cast<uint64_t>(found), std::memory_order_relaxed);
            }
          }
          break;
        }
        case Value::Kind::Absent:
          break;  // a field of no value is no value
        default:
          return fail(at, "can't evaluate field " + name + " in type " + kindName(cur));
      }
      if (v.ref) {
        v.ref = next;
      } else {
        // `next` may point into `v.own`, which Own overwrites, so the sub-value is taken out
        // first.
        Value copy = *next;
        v.Own(std::move(copy));
      }
    }
    return true;
  }

  // `vals` must have one entry per argument plus one if `final` is set. The piped operand is moved
  // from and must not be read afterwards.
  bool evalArgs(const Where& at, std::span<const Arg> args, const Value* dot, size_t base,
                Operand* final, SmallVec<Operand>& vals) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (!arg(at, args[i], dot, base, vals[i])) return false;
    }
    if (final) vals.back() = std::move(*final);
    return true;
  }

  // Sets `out` to a sub-value of `base`: borrowed when base is, else copied.
  static void sub(const Operand& base, const Value* v, Operand& out) {
    if (base.ref) {
      out.ref = v;
    } else {
      out.Own(*v);
    }
  }

  bool call(const Where& at, const Arg& fn, std::span<const Arg> args, const Value* dot,
            size_t base, Operand* final, Operand& out) {
    // The piped value counts as an argument, in the checks and in the numbers that messages give.
    size_t n = args.size() + (final ? 1 : 0);
    auto want = [&](size_t k) {
      if (n == k) return true;
      return fail(at, "wrong number of args for " + fn.name + ": want " + std::to_string(k) +
                          " got " + std::to_string(n));
    };
    // Handled before evalArgs because operands after the deciding one must not be evaluated: an
    // error in them stays unseen.
    if (fn.builtin == Builtin::And || fn.builtin == Builtin::Or) {
      if (n == 0)
        return fail(at, "wrong number of args for " + fn.name + ": want at least 1 got 0");
      bool isAnd = fn.builtin == Builtin::And;
      for (size_t i = 0; i < n; ++i) {
        Operand v;
        if (i < args.size()) {
          if (!arg(at, args[i], dot, base, v)) return false;
        } else {
          v = std::move(*final);
        }
        bool t = truth(v.get());
        // The result is the deciding operand itself, not a boolean: `and 0 5` stops at 0, while
        // `or 0 5` passes over 0 and yields 5 as the last.
        if (i + 1 == n || t != isAnd) {
          out = std::move(v);
          return true;
        }
      }
      return true;
    }
    SmallVec<Operand> vals(n);
    if (!evalArgs(at, args, dot, base, final, vals)) return false;
    if (fn.func) {
      // The function takes its arguments as a contiguous span of Values, while operands may be
      // scattered references, hence the copies.
      SmallVec<Value> copies(n);
      for (size_t i = 0; i < n; ++i) copies[i] = vals[i].get();
      core::Result<Value> r = (*fn.func)(std::span<const Value>(copies.data(), n));
      if (!r.Ok()) return fail(at, "error calling " + fn.name + ": " + r.error().Message());
      out.Own(std::move(r).value());
      return true;
    }
    switch (fn.builtin) {
      case Builtin::Not:
        if (!want(1)) return false;
        out.Bool(!truth(vals[0].get()));
        return true;
      case Builtin::Eq:
      case Builtin::Ne: {
        if (n < 2) return fail(at, "missing argument for comparison");
        if (fn.builtin == Builtin::Ne && !want(2)) return false;
        bool eq = false;
        // Eq is true when the first operand equals any of the others, as in `eq 1 2 1`. It stops
        // at the first match, so later operands are not checked for their kind.
        for (size_t i = 1; i < n && !eq; ++i) {
          int r = 0;
          if (!compare(at, fn.name, vals[0].get(), vals[i].get(), true, r)) return false;
          eq = r == 0;
        }
        out.Bool(fn.builtin == Builtin::Eq ? eq : !eq);
        return true;
      }
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: {
        if (!want(2)) return false;
        int r = 0;
        if (!compare(at, fn.name, vals[0].get(), vals[1].get(), false, r)) return false;
        bool b = fn.builtin == Builtin::Lt   ? r < 0
                 : fn.builtin == Builtin::Le ? r <= 0
                 : fn.builtin == Builtin::Gt ? r > 0
                                             : r >= 0;
        out.Bool(b);
        return true;
      }
      case Builtin::Len: {
        if (!want(1)) return false;
        const Value& v = vals[0].get();
        int64_t len = 0;
        switch (v.kind()) {
          case Value::Kind::Text:
            // Counts bytes, not characters: `é` in UTF-8 has length 2.
            len = static_cast<int64_t>(v.AsText().size());
            break;
          case Value::Kind::List:
            len = static_cast<int64_t>(v.AsList().size());
            break;
          case Value::Kind::Map:
            len = static_cast<int64_t>(v.AsMap().Entries().size());
            break;
          default:
            return fail(at, std::string("error calling len: len of ") + kindName(v));
        }
        out.Own(Value(len));
        return true;
      }
      case Builtin::Index: {
        if (n < 1) return fail(at, "wrong number of args for index: want at least 1 got 0");
        // Each further argument goes one level down; with none, the first operand is returned as
        // it is.
        Operand cur = std::move(vals[0]);
        for (size_t i = 1; i < n; ++i) {
          const Value& c = cur.get();
          const Value& k = vals[i].get();
          // Kept apart from `cur` because `c` refers into `cur` until the move at the end of the
          // pass.
          Operand next;
          if (c.kind() == Value::Kind::List) {
            if (k.kind() != Value::Kind::Int) {
              return fail(
                  at, std::string("error calling index: cannot index list with ") + kindName(k));
            }
            const auto& l = c.AsList();
            if (k.AsInt() < 0 || static_cast<uint64_t>(k.AsInt()) >= l.size()) {
              return fail(at,
                          "error calling index: index out of range: " + std::to_string(k.AsInt()));
            }
            sub(cur, &l[static_cast<size_t>(k.AsInt())], next);
          } else if (c.kind() == Value::Kind::Map) {
            if (k.kind() != Value::Kind::Text) {
              return fail(at,
                          std::string("error calling index: cannot index map with ") + kindName(k));
            }
            const Value* f = c.AsMap().Find(k.AsText());
            // A missing key gives no value, whereas a list index out of range is an error.
            sub(cur, f ? f : &kAbsent, next);
          } else if (c.kind() == Value::Kind::Text && k.kind() == Value::Kind::Int) {
            std::string_view s = c.AsText();
            if (k.AsInt() < 0 || static_cast<uint64_t>(k.AsInt()) >= s.size()) {
              return fail(at,
                          "error calling index: index out of range: " + std::to_string(k.AsInt()));
            }
            // Yields the byte as a number from 0 to 255: index 1 of `abc` is 98. The unsigned cast
            // keeps bytes from 0x80 up from turning negative where char is signed.
            next.Own(Value(static_cast<int64_t>(
                static_cast<unsigned char>(s[static_cast<size_t>(k.AsInt())]))));
          } else {
            return fail(
                at, std::string("error calling index: can't index item of type ") + kindName(c));
          }
          cur = std::move(next);
        }
        out = std::move(cur);
        return true;
      }
      case Builtin::Print:
      case Builtin::Println:
      case Builtin::Urlquery: {
        std::string s;
        bool ln = fn.builtin == Builtin::Println;
        // `print 1 2 "a"` gives `1 2a`, and println puts a space before the `a` too. urlquery
        // joins its operands as print does and then escapes the whole.
        for (size_t i = 0; i < n; ++i) {
          const Value& v = vals[i].get();
          // Operands are separated by a space when neither is text (always
          // for println).
          if (i > 0 && (ln || (v.kind() != Value::Kind::Text &&
                               vals[i - 1].get().kind() != Value::Kind::Text))) {
            s += ' ';
          }
          AppendText(v, s);
        }
        if (ln) s += '\n';
        if (fn.builtin == Builtin::Urlquery) {
          std::string q;
          QueryEscape(s, q, true);
          s = std::move(q);
        }
        out.Own(Value(std::move(s)));
        return true;
      }
      case Builtin::Printf: {
        if (n < 1) return fail(at, "wrong number of args for printf: want at least 1 got 0");
        const Value& f = vals[0].get();
        if (f.kind() != Value::Kind::Text) {
          return fail(
              at, std::string("error calling printf: format is ") + kindName(f) + ", want text");
        }
        // These pointers borrow from `vals`, which outlives the call to Format.
        std::vector<const Value*> rest;
        for (size_t i = 1; i < n; ++i) rest.push_back(&vals[i].get());
        out.Own(Value(Format(f.AsText(), rest)));
        return true;
      }
      default:
        return fail(at, "function " + fn.name + " not available");
    }
  }

  // Compares two basic values; `r` is <0, 0 or >0. For equality, no value
  // equals only no value.
  bool compare(const Where& at, const std::string& fn, const Value& a, const Value& b,
               bool equality, int& r) {
    if (!isBasic(a) || !isBasic(b)) {
      return fail(at, "error calling " + fn + ": invalid type for comparison");
    }
    // Has to precede the test for equal kinds, so that comparing no value with 1 gives unequal and
    // not an error.
    if (equality && (a.IsAbsent() || b.IsAbsent())) {
      r = a.IsAbsent() && b.IsAbsent() ? 0 : 1;
      return true;
    }
    // Kinds are not converted: an Int 1 against a Float 1.0 is an error.
    if (a.kind() != b.kind()) {
      return fail(at, "error calling " + fn + ": incompatible types for comparison");
    }
    switch (a.kind()) {
      case Value::Kind::Bool:
        if (!equality) return fail(at, "error calling " + fn + ": invalid type for comparison");
        r = a.AsBool() == b.AsBool() ? 0 : 1;
        return true;
      case Value::Kind::Int:
        r = a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
        return true;
      case Value::Kind::Float:
        // NaN is unequal to everything and neither less nor greater.
        r = a.AsFloat() < b.AsFloat()    ? -1
            : a.AsFloat() > b.AsFloat()  ? 1
            : a.AsFloat() == b.AsFloat() ? 0
                                         : 2;
        // 2 marks an unordered pair. Equality reads it as unequal, but an ordering would take it
        // for greater, so that case has to fail.
        if (r == 2 && !equality) {
          r = 0;
          return fail(at, "error calling " + fn + ": cannot order NaN");
        }
        return true;
      case Value::Kind::Text:
        // Orders by byte value, so `Z` comes before `a`.
        r = a.AsText().compare(b.AsText());
        return true;
      default:
        return fail(at, "error calling " + fn + ": invalid type for comparison");
    }
  }

  Writer& w_;
  std::vector<Slot> vars_;
  std::string out_, bufA_, bufB_, num_;
  core::Error err_;
  bool writeFailed_ = false;
  int depth_ = 0;
};

}  // namespace

// Each run gets its own Exec. `in` and `data` must stay alive and unchanged until it returns,
// because variables and operands point into them.
core::Error Execute(Writer& out, const Instance& in, const Value& data) {
  Exec ex(out);
  return ex.Run(in, data);
}

}  // namespace veldrin::tmpl::internal
