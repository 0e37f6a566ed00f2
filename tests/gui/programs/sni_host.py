#!/usr/bin/python3
"""The desktop's side of the tray protocol, for the tray test: a private session bus, a small
org.kde.StatusNotifierWatcher and a host that reads the companion's item and its menu and
drives them as a panel would.

    sni_host.py <case> <gui_tray_sni> [args...]

Cases:
  main      the watcher appears after the companion (the X11 icon stands in until then); the
            item's properties, icon, tooltip and menu; their change with the core's status;
            Activate (with odd coordinates) reveals the main window; odd calls and unknown
            menu ids are refused without harm; the watcher goes and comes back (the X11 icon
            stands in, then the item registers again); ContextMenu opens the GTK menu; the
            menu's "clicked" on quit ends it.
  bus-gone  the bus itself goes away under a registered item: the X11 icon takes over, the
            program lives on and quits through its GTK menu.

Writes "ok: ..." and "FAIL: ..." lines and the companion's own lines to standard error; ends
with 0 only when every check held and the companion ended with code 0.
"""
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

TOOLTIP_ONLINE = "Velmora · 这台电脑在线"
TOOLTIP_RED = "Velmora · 需要处理"
TOOLTIP_PAUSED = "Velmora · 已暂停接收任务"
GREEN, RED = (0x16, 0xA3, 0x4A), (0xDC, 0x26, 0x26)
LABELS = ["新建内容", "打开Velmora", "刷新控制台", "打开这台电脑", None, "暂停接收任务", None, "退出登录", "退出Velmora"]

failures = 0


def log(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def check(cond, what):
    global failures
    if cond:
        log("ok: " + what)
    else:
        failures += 1
        log("FAIL: " + what)
    return cond


def wait_until(cond, seconds):
    """Runs the main context until cond() holds or the time is up; answers cond()."""
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        ctx.iteration(False)
        time.sleep(0.02)
    return cond()


def drain():
    """Dispatches what has already arrived (signals of earlier changes)."""
    ctx = GLib.MainContext.default()
    while ctx.pending():
        ctx.iteration(False)


class Companion:
    """The program under test, with its standard error read line by line."""

    def __init__(self, argv, bus_address):
        env = dict(os.environ)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_address
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            log("| " + line)
            with self.lock:
                self.lines.append(line)

    def seen(self, pred):
        with self.lock:
            return [l for l in self.lines if pred(l)]

    def last(self, prefix):
        got = self.seen(lambda l: l.startswith(prefix))
        return got[-1] if got else None

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()


class Watcher:
    """A StatusNotifierWatcher that records who registered."""

    def __init__(self, bus):
        self.bus = bus
        self.registrations = []  # (sender, service)
        self.node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.object_id = bus.register_object("/StatusNotifierWatcher", self.node.interfaces[0], self._call,
                                             self._get, None)
        self.own_id = 0
        self.owned = False

    def appear(self):
        self.owned = False

        def acquired(*_):
            self.owned = True
        self.own_id = Gio.bus_own_name_on_connection(self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, None)
        return wait_until(lambda: self.owned, 10)

    def go(self):
        Gio.bus_unown_name(self.own_id)
        self.own_id = 0
        self.owned = False

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.registrations.append((sender, params.unpack()[0]))
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (params.unpack()[0],)))
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s for _, s in self.registrations])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


def call(bus, name, path, iface, method, args, reply_type=None):
    return bus.call_sync(name, path, iface, method, args,
                         GLib.VariantType.new(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def error_of(fn):
    try:
        fn()
    except GLib.Error as e:
        return e
    return None


def item_props(bus, name):
    (props,) = call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})").unpack()
    return props


def dot_colour(props):
    """The (w, h, (r, g, b, a)) of the icon's first pixmap at the status dot's centre."""
    pixmaps = props.get("IconPixmap") or []
    if not pixmaps:
        return None
    w, h, data = pixmaps[0]
    data = bytes(data)
    if len(data) != w * h * 4:
        return (w, h, None)
    r_dot, ring = 0.24 * w, 0.06 * w
    x, y = int(w - r_dot - ring), int(h - r_dot - ring)
    a, r, g, b = data[(y * w + x) * 4:(y * w + x) * 4 + 4]  # ARGB, network byte order
    return (w, h, (r, g, b, a))


