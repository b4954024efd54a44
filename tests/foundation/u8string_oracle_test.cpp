// korvane::u8string against two independent Unicode oracles: ICU (Unicode 15, linked
// in) and Python's unicodedata (Unicode 14, run as python3 -c). Every character used is older than
// Unicode 15, so that both oracles and utf8proc (Unicode 15) know it.
//
// What the oracles decide: the NFC and NFD forms, canonical combining classes, case folding, the
// code points of a text, and where a byte sequence stops being valid UTF-8. What the string itself decides
// (and the tests apply to the oracles' data): which text a constructor stores, and that compare goes
// code point by code point through each one's decomposition (case-folded when asked).
#include "foundation/u8string.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/python.h"
#include "tests/support/utf8_text.h"

namespace {

using korvane::u8string;

// ---- what an oracle says about one text ----

struct Facts {
  std::u32string nfc;
  std::u32string nfd;
  std::vector<int> ccc;                 // per code point of the input
  std::vector<std::u32string> key_cs;   // per code point of the NFC form: its NFD
  std::vector<std::u32string> key_ci;   // per code point of the NFC form: NFD of its case folding
  std::vector<std::u32string> in_key_cs;  // the same per code point of the input
  std::vector<std::u32string> in_key_ci;
};

using qmtest::utf8;

std::string hex(const std::u32string& cps) {
  std::string out;
  char buf[16];
  for (char32_t c : cps) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%X" : " %X", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// ---- ICU ----

std::u32string to_u32(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out += static_cast<char32_t>(s.char32At(i));
  return out;
}

icu::UnicodeString from_u32(const std::u32string& s) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()));
}

std::u32string icu_normalize(const std::u32string& s, bool compose) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compose ? icu::Normalizer2::getNFCInstance(err) : icu::Normalizer2::getNFDInstance(err);
  icu::UnicodeString r = n->normalize(from_u32(s), err);
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  return to_u32(r);
}

// Full default case folding through ICU's UTF-8 case mapper.
std::u32string icu_fold(const std::u32string& s) {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
  std::string in = utf8(s);
  std::string out(in.size() * 3 + 16, '\0');
  int32_t n = ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()), in.data(),
                                    static_cast<int32_t>(in.size()), &err);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return to_u32(icu::UnicodeString::fromUTF8(out));
}

Facts icu_facts(const std::u32string& input) {
  Facts f;
  f.nfc = icu_normalize(input, true);
  f.nfd = icu_normalize(input, false);
  for (char32_t c : input) f.ccc.push_back(u_getCombiningClass(static_cast<UChar32>(c)));
  for (char32_t c : f.nfc) {
    f.key_cs.push_back(icu_normalize(std::u32string(1, c), false));
    f.key_ci.push_back(icu_normalize(icu_fold(std::u32string(1, c)), false));
  }
  for (char32_t c : input) {
    f.in_key_cs.push_back(icu_normalize(std::u32string(1, c), false));
    f.in_key_ci.push_back(icu_normalize(icu_fold(std::u32string(1, c)), false));
  }
  return f;
}

// Offset of the first byte of the first sequence that is not valid UTF-8, or -1.
long icu_first_invalid(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return start;
  }
  return -1;
}

// Assigned, and old enough for Python's Unicode 14.
bool older_than_unicode_15(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  int8_t type = u_charType(static_cast<UChar32>(c));
  if (type == U_UNASSIGNED) return false;
  if (type == U_PRIVATE_USE_CHAR && c > 0xFFFF) return false;  // two planes of nothing to normalise
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] > 0 && age[0] < 15;
}

// ---- Python ----

const char* const kPythonOracle = R"PY(
import sys, unicodedata as u
def h(s): return ' '.join('%X' % ord(c) for c in s)
out = []
for line in sys.stdin:
    kind, _, data = line.rstrip('\n').partition(':')
    if kind == 'S':
        s = ''.join(chr(int(x, 16)) for x in data.split())
        nfc = u.normalize('NFC', s)
        out.append('|'.join([h(nfc), h(u.normalize('NFD', s)),
                             ' '.join(str(u.combining(c)) for c in s),
                             ','.join(h(u.normalize('NFD', c)) for c in nfc),
                             ','.join(h(u.normalize('NFD', c.casefold())) for c in nfc),
                             ','.join(h(u.normalize('NFD', c)) for c in s),
                             ','.join(h(u.normalize('NFD', c.casefold())) for c in s)]))
    else:
        try:
            bytes.fromhex(data).decode('utf-8')
            out.append('-1')
        except UnicodeDecodeError as e:
            out.append(str(e.start))
