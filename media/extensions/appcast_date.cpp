/*
 * Turns a feed's date text into seconds since 1970-01-01 UTC. Reader walks the text once from left
 * to right, and the first step that fails ends the parse with no result. What follows the seconds
 * goes to zone_offset as a whole. Ranges are checked after everything is read and before the
 * calendar arithmetic, which does not check them itself.
 */
#include "media/extensions/appcast_date.h"

#include <array>
#include <cstdint>
#include <string>

namespace KV {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  void skip_spaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // A number of min_digits to max_digits decimal digits.
  bool number(size_t min_digits, size_t max_digits, int& out) {
    size_t n = 0;
    out = 0;
    // Digits beyond max_digits are left for the next step: a year of "20134" reads as 2013, and
    // the stray 4 then fails as a two-digit hour.
    while (n < max_digits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      out = out * 10 + (text_[pos_++] - '0');
      ++n;
    }
    return n >= min_digits;
  }
  // The index of the three-letter English name at the position, case-insensitive; -1 if none.
  template <size_t N>
  int name(const std::array<const char*, N>& names) {
    // pos_ never passes the end, so the subtraction cannot wrap, and the test keeps the three
    // reads below in bounds.
    if (text_.size() - pos_ < 3) return -1;
    for (size_t i = 0; i < N; ++i) {
      bool same = true;
      // Setting bit 0x20 lowers an ASCII capital, 'W' (0x57) to 'w' (0x77), so the name tables
      // must be lowercase.
      for (size_t k = 0; k < 3; ++k) same = same && (text_[pos_ + k] | 0x20) == names[i][k];
      if (same) {
        pos_ += 3;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

constexpr std::array<const char*, 7> weekdays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<const char*, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from 1 March, which puts the leap day at the very end; January and February
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Gives the days since 1 March: 1 April is (153 * 1 + 2) / 5 = 31, 1 January is 306.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days. For 1970-01-01 the era is 4 and day_of_era 135080, together
  // 719468, so the result is 0.
  return era * 146097 + day_of_era - 719468;
}

// The zone's offset east of UTC in seconds, from the rest of the text.
std::optional<int> zone_offset(std::string_view zone) {
  while (!zone.empty() && zone.back() == ' ') zone.remove_suffix(1);
  for (std::string_view utc : {"GMT", "UTC", "UT", "Z"}) {
    if (zone == utc) return 0;
  }
  // Lets "GMT+0200" continue as "+0200"; a bare "GMT" has already returned.
  if (zone.substr(0, 3) == "GMT" || zone.substr(0, 3) == "UTC") zone.remove_prefix(3);
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  std::string digits;
  for (size_t i = 1; i < zone.size(); ++i) {
    // Index 0 is the sign, so index 3 is the place just after the hours: "+02:00" yields "0200". A
    // colon anywhere else fails the digit test.
    if (zone[i] == ':' && i == 3) continue;
    if (zone[i] < '0' || zone[i] > '9') return std::nullopt;
    digits += zone[i];
  }
  if (digits.size() != 4) return std::nullopt;
  const int hours = std::stoi(digits.substr(0, 2));
  const int minutes = std::stoi(digits.substr(2));
  if (hours > 23 || minutes > 59) return std::nullopt;
  const int offset = hours * 3600 + minutes * 60;
  return zone[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<platform::Date> date_from_appcast_string(std::string_view text) {
  Reader r(text);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  r.skip_spaces();
  if (r.name(weekdays) < 0 || !r.literal(',')) return std::nullopt;
  r.skip_spaces();
  if (!r.number(1, 2, day)) return std::nullopt;
  r.skip_spaces();
  // A missing name gives -1 and so month 0; otherwise the month is 1 to 12, as days_in_month needs
  // for its index.
  const int month = r.name(months) + 1;
  if (month == 0) return std::nullopt;
  r.skip_spaces();
  if (!r.number(4, 4, year)) return std::nullopt;
  r.skip_spaces();
  if (!r.number(2, 2, hour) || !r.literal(':') || !r.number(2, 2, minute) || !r.literal(':') || !r.number(2, 2, second)) {
    return std::nullopt;
  }
  r.skip_spaces();
  const std::optional<int> offset = zone_offset(r.rest());
  // Second 60 admits a leap second, which the sum below carries into the next minute.
  if (!offset || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // Local time east of UTC is ahead, hence the subtraction: 14:30:00 +0200 is 52200 - 7200 =
  // 45000, or 12:30:00 UTC.
  const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - *offset;
  return platform::Date{static_cast<double>(seconds)};
}

}  // namespace KV