def menu_layout(bus, name):
    (revision, (root_id, root_props, children)) = call(
        bus, name, "/MenuBar", MENU_IFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    return [(cid, props) for (cid, props, _) in children]


def layout_when_ready(bus, name):
    got = []

    def ready():
        try:
            got[:] = [menu_layout(bus, name)]
            return len(got[0]) > 0
        except GLib.Error:
            return False
    wait_until(ready, 20)
    return got[0] if got else []


def sim_state(core_line, body):
    _, url, token = core_line.split(" ")
    req = urllib.request.Request(url + "/__sim/state", data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.status


def start_bus():
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE)
    address = daemon.stdout.readline().decode().strip()
    if not address:
        log("FAIL: the private session bus did not start")
        sys.exit(1)
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    bus.set_exit_on_close(False)
    return daemon, address, bus


def faces_line(comp):
    return comp.last("faces ")


def wait_faces(comp, x11, item, seconds=30):
    want = "faces x11=%d item=%d " % (x11, item)
    return wait_until(lambda: (faces_line(comp) or "").startswith(want), seconds)


def never_both(comp):
    return not comp.seen(lambda l: l.startswith("faces x11=1 item=1"))


def finish(comp):
    try:
        code = comp.proc.wait(timeout=40)
    except subprocess.TimeoutExpired:
        comp.proc.kill()
        code = comp.proc.wait()
        check(False, "the companion ended after quit")
    return code


def case_main(argv):
    daemon, address, bus = start_bus()
    watcher = Watcher(bus)
    comp = Companion(argv, address)
    try:
        # No watcher yet: the X11 icon is the tray's face.
        check(wait_faces(comp, 1, 0, 60), "without a watcher the X11 icon shows")
        # A watcher appears: the item registers and the X11 icon steps back.
        check(watcher.appear(), "the watcher owns its name")
        check(wait_until(lambda: len(watcher.registrations) == 1, 20), "the item registered when the watcher appeared")
        sender, service = watcher.registrations[0] if watcher.registrations else ("", "")
        check(service.startswith("org.kde.StatusNotifierItem-%d-" % comp.proc.pid),
              "the item registers its own name (%s)" % service)
        try:
            (owner,) = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetNameOwner", GLib.Variant("(s)", (service,)), "(s)").unpack()
        except GLib.Error:
            owner = None
        check(owner == sender, "the registered name belongs to the caller")
        check(wait_faces(comp, 0, 1), "with the item registered the X11 icon is hidden")

        # The item as a host reads it.
        check(wait_until(lambda: comp.last("core http") is not None, 60), "the core is ready")
        core = comp.last("core http")
        changes = {"NewIcon": 0, "NewToolTip": 0}

        def on_signal(conn, sender_name, path, iface, signal, params):
            if signal in changes:
                changes[signal] += 1
        bus.signal_subscribe(sender, ITEM_IFACE, None, "/StatusNotifierItem", None, Gio.DBusSignalFlags.NONE, on_signal)
        props = {}

        def tooltip_is(text):
            props.clear()
            props.update(item_props(bus, service))
            return props["ToolTip"][2] == text
        # The simulator starts with something to handle (red); a healthy core shows green.
        check(sim_state(core, {"state": "online", "tray": "green"}) == 200, "the simulator turns green")
        check(wait_until(lambda: tooltip_is(TOOLTIP_ONLINE), 60), "the tooltip reads %s" % TOOLTIP_ONLINE)
        check(props.get("Id") == "com.velmora.helper-main", "Id (%r)" % props.get("Id"))
        check(props.get("Title") == "Velmora", "Title (%r)" % props.get("Title"))
        check(props.get("Status") == "Active", "Status Active")
        check(props.get("Category") == "ApplicationStatus", "Category")
        check(props.get("ItemIsMenu") is False, "ItemIsMenu is false")
        check(props.get("Menu") == "/MenuBar", "the menu's object path")
        check(dot_colour(props) == (64, 64, GREEN + (255,)), "the icon is 64 x 64 ARGB with the green dot (%r)"
              % (dot_colour(props),))

        layout = layout_when_ready(bus, service)
        check(len(layout) == len(LABELS), "nine menu entries (%d)" % len(layout))
        ids = {}
        for (cid, p), label in zip(layout, LABELS):
            if label is None:
                check(p.get("type") == "separator", "entry %d is a separator" % cid)
            else:
                check(p.get("label") == label, "entry %d reads %s (%r)" % (cid, label, p.get("label")))
                ids[label] = cid
        entries = dict(layout)
        pause = entries.get(ids.get("暂停接收任务"), {})
        check(pause.get("toggle-type") == "checkmark" and pause.get("toggle-state", 0) == 0,
              "pause is an unchecked check item (%r)" % pause)
        check(entries.get(ids.get("退出登录"), {}).get("enabled") is False, "sign-out is disabled")
        check(entries.get(ids.get("退出Velmora"), {}).get("enabled", True) is True, "quit is enabled")

        # The core's status changes colour: the icon and tooltip follow, with their signals.
        check(sim_state(core, {"state": "online", "tray": "red"}) == 200, "the simulator turns red")
        drain()  # the signals of the change to green are counted before the count starts again
        changes.update({"NewIcon": 0, "NewToolTip": 0})
        check(wait_until(lambda: tooltip_is(TOOLTIP_RED), 30), "the tooltip follows to %s" % TOOLTIP_RED)
        check(dot_colour(props) == (64, 64, RED + (255,)), "the icon's dot turns red (%r)" % (dot_colour(props),))
        check(wait_until(lambda: changes["NewIcon"] >= 1 and changes["NewToolTip"] >= 1, 10),
              "NewIcon and NewToolTip were sent (%r)" % changes)
        # Paused: the check item's mark follows in the exported menu.
        check(sim_state(core, {"state": "paused", "tray": "green"}) == 200, "the simulator pauses")
        check(wait_until(lambda: tooltip_is(TOOLTIP_PAUSED), 30), "the tooltip follows to %s" % TOOLTIP_PAUSED)
        check(wait_until(lambda: dict(menu_layout(bus, service)).get(ids.get("暂停接收任务"), {}).get("toggle-state") == 1,
                         10), "the pause item is checked in the exported menu")

        # Activate, with coordinates no screen has, reveals the main window.
        check(wait_until(lambda: comp.last("main window") == "main window hidden", 30), "the main window starts hidden")
        call(bus, service, "/StatusNotifierItem", ITEM_IFACE, "Activate", GLib.Variant("(ii)", (-2**31, 2**31 - 1)))
        check(wait_until(lambda: comp.last("main window") == "main window visible", 30), "Activate revealed the main window")
        call(bus, service, "/StatusNotifierItem", ITEM_IFACE, "SecondaryActivate", GLib.Variant("(ii)", (5, 5)))
        call(bus, service, "/StatusNotifierItem", ITEM_IFACE, "Scroll", GLib.Variant("(is)", (3, "sideways")))

        # Odd calls a host might send are refused by the item, and it goes on answering.
        bad_id = error_of(lambda: call(bus, service, "/MenuBar", MENU_IFACE, "Event",
                                       GLib.Variant("(isvu)", (987654, "clicked", GLib.Variant("s", ""), 0))))
        check(bad_id is not None, "a click on an unknown menu id is refused (%s)" % bad_id)
        bad_method = error_of(lambda: call(bus, service, "/StatusNotifierItem", ITEM_IFACE, "Explode", None))
        check(bad_method is not None, "an unknown method is refused")
        bad_args = error_of(lambda: call(bus, service, "/StatusNotifierItem", ITEM_IFACE, "Activate",
                                         GLib.Variant("(s)", ("here",))))
        check(bad_args is not None, "Activate with wrong arguments is refused")
        check(item_props(bus, service).get("Status") == "Active", "the item still answers")

        # The watcher goes away: the X11 icon stands in; it comes back: the item registers again.
        watcher.go()
        check(wait_faces(comp, 1, 0), "with the watcher gone the X11 icon shows again")
        check(watcher.appear(), "the watcher is back")
        check(wait_until(lambda: len(watcher.registrations) == 2, 20), "the item registered again")
        check(wait_faces(comp, 0, 1), "with the item registered again the X11 icon is hidden")
        check(watcher.registrations[-1][1] == service, "the same item name registered again")
        check(never_both(comp), "the X11 icon and the item were never shown at once")

        # A host that asks the item to open its menu itself gets the same menu, even with
        # coordinates no screen has.
        call(bus, service, "/StatusNotifierItem", ITEM_IFACE, "ContextMenu", GLib.Variant("(ii)", (-7, 99999)))
        check(wait_until(lambda: " menu=1 " in (faces_line(comp) or ""), 20), "ContextMenu opened the tray menu")

        # The menu's "clicked" on quit ends the program (the open menu closes with it).
        quit_id = ids.get("退出Velmora", -1)
        call(bus, service, "/MenuBar", MENU_IFACE, "Event",
             GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("s", ""), 0)))
        code = finish(comp)
        check(code == 0, "the companion ended with code 0 (%d)" % code)
        check(wait_until(lambda: comp.seen(lambda l: l == "loop ended with 0"), 5), "the exit went through the event loop")
        return code
    finally:
        if comp.proc.poll() is None:
            comp.proc.kill()
        daemon.terminate()
        daemon.wait()