sys.stdout.write(u.unidata_version + '\n' + '\n'.join(out) + '\n')
)PY";

std::u32string parse_hex(const std::string& text) {
  std::u32string out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out += static_cast<char32_t>(std::stoul(word, nullptr, 16));
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

struct PythonAnswers {
  std::string version;
  std::vector<Facts> texts;
  std::vector<long> first_invalid;
};

// One run of the Python oracle over texts and byte sequences.
PythonAnswers ask_python(const std::vector<std::u32string>& texts, const std::vector<std::string>& byte_seqs) {
  PythonAnswers answers;
  std::string input;
  for (const auto& t : texts) input += "S:" + hex(t) + "\n";
  static const char digits[] = "0123456789abcdef";
  for (const auto& b : byte_seqs) {
    input += "B:";
    for (unsigned char c : b) {
      input += digits[c >> 4];
      input += digits[c & 15];
    }
    input += "\n";
  }
  std::vector<std::string> lines = split(qmtest::python(kPythonOracle, input), '\n');
  if (lines.size() != texts.size() + byte_seqs.size() + 2) {
    ADD_FAILURE() << "python3 gave " << lines.size() << " lines";
    return answers;
  }
  answers.version = lines[0];
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> fields = split(lines[1 + i], '|');
    if (fields.size() != 7) {
      ADD_FAILURE() << "bad python3 line: " << lines[1 + i];
      return answers;
    }
    Facts f;
    f.nfc = parse_hex(fields[0]);
    f.nfd = parse_hex(fields[1]);
    std::istringstream ccc(fields[2]);
    for (int v; ccc >> v;) f.ccc.push_back(v);
    if (!f.nfc.empty()) {
      for (const auto& k : split(fields[3], ',')) f.key_cs.push_back(parse_hex(k));
      for (const auto& k : split(fields[4], ',')) f.key_ci.push_back(parse_hex(k));
    }
    if (!texts[i].empty()) {
      for (const auto& k : split(fields[5], ',')) f.in_key_cs.push_back(parse_hex(k));
      for (const auto& k : split(fields[6], ',')) f.in_key_ci.push_back(parse_hex(k));
    }
    answers.texts.push_back(std::move(f));
  }
  for (size_t i = 0; i < byte_seqs.size(); ++i)
    answers.first_invalid.push_back(std::stol(lines[1 + texts.size() + i]));
  return answers;
}

// ---- the checks, the same for both oracles ----

// Collects mismatches so that an exhaustive run reports a readable few.
class Mismatches {
 public:
  explicit Mismatches(std::string oracle) : oracle_(std::move(oracle)) {}
  ~Mismatches() {
    std::string shown;
    for (size_t i = 0; i < items_.size() && i < 25; ++i) shown += "\n  " + items_[i];
    EXPECT_TRUE(items_.empty()) << items_.size() << " mismatches against " << oracle_ << ":" << shown;
  }
  void add(const std::string& what) { items_.push_back(what); }
  void expect(bool ok, const std::function<std::string()>& what) {
    if (!ok) add(what());
  }

 private:
  std::string oracle_;
  std::vector<std::string> items_;
};

// The string's comparison rule applied to an oracle's per-code-point keys: code point by code point, each
// key entry by entry (at most 8), then by key length; then by the number of code points.
int expected_order(const std::vector<std::u32string>& a, const std::vector<std::u32string>& b) {
  for (size_t i = 0;; ++i) {
    if (i == a.size()) return i == b.size() ? 0 : -1;
    if (i == b.size()) return 1;
    const std::u32string& ka = a[i];
    const std::u32string& kb = b[i];
    size_t n = std::min({ka.size(), kb.size(), size_t(8)});
    for (size_t j = 0; j < n; ++j)
      if (ka[j] != kb[j]) return ka[j] > kb[j] ? 1 : -1;
    if (ka.size() != kb.size()) return ka.size() > kb.size() ? 1 : -1;
  }
}

