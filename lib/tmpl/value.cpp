#include "lib/tmpl/value.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

namespace veldrin::tmpl {

const Value kAbsent;

RecordType::RecordType(std::vector<std::string> fields) : fields_(std::move(fields)) {
  static std::atomic<uint64_t> next{1};
  id_ = next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const RecordType> RecordType::New(std::vector<std::string> fields) {
  return std::make_shared<const RecordType>(std::move(fields));
}

int RecordType::Find(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

Value RecordType::Make(std::vector<Value> values) const {
  values.resize(fields_.size());
  return Value(std::make_shared<const RecordValue>(shared_from_this(), std::move(values)));
}

Value::Map::Map(std::initializer_list<Entry> e) : entries(e) {}
Value::Record::Record(std::initializer_list<Entry> e) : entries(e) {}

Value::Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}

Value::Value(Map m) : v_(std::make_shared<const MapValue>(std::move(m.entries))) {}

Value::Value(Record r) {
  std::vector<std::string> names;
  std::vector<Value> values;
  names.reserve(r.entries.size());
  values.reserve(r.entries.size());
  for (auto& [k, v] : r.entries) {
    names.push_back(std::move(k));
    values.push_back(std::move(v));
  }
  v_ = std::make_shared<const RecordValue>(RecordType::New(std::move(names)), std::move(values));
}

const char* Value::KindName(Kind k) {
  switch (k) {
    case Kind::Absent:
      return "no value";
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Text:
      return "text";
    case Kind::List:
      return "list";
    case Kind::Record:
      return "record";
    case Kind::Map:
      return "map";
  }
  return "?";
}

MapValue::MapValue(std::vector<Value::Entry> entries) : entries_(std::move(entries)) {
  auto less = [](const Value::Entry& a, const Value::Entry& b) { return a.first < b.first; };
  // Sorted keeping insertion order among equal keys, so that the last one
  // wins below. Page data has a handful of entries: an insertion sort in
  // place needs no buffer, where stable_sort allocates one.
  if (entries_.size() <= 16) {
    for (size_t i = 1; i < entries_.size(); ++i) {
      if (!less(entries_[i], entries_[i - 1])) continue;
      Value::Entry e = std::move(entries_[i]);
      size_t j = i;
      for (; j > 0 && less(e, entries_[j - 1]); --j) entries_[j] = std::move(entries_[j - 1]);
      entries_[j] = std::move(e);
    }
  } else {
    std::stable_sort(entries_.begin(), entries_.end(), less);
  }
  // Duplicates collapse in place onto their first slot, taking the last value.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (kept > 0 && entries_[kept - 1].first == entries_[i].first) {
      entries_[kept - 1].second = std::move(entries_[i].second);
    } else {
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

const Value* MapValue::Find(std::string_view key) const {
  // Page data maps are small: a scan that compares lengths first beats a
  // binary search of full comparisons.
  if (entries_.size() <= 12) {
    for (const auto& e : entries_) {
      if (e.first.size() == key.size() && e.first == key) return &e.second;
    }
    return nullptr;
  }
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Value::Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

namespace internal {
namespace {

void appendDouble(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void appendInt(int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendText(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      return;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      appendInt(v.AsInt(), out);
      return;
    case Value::Kind::Float:
      appendDouble(v.AsFloat(), out);
      return;
    case Value::Kind::Text:
      out += v.AsText();
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendText(e, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap().Entries()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendText(e, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& e : v.AsRecord().Values()) {
        if (!first) out += ' ';
        first = false;
        AppendText(e, out);
      }
      out += '}';
      return;
    }
  }
}

std::string_view Stringify(const Value& v, std::string& buf) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      return {};
    case Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::Text:
      return v.AsText();
    default:
      buf.clear();
      AppendText(v, buf);
      return buf;
  }
}

}  // namespace internal

}  // namespace veldrin::tmpl
