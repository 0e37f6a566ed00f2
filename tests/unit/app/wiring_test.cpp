// The wiring of the areas: every slot of every hook record is filled at set-up, and the one
// check that finds a slot left empty names it.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "bridge/bridge.hpp"
#include "common/slots.hpp"
#include "console/console.hpp"
#include "navigation/navigation.hpp"
#include "routes/routes.hpp"
#include "signin/signin_context.hpp"
#include "signout/signout.hpp"
#include "tray/tray.hpp"
#include "updates/updates.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

// Exercises records made of named slots at three points: empty, filled, and not handed to the app
// at all. ThreeSlots drives unfilled_slots by hand, with call types that differ in arguments and
// result. The later tests look records up in a vfw::App, first one that set-up has wired and then
// one built without it.
struct ThreeSlots {
  Slot<void()> first{"first"};
  Slot<int(int)> second{"second"};
  Slot<std::string(const std::string&)> third{"third"};
};

// Looks the record up by type; name only labels the output. A failed ASSERT leaves this helper
// alone, so the caller goes on to check its next record.
template <class Record>
void expect_filled(vfw::App& app, const char* name) {
  auto record = app.find_managed_state<Record>();
  ASSERT_TRUE(record) << name << " is not managed";
  EXPECT_TRUE(unfilled_slots(*record, name).empty()) << name;
}

}  // namespace

TEST(Slots, TheCheckNamesEverySlotLeftEmpty) {
  ThreeSlots r;
  // Each entry is the given record name, a dot and the slot's own name, listed in the order of
  // declaration.
  EXPECT_EQ(unfilled_slots(r, "ThreeSlots"),
            (std::vector<std::string>{"ThreeSlots.first", "ThreeSlots.second", "ThreeSlots.third"}));
  r.second = [](int x) { return x + 1; };
  EXPECT_EQ(unfilled_slots(r, "ThreeSlots"), (std::vector<std::string>{"ThreeSlots.first", "ThreeSlots.third"}));
  EXPECT_EQ(r.second(41), 42);
  r.first = [] {};
  r.third = [](const std::string& s) { return s + "!"; };
  EXPECT_TRUE(unfilled_slots(r, "ThreeSlots").empty());
  // A copy keeps the names and the calls.
  const ThreeSlots copy = r;
  EXPECT_EQ(copy.third("x"), "x!");
  EXPECT_STREQ(copy.third.name(), "third");
}

TEST(Wiring, SetUpFillsEverySlotOfEveryHookRecord) {
  ShellFixture s;
  expect_filled<NavigationHooks>(*s.app, "NavigationHooks");
  expect_filled<RouteHooks>(*s.app, "RouteHooks");
  expect_filled<TrayHooks>(*s.app, "TrayHooks");
  expect_filled<ConsoleHooks>(*s.app, "ConsoleHooks");
  expect_filled<SignInHooks>(*s.app, "SignInHooks");
  expect_filled<BridgeHooks>(*s.app, "BridgeHooks");
  expect_filled<SignOutHooks>(*s.app, "SignOutHooks");
  expect_filled<UpdateHooks>(*s.app, "UpdateHooks");
}

TEST(SlotsDeathTest, ReadingARecordSetUpDidNotManageStopsNamingIt) {
  // The threadsafe style starts the test program afresh for the child, which repeats the lines
  // above EXPECT_EXIT before it reaches the failing call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto context = build_shell_context(kBuiltInConsoleUrl);
  ASSERT_TRUE(context);
  vfw::Builder builder;
  auto app = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                           vfw::headless::make_recording_facilities());
  ASSERT_TRUE(app);
  // No set-up ran: no hook record is managed.
  EXPECT_EXIT((void)hooks_of<TrayHooks>(**app), ::testing::ExitedWithCode(101), "hook record not managed: `TrayHooks`");
  (*app)->manage(std::make_shared<TrayHooks>());
  // An empty record is enough here: hooks_of needs it managed, not filled, and an unset slot still
  // knows its name.
  EXPECT_STREQ(hooks_of<TrayHooks>(**app).quit.name(), "quit");
}
