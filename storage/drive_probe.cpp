#include "storage/drive_probe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

#include "storage/mapped_bytes.h"

namespace KV {
namespace {

constexpr uint64_t kMinUnitBytes = 1 << 20;
constexpr uint64_t kMaxUnits = 65536;
constexpr uint64_t kNone = UINT64_MAX;
constexpr char kMagic[8] = {'Q', 'M', 'P', 'R', 'O', 'B', 'E', '1'};
constexpr size_t kHeaderBytes = 24;

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The probe block of `run` at `offset`: its name, then bytes that only that name gives, so that a
// block of which the drive kept only part is told from a whole one.
void fill_block(uint8_t* block, size_t bytes, uint64_t run, uint64_t offset) {
  std::memcpy(block, kMagic, sizeof kMagic);
  put64(block + 8, run);
  put64(block + 16, offset);
  uint64_t state = (run ^ (offset * 0x9E3779B97F4A7C15ull)) | 1;
  for (size_t at = kHeaderBytes; at + 8 <= bytes; at += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    put64(block + at, state);
  }
}

uint64_t round_up(uint64_t value, uint64_t unit) {
  const uint64_t rest = value % unit;
  return rest == 0 ? value : value > kNone - (unit - rest) ? kNone : value + (unit - rest);
}

class Probe {
 public:
  Probe(DriveProbeIO& io, const DriveProbeGeometry& g, uint64_t run)
      : io_(io), g_(g), run_(run), buffer_(g.blockBytes), expected_(g.blockBytes) {}

  DriveProbeResult run();

 private:
  // Writes the block of each offset of `offsets`, highest first, its former bytes kept; then
  // flushes. False when stopped or failed.
  bool writeRound(const std::set<uint64_t>& offsets);
  // Reads the block at `offset` and notes what it shows. False when stopped or failed.
  bool readAndNote(uint64_t offset);
  // The offset that the block in buffer_ names, when it is one of this run's and whole.
  std::optional<uint64_t> nameOfBuffer();
  bool stopOrFail(int error);
  // Puts every former block back, last written first.
  void putBack();
  // Whether the first probed offset is found where the real size `candidate` would put it: a
  // read there shows its block only when the drive wraps within the destination's start.
  bool wrapsBelowDestination(uint64_t candidate, bool& found);

  DriveProbeIO& io_;
  const DriveProbeGeometry g_;
  const uint64_t run_;
  MappedBytes buffer_;
  std::vector<uint8_t> expected_;
  DriveProbeResult result_;

