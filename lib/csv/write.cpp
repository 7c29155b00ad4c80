// The CSV writer and the formula guards (see csv.hpp for the contract).
#include <string>

#include "lib/csv/csv.hpp"

namespace veldrin::csv {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool needsQuotes(std::string_view s) {
  return s.find_first_of(",\"\r\n") != std::string_view::npos || isBlank(s.front()) ||
         isBlank(s.back()) || s.starts_with(kBom);
}

// What a spreadsheet takes as the start of a formula.
bool startsFormula(char c) {
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// True when `text` begins with "'" that RestoreFormula removes.
bool guarded(std::string_view text) {
  return text.size() >= 2 && text[0] == '\'' && (startsFormula(text[1]) || text[1] == '\'');
}

}  // namespace

Writer::Writer(std::string* out, WriterOptions options) : out_(out) {
  if (options.byte_order_mark) out_->append(kBom);
}

void Writer::Field(std::string_view text) {
  if (fields_ > 0) out_->push_back(',');
  if (fields_ == 0) first_empty_ = text.empty();
  fields_++;
  if (text.empty()) return;  // a lone empty field is quoted by EndRecord
  if (!needsQuotes(text)) {
    out_->append(text);
    return;
  }
  out_->push_back('"');
  for (size_t q; (q = text.find('"')) != std::string_view::npos;) {
    out_->append(text.substr(0, q + 1));
    out_->push_back('"');
    text.remove_prefix(q + 1);
  }
  out_->append(text);
  out_->push_back('"');
}

void Writer::EndRecord() {
  if (fields_ == 1 && first_empty_) out_->append("\"\"");
  out_->append("\r\n");
  fields_ = 0;
  first_empty_ = false;
}

std::string NeutralizeFormula(std::string_view text) {
  if (text.empty() || !(startsFormula(text[0]) || guarded(text))) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1);
  out.push_back('\'');
  out.append(text);
  return out;
}

std::string_view RestoreFormula(std::string_view text) {
  return guarded(text) ? text.substr(1) : text;
}

}  // namespace veldrin::csv
