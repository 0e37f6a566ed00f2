#pragma once
// The main window's download hook: every download is saved under a safe name in the user's
// Downloads folder, recorded while it runs, and announced by a notification when it ends.
#include <functional>
#include <map>
#include <string>

#include "common/locked.hpp"
#include "framework/window.hpp"
#include "platform/known_folders.hpp"

namespace vmr {

inline constexpr const char* kDownloadSaved = "已保存到「下载」：{}";
inline constexpr const char* kDownloadNotFinished = "下载没有完成：{}";

// The downloads in progress: a download's URL text to the path chosen for it.
using DownloadsInProgress = Locked<std::map<std::string, std::string>>;

// Shows the text as a plain notification titled by the application.
using NotifyText = std::function<void(const std::string& text)>;

// Runs on the UI thread for each event of a download of the main window.
// Requested: picks a free path in the Downloads folder for the safe name (the path the event
// carries from then on) and records it. Finished: forgets the record and notifies whether the
// file was saved, naming the file of the event's path or else of the recorded one.
// Always answers true: the hook never stops a download.
bool handle_download(vfw::DownloadEvent& ev, DownloadsInProgress& downloads,
                     const platform::KnownFolders& folders, const NotifyText& notify);

}  // namespace vmr
