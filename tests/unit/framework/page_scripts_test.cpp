// The notification and link-opener scripts every page gets: what each window's pages are told
// by the permission sets, and the notification facility's one command.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "framework/page_scripts.hpp"
#include "support/ipc_test_support.hpp"

using namespace ipc_test;
using vfw::Json;
using vfw::PageGrant;

namespace {

// Checks two stages of telling a page what it may do: working out a grant from a permission table,
// and writing that grant into the scripts each window receives. The grant tests call page_grant
// directly, on the built-in table or on small tables made here. The script tests build a whole
// application, open a "local" and a "main" window under the headless harness and read back what
// each was given. The last test sends real commands through the harness and compares the answers
// with what a recording notifier kept.
vfw::AclTable product_table() { return vmr::build_shell_context(vmr::kBuiltInConsoleUrl)->acl; }

// A table granting `key` in window "main" to the remote pages of each `allow` pattern, and
// denying it to those of each `deny` pattern.
vfw::AclTable remote_table(const std::string& key, const std::vector<std::string>& allow,
                           const std::vector<std::string>& deny = {}) {
  // Both loops file their entries under the one `key`, so an allow and a deny for the same command
  // meet in the same lookup. The window pattern is fixed to "main", which lets a test ask about
  // any other window and expect nothing.
  vfw::AclTable t;
  for (const auto& p : allow) {
    vfw::AclEntry e;
    e.context = vfw::AclEntry::Context::Remote;
    e.remote_pattern = p;
    e.window_pattern = "main";
    t.add(key, e);
  }
  for (const auto& p : deny) {
    vfw::AclEntry e;
    e.context = vfw::AclEntry::Context::Remote;
    e.remote_pattern = p;
    e.window_pattern = "main";
    e.deny = true;
    t.add(key, e);
  }
  return t;
}

// The application with the notification facility and the external opener registered.
vfw::AppHandle app_with_page_facilities() {
  // The context is moved into the build, so it can't be used afterwards. The recording facilities
  // stand in for the desktop's, which lets a test read what would have been shown.
  auto context = vmr::build_shell_context(vmr::kBuiltInConsoleUrl);
  EXPECT_TRUE(context);
  vfw::Builder builder;
  builder.notification().opener();
  auto app = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                           vfw::headless::make_recording_facilities());
  EXPECT_TRUE(app);
  return *app;
}

// Windows are created on the UI thread. The ASSERTs sit inside the lambda, so a failure leaves
// only the lambda: "main" is then not created, but the calling test carries on. Only "main" gets
// an init script, to tell a window's own scripts from the framework's.
void create_both_windows(vfw::headless::HeadlessHarness& h, const vfw::AppHandle& app) {
  h.on_ui([&] {
    vfw::WindowBuild local;
    local.label = "local";
    local.page = vfw::PageTarget::local("index.html");
    ASSERT_TRUE(app->create_window(local));
    vfw::WindowBuild main;
    main.label = "main";
    main.page = vfw::PageTarget::local("shell.html");
    main.init_scripts = {"/* the window's own */"};
    ASSERT_TRUE(app->create_window(main));
  });
}

}  // namespace

// The origins are expected to be empty in every row, so a remote page gets no yes from the
// built-in table for these two commands. The "elsewhere" row shows that a label outside the
// table's windows gets a no rather than a default yes.
TEST(PageGrants, FollowThePermissionSetsOfEachWindow) {
  const auto table = product_table();
  struct Case {
    const char* key;
    const char* window;
    bool local;
  };
  // Notifications and the opener: the local window's pages only; the main window's pages (shell
  // page and console alike) are told no.
  const Case cases[] = {
      {"notification|notify", "local", true},
      {"notification|notify", "main", false},
      {"opener|open_url", "local", true},
      {"opener|open_url", "main", false},
      {"notification|notify", "elsewhere", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vfw::page_grant(table, c.key, c.window), (PageGrant{c.local, {}})) << c.key << " / " << c.window;
  }
}

TEST(PageGrants, RemotePagesAreToldYesOnlyForAnOriginAdmittedWhole) {
  const std::string key = "notification|notify";
  struct Case {
    std::string name;
    vfw::AclTable table;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"every page of one origin", remote_table(key, {"https://console.example.com/*"}), {"https://console.example.com"}},
      {"a port kept", remote_table(key, {"http://127.0.0.1:8080/*"}), {"http://127.0.0.1:8080"}},
      {"a wildcard host", remote_table(key, {"https://*.example.com/*"}), {}},
      {"some paths only", remote_table(key, {"https://console.example.com/app/*"}), {}},
      {"an odd spelling of the host", remote_table(key, {"https://CONSOLE.example.com/*"}), {}},
      {"something denied remotely",
       remote_table(key, {"https://console.example.com/*"}, {"https://console.example.com/admin/*"}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vfw::page_grant(c.table, key, "main"), (PageGrant{false, c.origins})) << c.name;
    // The same table is asked about a window its entries don't name; the answer must be the
    // default grant, with neither local pages nor origins.
    EXPECT_EQ(vfw::page_grant(c.table, key, "local"), PageGrant{}) << c.name << ": another window";
  }
}