int sign_of(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

bool all_ascii(const std::u32string& s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool has_mark(const Facts& f) {
  return std::any_of(f.ccc.begin(), f.ccc.end(), [](int c) { return c > 0; });
}

// The text that the validating byte constructor stores: the input unless it carries a mark.
const std::u32string& stored_by_bytes(const std::u32string& input, const Facts& f) {
  return has_mark(f) ? f.nfc : input;
}

// Per-code-point keys of that stored text.
const std::vector<std::u32string>& stored_keys(const Facts& f, bool fold) {
  if (has_mark(f)) return fold ? f.key_ci : f.key_cs;
  return fold ? f.in_key_ci : f.in_key_cs;
}

// Construction, counting, indexing, iteration and NFD of one text.
void check_text(const std::u32string& input, const Facts& f, Mismatches& m) {
  const std::string name = hex(input);
  const u8string from_cps(input);
  m.expect(from_cps.str() == utf8(f.nfc), [&] { return name + ": code points stored as " + hex(f.nfc) + "?"; });

  const std::u32string& stored = stored_by_bytes(input, f);
  const std::string bytes = utf8(input);
  const u8string from_bytes(bytes);
  const u8string from_moved_bytes{std::string(bytes)};
  m.expect(from_bytes.str() == utf8(stored), [&] { return name + ": bytes stored as " + hex(stored) + "?"; });
  m.expect(from_moved_bytes.str() == utf8(stored), [&] { return name + ": moved bytes stored as " + hex(stored) + "?"; });
  m.expect(from_bytes.ascii_flag() == all_ascii(input), [&] { return name + ": flag"; });

  m.expect(from_bytes.length() == stored.size(), [&] { return name + ": length " + std::to_string(stored.size()); });
  m.expect(from_cps.length() == f.nfc.size(), [&] { return name + ": length of the NFC form"; });
  std::u32string indexed;
  for (size_t i = 0; i < stored.size(); ++i) indexed += from_bytes[i];
  m.expect(indexed == stored, [&] { return name + ": operator[] gave " + hex(indexed); });
  m.expect(from_bytes[stored.size()] == 0xFFFFFFFF, [&] { return name + ": operator[] at the length"; });
  std::u32string walked;
  for (auto it = from_bytes.begin(); it != from_bytes.end(); ++it) walked += *it;
  m.expect(walked == stored, [&] { return name + ": iteration gave " + hex(walked); });

  m.expect(from_bytes.to_nfd() == utf8(f.nfd), [&] { return name + ": to_nfd " + hex(f.nfd) + "?"; });
  m.expect(from_cps.to_nfd() == utf8(f.nfd), [&] { return name + ": to_nfd of the NFC form"; });
}

// compare, find and the hash of two texts, built from code points (both NFC) and from bytes (each
// stored as the normalisation rule says, so canonical singletons such as U+212B stay as they are).
void check_pair(const std::u32string& a, const Facts& fa, const std::u32string& b, const Facts& fb,
                Mismatches& m) {
  for (bool by_bytes : {false, true}) {
    const u8string sa = by_bytes ? u8string(utf8(a)) : u8string(a);
    const u8string sb = by_bytes ? u8string(utf8(b)) : u8string(b);
    const auto& ka_cs = by_bytes ? stored_keys(fa, false) : fa.key_cs;
    const auto& kb_cs = by_bytes ? stored_keys(fb, false) : fb.key_cs;
    const auto& ka_ci = by_bytes ? stored_keys(fa, true) : fa.key_ci;
    const auto& kb_ci = by_bytes ? stored_keys(fb, true) : fb.key_ci;
    const std::u32string& stored_b = by_bytes ? stored_by_bytes(b, fb) : fb.nfc;
    const std::string name = hex(a) + " vs " + hex(b) + (by_bytes ? " (from bytes)" : " (from code points)");
    int cs = expected_order(ka_cs, kb_cs);
    int ci = expected_order(ka_ci, kb_ci);
    int got_cs = sign_of(sa.compare(sb, 0));
    int got_ci = sign_of(sa.compare(sb, u8string::case_insensitive));
    m.expect(got_cs == cs, [&] { return name + ": compare " + std::to_string(got_cs) + ", oracle " + std::to_string(cs); });
    m.expect(got_ci == ci, [&] {
      return name + ": compare ignoring case " + std::to_string(got_ci) + ", oracle " + std::to_string(ci);
    });
    if (cs == 0) {
      m.expect(std::hash<u8string>()(sa) == std::hash<u8string>()(sb), [&] { return name + ": equal but hashed apart"; });
    }
    if (stored_b.size() == 1 && !ka_cs.empty()) {
      // Searching for b's only code point in a text that begins with a's first code point.
      u8string hay = sa + u8string("\x01");
      bool first_ci = expected_order({ka_ci[0]}, {kb_ci[0]}) == 0;
      bool first_cs = expected_order({ka_cs[0]}, {kb_cs[0]}) == 0;
      long found_ci = hay.find(stored_b[0], 0, u8string::case_insensitive);
      long found_cs = hay.find(stored_b[0], 0, 0);
      m.expect((found_ci == 0) == first_ci, [&] { return name + ": find ignoring case at " + std::to_string(found_ci); });
      m.expect((found_cs == 0) == first_cs, [&] { return name + ": find at " + std::to_string(found_cs); });
    }
  }
}

// ---- the generated table ----

std::vector<std::u32string> keep_old(std::vector<std::u32string> texts) {
  texts.erase(std::remove_if(texts.begin(), texts.end(),
                             [](const std::u32string& t) {
                               return !std::all_of(t.begin(), t.end(), older_than_unicode_15);
                             }),
              texts.end());
  return texts;
}

std::vector<std::u32string> combining_sequences() {
  const std::u32string bases = U"aeiouyncszgAEIOUYNCSZGk\u00E6\u00F8\u03B1\u03B5\u03B7\u03B9\u03BF\u03C5\u03C9\u0391\u0399\u03A9\u0415\u0438\u0433\u0915\u0627\u05D0\u3042\u304B\u2282\u2260";
  const std::u32string marks[] = {
      U"\u0301", U"\u0300", U"\u0302", U"\u0303", U"\u0308", U"\u030A", U"\u030C", U"\u0327", U"\u0323",
      U"\u0328", U"\u0345", U"\u0313", U"\u0314", U"\u0342", U"\u093C", U"\u0654", U"\u05BC", U"\u3099",
      U"\u0338", U"\u031B", U"\u0306",
      U"\u0302\u0323", U"\u0323\u0302", U"\u0308\u0301", U"\u0301\u0308", U"\u0327\u0301", U"\u031B\u0323",
      U"\u0323\u031B", U"\u0313\u0300\u0345", U"\u0345\u0313\u0300", U"\u0314\u0342\u0345", U"\u0323\u0323\u0307",
      U"\u0340", U"\u0344", U"\u05B8\u05B7", U"\u0316\u0301\u0317", U"\u1DCE\u0301"};
  std::vector<std::u32string> out;
  for (char32_t base : bases)
    for (const auto& mark : marks) out.push_back(std::u32string(1, base) + mark);
  // Marks alone and after a text, and a mark before a base.
  for (const auto& mark : marks) {
    out.push_back(mark);
    out.push_back(U"x" + mark + U"y");
  }
  return keep_old(out);
}

std::vector<std::u32string> hangul_sequences() {
  std::vector<std::u32string> out;
  for (char32_t l = 0x1100; l <= 0x1112; l += 3)
    for (char32_t v = 0x1161; v <= 0x1175; v += 4) {
      out.push_back({l, v});
      for (char32_t t = 0x11A8; t <= 0x11C2; t += 5) out.push_back({l, v, t});
    }
  for (char32_t s = 0xAC00; s <= 0xD7A3; s += 97) {
    out.push_back({s});
    if ((s - 0xAC00) % 28 == 0) out.push_back({s, 0x11AF});  // LV + T composes to LVT
    out.push_back({s, 0x0301});                              // a mark after a syllable
  }
  out.push_back({0x1100, 0x1161, 0x0301, 0x11A8});  // a mark between V and T blocks the T
  out.push_back({0x3131, 0x314F});                  // compatibility jamo do not compose
  return keep_old(out);
}

std::vector<std::u32string> singletons_and_exclusions() {
  return keep_old({
      U"\u212B", U"\u212A", U"\u2126", U"\u0340", U"\u0341", U"\u0343", U"\u0344", U"\u0374", U"\u037E",
      U"\u0387", U"\u1F71", U"\u1FBB", U"\u1FEE", U"\u2000", U"\u2001", U"\u2329", U"\u232A", U"\uF900",
      U"\uF901", U"\uFA10", U"\U0002F800", U"\u0958", U"\u0959", U"\u09DC", U"\uFB1D", U"\uFB2A",
      U"\u2ADC", U"\U0001D15E", U"\U0001D160", U"\u0F73", U"\u0F75", U"\u0F81", U"\u212Bngstr\u00F6m",
      U"\u212B\u0301", U"\u2126\u0301", U"A\u030A", U"\u0915\u093C", U"\u0B47\u0B3E", U"\u0B47\u0B57",
      U"\u0DD9\u0DCF\u0DCA", U"\U00011099\U000110BA", U"\U00011131\U00011127", U"\U0001D157\U0001D165",
      U"\U0001F600", U"\U0001F1EB\U0001F1F7", U"e\u0301\u0301", U"\u00E9\u0301", U"\u1E9B\u0323",
  });
}

// Each character with a case mapping, then its other cases, as neighbours in the table.
std::vector<std::u32string> case_pairs() {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x41, 0x5A},     {0xC0, 0x24F},     {0x370, 0x3FF},     {0x400, 0x52F},     {0x531, 0x586},
      {0x10A0, 0x10FF}, {0x13A0, 0x13FD},  {0x1C80, 0x1C88},   {0x1E00, 0x1FFF},   {0x2126, 0x2184},
      {0x24B6, 0x24E9}, {0x2C00, 0x2C7F},  {0xA640, 0xA69F},   {0xA722, 0xA7C0},   {0xAB70, 0xABBF},
      {0xFB00, 0xFB17}, {0xFF21, 0xFF5A},  {0x10400, 0x1044F}, {0x10C80, 0x10CF2}, {0x1E900, 0x1E943},
  };
  std::vector<std::u32string> out;
  for (const auto& [from, to] : ranges)
    for (char32_t c = from; c <= to; ++c) {
      UChar32 u = static_cast<UChar32>(c);
      UChar32 others[] = {u_toupper(u), u_tolower(u), u_totitle(u)};
      if (others[0] == u && others[1] == u && others[2] == u && u_foldCase(u, U_FOLD_CASE_DEFAULT) == u) continue;
      out.push_back(std::u32string(1, c));
      for (UChar32 o : others)
        if (o != u) out.push_back(std::u32string(1, static_cast<char32_t>(o)));
    }
  const std::u32string specials[] = {
      U"\u00DF", U"\u1E9E", U"ss", U"SS", U"\u0130", U"i\u0307", U"\u0131", U"I", U"\u017F", U"s",
      U"\u03C2", U"\u03C3", U"\u03A3", U"\u0390", U"\u1FD3", U"\uFB00", U"ff", U"\u1F80", U"\u1F88",
      U"\u1FB3", U"\u1FBC", U"\u0345", U"\u03B9", U"stra\u00DFe", U"STRASSE", U"Stra\u1E9Ee",
      U"\u00C5ngstr\u00F6m", U"\u212BNGSTR\u00D6M", U"\u01C4", U"\u01C5", U"\u01C6", U"\u0149", U"\u02BCn",
  };
  for (const auto& s : specials) out.push_back(s);
  return keep_old(out);
}

