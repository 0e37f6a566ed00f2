// Signing out from the tray's menu item.
#include <gtest/gtest.h>

#include "support/shell_fixture.hpp"
#include "tray/tray.hpp"

using namespace vmr;
using vmr::test::ShellFixture;

TEST(TrayMenu, SignOutWithoutSessionShowsTheMainWindow) {
  ShellFixture rig;
  rig.store->stored = true;  // the item is enabled only so that it can be chosen
  sync_sign_out_item(*rig.app);
  ASSERT_TRUE(rig.tray_state().items[7].enabled);
  rig.store->stored = false;
  ASSERT_TRUE(rig.tray()->user_choose("sign_out"));
  rig.harness->on_ui([] {});
  bool visible = false;
  rig.harness->on_ui([&] { visible = rig.harness->backend().window("main")->state().visible; });
  EXPECT_TRUE(visible);
}
