/*
 * Finds, reads, checks and writes the shell's settings file. Loading first removes leftovers of
 * interrupted saves, then reads a bounded amount of text and feeds it to a strict event-driven
 * parser; anything wrong with the text gives the default settings as a whole. Saving writes a
 * fixed layout through an atomic replace. The two sides share a note of the last path that could
 * not be read, so loading has to come before saving for that file to be protected from being
 * overwritten.
 */
#include "settings/settings.hpp"

#include "platform/utf8.hpp"
#include "platform/errors.hpp"
#include "platform/process_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/diag.hpp"
#include "common/unique_fd.hpp"
#include "framework/app.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace vmr {

// ---------------------------------------------------------------- location

namespace {

constexpr const char* kAppFolder = "com.velmora.helper";
constexpr const char* kFileName = "shell.json";

// Guards `g_lookup`, whose empty state means the system's own folder.
std::mutex g_lookup_mu;
FolderLookup g_lookup;

std::optional<std::filesystem::path> system_roaming_folder() {
  auto folder = platform::system_known_folders().roaming_app_data();
  if (!folder) return std::nullopt;
  return *folder;
}

}  // namespace

void set_roaming_folder_lookup(FolderLookup lookup) {
  std::lock_guard lk(g_lookup_mu);
  g_lookup = std::move(lookup);
}

std::optional<std::filesystem::path> settings_path() {
  // The lookup is copied under the lock and called outside it, so a slow lookup, or one that sets
  // a new lookup, cannot block on this mutex.
  FolderLookup lookup;
  {
    std::lock_guard lk(g_lookup_mu);
    lookup = g_lookup;
  }
  auto root = lookup ? lookup() : system_roaming_folder();
  // An empty root would make the path relative to the working directory, so it counts as no
  // folder.
  if (!root || root->empty()) return std::nullopt;
  return *root / kAppFolder / kFileName;
}

// ---------------------------------------------------------------- reading

namespace {


using SaxJson = nlohmann::json;

// Reads the settings straight from the parser's events, so that a repeated known key is
// seen as such (a parsed object would keep only one of them) and nothing is built for the
// values of unknown keys.
class SettingsReader : public nlohmann::json_sax<SaxJson> {
 public:
  // Starts from the defaults, so a key that the file leaves out keeps its default. After an error
  // it may be half filled and must not be used.
  ShellSettings result = default_settings();
  bool failed = false;

  bool null() override { return scalar(Token::Null); }
  bool boolean(bool v) override {
    bool_value_ = v;
    return scalar(Token::Bool);
  }
  bool number_integer(number_integer_t v) override {
    number_ = static_cast<double>(v);
    return scalar(Token::Number);
  }
  bool number_unsigned(number_unsigned_t v) override {
    number_ = static_cast<double>(v);
    return scalar(Token::Number);
  }
  bool number_float(number_float_t v, const string_t&) override {
    // A number too large for a 64-bit float is an error, not infinity.
    if (!std::isfinite(v)) return fail();
    number_ = v;
    return scalar(Token::Number);
  }
  bool string(string_t& v) override {
    string_ = std::move(v);
    return scalar(Token::String);
  }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Inside the value of an unknown key nothing is looked at, not even repeated keys.
    if (skip_depth_ > 0) return true;
    if (where_ == Where::Root) {
      Field f = Field::Unknown;
      if (k == "autostart") f = Field::Autostart;
      else if (k == "update_channel") f = Field::UpdateChannel;
      else if (k == "main_window") f = Field::MainWindow;
      return expect(f);
    }
    if (where_ == Where::Geometry) {
      GeoField f = GeoField::Unknown;
      if (k == "x") f = GeoField::X;
      else if (k == "y") f = GeoField::Y;
      else if (k == "width") f = GeoField::Width;
      else if (k == "height") f = GeoField::Height;
      else if (k == "maximized") f = GeoField::Maximized;
      if (f != GeoField::Unknown) {
        auto i = static_cast<size_t>(f);
        // A repeat fails even when both values are equal; unknown keys may repeat.
        if (geo_seen_[i]) return fail();
        geo_seen_[i] = true;
      }
      geo_field_ = f;
      return true;
    }
    return fail();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

