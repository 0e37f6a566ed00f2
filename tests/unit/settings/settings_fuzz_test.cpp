// The settings reader against a million mutated files: no crash, no hang, the defaults for
// anything malformed, and the same answer as a second reader built on the parsed document.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"

using namespace vmr;

namespace {

using nlohmann::json;

// The lead byte fixes the length of a sequence, the following bytes must have the form 10xxxxxx,
// and four lead bytes narrow the range of the second byte further.
bool utf8_ok(std::string_view s) {
  // Decoding with the standard facilities would accept too much; check by the table of
  // well-formed byte sequences instead.
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t n;
    // Bytes that fit no branch are refused: stray continuation bytes 80 to BF, C0 and C1, which
    // could only start overlong forms, and F5 upwards.
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return false;
    // Must come before the continuation bytes are read, or a sequence cut off at the end would be
    // read past the text.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((b(k) & 0xC0) != 0x80) return false;
    // Overlong forms: E0 80 80 would spell U+0000 in three bytes. The F0 check below does the same
    // for four.
    if (c == 0xE0 && b(1) < 0xA0) return false;
    // ED A0 80 would be U+D800, the first surrogate. The F4 check below stops at U+10FFFF.
    if (c == 0xED && b(1) > 0x9F) return false;
    if (c == 0xF0 && b(1) < 0x90) return false;
    if (c == 0xF4 && b(1) > 0x8F) return false;
    i += n;
  }
  return true;
}

// The reading rules written a second way: parse to a document (noting repeated keys of the
// record with the parser callback), then read the fields from it.
std::optional<ShellSettings> reference_read(std::string_view text) {
  if (!utf8_ok(text)) return std::nullopt;
  // The JSON parser skips a leading byte order mark, so it has to be refused by hand.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // One frame for each object or array still open, innermost last.
  struct Frame {
    bool object;
    std::string key;  // the key whose value is being read (objects only)
    std::set<std::string> keys;
    size_t index = 0;  // arrays: values seen so far
  };
  std::vector<Frame> stack;
  // The parsed document keeps a single value per key, so a repeat can only be noticed while
  // parsing.
  bool repeated = false;
  bool root_is_object = false;
  auto known_root = [](const std::string& k) { return k == "autostart" || k == "update_channel" || k == "main_window"; };
  auto known_geo = [](const std::string& k) {
    return k == "x" || k == "y" || k == "width" || k == "height" || k == "maximized";
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        bool obj = ev == json::parse_event_t::object_start;
        if (stack.empty()) root_is_object = obj;
        // A nested container is counted in its parent before its own frame is pushed; plain values
        // are counted at the value event. In [true, "beta", {...}] the index is therefore 3 once
        // the object is open, which is how the geometry is recognised below.
        if (!stack.empty() && !stack.back().object) stack.back().index++;
        stack.push_back(Frame{obj, {}, {}, 0});
        break;
      }
      case json::parse_event_t::key: {
        auto& f = stack.back();
        f.key = parsed.get<std::string>();
        bool dup = !f.keys.insert(f.key).second;
        if (dup) {
          // Repeats matter for known keys at their own level. The seed with "x" twice at the root
          // stays valid, because "x" is known in the geometry and not there.
          if (stack.size() == 1 && known_root(f.key)) repeated = true;
          // The geometry object: main_window of the root object, or the third array value.
          bool in_geo = stack.size() == 2 &&
                        ((stack[0].object && stack[0].key == "main_window") || (!stack[0].object && stack[0].index == 3));
          if (in_geo && known_geo(f.key)) repeated = true;
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        break;
      case json::parse_event_t::value:
        if (!stack.empty() && !stack.back().object) stack.back().index++;
        break;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), cb, false, false);
  (void)root_is_object;
  if (doc.is_discarded() || repeated) return std::nullopt;

  auto number = [](const json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return std::isfinite(out);
  };
  // Null clears the geometry. An object needs all four numbers, may leave out "maximized", and may
  // hold other keys. The result is assigned at the end, so a failure leaves the target as it was.
  auto geometry = [&](const json& v, std::optional<WindowGeometry>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_object()) return false;
    WindowGeometry g;
    const char* names[] = {"x", "y", "width", "height"};
    double* fields[] = {&g.x, &g.y, &g.width, &g.height};
    for (int i = 0; i < 4; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end() || !number(*it, *fields[i])) return false;
    }
    if (auto it = v.find("maximized"); it != v.end()) {
      if (!it->is_boolean()) return false;
      g.maximized = it->get<bool>();
    }
    out = g;
    return true;
  };
  // Fields missing from the text keep their defaults.
  ShellSettings s = default_settings();
  // The index is both the position in the array form and the place in the name list of the object
  // form, so the two orders must stay the same.
  auto field = [&](int i, const json& v) {
    switch (i) {
      case 0:
        if (!v.is_boolean()) return false;
        s.autostart = v.get<bool>();
        return true;
      case 1:
        if (!v.is_string()) return false;
        s.update_channel = v.get<std::string>();
        return true;
      default:
        return geometry(v, s.main_window);
    }
  };
  if (doc.is_object()) {
    const char* names[] = {"autostart", "update_channel", "main_window"};
    for (int i = 0; i < 3; ++i)
      if (auto it = doc.find(names[i]); it != doc.end() && !field(i, *it)) return std::nullopt;
    return s;
  }
  if (doc.is_array()) {
    // A shorter array is fine: [true] sets autostart and leaves the rest at their defaults.
    if (doc.size() > 3) return std::nullopt;
    for (size_t i = 0; i < doc.size(); ++i)
      if (!field(static_cast<int>(i), doc[i])) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

const std::vector<std::string> kSeeds = {
    R"({"autostart": false, "update_channel": "beta", "main_window": {"x": 100.5, "y": -20, "width": 1280, "height": 800, "maximized": true}})",
    "{\n  \"autostart\": true,\n  \"update_channel\": \"stable\",\n  \"main_window\": null\n}",
    R"([false, "beta", {"x": 1, "y": 2, "width": 3e2, "height": 4E2}])",
    R"({"theme": {"a": [1, 2, {"b": "c"}]}, "autostart": false, "x": 1, "x": 2})",
    R"({"main_window": {"x": 1, "y": 2, "width": 3, "height": 4, "maximized": false, "other": [null]}})",
    R"([true])",
    R"({"update_channel": "测试\u00e9\ud83d\ude00"})",
};

// Pieces of JSON grammar and known keys keep many mutations close to valid; broken bytes, lone
// surrogates and out-of-range numbers aim at the edges.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\n", "null", "true", "false", "0", "-1", "1e400", "-0.0",
    "1.5e-3", "18446744073709551616", "\"autostart\"", "\"main_window\"", "\"x\"", "\"height\"",
    "\"update_channel\"", "\"maximized\"", "\xff", "\xc3", "\xEF\xBB\xBF", "\\u0000", "\\ud800", "/*", "\t",
};