def case_bus_gone(argv):
    daemon, address, bus = start_bus()
    watcher = Watcher(bus)
    check(watcher.appear(), "the watcher owns its name")
    comp = Companion(argv, address)
    try:
        check(wait_until(lambda: len(watcher.registrations) == 1, 60), "the item registered")
        check(wait_faces(comp, 0, 1), "with the item registered the X11 icon is hidden")
        check(wait_until(lambda: comp.last("core http") is not None, 60), "the core is ready")
        # The session bus ends under the program.
        daemon.terminate()
        daemon.wait()
        check(wait_faces(comp, 1, 0), "with the bus gone the X11 icon takes over")
        check(comp.proc.poll() is None, "the program lives on without its bus")
        check(never_both(comp), "the X11 icon and the item were never shown at once")
        comp.send("quit")
        code = finish(comp)
        check(code == 0, "the companion ended with code 0 (%d)" % code)
        return code
    finally:
        if comp.proc.poll() is None:
            comp.proc.kill()
        if daemon.poll() is None:
            daemon.terminate()
            daemon.wait()


def main():
    case, argv = sys.argv[1], sys.argv[2:]
    code = {"main": case_main, "bus-gone": case_bus_gone}[case](argv)
    log("%d failed checks" % failures)
    sys.exit(0 if failures == 0 and code == 0 else 1)


if __name__ == "__main__":
    main()
