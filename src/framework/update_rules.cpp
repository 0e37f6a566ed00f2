/*
 * Parses and orders versions, picks a release out of manifest text and maps archive entry names to
 * relative paths. compare_semver relies on what parse_semver accepts, above all on numeric
 * identifiers without leading zeros. read_manifest runs both and looks at the packages only once
 * the version proves newer than the running one. safe_entry_path stands apart and shares only
 * split. Bad input comes back as nullopt or as a failure text.
 */
#include "framework/update_rules.hpp"

#include <nlohmann/json.hpp>

namespace vfw {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Nineteen digits reach at most 9999999999999999999, below the uint64_t limit of
// 18446744073709551615, so the sum cannot overflow. "0" passes, "07" does not.
std::optional<uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty parts, so "1..2" gives three and an empty text gives one; the callers reject or drop
// them. The views point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Cut off before the search for '-', since build metadata may hold hyphens: "1.0.0+a-b" has no
  // pre-release part.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && !numeric_part(id)) return std::nullopt;  // leading zero
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = numeric_part(core[0]), mi = numeric_part(core[1]), pa = numeric_part(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" sorts before "10", and no
      // conversion can overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "1.0.0-rc" sorts before
  // "1.0.0-rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

Result<std::optional<ReleaseEntry>> read_manifest(std::string_view text, const std::string& target,
                                                  const SemVer& running) {
  using Json = nlohmann::json;
  // With exceptions off, bad text yields a discarded value instead of a throw.
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded()) return vmr::fail_text("the manifest is not JSON");
  if (!m.is_object()) return vmr::fail_text("the manifest is not an object");
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return vmr::fail_text("the manifest has no version");
  auto parsed = parse_semver(version->get<std::string>());
  if (!parsed) return vmr::fail_text("the manifest's version is not a semantic version");
  // Success with no entry, not an error, and decided before the platforms are read, so a manifest
  // for the running version needs no package.
  if (compare_semver(*parsed, running) <= 0) return std::optional<ReleaseEntry>{};

  ReleaseEntry r;
  r.version = version->get<std::string>();
  r.target = target;
  if (auto n = m.find("notes"); n != m.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto d = m.find("pub_date"); d != m.end() && d->is_string()) r.pub_date = d->get<std::string>();
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return vmr::fail_text("the manifest has no platforms");
  auto entry = platforms->find(target);
  if (entry == platforms->end() || !entry->is_object())
    return vmr::fail_text("the manifest has no package for " + target);
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || url->get<std::string>().empty() || sig == entry->end() ||
      !sig->is_string() || sig->get<std::string>().empty())
    return vmr::fail_text("the package entry for " + target + " lacks its url or signature");
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  return std::optional<ReleaseEntry>(std::move(r));
}

std::optional<EntryPath> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  // Read as unsigned char, because UTF-8 bytes from 0x80 up would be negative as a signed char and
  // fail the test below 0x20.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  EntryPath out;
  out.is_dir = name.back() == '/';
  for (auto part : split(name, '/')) {
    if (part.empty() || part == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    out.rel /= std::string(part);
  }
  // Names such as "." or "./" leave nothing to unpack to.
  if (out.rel.empty()) return std::nullopt;
  return out;
}

}  // namespace vfw
