#!/usr/bin/env python3
"""Drives the shell plugins in the real window: a vault round trip (and a
wrong passphrase refused), a store round trip, the opener refusing a file:
address, then "plugin:process|exit" ends the program through the exit
clean-up. Backups the user keeps beside the stores and the vault
(`running.json.backup`, `vault.hold.before`, one named like an earlier
version's temporary) survive the start, the loads and the unlock.

Usage: shell_plugins_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail, program_pids, start, stop_driver  # noqa: E402


DATA = os.path.join(".local", "share", "com.vantorel.app")
KEPT = {
    os.path.join("stores", "running.json.backup"): '{"kept": "by the user"}',
    os.path.join("stores", "e2e.json.before"): '{"kept": "before"}',
    os.path.join("stores", "e2e.json.Ab12Cd"): '{"kept": "named like a temporary"}',
    "vault.hold.before": "the user's copy of the vault",
    "vault.hold.backup": "another copy",
}


def with_backups():
    """The program's home with the user's backups beside its files."""
    base_env = app_e2e.test_env
    homes = []

    def env():
        made = base_env()
        for name, text in KEPT.items():
            path = os.path.join(made["HOME"], DATA, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        homes.append(made["HOME"])
        return made

    app_e2e.test_env = env
    return homes


def check_backups(home):
    for name, text in KEPT.items():
        path = os.path.join(home, DATA, name)
        if not os.path.isfile(path):
            fail("%s was removed" % name)
        with open(path) as f:
            if f.read() != text:
                fail("%s was changed" % name)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    homes = with_backups()
    log_path = os.path.join(artifacts, "e2e-shell-plugins.log")
    log = open(log_path, "w")
    driver_proc, driver = start(program, log)

    def call(command, args=None):
        return driver.execute_async(INVOKE, [command, args or {}])

    try:
        steps = [
            ("plugin:vault|initialize", {"password": "e2e passphrase"}, None),
            ("plugin:vault|create_client", {"client": "vantorel"}, None),
            ("plugin:vault|save_store_record", {"client": "vantorel", "key": "cred", "value": "sk-e2e"}, None),
            ("plugin:vault|save", {}, None),
            ("plugin:vault|get_store_record", {"client": "vantorel", "key": "cred"}, "sk-e2e"),
        ]
        for command, args, expected in steps:
            reply = call(command, args)
            if reply != {"ok": True, "value": expected}:
                fail("%s answered %r" % (command, reply))
        # The page loads stores of its own at start, so the id is whatever
        # this load answers, not a fixed number.
        loaded = call("plugin:store|load", {"path": "e2e.json"})
        if loaded.get("ok") is not True or not isinstance(loaded.get("value"), int):
            fail("plugin:store|load answered %r" % (loaded,))
        rid = loaded["value"]
        for command, args, expected in [
            ("plugin:store|set", {"rid": rid, "key": "k", "value": [1, 2]}, None),
            ("plugin:store|get", {"rid": rid, "key": "k"}, [[1, 2], True]),
        ]:
            reply = call(command, args)
            if reply != {"ok": True, "value": expected}:
                fail("%s answered %r" % (command, reply))
        check_backups(homes[-1])
        wrong = call("plugin:vault|initialize", {"password": "not it"})
        if wrong.get("ok") is not False or "password is wrong" not in wrong.get("error", ""):
            fail("a wrong passphrase answered %r" % (wrong,))
        refused = call("plugin:opener|open_url", {"url": "file:///etc/passwd"})
        if refused.get("ok") is not False or "is not allowed" not in refused.get("error", ""):
            fail("the opener answered %r" % (refused,))

        pids = program_pids(under=driver_proc.pid)
        if len(pids) != 1:
            fail("expected one running program, found %r" % (pids,))
        # Asked after the script has answered: the driver loses its page when
        # the program ends.
        driver.execute("setTimeout(() => window.__vantorel.invoke('plugin:process|exit', {code: 0}), 200); return true;")
        app_e2e.wait_program_end(pids[0], "plugin:process|exit")
    finally:
        stop_driver(driver_proc)
        log.close()
    app_e2e.check_shutdown_lines(log_path)
    check_backups(homes[-1])
    print("ok: vault, store, opener, exit through the clean-up; the user's backups beside them kept")


if __name__ == "__main__":
    app_e2e.PROGRAM = sys.argv[1]
    main()
