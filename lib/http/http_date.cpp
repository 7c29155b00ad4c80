/*
 * Converts between Unix seconds and the text of HTTP dates. Writing splits the seconds with
 * gmtime_r and puts the text together digit by digit. Reading tries three layouts in turn, each
 * with its own DateText over the full text, and hands the numbers to toUnix, which checks the
 * ranges and counts the days. The weekday name must be a known one, but it is not compared with
 * the date.
 */
#include "lib/http/http_date.hpp"

#include <ctime>

namespace veldrin::http {
namespace {

// Indexed by tm_wday, where Sunday is 0.
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// Indexed from 0 as tm_mon is, so the parser adds 1 before calling toUnix.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Rounds down for negative years too: -1 lies in era -1 as year 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before each month counted from March: 0 for March, 31 for April,
  // 306 for January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself: era 4, year 369, day 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table; toUnix tests that first.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDaysIn[m - 1];
}

// A reader over the date text that fails softly.
class DateText {
 public:
  explicit DateText(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    // substr stops at the end of the text, so a text that is too short simply differs. Nothing is
    // consumed on a mismatch.
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Takes exactly n digits, with no sign or blanks, or consumes nothing.
  bool Digits(size_t n, int* out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  template <size_t N>
  bool Name(const std::string_view (&names)[N], int* index) {
    // The first name that fits wins, which works because no name in a table begins another.
    for (size_t i = 0; i < N; i++) {
      if (Lit(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(int* h, int* m, int* s) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, s);
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<int64_t> toUnix(int64_t year, int month, int day, int h, int m, int s) {
  // The order matters: the month is checked before daysInMonth uses it. Hours, minutes and seconds
  // need no lower bound, since Digits yields no negative number.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || h > 23 ||
      m > 59 || s > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + m * 60 + s;
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // "Sun, 06 Nov 1994 08:49:37 GMT", written by hand: this runs for every
  // file served.
  std::string out;
  out.reserve(32);
  // Writes the last two digits of v, with a leading zero: 6 gives "06".
  auto two = [&out](int v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  out.append(kDays[tm.tm_wday]);
  out.append(", ");
  two(tm.tm_mday);
  out.push_back(' ');
  out.append(kMonths[tm.tm_mon]);
  out.push_back(' ');
  int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
  } else {
    out.append(std::to_string(year));  // far outside the format's range: as it comes
  }
  out.push_back(' ');
  two(tm.tm_hour);
  out.push_back(':');
  two(tm.tm_min);
  out.push_back(':');
  two(tm.tm_sec);
  out.append(" GMT");
  return out;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  int wday, mon, day, year, h, m, s;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    // A failed attempt may have consumed part of its text, hence a new reader for each form.
    // "Sunday, ..." matches "Sun" here and then fails at the comma.
    DateText d(text);
    if (d.Name(kDays, &wday) && d.Lit(", ") && d.Digits(2, &day) && d.Lit(" ") &&
        d.Name(kMonths, &mon) && d.Lit(" ") && d.Digits(4, &year) && d.Lit(" ") &&
        d.Time(&h, &m, &s) && d.Lit(" GMT") && d.Done()) {
      // Once the layout fits, its answer is final: 31 Feb gives nothing and the other forms are
      // not tried.
      return toUnix(year, mon + 1, day, h, m, s);
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    DateText d(text);
    if (d.Name(kLongDays, &wday) && d.Lit(", ") && d.Digits(2, &day) && d.Lit("-") &&
        d.Name(kMonths, &mon) && d.Lit("-") && d.Digits(2, &year) && d.Lit(" ") &&
        d.Time(&h, &m, &s) && d.Lit(" GMT") && d.Done()) {
      // A two-digit year more than 50 years ahead means the century before.
      time_t now = time(nullptr);
      struct tm tm {};
      gmtime_r(&now, &tm);
      int64_t this_year = tm.tm_year + 1900;
      // Puts the year in the current century first. In 2026, 94 becomes 2094, past 2076, and so
      // 1994, while 76 stays 2076.
      int64_t full = this_year / 100 * 100 + year;
      if (full > this_year + 50) full -= 100;
      return toUnix(full, mon + 1, day, h, m, s);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    DateText d(text);
    if (d.Name(kDays, &wday) && d.Lit(" ") && d.Name(kMonths, &mon) && d.Lit(" ") &&
        (d.Lit(" ") ? d.Digits(1, &day) : d.Digits(2, &day)) && d.Lit(" ") && d.Time(&h, &m, &s) &&
        d.Lit(" ") && d.Digits(4, &year) && d.Done()) {
      return toUnix(year, mon + 1, day, h, m, s);
    }
  }
  return std::nullopt;
}

}  // namespace veldrin::http