std::vector<std::u32string> generated_table() {
  std::vector<std::u32string> all;
  for (auto part : {combining_sequences(), hangul_sequences(), singletons_and_exclusions(), case_pairs()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Every code point that Unicode 14 assigns (Python's version), surrogates excepted.
std::vector<char32_t> every_old_code_point() {
  std::vector<char32_t> out;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (older_than_unicode_15(c)) out.push_back(c);
  return out;
}

// Byte sequences around every way of failing: lone bytes, every lead with a choice of second
// bytes, three- and four-byte forms with the edges of their ranges, cut-off sequences.
std::vector<std::string> byte_sequences() {
  std::vector<std::string> seqs;
  const unsigned char seconds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  const unsigned char thirds[] = {0x41, 0x80, 0xBF, 0xC0};
  const std::string prefixes[] = {"", "a", "\xC3\xA9", "\xE2\x84\xAB"};
  for (const auto& prefix : prefixes) {
    for (int lead = 0; lead < 256; ++lead) {
      std::string l(1, static_cast<char>(lead));
      seqs.push_back(prefix + l);
      seqs.push_back(prefix + l + "z");
      for (unsigned char s : seconds) {
        std::string two = l + static_cast<char>(s);
        seqs.push_back(prefix + two);
        if (lead >= 0xE0) {
          for (unsigned char t : thirds) {
            seqs.push_back(prefix + two + static_cast<char>(t));
            if (lead >= 0xF0) seqs.push_back(prefix + two + static_cast<char>(t) + "\x80" + "z");
          }
        }
      }
    }
  }
  // Every surrogate lead-in and the last code points below and above the limits.
  for (int second = 0x80; second <= 0xBF; ++second) seqs.push_back(std::string("\xED") + static_cast<char>(second) + "\x80");
  for (const char* edge : {"\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF",
                           "\xF0\x90\x80\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80", "\xC1\xBF", "\xC2\x80"})
    seqs.push_back(edge);
  return seqs;
}

// Runs the code under test on one byte sequence: -1 when it is accepted, else the byte carried.
int constructor_verdict(const std::string& bytes) {
  try {
    u8string s(bytes);
    return -1;
  } catch (const utf8::invalid_utf8& e) {
    return e.utf8_octet();
  } catch (...) {
    return -2;
  }
}

void check_bytes(const std::vector<std::string>& seqs, const std::vector<long>& first_invalid, Mismatches& m) {
  ASSERT_EQ(seqs.size(), first_invalid.size());
  for (size_t i = 0; i < seqs.size(); ++i) {
    long at = first_invalid[i];
    int expected = at < 0 ? -1 : static_cast<unsigned char>(seqs[i][static_cast<size_t>(at)]);
    int got = constructor_verdict(seqs[i]);
    m.expect(got == expected, [&] {
      std::string h;
      char buf[4];
      for (unsigned char c : seqs[i]) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        h += buf;
      }
      return h + ": raised " + std::to_string(got) + ", oracle " + std::to_string(expected);
    });
  }
}

// Sorted by an oracle's keys, neighbours must compare as the keys do, and equal keys hash alike.
// The strings are built from bytes, so that U+212B stays U+212B and meets U+00C5 as a neighbour.
void check_order_of_single_code_points(const std::vector<char32_t>& cps, const std::vector<Facts>& facts,
                                       Mismatches& m) {
  for (bool fold : {false, true}) {
    auto key = [&](size_t i) -> const std::vector<std::u32string>& { return stored_keys(facts[i], fold); };
    std::vector<size_t> order(cps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return expected_order(key(a), key(b)) < 0; });
    std::vector<u8string> strings;
    for (size_t i : order) strings.emplace_back(utf8(std::u32string(1, cps[i])));
    for (size_t k = 0; k + 1 < order.size(); ++k) {
      int expected = expected_order(key(order[k]), key(order[k + 1]));
      int got = sign_of(strings[k].compare(strings[k + 1], fold ? u8string::case_insensitive : 0));
      m.expect(got == expected, [&] {
        return hex({cps[order[k]]}) + " vs " + hex({cps[order[k + 1]]}) + (fold ? " ignoring case" : "") +
               ": " + std::to_string(got) + ", oracle " + std::to_string(expected);
      });
      if (!fold && expected == 0) {
        m.expect(std::hash<u8string>()(strings[k]) == std::hash<u8string>()(strings[k + 1]),
                 [&] { return hex({cps[order[k]]}) + " and " + hex({cps[order[k + 1]]}) + " hashed apart"; });
      }
    }
  }
}

// ---- tests ----

TEST(U8stringIcuOracle, EveryCodePointOlderThanUnicode15) {
  const std::vector<char32_t> cps = every_old_code_point();
  ASSERT_GT(cps.size(), 140000u);  // Unicode 14 assigns 144,697 characters and 6,400 private-use ones in the BMP
  Mismatches m("ICU");
  std::vector<Facts> facts;
  facts.reserve(cps.size());
  for (char32_t c : cps) {
    facts.push_back(icu_facts(std::u32string(1, c)));
    check_text(std::u32string(1, c), facts.back(), m);
  }
  check_order_of_single_code_points(cps, facts, m);
}

TEST(U8stringIcuOracle, GeneratedTable) {
  const std::vector<std::u32string> table = generated_table();
  ASSERT_GT(table.size(), 2000u);
  Mismatches m("ICU");
  std::vector<Facts> facts;
  for (const auto& t : table) {
    facts.push_back(icu_facts(t));
    check_text(t, facts.back(), m);
  }
  for (size_t i = 0; i + 1 < table.size(); ++i) check_pair(table[i], facts[i], table[i + 1], facts[i + 1], m);
}

TEST(U8stringIcuOracle, InvalidUtf8CarriesTheLeadByte) {
  const std::vector<std::string> seqs = byte_sequences();
  std::vector<long> first_invalid;
  for (const auto& s : seqs) first_invalid.push_back(icu_first_invalid(s));
  ASSERT_GT(std::count(first_invalid.begin(), first_invalid.end(), -1), 100);
  Mismatches m("ICU");
  check_bytes(seqs, first_invalid, m);
}

class U8stringPythonOracle : public testing::Test {
 protected:
  void SetUp() override { QM_REQUIRE_PROGRAM("python3"); }
};

TEST_F(U8stringPythonOracle, EveryCodePointOlderThanUnicode15) {
  const std::vector<char32_t> cps = every_old_code_point();
  std::vector<std::u32string> texts;
  for (char32_t c : cps) texts.push_back(std::u32string(1, c));
  PythonAnswers py = ask_python(texts, {});
  ASSERT_EQ(py.texts.size(), texts.size());
  EXPECT_EQ(py.version.substr(0, 3), "14.");
  Mismatches m("Python " + py.version);
  for (size_t i = 0; i < texts.size(); ++i) check_text(texts[i], py.texts[i], m);
  check_order_of_single_code_points(cps, py.texts, m);
}

TEST_F(U8stringPythonOracle, GeneratedTableAndInvalidUtf8) {
  const std::vector<std::u32string> table = generated_table();
  const std::vector<std::string> seqs = byte_sequences();
  PythonAnswers py = ask_python(table, seqs);
  ASSERT_EQ(py.texts.size(), table.size());
  Mismatches m("Python " + py.version);
  for (size_t i = 0; i < table.size(); ++i) check_text(table[i], py.texts[i], m);
  for (size_t i = 0; i + 1 < table.size(); ++i) check_pair(table[i], py.texts[i], table[i + 1], py.texts[i + 1], m);
  check_bytes(seqs, py.first_invalid, m);
}

// The two oracles agree with each other on the table, so a mismatch above is ours, not theirs.
TEST_F(U8stringPythonOracle, OraclesAgreeOnTheTable) {
  const std::vector<std::u32string> table = generated_table();
  PythonAnswers py = ask_python(table, {});
  ASSERT_EQ(py.texts.size(), table.size());
  Mismatches m("ICU and Python");
  for (size_t i = 0; i < table.size(); ++i) {
    Facts icu = icu_facts(table[i]);
    const Facts& p = py.texts[i];
    m.expect(icu.nfc == p.nfc && icu.nfd == p.nfd && icu.ccc == p.ccc && icu.key_cs == p.key_cs &&
                 icu.key_ci == p.key_ci && icu.in_key_cs == p.in_key_cs && icu.in_key_ci == p.in_key_ci,
             [&] { return hex(table[i]); });
  }
}

}  // namespace