  // Checks after a complete parse.
  bool finished() const { return !failed && where_ == Where::Done; }

 private:
  enum class Token { Null, Bool, Number, String };
  // Where the reader stands. It goes from Start to Root or RootArray, visits Geometry at most once
  // and returns, and ends in Done, after which further values are errors.
  enum class Where { Start, Root, RootArray, Geometry, Done };
  // The order is used twice: as the index into `seen_` and as the position in the array form.
  // Unknown must stay last, since `seen_` has no place for it.
  enum class Field { Autostart, UpdateChannel, MainWindow, Unknown };
  // The first four values index `geo_` and the first five `geo_seen_`, so the numbers come first
  // and Unknown last.
  enum class GeoField { X, Y, Width, Height, Maximized, Unknown };

  bool fail() {
    failed = true;
    return false;
  }

  // The field the next root value belongs to; a known key seen before is an error.
  bool expect(Field f) {
    if (f != Field::Unknown) {
      auto i = static_cast<size_t>(f);
      if (seen_[i]) return fail();
      seen_[i] = true;
    }
    field_ = f;
    return true;
  }

  // In the array form values go by position: [false, "beta"] sets autostart and update_channel and
  // leaves main_window at its default. A fourth element is an error.
  bool next_array_field() {
    if (array_index_ >= 3) return fail();
    field_ = static_cast<Field>(array_index_++);
    return true;
  }

  bool root_scalar(Token t) {
    switch (field_) {
      case Field::Autostart:
        if (t != Token::Bool) return fail();
        result.autostart = bool_value_;
        return true;
      case Field::UpdateChannel:
        if (t != Token::String) return fail();
        result.update_channel = std::move(string_);
        return true;
      case Field::MainWindow:
        if (t != Token::Null) return fail();
        result.main_window.reset();
        return true;
      case Field::Unknown:
        return true;
    }
    return fail();
  }

  // Scalar events store their value in a member and then come here, so the value is used only if
  // its type fits the field that is due.
  bool scalar(Token t) {
    if (skip_depth_ > 0) return true;
    switch (where_) {
      case Where::Start:
      case Where::Done:
        return fail();  // the value must be an object or an array
      case Where::Root:
        return root_scalar(t);
      case Where::RootArray:
        if (!next_array_field()) return false;
        return root_scalar(t);
      case Where::Geometry:
        switch (geo_field_) {
          case GeoField::X:
          case GeoField::Y:
          case GeoField::Width:
          case GeoField::Height:
            if (t != Token::Number) return fail();
            geo_[static_cast<size_t>(geo_field_)] = number_;
            return true;
          case GeoField::Maximized:
            if (t != Token::Bool) return fail();
            geo_maximized_ = bool_value_;
            return true;
          case GeoField::Unknown:
            return true;
        }
    }
    return fail();
  }

  bool open(bool object) {
    // Counts nesting inside an ignored value. For {"a": [1]} under an unknown key the depth goes
    // 1, 2, 1, 0, and at 0 normal reading goes on.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (where_) {
      case Where::Start:
        where_ = object ? Where::Root : Where::RootArray;
        return true;
      case Where::Done:
        return fail();
      case Where::RootArray:
        // An element that is an object or array uses up a position too, so its field is taken
        // before it is judged as in the keyed form.
        if (!next_array_field()) return false;
        [[fallthrough]];
      case Where::Root:
        if (field_ == Field::Unknown) {
          skip_depth_ = 1;
          return true;
        }
        if (field_ != Field::MainWindow || !object) return fail();
        // Remembered because the geometry may stand in either root form, and `close` must return
        // to the right one.
        geo_parent_ = where_;
        where_ = Where::Geometry;
        geo_seen_.fill(false);
        geo_maximized_ = false;
        return true;
      case Where::Geometry:
        if (geo_field_ != GeoField::Unknown) return fail();
        skip_depth_ = 1;
        return true;
    }
    return fail();
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    switch (where_) {
      case Where::Root:
      case Where::RootArray:
        where_ = Where::Done;
        return true;
      case Where::Geometry:
        // The four numbers are required; `maximized` may be missing and is then false.
        for (size_t i = 0; i < 4; ++i)
          if (!geo_seen_[i]) return fail();
        result.main_window = WindowGeometry{geo_[0], geo_[1], geo_[2], geo_[3], geo_maximized_};
        where_ = geo_parent_;
        return true;
      default:
        return fail();
    }
  }

