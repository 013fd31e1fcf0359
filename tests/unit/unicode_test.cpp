// UTF-8 decoding, the identifier rule and grapheme clusters, including the
// Unicode conformance cases of tests/data/GraphemeBreakTest.txt.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "frontend/unicode.h"

namespace {

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string cps(std::initializer_list<uint32_t> list) {
  std::string s;
  for (uint32_t cp : list) s += utf8(cp);
  return s;
}

// Cluster count, or -(error position) for invalid text.
long long graphemes(const std::string& s) {
  uint64_t count = 99, pos = 99;
  if (luaU_graphemes(s.data(), s.size(), &count, &pos)) return static_cast<long long>(count);
  return -static_cast<long long>(pos);
}

template <size_t N>
void checkTable(const UnicodeRange (&t)[N]) {
  for (size_t i = 0; i < N; i++) {
    ASSERT_LE(t[i].first, t[i].last) << i;
    ASSERT_NE(t[i].value, 0u) << i;
    if (i > 0) {
      ASSERT_LT(t[i - 1].last, t[i].first) << i;  // sorted, no overlap
      // merged: two touching ranges never carry the same value
      ASSERT_FALSE(t[i - 1].last + 1 == t[i].first && t[i - 1].value == t[i].value) << i;
    }
  }
}

}  // namespace

TEST(Unicode, TablesAreSortedAndMerged) {
  checkTable(luaU_identifier_ranges);
  checkTable(luaU_gcb_ranges);
  checkTable(luaU_ep_ranges);
  checkTable(luaU_incb_ranges);
  EXPECT_EQ(luaU_lookup(luaU_gcb_ranges, 588, 0xAC00), 0u);  // Hangul syllables are computed
  EXPECT_EQ(luaU_lookup(luaU_incb_ranges, 473, 0x200D), static_cast<uint32_t>(INCB_EXTEND));
  EXPECT_EQ(luaU_lookup(luaU_identifier_ranges, 1137, 0x00B7), 0u);  // middle dot
  EXPECT_EQ(luaU_lookup(luaU_identifier_ranges, 1137, 0x00B2), 2u);  // superscript two
  EXPECT_EQ(luaU_lookup(luaU_identifier_ranges, 1137, 0x2160), 2u);  // Roman numeral one
  EXPECT_EQ(luaU_lookup(luaU_identifier_ranges, 1137, 0x00E7), 1u);  // c cedilla
}

TEST(Unicode, Utf8Decode) {
  struct Case {
    std::string bytes;
    int ok;
    uint32_t cp;
    size_t used;
  };
  const Case cases[] = {
      {"A", 1, 0x41, 1},
      {"\xC3\xA7x", 1, 0xE7, 2},
      {"\xE2\x82\xAC", 1, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 1, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 1, 0x10FFFF, 4},
      {"\xEF\xBF\xBF", 1, 0xFFFF, 3},
      {"", 0, 0, 0},
      {"\x80", 0, 0, 0},              // lone continuation byte
      {"\xC0\x80", 0, 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, 0},
      {"\xFF", 0, 0, 0},
      {"\xE2\x93", 0, 0, 0},          // cut short
      {"\xC3" "A", 0, 0, 0},          // bad continuation
  };
  for (const Case& c : cases) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    const unsigned char* start = p;
    uint32_t cp = 12345;
    int r = utf8decode(&p, start + c.bytes.size(), &cp);
    EXPECT_EQ(r, c.ok) << c.bytes;
    EXPECT_EQ(cp, c.ok ? c.cp : 12345u) << c.bytes;
    EXPECT_EQ(static_cast<size_t>(p - start), c.used) << c.bytes;
  }
}

