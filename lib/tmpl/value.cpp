#include "lib/tmpl/value.hpp"

#include <algorithm>
#include <atomic>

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
  // Stable sort keeps insertion order among equal keys; the last one wins.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Value::Entry& a, const Value::Entry& b) { return a.first < b.first; });
  std::vector<Value::Entry> unique;
  unique.reserve(entries_.size());
  for (auto& e : entries_) {
    if (!unique.empty() && unique.back().first == e.first) {
      unique.back().second = std::move(e.second);
    } else {
      unique.push_back(std::move(e));
    }
  }
  entries_ = std::move(unique);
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

}  // namespace veldrin::tmpl