TEST(PageScripts, EachWindowGetsBothScriptsWithItsOwnAnswerAfterTheBridge) {
  auto app = app_with_page_facilities();
  {
    vfw::headless::HeadlessHarness h(app);
    create_both_windows(h, app);
    auto build = [&](const std::string& label) {
      vfw::WindowBuild b;
      // The window's state is read on the UI thread and copied out, so the checks below work on a
      // private copy.
      h.on_ui([&] { b = h.backend().window(label)->state().build; });
      return b;
    };
    // The grant is compared as text inside the script, so key order and spacing count: a change in
    // how it is serialized fails here even if the JSON means the same.
    const std::string local_grant = R"({"local":true,"origins":[],"localPrefix":"vmr-app://localhost/"})";
    const std::string main_grant = R"({"local":false,"origins":[],"localPrefix":"vmr-app://localhost/"})";
    for (const auto& [label, grant] : {std::pair{"local", local_grant}, std::pair{"main", main_grant}}) {
      auto b = build(label);
      // The size is asserted first because the next lines index both entries. The order is fixed
      // too: notification script first, opener second.
      ASSERT_EQ(b.framework_scripts.size(), 2u) << label;
      EXPECT_NE(b.framework_scripts[0].find("Notification"), std::string::npos) << label;
      EXPECT_NE(b.framework_scripts[1].find("opener|open_url"), std::string::npos) << label;
      for (const auto& s : b.framework_scripts) EXPECT_NE(s.find("var grant = " + grant + ";"), std::string::npos) << label;
    }
    // The window's own scripts stay its own.
    EXPECT_EQ(build("main").init_scripts, std::vector<std::string>{"/* the window's own */"});
  }
  wait_sole_owner(app);
}

// The same two windows without the facilities registered: the scripts come with the facilities,
// not with the windows.
TEST(PageScripts, NoneWithoutTheFacilities) {
  auto app = make_app(nullptr);
  {
    vfw::headless::HeadlessHarness h(app);
    create_both_windows(h, app);
    h.on_ui([&] { EXPECT_TRUE(h.backend().window("local")->state().build.framework_scripts.empty()); });
  }
  wait_sole_owner(app);
}

TEST(PageNotifications, GoOutWithThePagesTitleFromTheLocalWindowOnly) {
  auto app = app_with_page_facilities();
  // The cast gives access to the recording fields; it is null if another kind of notifier was
  // installed, hence the ASSERT before any use.
  auto notifier = std::dynamic_pointer_cast<vfw::headless::RecordingNotifier>(app->facilities().impls.notifier);
  ASSERT_TRUE(notifier);
  {
    vfw::headless::HeadlessHarness h(app);
    auto r = h.invoke("local", kLocalPage, "notification|notify", R"({"title":"t","body":"<b>&"})");
    EXPECT_EQ(r.status, 200) << r.body;
    r = h.invoke("local", kLocalPage, "notification|notify", R"({"title":"only a title"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // A body may be left out but a title may not. The refusal comes back as a JSON string naming
    // the missing key, and nothing is recorded.
    r = h.invoke("local", kLocalPage, "notification|notify", R"({"body":"b"})");
    EXPECT_EQ(body_json(r), Json("command notification|notify missing required key title"));
    // Both the local shell page and the remote console page are refused in "main", so being a
    // local page is not enough: the window counts as well.
    for (const auto& page : {kShellPage, console_page()}) {
      r = h.invoke("main", page, "notification|notify", R"({"title":"t","body":"b"})");
      EXPECT_EQ(r.status, 403) << page;
      EXPECT_EQ(body_json(r), Json("Command notification|notify not allowed by ACL")) << page;
    }
    {
      // The lock covers only the switch and is dropped before the next invoke; if the notifier
      // took `mu` while showing, holding it here would block that call.
      std::lock_guard lk(notifier->mu);
      notifier->fail = true;
    }
    r = h.invoke("local", kLocalPage, "notification|notify", R"({"title":"t"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), Json("notification failed"));
  }
  std::lock_guard lk(notifier->mu);
  // Six commands were sent, but only the first two count as shown: one lacked a title, two were
  // forbidden and the last was made to fail.
  ASSERT_EQ(notifier->shown.size(), 2u);
  EXPECT_EQ(notifier->shown[0].title, "t");
  EXPECT_EQ(notifier->shown[0].body, "<b>&");  // as written: the notifier escapes for markup servers
  EXPECT_FALSE(notifier->shown[0].on_click);
  EXPECT_EQ(notifier->shown[1].title, "only a title");
  EXPECT_EQ(notifier->shown[1].body, "");
  wait_sole_owner(app);
}
