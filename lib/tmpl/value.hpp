// Value: the typed data that templates read.
//
// A Value is absent ("no value"), a boolean, a signed 64-bit integer, a 64-bit
// float, a text, a list, a record (named fields in a fixed order) or a map
// (text keys). Lists, records and maps are immutable once built and shared:
// copying a Value that holds one only bumps a reference count, so page data
// can be assembled and handed around cheaply. A text is held by value, or
// viewed in storage that an owner keeps alive (Value::View: texts read from
// the database stay in the database client's result, never copied).
//
// Building page data:
//   Value page = Value::Map{{"Year", int64_t{2026}}, {"Title", "Home"}};
//   static const auto kPair = RecordType::New({"ID", "Question", "Answer"});
//   Value pair = kPair->Make({int64_t{7}, "Why?", "Because."});
//   Value items = Value::List{pair, pair};
// Make one RecordType per kind of record and share it: field access by
// templates is fastest for records of a type seen before.
//   Value answer = Value::View(result_text, result_owner);  // no copy
//
// A map lookup of a missing key yields the absent value; a record has exactly
// the fields of its type. The As...() accessors require the matching kind:
// asked for another they throw std::bad_variant_access (a fault in the
// caller; the executor checks kinds first). Nothing else here throws, except
// on allocation failure.
//
// A value's text form (internal::AppendText, below) is what print and %v
// write and what escaping starts from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veldrin::tmpl {

class Value;
class MapValue;
class RecordValue;

// The field names of one kind of record, shared by all its records.
class RecordType : public std::enable_shared_from_this<RecordType> {
 public:
  static std::shared_ptr<const RecordType> New(std::vector<std::string> fields);
  const std::vector<std::string>& Fields() const { return fields_; }
  // The index of `name`, or -1.
  int Find(std::string_view name) const;
  // A record of this type; `values` must have one value per field, in order
  // (missing trailing values are absent, extra ones are dropped).
  Value Make(std::vector<Value> values) const;

  // A number that no other record type in this process has.
  uint64_t Id() const { return id_; }

  explicit RecordType(std::vector<std::string> fields);

 private:
  std::vector<std::string> fields_;
  uint64_t id_;
};

class Value {
 public:
  enum class Kind : uint8_t { Absent, Bool, Int, Float, Text, List, Record, Map };

  using List = std::vector<Value>;
  using Entry = std::pair<std::string, Value>;
  // Builders: a map from (key, value) entries (a later duplicate key wins), a
  // record from (field, value) entries in field order.
  struct Map {
    std::vector<Entry> entries;
    Map() = default;
    Map(std::initializer_list<Entry> e);
    explicit Map(std::vector<Entry> e) : entries(std::move(e)) {}
  };
  struct Record {
    std::vector<Entry> entries;
    Record(std::initializer_list<Entry> e);
    explicit Record(std::vector<Entry> e) : entries(std::move(e)) {}
  };

  Value() = default;
  Value(bool b) : v_(b) {}  // NOLINT: implicit by design, as are the others
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)))
  Value(T i) : v_(static_cast<int64_t>(i)) {}        // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(List l);                                     // NOLINT
  Value(Map m);                                      // NOLINT
  Value(Record r);                                   // NOLINT

  // A text that stays where it is: `text` must remain valid as long as
  // `owner` (shared by every copy of the value) is alive.
  static Value View(std::string_view text, std::shared_ptr<const void> owner) {
    Value v;
    v.v_.emplace<SharedText>(SharedText{text, std::move(owner)});
    return v;
  }

  Kind kind() const {
    size_t i = v_.index();
    return i == kSharedText ? Kind::Text : static_cast<Kind>(i);
  }
  bool IsAbsent() const { return v_.index() == 0; }

  // Accessors; each requires the matching kind and throws
  // std::bad_variant_access otherwise.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  std::string_view AsText() const {
    if (const auto* s = std::get_if<SharedText>(&v_)) return s->text;
    return std::get<std::string>(v_);
  }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const RecordValue& AsRecord() const { return *std::get<std::shared_ptr<const RecordValue>>(v_); }
  const MapValue& AsMap() const { return *std::get<std::shared_ptr<const MapValue>>(v_); }

  // The name of a kind as error messages show it ("integer", "text", ...).
  static const char* KindName(Kind k);

 private:
  friend class RecordType;
  explicit Value(std::shared_ptr<const RecordValue> r) : v_(std::move(r)) {}
  struct SharedText {
    std::string_view text;
    std::shared_ptr<const void> owner;
  };
  // The alternatives up to Map are in the order of Kind; a SharedText is a
  // text too.
  static constexpr size_t kSharedText = 8;
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const RecordValue>, std::shared_ptr<const MapValue>, SharedText>
      v_;
};

// The absent value, for returning references.
extern const Value kAbsent;

// A built map: entries sorted by key, looked up by binary search.
class MapValue {
 public:
  explicit MapValue(std::vector<Value::Entry> entries);
  // The value under `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  const std::vector<Value::Entry>& Entries() const { return entries_; }

 private:
  std::vector<Value::Entry> entries_;
};

// A built record: its type and one value per field.
class RecordValue {
 public:
  RecordValue(std::shared_ptr<const RecordType> type, std::vector<Value> values)
      : type_(std::move(type)), values_(std::move(values)) {}
  // The value of field `name`, or nullptr when the type has no such field.
  const Value* Find(std::string_view name) const {
    int i = type_->Find(name);
    return i < 0 ? nullptr : &values_[static_cast<size_t>(i)];
  }
  const RecordType& Type() const { return *type_; }
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::shared_ptr<const RecordType> type_;
  std::vector<Value> values_;
};

namespace internal {

// The text form of a value, which printing and escaping start from: integers
// in decimal, floats in the shortest form that reads back exactly (NaN, +Inf,
// -Inf), booleans true/false, absent as nothing, lists as [a b], maps as
// map[k:v], records as {a b}. Stringify returns a view of `v`'s own text, of
// a constant, or of `buf` (which it overwrites) for a formatted value.
std::string_view Stringify(const Value& v, std::string& buf);
// Appends the text form of `v` to `out`.
void AppendText(const Value& v, std::string& out);

}  // namespace internal

}  // namespace veldrin::tmpl
