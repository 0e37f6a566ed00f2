/*
 * Answers folder queries from the map: an absent entry or non-empty error text fails, otherwise
 * the path is returned.
 */
#include "platform/fake/known_folders.hpp"

namespace vmr::platform {

Result<std::filesystem::path> FakeKnownFolders::get(Folder f) const {
  auto it = values_.find(f);
  if (it == values_.end()) return fail_text("folder not set");
  if (!it->second.error.empty()) return fail_text(it->second.error);
  return it->second.path;
}

}  // namespace vmr::platform
