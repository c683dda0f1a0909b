#!/usr/bin/env python3
"""A reloaded page shows what its shell printed before, at 1000x600 and at
1600x1000: the workstream's shell prints 5,000 numbered lines, the page
reloads, and the terminal holds every one of them once and in order, then
what the shell prints after the reload below them. Keeps screenshots.

Usage: terminal_replay_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from window_road_e2e import SIZES, click_centre, resize, type_keys  # noqa: E402
from workstream_road_e2e import RoadPage, add_project, make_project, new_workstream, use_road_env  # noqa: E402

LINES = 5000
ENTER = "\ue007"

# Every line of the terminal in view, scrollback included; null when none is.
BUFFER = """
const p = window.__vantorelTerminalPanel;
if (!p) return null;
const b = p.terminal.buffer.active;
const rows = [];
for (let i = 0; i < b.length; i++) { const l = b.getLine(i); rows.push(l ? l.translateToString(true) : ''); }
return rows;
"""


def numbered(rows, mark):
    return [r for r in rows if re.fullmatch(r"%s-\d{5}" % mark, r)]


def replayed_after_reload(page, size, artifacts):
    driver = page.driver
    tag = "%dx%d" % size
    mark = "n%d" % size[0]
    expected = ["%s-%05d" % (mark, i) for i in range(1, LINES + 1)]
    click_centre(driver, "//*[@data-testid='workstream-view' and not(@hidden)]//button[@data-testid='tab-terminals']",
                 "the Terminals tab")
    wait_for("the shell's prompt", lambda: (lambda rows: rows and any(r.strip() for r in rows))(driver.execute(BUFFER)), 30)
    click_centre(driver, "//*[@data-testid='workstream-view' and not(@hidden)]//*[@data-testid='terminal-panel']",
                 "the terminal")
    # Only keys without Shift reach the shell as typed.
    type_keys(driver, "seq -f %s-%%05g 1 %d" % (mark, LINES) + ENTER)
    wait_for("the %d lines printed" % LINES, lambda: numbered(driver.execute(BUFFER) or [], mark) == expected, 60)
    before = driver.execute(BUFFER)

    driver.s("POST", "/refresh", {})
    wait_for("the page after the reload", lambda: driver.execute(
        "return document.readyState === 'complete' && !!window.__vantorelTerminalPanel"), 30)
    rows = wait_for("the lines shown again", lambda: (lambda rows: rows if rows and numbered(rows, mark)[-1:] ==
                                                      [expected[-1]] else None)(driver.execute(BUFFER)), 30)
    got = numbered(rows, mark)
    if got != expected:
        missing = sorted(set(expected) - set(got))
        twice = sorted({r for r in got if got.count(r) > 1})
        fail("at %s after the reload the terminal holds %d numbered lines (missing %r, twice %r), not %d in order"
             % (tag, len(got), missing[:5], twice[:5], LINES))
    if any("[reconnected after the page reloaded" in r for r in rows):
        fail("at %s the terminal still says its earlier output is not shown" % tag)
    # The rows before the numbers are what the shell showed before them.
    first = rows.index(expected[0])
    command = [r for r in before[:before.index(expected[0])] if r.strip()][-1:]
    if [r for r in rows[:first] if r.strip()][-1:] != command:
        fail("at %s the line above the numbers reads %r, not %r" % (tag, rows[:first][-1:], command))
    screenshot(page, artifacts, "terminal-replay-%s-reloaded.png" % tag)

    click_centre(driver, "//*[@data-testid='workstream-view' and not(@hidden)]//*[@data-testid='terminal-panel']",
                 "the terminal after the reload")
    answer = "after-%d" % size[0]
    type_keys(driver, "echo after-`expr %d + 0`" % size[0] + ENTER)
    rows = wait_for("the shell's answer after the reload", lambda: (lambda rows: rows if rows and answer in rows
                                                                    else None)(driver.execute(BUFFER)), 20)
    if rows.index(answer) < rows.index(expected[-1]) or numbered(rows, mark) != expected:
        fail("at %s what came after the reload is not below the lines shown again" % tag)
    screenshot(page, artifacts, "terminal-replay-%s-after.png" % tag)
    print("at %s a reload showed %d lines again, once each and in order, and the shell went on below them"
          % (tag, LINES))


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-replay-")
    tools, project, plain = make_project(root)
    use_road_env(root, tools)

    def drive(driver):
        page = RoadPage(driver)
        add_project(page, plain, project)
        new_workstream(page)
        for size in SIZES:
            resize(driver, size)
            replayed_after_reload(page, size, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-terminal-replay.log", drive)
    print("ok: at %s a reload kept what the shell printed; screenshots in %s"
          % (" and ".join("%dx%d" % s for s in SIZES), artifacts))


if __name__ == "__main__":
    main()