  struct Former {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Former> former_;
  std::set<uint64_t> written_;  // the offsets probed
  // No real size above it: the lowest offset whose block did not read back there, and the least
  // distance between a block's offset and a place where it was found (a multiple of the real size).
  uint64_t bound_ = kNone;
  uint64_t distances_ = 0;  // the greatest common divisor of those distances
};

bool Probe::stopOrFail(int error) {
  if (error != 0) {
    result_.outcome = DriveProbeResult::Outcome::failed;
    result_.error = error;
  } else {
    result_.outcome = DriveProbeResult::Outcome::stopped;
  }
  return false;
}

std::optional<uint64_t> Probe::nameOfBuffer() {
  const uint8_t* block = buffer_.data();
  if (std::memcmp(block, kMagic, sizeof kMagic) != 0 || get64(block + 8) != run_) return std::nullopt;
  const uint64_t offset = get64(block + 16);
  fill_block(expected_.data(), expected_.size(), run_, offset);
  if (std::memcmp(block, expected_.data(), expected_.size()) != 0) return std::nullopt;
  return offset;
}

bool Probe::writeRound(const std::set<uint64_t>& offsets) {
  for (auto at = offsets.rbegin(); at != offsets.rend(); ++at) {
    if (io_.stopping()) return stopOrFail(0);
    if (int e = io_.read(*at, buffer_.data(), g_.blockBytes); e != 0) return stopOrFail(e);
    ++result_.blocksRead;
    former_.push_back({*at, std::vector<uint8_t>(buffer_.data(), buffer_.data() + g_.blockBytes)});
    fill_block(buffer_.data(), g_.blockBytes, run_, *at);
    if (int e = io_.write(*at, buffer_.data(), g_.blockBytes); e != 0) return stopOrFail(e);
    ++result_.blocksWritten;
    written_.insert(*at);
  }
  if (int e = io_.flush(); e != 0) return stopOrFail(e);
  return true;
}

bool Probe::readAndNote(uint64_t offset) {
  if (io_.stopping()) return stopOrFail(0);
  if (int e = io_.read(offset, buffer_.data(), g_.blockBytes); e != 0) return stopOrFail(e);
  ++result_.blocksRead;
  const std::optional<uint64_t> name = nameOfBuffer();
  if (name == offset) return true;
  if (name) {
    // Both offsets reach one place: the real size divides their distance. (The other block may
    // also have been written later over this offset's own place, which is real then.)
    const uint64_t distance = *name > offset ? *name - offset : offset - *name;
    bound_ = std::min(bound_, distance);
    distances_ = std::gcd(distances_, distance);
  } else if (written_.count(offset)) {
    bound_ = std::min(bound_, offset);
  }
  return true;
}

void Probe::putBack() {
  if (former_.empty()) return;
  io_.puttingBack();
  for (auto f = former_.rbegin(); f != former_.rend(); ++f) {
    std::memcpy(buffer_.data(), f->bytes.data(), f->bytes.size());
    if (int e = io_.write(f->offset, buffer_.data(), g_.blockBytes); e != 0 && result_.putBackError == 0)
      result_.putBackError = e;
  }
  if (int e = io_.flush(); e != 0 && result_.putBackError == 0) result_.putBackError = e;
  former_.clear();
}

bool Probe::wrapsBelowDestination(uint64_t first, bool& found) {
  found = false;
  // The real size divides every distance found; each divisor of whole units within the
  // destination's start is a real size that the reads so far cannot rule out.
  const uint64_t unit = result_.unitBytes;
  if (distances_ == 0 || distances_ % unit != 0) return true;
  const uint64_t units = distances_ / unit;
  std::set<uint64_t> candidates;
  for (uint64_t d = 1; d * d <= units; ++d) {
    if (units % d != 0) continue;
    for (uint64_t c : {d, units / d}) {
      if (c * unit <= first) candidates.insert(c * unit);
    }
  }
  for (uint64_t candidate : candidates) {
    const uint64_t place = first % candidate;
    if (io_.stopping()) return stopOrFail(0);
    if (int e = io_.read(place, buffer_.data(), g_.blockBytes); e != 0) return stopOrFail(e);
    ++result_.blocksRead;
    // The first offset was written last: where it lands, its block stays.
    if (nameOfBuffer() == first) {
      found = true;
      return true;
    }
  }
  return true;
}

DriveProbeResult Probe::run() {
  const uint64_t b = g_.blockBytes;
  uint64_t unit = kMinUnitBytes;
  while (g_.driveBytes / unit > kMaxUnits) unit *= 2;
  result_.unitBytes = unit;
  const uint64_t unitCount = std::max<uint64_t>(1, g_.driveBytes / unit);
  const uint64_t m = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<double>(unitCount)))));
  const uint64_t step = m * unit;

  const uint64_t end = std::min(g_.driveBytes, g_.destinationStart + g_.destinationBytes);
  const uint64_t first = round_up(g_.destinationStart, unit);
  if (end < b || first == kNone || first > end - b) return result_;  // no whole unit to probe
  const uint64_t last = (end - b) / unit * unit;

  std::set<uint64_t> round;
  uint64_t head = 0;  // units at the destination's start
  for (; head < m && first + head * unit <= last; ++head) round.insert(first + head * unit);
  for (uint64_t at = round_up(first, step); at != kNone && at <= last; at += step) round.insert(at);
  round.insert(last);
  // Where a block written past a real size lands: the drive's first units, where the first block
  // past it does; and where the destination's first units land when the real size ends before
  // the destination: they land on as many units one after the other, which always hold a
  // multiple of their count (or the drive's start).
  std::set<uint64_t> landings;
  for (uint64_t j = 0; j < m && j * unit + b <= g_.driveBytes; ++j) landings.insert(j * unit);
  for (uint64_t at = head * unit; at < first; at += head * unit) landings.insert(at);

  bool going = writeRound(round);
  for (auto at = round.begin(); going && at != round.end(); ++at) going = readAndNote(*at);
  for (auto at = landings.begin(); going && at != landings.end(); ++at) going = readAndNote(*at);

  bool noneKept = false;
  if (going && bound_ != kNone && bound_ > first) going = wrapsBelowDestination(first, noneKept);
  noneKept = noneKept || bound_ <= first;

  if (going && bound_ != kNone && !noneKept) {
    // Every unit between the last block below the bound and the bound: it read back true.
    const auto below = written_.lower_bound(bound_);
    const uint64_t lastTrue = *std::prev(below);
    std::set<uint64_t> between;
    for (uint64_t at = lastTrue + unit; at < bound_ && at <= last; at += unit) {
      if (!written_.count(at)) between.insert(at);
    }
    if (!between.empty()) {
      going = writeRound(between);
      for (auto at = between.begin(); going && at != between.end(); ++at) going = readAndNote(*at);
      for (uint64_t at = 0; going && at < bound_ - lastTrue && at + b <= g_.driveBytes; at += unit)
        going = readAndNote(at);
    }
  }
  putBack();
  if (!going) return result_;
  if (bound_ != kNone) {
    result_.outcome = DriveProbeResult::Outcome::short_;
    result_.keptBytes = noneKept || bound_ <= first ? g_.destinationStart : bound_;
  }
  return result_;
}

}  // namespace

DriveProbeResult probe_drive(DriveProbeIO& io, const DriveProbeGeometry& geometry, uint64_t run) {
  return Probe(io, geometry, run).run();
}

}  // namespace KV
