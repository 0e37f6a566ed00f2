#pragma once
// The updater's HTTP: the release manifest and the package download, with the limits of the
// updater's options. The environment's proxy settings are followed, a download host may hand over
// to a mirror (at most 5 redirects; an https address never leaves https), compressed answers are
// taken, and a body over the limit is refused (by its declared length before it is read).
#include <filesystem>
#include <string>

#include "framework/types.hpp"
#include "framework/updater.hpp"

namespace vfw::update_detail {

// The body of the manifest (a 200 answer within the manifest's limits).
Result<std::string> fetch_manifest(const UpdaterOptions& o);

// Downloads the package into `file` (made here) within the options' limits: its size, the time
// without a byte, the time in all.
Status download_package(const std::string& url, const UpdaterOptions& o, const std::filesystem::path& file);

}  // namespace vfw::update_detail