TEST(Unicode, Identifier) {
  struct Case {
    std::string text;
    size_t expected;
  };
  const Case cases[] = {
      {"nome1", 5},
      {"1nome", 0},
      {"a\xC3\xA7\xC3\xA3o", 6},  // ação
      {"x\xC2\xB7", 1},             // x, middle dot
      {"a-b", 1},
      {"_x_9", 4},
      {"\xCC\x81" "a", 0},          // combining acute first
      {"\xC2\xB2" "a", 0},          // superscript two first
      {"a\xC2\xB2", 3},             // letter, superscript two
      {"\xE2\x85\xA0", 0},          // Roman numeral one first (Nl: continue only)
      {"x\xE2\x85\xA0", 4},
      {"\xCE\xB1\xCE\xB2\xCE\xB3 z", 6},  // Greek letters, then a space
      {"\xE5\x90\x8D\xE5\x89\x8D", 6},    // CJK
      {"a\xFF", 1},                       // stops at invalid UTF-8
      {"", 0},
      {"se", 2},                          // reserved words are not excluded
      {"a\xE2\x80\x8D" "b", 1},           // ZWJ (a format character) ends it
  };
  for (const Case& c : cases) EXPECT_EQ(luaU_identifier(c.text.data(), c.text.size()), c.expected) << c.text;
}

TEST(Unicode, GraphemeEdgeCases) {
  struct Case {
    std::string text;
    long long expected;  // negative: error at that 1-based position
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {cps({'e', 0x301}), 1},
      {"\r\n", 1},
      {"\n\r", 2},
      {cps({0x1F1E7, 0x1F1F7, 0x1F1F5, 0x1F1F9}), 2},  // two flags
      {cps({0x1F1E7, 0x1F1F7, 0x1F1F5}), 2},
      {cps({0x915, 0x94D, 0x937}), 1},                  // KA VIRAMA SSA
      {cps({0x915, 0x93C, 0x94D, 0x937}), 1},           // KA NUKTA VIRAMA SSA
      {cps({0x1F469, 0x200D, 0x1F4BB}), 1},             // woman ZWJ laptop
      {cps({0x200D, 'a'}), 2},
      {cps({0x2702, 0x200D, 0x2702}), 1},  // scissors: Extended_Pictographic
      {cps({0x2701, 0x200D, 0x2701}), 2},  // upper blade scissors: no longer one in 17.0
      {cps({0xAC01, 0x11A8}), 1},                       // LVT + T
      {cps({0xAC00, 0x1161}), 1},                       // LV + V
      {cps({0x1100, 0x1161, 0x11A8}), 1},               // L V T
      {"a\xFF", -2},
      {"\xC0\x80", -1},
      {"\xED\xA0\x80", -1},
      {"\xE2\x93", -1},
      {"ab\xE2\x93" "c", -3},
      {"Ol\xC3\xA1", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(graphemes(c.text), c.expected) << c.text;
  // Optional results may be null.
  EXPECT_EQ(luaU_graphemes("ab", 2, nullptr, nullptr), 1);
  EXPECT_EQ(luaU_graphemes("\xFF", 1, nullptr, nullptr), 0);
}

// Each line: "÷ 0020 × 0308 ÷ ..." — ÷ a boundary, × none. The expected count is
// the number of ÷ marks after the first code point (the last one closes the text).
TEST(Unicode, GraphemeBreakTestConformance) {
  // The data lives beside this file's directory (the build passes absolute paths).
  std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.find_last_of('/')) + "/../data/GraphemeBreakTest.txt");
  ASSERT_TRUE(in.good()) << "missing tests/data/GraphemeBreakTest.txt";
  const std::string divide = "\xC3\xB7", times = "\xC3\x97";
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string w, text;
    long long boundaries = 0;
    bool seencp = false;
    bool pendingBreak = false;
    while (words >> w) {
      if (w == divide) {
        pendingBreak = true;
      } else if (w == times) {
        pendingBreak = false;
      } else {
        if (pendingBreak) boundaries++;
        pendingBreak = false;
        seencp = true;
        text += utf8(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
      }
    }
    ASSERT_TRUE(seencp) << line;
    cases++;
    uint64_t count = 0;
    ASSERT_EQ(luaU_graphemes(text.data(), text.size(), &count, nullptr), 1) << line;
    if (static_cast<long long>(count) != boundaries) {
      failures++;
      ADD_FAILURE() << line << ": counted " << count << ", expected " << boundaries;
    }
  }
  EXPECT_GT(cases, 1000);
  EXPECT_EQ(failures, 0);
}
