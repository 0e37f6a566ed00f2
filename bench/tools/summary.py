#!/usr/bin/env python3
"""Prints bench/run.sh's table: min/median/max of each figure and the ratio of the medians.

Input: lines "<who> <figure> <value>" (who: companion or floor)."""
import statistics
import sys
from collections import defaultdict

values = defaultdict(list)
with open(sys.argv[1]) as f:
    for line in f:
        parts = line.split()
        if len(parts) != 3:
            continue
        try:
            values[(parts[0], parts[1])].append(float(parts[2]))
        except ValueError:
            pass

# (row title, companion figure, floor figure, unit); a floor figure of None shows no floor.
ROWS = [
    ("start -> window mapped", "mapped_ms", "shown_mapped_ms", "ms"),
    ("start -> page painted", "painted_ms", "shown_painted_ms", "ms"),
    ("  floor program: mapped", None, "mapped_ms", "ms"),
    ("  floor program: painted", None, "painted_ms", "ms"),
    ("  floor program: its load-finished", None, "load_finished_ms", "ms"),
    ("RSS shown: UI process", "rss_ui_kb", "shown_rss_ui_kb", "MB"),
    ("RSS shown: web process", "rss_web_kb", "shown_rss_web_kb", "MB"),
    ("RSS shown: network process", "rss_net_kb", "shown_rss_net_kb", "MB"),
    ("  floor program: its UI RSS", None, "rss_self_kb", "MB"),
    ("  floor program: its children's RSS", None, "rss_children_kb", "MB"),
    ("RSS hidden: UI process", "hidden_rss_ui_kb", "hidden_rss_ui_kb", "MB"),
    ("RSS hidden: web process", "hidden_rss_web_kb", "hidden_rss_web_kb", "MB"),
    ("idle shown: UI CPU", "idle_shown_cpu_ui_pct", "idle_shown_cpu_ui_pct", "%"),
    ("idle shown: web CPU", "idle_shown_cpu_web_pct", "idle_shown_cpu_web_pct", "%"),
    ("idle shown: UI wakeups", "idle_shown_wakeups_ui_s", "idle_shown_wakeups_ui_s", "/s"),
    ("idle shown: web wakeups", "idle_shown_wakeups_web_s", "idle_shown_wakeups_web_s", "/s"),
    ("  floor with a clock: UI CPU", None, "idle_ticker_cpu_ui_pct", "%"),
    ("  floor with a clock: web CPU", None, "idle_ticker_cpu_web_pct", "%"),
    ("  floor with a clock: UI wakeups", None, "idle_ticker_wakeups_ui_s", "/s"),
    ("  floor with a clock: web wakeups", None, "idle_ticker_wakeups_web_s", "/s"),
    ("idle hidden: UI CPU", "idle_hidden_cpu_ui_pct", "idle_hidden_cpu_ui_pct", "%"),
    ("idle hidden: web CPU", "idle_hidden_cpu_web_pct", "idle_hidden_cpu_web_pct", "%"),
    ("idle hidden: UI wakeups", "idle_hidden_wakeups_ui_s", "idle_hidden_wakeups_ui_s", "/s"),
    ("idle hidden: web wakeups", "idle_hidden_wakeups_web_s", "idle_hidden_wakeups_web_s", "/s"),
    ("page -> native -> page call", "page_call_ms", "shown_page_call_ms", "ms"),
    ("local window: page call", "local_page_call_ms", "shown_page_call_ms", "ms"),
    ("core_call (floor: direct request)", "core_call_ms", "direct_ms", "ms"),
    ("core_call - local page call (direct)", "core_call_over_page_call_ms", "direct_ms", "ms"),
    ("quit, shown (SIGTERM -> exit)", "quit_ms", "shown_quit_ms", "ms"),
    ("quit, hidden", "hidden_quit_ms", "hidden_quit_ms", "ms"),
]
for policy in ("default", "never", "always"):
    for role in ("ui", "web"):
        ROWS.append((f"floor spinner, {policy}: {role} CPU", None, f"idle_spinner_{policy}_cpu_{role}_pct", "%"))


def scaled(v, unit):
    return v / 1024 if unit == "MB" else v


def cell(vs, unit):
    if not vs:
        return "-", None
    vs = [scaled(v, unit) for v in vs]
    med = statistics.median(vs)
    fmt = "{:.2f}" if unit in ("%", "ms") and med < 10 else "{:.1f}"
    if len(vs) == 1:
        return fmt.format(med), med
    return f"{fmt.format(min(vs))} / {fmt.format(med)} / {fmt.format(max(vs))}", med


print(f"{'figure (min / median / max)':38} {'unit':4} {'companion':>28} {'floor':>28} {'ratio':>6}")
for title, mine, floor, unit in ROWS:
    # core_call is set against the companion's own direct request.
    floor_who = "companion" if floor == "direct_ms" else "floor"
    c_text, c_med = cell(values.get(("companion", mine), []) if mine else [], unit)
    f_text, f_med = cell(values.get((floor_who, floor), []) if floor else [], unit)
    if c_text == "-" and f_text == "-":
        continue
    ratio = f"{c_med / f_med:.2f}" if c_med is not None and f_med else "-"
    print(f"{title:38} {unit:4} {c_text:>28} {f_text:>28} {ratio:>6}")