std::string mutate(std::mt19937_64& rng, const std::string& seed) {
  std::string s = seed;
  std::uniform_int_distribution<int> ops(0, 6);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // The position may equal the size, so inserts can append. Edits of existing bytes wrap it with
    // a modulo and skip an empty text, which an earlier round can leave behind.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (ops(rng)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // replace a byte with any byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng() & 0xFF);
        break;
      case 2:  // delete a run
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 3:  // insert a token
        s.insert(pos, kTokens[rng() % kTokens.size()]);
        break;
      case 4: {  // duplicate a run
        if (s.empty()) break;
        size_t from = rng() % s.size();
        size_t len = 1 + rng() % 24;
        s.insert(pos, s.substr(from, len));
        break;
      }
      case 5: {  // splice with another seed
        const std::string& other = kSeeds[rng() % kSeeds.size()];
        size_t cut = rng() % (other.size() + 1);
        s = s.substr(0, pos) + other.substr(cut);
        break;
      }
      case 6:  // truncate
        s.resize(pos);
        break;
    }
  }
  return s;
}

}  // namespace

TEST(SettingsFuzz, ReferenceReaderAgreesOnTheSeeds) {
  for (const auto& seed : kSeeds) {
    auto a = parse_settings_strict(seed);
    auto b = reference_read(seed);
    // Checked first, since two readers that both refuse a seed would compare equal.
    ASSERT_TRUE(a) << seed;
    EXPECT_EQ(a, b) << seed;
  }
}

TEST(SettingsFuzz, AMillionMutatedFiles) {
  // A fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 rng(0x5e77'1235);
  size_t valid = 0, invalid = 0;
  for (size_t i = 0; i < 1'000'000; ++i) {
    const std::string text = mutate(rng, kSeeds[i % kSeeds.size()]);
    auto strict = parse_settings_strict(text);
    ShellSettings loaded = parse_settings(text);
    if (strict) {
      ++valid;
      ASSERT_EQ(loaded, *strict);
      // A record read from a file writes back to a text that reads as the same record.
      ASSERT_EQ(parse_settings_strict(serialize_settings(*strict)), strict) << text;
    } else {
      ++invalid;
      ASSERT_EQ(loaded, default_settings()) << text;
    }
    // Compares the optionals, so the readers must agree on refusal as well as on the values.
    ASSERT_EQ(strict, reference_read(text)) << ::testing::PrintToString(text);
  }
  // The mutations reach both sides of the reader.
  EXPECT_GT(valid, 20'000u);
  EXPECT_GT(invalid, 200'000u);
}