  Where where_ = Where::Start;
  Field field_ = Field::Unknown;
  GeoField geo_field_ = GeoField::Unknown;
  std::array<bool, 3> seen_{};
  std::array<bool, 5> geo_seen_{};
  std::array<double, 4> geo_{};
  bool geo_maximized_ = false;
  Where geo_parent_ = Where::Root;
  size_t array_index_ = 0;
  size_t skip_depth_ = 0;
  bool bool_value_ = false;
  double number_ = 0;
  std::string string_;
};

}  // namespace

std::optional<ShellSettings> parse_settings_strict(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  // The parser would skip a byte-order mark; the file format has none.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  SettingsReader reader;
  bool ok = false;
  try {
    // The last two arguments demand that nothing follows the value and that comments are errors.
    ok = SaxJson::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !reader.finished()) return std::nullopt;
  return std::move(reader.result);
}

ShellSettings parse_settings(std::string_view text) {
  // There is no partial result: one wrong type, such as "autostart": 1, gives up the whole text
  // and returns every default.
  auto parsed = parse_settings_strict(text);
  return parsed ? std::move(*parsed) : default_settings();
}

namespace {

// The settings file whose reading failed in this run: it is never written over, so that a
// file the program could not read (permissions, a passing fault) keeps the user's settings.
std::mutex g_unreadable_mu;
std::optional<std::filesystem::path> g_unreadable;

// One path is remembered. A later reading of that same path that succeeds or finds no file lifts
// the block; a good reading of another path leaves it.
void note_read_outcome(const std::filesystem::path& path, bool unreadable) {
  std::lock_guard lk(g_unreadable_mu);
  if (unreadable) g_unreadable = path;
  else if (g_unreadable == path) g_unreadable.reset();
}

bool writes_blocked(const std::filesystem::path& path) {
  std::lock_guard lk(g_unreadable_mu);
  return g_unreadable == path;
}

struct FileText {
  enum class Outcome { missing, read, failed } outcome = Outcome::missing;
  std::string text;   // when read
  std::string error;  // when failed: why
};

// Reads the whole file without ever blocking on it: the open does not wait (a FIFO, a device),
// only a regular file is read, and at most kMaxSettingsFileBytes of it.
FileText read_settings_text(const std::filesystem::path& path) {
  FileText out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // No file (or no folder for it): the defaults, and the first save creates it.
    if (err == ENOENT || err == ENOTDIR) return out;
    out.outcome = FileText::Outcome::failed;
    out.error = platform::os_error_text(err);
    return out;
  }
  const UniqueFd owned(fd);
  // Set to failed in advance, so the early returns below only have to fill in `error`; the outcome
  // becomes `read` at the very end.
  out.outcome = FileText::Outcome::failed;
  struct stat st {};
  // Asks the open descriptor and not the path, so the file judged here is the one that is read.
  if (::fstat(fd, &st) != 0) {
    out.error = platform::os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "不是普通文件";
    return out;
  }
  const std::string too_large = "超过 " + std::to_string(kMaxSettingsFileBytes) + " 字节";
  // Refuses a file known to be too large before the buffer is allocated.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    out.error = too_large;
    return out;
  }
  // The size may change under us: read one byte past the limit to see a file that grew.
  std::string text(kMaxSettingsFileBytes + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = platform::os_error_text(errno);
      return out;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // True only when the extra byte was filled, so more than the limit came in although the size
  // check had passed.
  if (done > kMaxSettingsFileBytes) {
    out.error = too_large;
    return out;
  }
  text.resize(done);
  out.outcome = FileText::Outcome::read;
  out.text = std::move(text);
  return out;
}

