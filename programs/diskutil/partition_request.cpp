/*
 * Turns the argument list into a partition_request, checking cheap facts about the whole list
 * before reading any volume. The volume count is read first, because the number of arguments is
 * then checked against it; past that point the loop can take arguments three at a time without
 * testing bounds. Each triple goes through the format and size parsers, which return nothing for
 * bad text and leave the wording of the message to the caller.
 */
#include "programs/diskutil/partition_request.h"

#include <cctype>
#include <limits>

namespace diskutil {
namespace {

// The table holds 128 entries, one of which is the EFI system partition's.
constexpr unsigned max_volumes = 127;
// Digits of a fraction beyond these cannot change a byte count of a unit up to 10^12.
constexpr int max_fraction_digits = 12;

std::string lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 have
  // where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<uint64_t> unit_of(const std::string& suffix) {
  const std::string s = lower(suffix);
  if (s.empty() || s == "b") return 1;
  static const struct {
    char letter;
    uint64_t unit;
  } units[] = {{'k', 1000ull}, {'m', 1000000ull}, {'g', 1000000000ull}, {'t', 1000000000000ull}};
  for (const auto& u : units) {
    // Only the bare letter or the letter with "b" matches, so "kb" is accepted and "kib" is not.
    if (s == std::string(1, u.letter) || s == std::string(1, u.letter) + "b") return u.unit;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<partition_size> parse_partition_size(const std::string& text) {
  if (text == "R" || text == "r") return partition_size{true, 0};
  size_t i = 0;
  uint64_t whole = 0;
  while (i < text.size() && is_digit(text[i])) {
    const uint64_t digit = static_cast<uint64_t>(text[i++] - '0');
    // Tested before multiplying, since an unsigned overflow would wrap silently and give a small,
    // plausible size.
    if (whole > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    whole = whole * 10 + digit;
  }
  // At least one digit must come before the point: ".5G" is refused, "0.5G" is read.
  if (i == 0) return std::nullopt;
  // The fraction is kept as an integer over a power of ten, which avoids floating-point rounding.
  // "1.5G" gives whole 1, fraction 5 and scale 10, so part is 5 * 10^9 / 10 = 500000000 and the
  // result 1500000000.
  uint64_t fraction = 0, scale = 1;
  if (i < text.size() && text[i] == '.') {
    size_t first = ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (i - first < max_fraction_digits) {
        fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        scale *= 10;
      }
      // Digits past the limit are skipped but still consumed, or they would be taken for the start
      // of the unit.
      ++i;
    }
    if (i == first) return std::nullopt;
  }
  // All the remaining text must be a unit, so a stray space or a second point makes the size
  // invalid.
  std::optional<uint64_t> unit = unit_of(text.substr(i));
  if (!unit || whole > std::numeric_limits<uint64_t>::max() / *unit) return std::nullopt;
  // fraction < scale <= 10^12 and unit <= 10^12: the product fits in 128 bits.
  const uint64_t part = static_cast<uint64_t>(static_cast<unsigned __int128>(fraction) * *unit / scale);
  const uint64_t bytes = whole * *unit;
  if (bytes > std::numeric_limits<uint64_t>::max() - part) return std::nullopt;
  return partition_size{false, bytes + part};
}

std::optional<volume_format> parse_volume_format(const std::string& text) {
  const std::string f = lower(text);
  if (f == "hfs+") return volume_format::hfs_plus;
  if (f == "jhfs+") return volume_format::journaled_hfs_plus;
  return std::nullopt;
}

bool parse_partition_request(const std::vector<std::string>& arguments, partition_request& out, std::string& error) {
  if (arguments.size() < 3) {
    error = "expected DISK COUNT GPT followed by FORMAT NAME SIZE for each volume";
    return false;
  }
  const std::string& count_text = arguments[1];
  unsigned count = 0;
  for (char c : count_text) {
    // Stopping once the count is past the limit keeps a long run of digits from overflowing; a
    // non-digit gets the same out-of-range value, so one test below refuses both.
    if (!is_digit(c) || count > max_volumes) {
      count = max_volumes + 1;
      break;
    }
    count = count * 10 + static_cast<unsigned>(c - '0');
  }
  if (count_text.empty() || count == 0 || count > max_volumes) {
    error = "the volume count must be a number from 1 to " + std::to_string(max_volumes) + ", not \"" + count_text + "\"";
    return false;
  }
  if (lower(arguments[2]) != "gpt") {
    error = "unsupported partition scheme \"" + arguments[2] + "\" (only GPT is supported)";
    return false;
  }
  if (arguments.size() != 3 + 3 * static_cast<size_t>(count)) {
    error = "the count says " + std::to_string(count) + ", but " + std::to_string(arguments.size() - 3) +
            " arguments follow (FORMAT NAME SIZE for each volume)";
    return false;
  }
  // From here on out is being filled, so a false return below can leave it holding the disk and
  // some of the volumes.
  out.disk = arguments[0];
  out.volumes.clear();
  bool rest_taken = false;
  for (size_t i = 3; i < arguments.size(); i += 3) {
    volume_request v;
    std::optional<volume_format> format = parse_volume_format(arguments[i]);
    if (!format) {
      error = "unsupported format \"" + arguments[i] + "\" (supported: hfs+, jhfs+)";
      return false;
    }
    v.format = *format;
    v.name = arguments[i + 1];
    if (v.name.empty()) {
      error = "a volume needs a name";
      return false;
    }
    std::optional<partition_size> size = parse_partition_size(arguments[i + 2]);
    if (!size) {
      error = "invalid size \"" + arguments[i + 2] + "\" (a number with B, K, M, G or T, or R for the rest)";
      return false;
    }
    // plan_partitions gives a rest volume everything the fixed sizes leave, without deducting it
    // for another, so two of them would claim the same space.
    if (size->rest && rest_taken) {
      error = "only one volume can take the rest of the disk";
      return false;
    }
    rest_taken = rest_taken || size->rest;
    v.size = *size;
    out.volumes.push_back(std::move(v));
  }
  return true;
}

}  // namespace diskutil
