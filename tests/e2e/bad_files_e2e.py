#!/usr/bin/env python3
"""Bad files in the real program. A first start makes a database and a vault
of this release; then each bad database (garbage, cut short, from a newer
release, locked while a migration is due) is put in place before a start of
its own: the window says what happened, what to do and which file, and the
file keeps every byte. Then, in one start, the vault file is tampered with
(a flipped byte, cut short, garbage) before each unlock: the vault area says
what happened, stays locked, and the file is unchanged, also after a save
was asked for; and a vault unlocked before its file was replaced refuses to
save over it. Screenshots of each case go to the artifact folder.

Usage: bad_files_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import os
import shutil
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import ELEMENT, fail, wait_for  # noqa: E402

PASSPHRASE = "e2e vault passphrase"
DB_NAME = "vantorel.db"

INVOKE = """
const done = arguments[arguments.length - 1];
window.__vantorel.invoke(arguments[0], arguments[1])
  .then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));
"""
NOTICE = """
const n = document.querySelector('[data-testid="startup-notice"]');
return n ? n.innerText + '\\n' + n.querySelector('pre').textContent : null;
"""
# The alert of the last unlock: one shown before it was marked as seen.
VAULT_ALERT = """
const a = document.querySelector('form[aria-label="Unlock the secret vault"] [role="alert"]');
return a && !a.__seen ? a.textContent : null;
"""
MARK_SEEN = """
const a = document.querySelector('form[aria-label="Unlock the secret vault"] [role="alert"]');
if (a) a.__seen = true;
return true;
"""


def db_dir(home):
    return os.path.join(home, ".config", "com.vantorel.app")


def vault_file(home):
    return os.path.join(home, ".local", "share", "com.vantorel.app", "vault.hold")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def invoke(driver, cmd, args):
    return driver.execute_async(INVOKE, [cmd, args])


def shot(driver, artifacts, name):
    time.sleep(0.3)
    with open(os.path.join(artifacts, name), "wb") as f:
        f.write(base64.b64decode(driver.screenshot()))


class Homes:
    """Each start of the program runs in the home named here."""

    def __init__(self, root):
        self.root, self.count, self.current = root, 0, None
        base = app_e2e.test_env

        def env():
            e = base()
            shutil.rmtree(e["HOME"], ignore_errors=True)
            e.update({"HOME": self.current, "XDG_CONFIG_HOME": os.path.join(self.current, ".config"),
                      "XDG_DATA_HOME": os.path.join(self.current, ".local", "share"),
                      "XDG_CACHE_HOME": os.path.join(self.current, ".cache")})
            return e

        app_e2e.test_env = env

    def new(self):
        self.count += 1
        self.current = os.path.join(self.root, "home%d" % self.count)
        os.makedirs(self.current)
        return self.current


def make_good_files(program, artifacts, homes):
    """A database and a vault as this release writes them."""
    home = homes.new()

    def drive(driver):
        wait_for("the database", lambda: invoke(driver, "plugin:sql|load", {"db": "sqlite:" + DB_NAME})["ok"], 60)
        for cmd, args in (("plugin:vault|initialize", {"password": PASSPHRASE}),
                          ("plugin:vault|create_client", {"client": "vantorel"}),
                          ("plugin:vault|save_store_record", {"client": "vantorel", "key": "k", "value": "secret"}),
                          ("plugin:vault|save", {})):
            r = invoke(driver, cmd, args)
            if not r["ok"]:
                fail("%s answered %r" % (cmd, r))

    app_e2e.drive_program(program, artifacts, "e2e-bad-files-first.log", drive)
    files = {n: read(os.path.join(db_dir(home), n)) for n in os.listdir(db_dir(home)) if n.startswith(DB_NAME)}
    if len(read(os.path.join(db_dir(home), DB_NAME))) <= 8192:
        fail("the first start's database is too small to cut")
    return files, read(vault_file(home))


def garbage(path):
    write(path, b"\x5a" * 8192)


def cut_short(path):
    os.truncate(path, 4096 + 2048)


def from_newer_release(path):
    c = sqlite3.connect(path)
    c.execute("INSERT INTO _vantorel_migrations(version, description, installed_on, success, checksum, "
              "execution_time) VALUES (999, 'from the future', 0, 1, 'ab', 0)")
    c.commit()
    c.close()


def unchanged(path):
    pass


# name, damage, what the window must say, whether another program holds the file locked
# (a read-only file is left to the plugin's tests: file modes do not bind the superuser the tests run as)
DATABASE_CASES = [
    ("garbage", garbage, "The application database is damaged", False),
    ("cut-short", cut_short, "The application database is damaged", False),
    ("newer-release", from_newer_release, "written by a newer release of Vantorel", False),
    ("locked", unchanged, "in use by another program", True),
]


def bad_database(program, artifacts, homes, good_db, case):
    name, damage, says, locked = case
    home = homes.new()
    for n, data in good_db.items():
        write(os.path.join(db_dir(home), n), data)
    path = os.path.join(db_dir(home), DB_NAME)
    damage(path)
    before = {n: read(os.path.join(db_dir(home), n)) for n in os.listdir(db_dir(home))}
    holder = None
    if locked:
        # Taken after reading the file (closing any descriptor of it drops this
        # process's locks) and held for the whole connection, readers included.
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("PRAGMA locking_mode=EXCLUSIVE")
        holder.execute("BEGIN EXCLUSIVE")
        holder.execute("SELECT count(*) FROM sqlite_master").fetchall()

    def drive(driver):
        text = wait_for("the start-up notice", lambda: driver.execute(NOTICE), 90)
        for part in (says, "Vantorel did not change the file.", "~/.config/com.vantorel.app/" + DB_NAME):
            if part not in text:
                fail("%s: the window does not say %r: %r" % (name, part, text))
        shot(driver, artifacts, "bad-database-%s.png" % name)
        # The window keeps working: a settings page opens and answers.
        app_e2e.open_page(driver, "settings", "vault-passphrase")
        if not invoke(driver, "pty_list_sessions", {})["ok"]:
            fail("%s: the program stopped answering" % name)
        if holder:
            # Once the other program lets go, Try again opens the database.
            holder.execute("ROLLBACK")
            holder.close()
            if read(path) != before[DB_NAME]:
                fail("%s: the program changed the locked database" % name)
            driver.execute("[...document.querySelectorAll('[data-testid=\"startup-notice\"] button')]"
                           ".find(b => b.textContent === 'Try again').click(); return true;")
            wait_for("the notice to go", lambda: driver.execute(NOTICE) is None, 60)

    try:
        app_e2e.drive_program(program, artifacts, "e2e-bad-files-%s.log" % name, drive)
    finally:
        if holder:
            holder.close()
    after = {n: read(os.path.join(db_dir(home), n)) for n in os.listdir(db_dir(home)) if n.startswith(DB_NAME)}
    # The locked file was checked before the retry; once open, the program may write to it.
    if not locked and after.get(DB_NAME) != before[DB_NAME]:
        fail("%s: the program changed the bad database" % name)
    print("ok: bad database (%s): the window says so and the file is unchanged" % name)


def flipped(good):
    b = bytearray(good)
    b[len(b) // 2] ^= 0x01
    return bytes(b)


# name, file contents from the good vault, what the vault area must say
VAULT_CASES = [
    ("flipped-byte", flipped, "the vault file was changed outside this program; the file was left as it is"),
    ("cut-short", lambda g: g[:20], "is not a vault file of this program"),
    ("garbage", lambda g: os.urandom(4096), "is not a vault file of this program"),
]


def unlock(driver):
    box = driver.s("POST", "/element", {"using": "css selector", "value": '[data-testid="vault-passphrase"]'})
    driver.s("POST", "/element/%s/value" % box[ELEMENT], {"text": PASSPHRASE})
    button = driver.s("POST", "/element", {"using": "css selector",
                                           "value": 'form[aria-label="Unlock the secret vault"] button[type="submit"]'})
    driver.s("POST", "/element/%s/click" % button[ELEMENT], {})


def bad_vaults(program, artifacts, homes, good_db, good_vault):
    home = homes.new()
    for n, data in good_db.items():
        write(os.path.join(db_dir(home), n), data)
    path = vault_file(home)

    def drive(driver):
        app_e2e.open_page(driver, "settings", "vault-passphrase")
        for name, make, says in VAULT_CASES:
            bad = make(good_vault)
            write(path, bad)
            driver.execute(MARK_SEEN)
            unlock(driver)
            text = wait_for("the vault's answer (%s)" % name, lambda: driver.execute(VAULT_ALERT), 60)
            if says not in text:
                fail("vault %s: the window says %r" % (name, text))
            if "is not a vault file" in says and (path not in text or "Move it away" not in text):
                fail("vault %s: the window does not name the file and what to do: %r" % (name, text))
            shot(driver, artifacts, "bad-vault-%s.png" % name)
            r = invoke(driver, "plugin:vault|save", {})
            if r["ok"] or "locked" not in r["error"]:
                fail("vault %s: a save was not refused: %r" % (name, r))
            if read(path) != bad:
                fail("vault %s: the file was changed" % name)
            print("ok: tampered vault (%s): the window says so, nothing saved over it" % name)
        # Unlocked first, replaced after: the save must not write over the new file.
        write(path, good_vault)
        unlock(driver)
        wait_for("the unlocked vault", lambda: driver.execute(
            "return !!document.querySelector('[data-testid=\"vault-state\"]')"), 60)
        replaced = os.urandom(4096)
        write(path, replaced)
        invoke(driver, "plugin:vault|save_store_record", {"client": "vantorel", "key": "k2", "value": "v2"})
        r = invoke(driver, "plugin:vault|save", {})
        if r["ok"] or "was changed outside this program since the vault was unlocked" not in r["error"]:
            fail("a save over a replaced vault file answered %r" % (r,))
        if read(path) != replaced:
            fail("a save wrote over a vault file replaced after the unlock")
        print("ok: a vault file replaced after the unlock is not saved over")

    app_e2e.drive_program(program, artifacts, "e2e-bad-files-vault.log", drive)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-bad-files-")
    homes = Homes(root)
    good_db, good_vault = make_good_files(program, artifacts, homes)
    for case in DATABASE_CASES:
        bad_database(program, artifacts, homes, good_db, case)
    bad_vaults(program, artifacts, homes, good_db, good_vault)
    print("ok: every bad file is named in the window and kept as it was")


if __name__ == "__main__":
    main()
