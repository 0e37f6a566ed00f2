#pragma once
// The scripts the notification facility and the external opener add to every page of a window.
//
// Each script is built for its window when the window is created, with the permission check's
// answer for that window written into it: a page learns at once, before its own first line
// runs, whether it may use the facility, and never has to wait for an answer. The answer is
// only what the page is told; every call the script makes is judged again by the permission
// check like any other page call.
#include <string>
#include <vector>

#include "framework/acl.hpp"

namespace vfw {

// What the permission check answers for one command key to the pages of one window: whether
// pages of the local asset origin are admitted, and the origins of the remote pages admitted
// whole (a remote grant of the form "<origin>/*" with nothing denied remotely; any other remote
// grant leaves its pages told "no", while their calls are still judged by the check itself).
struct PageGrant {
  bool local = false;
  std::vector<std::string> remote_origins;
  bool operator==(const PageGrant&) const = default;
};

PageGrant page_grant(const AclTable& acl, const std::string& key, const std::string& window_label);

// Replaces the page's web notification interface: `Notification.permission` reads "granted"
// where the grant admits the page and "denied" elsewhere, `requestPermission()` resolves to that
// without asking anyone, and a notification made where it is granted goes to the notification
// facility ("notification|notify") with the page's title and body.
std::string notification_page_script(const PageGrant& grant);

// Where the grant admits the page: a left click the page has not cancelled, without Alt or the
// Super key, on a link whose target is "_blank", or on any link while Ctrl or Shift is held,
// with a link of scheme http, https, mailto or tel, is cancelled and becomes a request to the
// external opener ("opener|open_url"). Links are read as the engine reads them: HTML and SVG
// links alike (an SVG link's href, else its xlink:href), the address resolved against the
// document's base address, the target the link's own or else the document's <base target>.
// The click is judged once the page's own handlers have run, also when one of them stopped its
// propagation: only a click the page cancelled is left to the page. (WebKitGTK does not report
// the Super key to pages, so a Super-click there reads as a plain click.) Where the grant does
// not admit the page the script does nothing, and the click keeps its default action.
std::string link_opener_page_script(const PageGrant& grant);

// The facilities' page scripts for the pages of window `label`, in the order the facilities
// add them: notifications first, then the external opener (each only when registered).
std::vector<std::string> facility_page_scripts(const AclTable& acl, const std::string& label, bool notifications,
                                               bool opener);

}  // namespace vfw
