#!/usr/bin/env python3
"""The page's SQL bounded in memory and time, on the real program.

1. One value per statement at most the answer's cap: randomblob(900000000),
   zeroblob(2e9) and a hex of 80 MB are refused as too big, and the
   program's resident memory barely moves (before, it went from 161 to
   727 MB).
2. A read answers while another statement runs: a runaway recursive
   select is left running and `SELECT 1` on the same database answers in
   well under its 30 s limit (before, it waited 29.75 s behind it).
3. A trigger from the page on one of the program's own tables is refused,
   and none is in the file after the run.

Usage: sql_bounds_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail, wait_for  # noqa: E402

DB = "sqlite:vantorel.db"
ENDLESS = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) AS n FROM r"
# Started and not waited for: its answer is kept on the page.
START_RUNAWAY = """
const done = arguments[arguments.length - 1];
window.__runaway = 'running';
window.__vantorel.invoke('plugin:sql|select', {db: arguments[0], query: arguments[1], values: []})
  .then(v => { window.__runaway = 'answered'; }, e => { window.__runaway = String(e); });
done(true);
"""


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def invoke(driver, command, args):
    return driver.execute_async(INVOKE, [command, args])


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    env = app_e2e.test_env()
    app_e2e.test_env = lambda: dict(env)
    figures = []
    with open(os.path.join(artifacts, "e2e-sql-bounds.log"), "w") as log:
        driver_proc, driver = app_e2e.start(program, log)
        try:
            pid = app_e2e.program_pids(program, under=driver_proc.pid)[0]
            wait_for("the database", lambda: invoke(driver, "plugin:sql|load", {"db": DB})["ok"], 60)
            before = rss_mb(pid)
            peak = before
            for query in ("SELECT length(randomblob(900000000)) AS n", "SELECT zeroblob(2e9) AS z",
                          "SELECT hex(zeroblob(40000000)) AS h"):
                r = invoke(driver, "plugin:sql|select", {"db": DB, "query": query, "values": []})
                peak = max(peak, rss_mb(pid))
                if r["ok"] or "string or blob too big" not in r["error"]:
                    fail("%s was not refused as too big: %r" % (query, r))
            if peak - before > 100:
                fail("the refused values took the program from %.0f to %.0f MB" % (before, peak))
            figures.append("memory %.0f -> %.0f MB" % (before, peak))

            trigger = ("CREATE TRIGGER loop AFTER UPDATE ON workstreams BEGIN "
                       "UPDATE workstreams SET updated_at = updated_at + 1; END")
            r = invoke(driver, "plugin:sql|execute", {"db": DB, "query": trigger, "values": []})
            if r["ok"] or "one of the application's own tables" not in r["error"]:
                fail("a page trigger on workstreams was not refused: %r" % (r,))
            # Last: a write would wait behind the runaway on the main connection.
            if driver.execute_async(START_RUNAWAY, [DB, ENDLESS]) is not True:
                fail("the runaway could not be started")
            time.sleep(0.5)
            began = time.time()
            r = invoke(driver, "plugin:sql|select", {"db": DB, "query": "SELECT 1 AS one", "values": []})
            took = time.time() - began
            if not r["ok"] or r["value"] != [{"one": 1}]:
                fail("SELECT 1 beside a runaway answered %r" % (r,))
            if driver.execute("return window.__runaway") != "running":
                fail("the runaway was not running while SELECT 1 answered")
            if took > 10:
                fail("SELECT 1 waited %.1f s behind the runaway" % took)
            figures.append("SELECT 1 beside a runaway %.2f s" % took)
        finally:
            app_e2e.end_program(program, driver_proc)
    data = os.path.join(env["XDG_CONFIG_HOME"], "com.vantorel.app", "vantorel.db")
    with sqlite3.connect(data) as c:
        left = c.execute("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'").fetchone()[0]
    if left:
        fail("the database keeps %d triggers after the run" % left)
    print("ok: " + ", ".join(figures))


if __name__ == "__main__":
    main()
