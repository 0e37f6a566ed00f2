#include "downloads/handle_download.hpp"

#include <optional>

#include "common/diag.hpp"
#include "downloads/download_name.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace vmr {

namespace {

std::string fill(std::string_view pattern, std::string_view value) {
  std::string s(pattern);
  if (auto at = s.find("{}"); at != std::string::npos) s.replace(at, 2, value);
  return s;
}

// A file name as text: every byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string name_as_text(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 1;
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= bytes.size() && platform::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void on_started(vfw::DownloadEvent& ev, DownloadsInProgress& downloads, const platform::KnownFolders& folders) {
  const std::string name = safe_download_name(download_source_name(ev.destination, ev.url));
  auto chosen = choose_download_path(download_folder(folders), name);
  if (!chosen) {
    // Nowhere to save it without overwriting a file: the web view ends it as not finished.
    shell_log("下载：找不到可用的保存位置（" + chosen.error().text() + "）");
    ev.destination.reset();
    return;
  }
  ev.destination = chosen->path;
  // A path made here as an empty file (every plain and numbered name was taken) is ours to fill.
  ev.overwrite = chosen->created;
  downloads.with([&](std::map<std::string, std::string>& m) { m[ev.url] = chosen->path.string(); });
}

void on_finished(const vfw::DownloadEvent& ev, DownloadsInProgress& downloads, const NotifyText& notify) {
  std::optional<std::string> recorded = downloads.with([&](std::map<std::string, std::string>& m) {
    std::optional<std::string> path;
    if (auto it = m.find(ev.url); it != m.end()) {
      path = std::move(it->second);
      m.erase(it);
    }
    return path;
  });
  std::optional<fs::path> path = ev.destination;
  if (!path && recorded) path = fs::path(*recorded);
  const std::string name = path ? name_as_text(path->filename().string()) : "";
  if (notify) notify(fill(ev.success ? kDownloadSaved : kDownloadNotFinished, name));
}

}  // namespace

bool handle_download(vfw::DownloadEvent& ev, DownloadsInProgress& downloads,
                     const platform::KnownFolders& folders, const NotifyText& notify) {
  if (ev.kind == vfw::DownloadEvent::Kind::Requested) on_started(ev, downloads, folders);
  else on_finished(ev, downloads, notify);
  return true;
}

}  // namespace vmr
