#pragma once
// In-memory known folders for tests: each folder is a set path or an error text.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/known_folders.hpp"

namespace vmr::platform {

class FakeKnownFolders final : public KnownFolders {
 public:
  enum class Folder { roaming_app_data, local_app_data, downloads, temp, program_dir, resource_dir };

  // Every folder starts unresolved ("not set").
  void set(Folder f, std::filesystem::path p) { values_[f] = Entry{std::move(p), {}}; }
  void set_error(Folder f, std::string text) { values_[f] = Entry{{}, std::move(text)}; }

 private:
  struct Entry {
    std::filesystem::path path;
    std::string error;  // non-empty: the query fails with this text
  };
  Result<std::filesystem::path> get(Folder f) const;
  Result<std::filesystem::path> roaming_app_data_impl() const override { return get(Folder::roaming_app_data); }
  Result<std::filesystem::path> local_app_data_impl() const override { return get(Folder::local_app_data); }
  Result<std::filesystem::path> downloads_impl() const override { return get(Folder::downloads); }
  Result<std::filesystem::path> temp_impl() const override { return get(Folder::temp); }
  Result<std::filesystem::path> program_dir_impl() const override { return get(Folder::program_dir); }
  Result<std::filesystem::path> resource_dir_impl() const override { return get(Folder::resource_dir); }
  std::map<Folder, Entry> values_;
};

}  // namespace vmr::platform
