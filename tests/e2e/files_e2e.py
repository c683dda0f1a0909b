#!/usr/bin/env python3
"""The project-file views in the real program: a folder is chosen, its tree
shows the files (an ignored one left out), a file opens in the editor, an
edit marks unsaved changes and is saved through the core, and a search finds
the new text and opens the file at its line. Keeps a screenshot.

Usage: files_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-files-")
    project = os.path.join(root, "project")
    os.makedirs(os.path.join(project, "src"))
    subprocess.run(["git", "init", "-q", project], check=True)
    with open(os.path.join(project, ".gitignore"), "w") as f:
        f.write("*.log\n")
    with open(os.path.join(project, "debug.log"), "w") as f:
        f.write("ignored\n")
    notes = os.path.join(project, "src", "notes.txt")
    with open(notes, "w") as f:
        f.write("first line\nsecond line\n")

    log = open(os.path.join(artifacts, "e2e-files.log"), "w")
    driver_proc, driver = app_e2e.start(program, log)

    def find(css):
        return driver.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def type_into(css, text, clear=True):
        e = find(css)
        # The pages scroll on their own: bring the field into view first.
        driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", [css])
        if clear:
            driver.s("POST", "/element/%s/clear" % e, {})
        driver.s("POST", "/element/%s/value" % e, {"text": text})

    def click(css):
        e = find(css)
        driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", [css])
        driver.s("POST", "/element/%s/click" % e, {})

    def exists(css):
        return driver.execute("return !!document.querySelector(arguments[0])", [css])

    def text(css):
        return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", [css])

    try:
        app_e2e.open_folder_tools(driver)
        wait_for("the files page", lambda: exists('[data-testid="files-root"]'), 30)
        type_into('[data-testid="files-root"]', project)
        click('[data-testid="files-root-submit"]')
        wait_for("the tree", lambda: exists('[data-path="src"]'), 20)
        if exists('[data-path="debug.log"]') or exists('[data-path=".gitignore"]'):
            fail("an ignored or hidden file is shown in the tree")
        click('[data-path="src"]')
        wait_for("the folder to open", lambda: exists('[data-path="src/notes.txt"]'), 10)
        click('[data-path="src/notes.txt"]')
        wait_for("the editor", lambda: exists('[data-testid="files-editor-text"]'), 20)
        type_into('[data-testid="files-editor-text"]', "third Zebra line\n", clear=False)
        wait_for("the unsaved mark", lambda: "unsaved changes" in (text('[data-testid="files-editor-name"]') or ""), 10)
        click('[data-testid="files-save"]')
        wait_for("the save", lambda: text('[data-testid="files-save-status"]') == "Saved.", 20)
        with open(notes) as f:
            saved = f.read()
        if "third Zebra line" not in saved or not saved.startswith("first line\nsecond line\n"):
            fail("the file holds %r" % saved)
        if "unsaved changes" in (text('[data-testid="files-editor-name"]') or ""):
            fail("still marked unsaved after the save")

        type_into('[data-testid="files-search-input"]', "zebra")
        click('[data-testid="files-search-submit"]')
        wait_for("a search hit", lambda: exists('[data-testid="files-search-hit"]'), 20)
        hit = text('[data-testid="files-search-hit"]')
        if "3:" not in hit or "third Zebra line" not in hit:
            fail("the hit reads %r" % hit)
        click('[data-testid="files-search-hit"]')
        wait_for("the cursor on line 3", lambda: driver.execute(
            "const e = document.querySelector('[data-testid=\"files-editor-text\"]');"
            "return e && document.activeElement === e && e.selectionStart === e.value.indexOf('third');"), 10)
        if not exists('[data-testid="files-search-hit"]'):
            fail("the results went away when a hit was opened")
        time.sleep(0.5)  # let the last paint land in the screenshot
        shot = driver.screenshot()
        with open(os.path.join(artifacts, "e2e-files.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        print("files e2e: ok")
    finally:
        for pid in app_e2e.program_pids(program, under=driver_proc.pid):
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        app_e2e.stop_driver(driver_proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