// "shell.json." followed by six letters or digits: what an interrupted save leaves behind.
bool is_settings_temporary(const std::string& name, const std::string& file_name) {
  const std::string prefix = file_name + ".";
  // For "shell.json" the prefix has 11 characters, so a match is exactly 17 long:
  // "shell.json.aB3x9Z" passes and "shell.json.bak" does not.
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

ShellSettings load_settings_from(const std::filesystem::path& path) {
  FileText file = read_settings_text(path);
  switch (file.outcome) {
    case FileText::Outcome::missing:
      note_read_outcome(path, false);
      return default_settings();
    case FileText::Outcome::failed:
      note_read_outcome(path, true);
      shell_log("读不了设置文件 " + path.string() + "（" + file.error + "），本次按默认设置运行，不会改写这个文件");
      return default_settings();
    case FileText::Outcome::read:
      break;
  }
  // Text that was read but does not parse does not block writing: the defaults are used and the
  // next save replaces the file.
  note_read_outcome(path, false);
  return parse_settings(file.text);
}

void remove_stale_settings_temporaries(const std::filesystem::path& path,
                                       std::chrono::system_clock::time_point started) {
  // Errors are not reported: a folder that cannot be listed just ends the clean-up, and a file
  // that cannot be removed is left.
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  if (ec) return;
  const std::string file_name = path.filename().string();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path entry = it->path();
    if (!is_settings_temporary(entry.filename().string(), file_name)) continue;
    // Only regular files of our own making; a link is never followed.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified >= started) continue;  // a save of this run may be writing it
    ::unlink(entry.c_str());
  }
}

ShellSettings load_settings() {
  auto path = settings_path();
  if (!path) return default_settings();
  // Without a start time, leftovers cannot be told from a save in progress, so none are removed.
  if (auto started = platform::process_start_time()) remove_stale_settings_temporaries(*path, *started);
  return load_settings_from(*path);
}

// ---------------------------------------------------------------- writing

std::string format_geometry_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Gives the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "null";
  std::string s(buf, end);
  // Keeps the number recognisable as floating-point: 100 gives "100" and becomes "100.0", while
  // "1e+30" has an `e` and stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string serialize_settings(const ShellSettings& s) {
  // Writes all fields in a fixed order. Unknown keys from an earlier file are not carried over,
  // because `ShellSettings` does not hold them.
  std::string out = "{\n";
  out += "  \"autostart\": ";
  out += s.autostart ? "true" : "false";
  out += ",\n  \"update_channel\": ";
  // Dumping the string adds the quotes and escapes. Bytes that are not UTF-8 become U+FFFD instead
  // of throwing, so the text passes the reader's UTF-8 check.
  out += SaxJson(s.update_channel).dump(-1, ' ', false, SaxJson::error_handler_t::replace);
  out += ",\n  \"main_window\": ";
  if (!s.main_window) {
    out += "null";
  } else {
    const WindowGeometry& g = *s.main_window;
    out += "{\n";
    out += "    \"x\": " + format_geometry_number(g.x) + ",\n";
    out += "    \"y\": " + format_geometry_number(g.y) + ",\n";
    out += "    \"width\": " + format_geometry_number(g.width) + ",\n";
    out += "    \"height\": " + format_geometry_number(g.height) + ",\n";
    out += std::string("    \"maximized\": ") + (g.maximized ? "true" : "false") + "\n";
    out += "  }";
  }
  out += "\n}";
  return out;
}

Status write_settings_file(const std::filesystem::path& path, const ShellSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows when the file is made
  // A reader (or the next start after a crash) sees either the old or the new whole text.
  return platform::write_file_atomically(path, serialize_settings(settings), 0644);
}

void save_settings(const ShellSettings& settings, vfw::App&) {
  // The path is looked up anew on each save. No folder, a blocked file and a failed write all end
  // quietly.
  auto path = settings_path();
  if (!path) return;
  // A file that exists but could not be read keeps its text for the whole run.
  if (writes_blocked(*path)) return;
  (void)write_settings_file(*path, settings);
}

}  // namespace vmr
