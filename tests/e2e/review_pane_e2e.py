#!/usr/bin/env python3
"""The review pane at scale in the real window: a project whose worktree
has 10,000 changed files (made here), a 5,000-line new file, a binary file,
a tracked file turned into a folder and 400 commits on the branch. The file list draws only
a window of rows, scrolling and the End key reach the last file, clicking
it shows its diff, the large file waits behind "Load diff", the binary is
marked, git's refusal of a folder is a sentence with details and the list
stays, typing in the commit box changes nothing in the lists, F5 reads
again, and a checkpoint moves the HEAD shown in the header. Prints the
times measured and keeps screenshots.

Usage: review_pane_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import RoadPage, add_project, make_project, new_workstream, use_road_env  # noqa: E402

FILES = 10_000
COMMITS = 400
BIG = 5_000
F5 = "\ue035"
END = "\ue010"
IDENTITY = {"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid",
            "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.invalid"}


def git(*args, cwd, stdin=None):
    env = dict(os.environ, **IDENTITY)
    r = subprocess.run(["git", *args], cwd=cwd, env=env, input=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        fail("git %s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout.strip()


def path_of(i):
    # Deep folders, so that the list has paths to elide.
    return "src/module-%02d/some/rather/long/folder/name/file-%05d.txt" % (i // 200, i)


def seed(project):
    """10,000 committed files and a binary one on main."""
    for i in range(FILES):
        p = os.path.join(project, path_of(i))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write("line one of %d\nline two\n" % i)
    with open(os.path.join(project, "bin.dat"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n\x00\xff\xfe")
    with open(os.path.join(project, "turned.txt"), "w") as f:
        f.write("a file that becomes a folder\n")
    os.makedirs(os.path.join(project, "docs"))
    with open(os.path.join(project, "docs", "guide.md"), "w") as f:
        f.write("".join("guide line %d\n" % i for i in range(20)))
    with open(os.path.join(project, "docs", "keep.md"), "w") as f:
        f.write("kept as it is\nonly moved\n")
    git("add", "-A", cwd=project)
    git("commit", "-q", "-m", "ten thousand files", cwd=project)


def change(worktree):
    """Every seeded file edited, a new 5,000-line file, the binary changed,
    a new file above the diff's read limit, turned.txt replaced by a folder
    (its diff is refused), a moved file, a move staged with git mv and a new
    folder n/ of file2.txt and file10.txt. Answers the number of files listed."""
    for i in range(FILES):
        with open(os.path.join(worktree, path_of(i)), "a") as f:
            f.write("added in the worktree\n")
    with open(os.path.join(worktree, "big.txt"), "w") as f:
        f.write("".join("big line %d\n" % i for i in range(BIG)))
    with open(os.path.join(worktree, "bin.dat"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n\x00\xff\xfe\x01")
    # Sparse: 60 MB that take no room on the disk.
    with open(os.path.join(worktree, "huge.bin"), "wb") as f:
        f.truncate(60 * 1000 * 1000)
    turned = os.path.join(worktree, "turned.txt")
    os.remove(turned)
    os.makedirs(turned)
    with open(os.path.join(turned, "inner.txt"), "w") as f:
        f.write("inside\n")
    # Moved unchanged: a deletion and a new file until committed, then a rename.
    os.makedirs(os.path.join(worktree, "docs", "handbook"))
    os.rename(os.path.join(worktree, "docs", "guide.md"), os.path.join(worktree, "docs", "handbook", "guide.md"))
    git("mv", "docs/keep.md", "docs/kept.md", cwd=worktree)
    os.makedirs(os.path.join(worktree, "n"))
    for name in ("file10.txt", "file2.txt"):
        with open(os.path.join(worktree, "n", name), "w") as f:
            f.write("%s\n" % name)
    return FILES + 10


def add_commits(worktree, branch):
    """COMMITS empty commits on the branch, made without touching the tree."""
    tree = git("rev-parse", "HEAD^{tree}", cwd=worktree)
    head = git("rev-parse", "HEAD", cwd=worktree)
    for i in range(COMMITS):
        head = git("commit-tree", tree, "-p", head, "-m", "step %03d" % i, cwd=worktree)
    git("update-ref", "refs/heads/" + branch, head, cwd=worktree)


STATE = """
const q = s => document.querySelector(s);
const pane = q('[data-testid="review-pane"]');
if (!pane) return null;
const box = id => { const b = q('[data-testid="' + id + '-box"]'); return b ? {virtual: b.dataset.virtual,
  rows: b.querySelectorAll('li').length, indexes: [...b.querySelectorAll('li')].map(li => +li.dataset.index),
  scrollHeight: b.scrollHeight} : null; };
const text = s => { const e = q(s); return e ? e.textContent : null; };
return {
  headings: [...pane.querySelectorAll('h3')].map(h => h.textContent),
  head: text('[data-testid="review-head"]'),
  status: text('[data-testid="review-status"]'),
  files: box('review-files'),
  commits: box('review-commits'),
  fileLabels: [...pane.querySelectorAll('[data-testid="review-files"] .review-file')].map(b => b.getAttribute('aria-label')),
  fileTitles: [...pane.querySelectorAll('[data-testid="review-files"] .review-file')].map(b => b.title),
  rowStats: Object.fromEntries([...pane.querySelectorAll('[data-testid="review-files"] li')]
      .filter(li => li.querySelector('.review-file'))
      .map(li => [li.querySelector('.review-file').title, (li.querySelector('.file-stat') || {}).textContent || null])),
  groups: [...pane.querySelectorAll('[data-testid="review-files"] li.group-row')].map(li => li.textContent),
  lastLabel: (() => { const li = [...pane.querySelectorAll('[data-testid="review-files"] li')].pop();
      const b = li && li.querySelector('.review-file'); return b ? b.getAttribute('aria-label') : null; })(),
  diffRows: [...pane.querySelectorAll('[data-testid="file-diff"] tbody tr')].map(tr =>
      [...tr.querySelectorAll('td.code')].map(td => td.textContent)),
  diffTitle: text('[data-testid="review-diff"] h3'),
  counts: text('[data-testid="review-diff"] .diff-counts'),
  load: text('[data-testid="diff-load"]'),
  binary: text('[data-testid="diff-binary"]'),
  tooLarge: text('[data-testid="diff-too-large"]'),
  empty: text('[data-testid="diff-empty"]'),
  diffError: text('[data-testid="diff-error"]'),
  diffErrorOpen: !!q('[data-testid="diff-error"] details[open]'),
  diffErrorDetails: text('[data-testid="diff-error"] pre'),
  loading: !!q('[data-testid="review-loading"]'),
  stageLabels: [...pane.querySelectorAll('[data-testid="review-files"] .stage-toggle')].slice(0, 3).map(b => b.getAttribute('aria-label')),
  json: pane.innerText.includes('{"'),
};
"""

# Clicks Refresh and answers the milliseconds until the heading counts the
# files and their rows are drawn.
TIMED_REFRESH = """
const done = v => { window.__timed = v; };
const t0 = performance.now();
document.querySelector('[data-testid="review-refresh"]').click();
const check = () => {
  const pane = document.querySelector('[data-testid="review-pane"]');
  const h = [...pane.querySelectorAll('h3')].some(h => h.textContent.includes('(' + count + ')'));
  const rows = pane.querySelectorAll('[data-testid="review-files"] li').length;
  if (h && rows > 0) done({ms: performance.now() - t0, rows});
  else if (performance.now() - t0 > 80000) done({ms: -1, rows});
  else requestAnimationFrame(check);
};
check();
"""

# The time of one reading of the changes, without the page's drawing.
TIMED_READ = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__vantorel.invoke('get_worktree_changes', {worktreePath: arguments[0]})
  .then(c => done({ms: performance.now() - t0, n: c.unstaged.length}), e => done({ms: -1, n: 0}));
"""

# Watches both file lists for any change of their nodes while the commit
# box is typed into.
WATCH = """
const pane = document.querySelector('[data-testid="review-pane"]');
window.__mutations = 0;
const seen = new MutationObserver(m => { window.__mutations += m.length; });
for (const id of ['review-files', 'review-commits'])
  for (const e of pane.querySelectorAll('[data-testid="' + id + '"]'))
    seen.observe(e, {subtree: true, childList: true, attributes: true, characterData: true});
window.__stopWatch = () => seen.disconnect();
return true;
"""


def scroll_list(page, to):
    page.driver.execute("const b = document.querySelector('[data-testid=\"review-files-box\"]');"
                        "b.scrollTop = arguments[0] === 'end' ? b.scrollHeight : arguments[0]; return true;", [to])


def run(page, project, plain, artifacts):
    add_project(page, plain, project)
    slug = new_workstream(page)
    worktree = os.path.join(project, ".vantorel", "worktrees", slug)
    state = lambda: page.driver.execute(STATE)

    add_commits(worktree, "vantorel/" + slug)
    total = change(worktree)
    count = "{:,}".format(total)
    # Nothing has told the pane yet: it still shows the clean worktree.
    s = wait_for("the pane", state, 30)
    if any("(" + count + ")" in h for h in s["headings"]):
        fail("the pane read the changes before it was asked: %r" % s["headings"])

    page.driver.execute("window.__timed = null; const [count] = arguments;" + TIMED_REFRESH, [count])
    timed = wait_for("the list of %s files" % count, lambda: page.driver.execute("return window.__timed;"), 90)
    if timed["ms"] < 0:
        fail("the list of %s files did not appear within a minute: %r" % (count, state()))
    s = state()
    print("10,000-file list shown %.0f ms after Refresh, %d rows drawn" % (timed["ms"], timed["rows"]))
    alone = page.driver.execute_async(TIMED_READ, [worktree])
    print("of which reading the changes alone takes about %.0f ms (%d unstaged entries)" % (alone["ms"], alone["n"]))
    if s["files"]["virtual"] != "true" or s["files"]["rows"] > 60:
        fail("the list is not windowed: %r" % s["files"])
    if s["commits"]["virtual"] != "true" or s["commits"]["rows"] > 40:
        fail("the history of %d commits is not windowed: %r" % (COMMITS, s["commits"]))
    if not any(h.startswith("History of vantorel/%s (%d ahead" % (slug, COMMITS)) for h in s["headings"]):
        fail("the history heading: %r" % s["headings"])
    # Every file counted as the list shows it: a new folder is its files.
    short = subprocess.run(["git", "status", "--short", "--untracked-files=all"], cwd=worktree, capture_output=True,
                           text=True, check=True).stdout.splitlines()
    untracked = sum(1 for line in short if line.startswith("??"))
    staged = sum(1 for line in short if line[0] not in " ?")
    not_staged = sum(1 for line in short if line[1] not in " ?")
    summary = "{:,} files changed: {:,} staged, {:,} not staged, {:,} untracked".format(len(short), staged, not_staged,
                                                                                      untracked)
    if len(short) != total or s["status"] != summary:
        fail("the status summary reads %r, git %r" % (s["status"], summary))
    if s["groups"] != ["Staged (1)", "Not staged ({:,})".format(total - 1)]:
        fail("the groups: %r" % s["groups"])
    if not names_head(s["head"], worktree):
        fail("the header's HEAD is %r" % s["head"])
    long_path = path_of(0)
    if "Show the diff of %s (modified, not staged)" % long_path not in s["fileLabels"] or long_path not in s["fileTitles"]:
        fail("accessible names or tooltips do not name the file: %r %r" % (s["fileLabels"][:4], s["fileTitles"][:4]))
    screenshot(page, artifacts, "review-pane-10000-files.png")

    # Names in natural order, a move without edits and a binary file in words.
    titles = s["fileTitles"]
    if not titles.index("n/file2.txt") < titles.index("n/file10.txt"):
        fail("file10 is listed before file2: %r" % [t for t in titles if t.startswith("n/")])
    moved = "docs/keep.md \u2192 docs/kept.md"
    # The line counts of ten thousand files come after the list.
    s = page_wait(state, "the line counts", lambda v: v["rowStats"].get(moved) and v["rowStats"].get("bin.dat"), 60)
    if titles[0] != moved or s["rowStats"].get(moved) != "renamed" or s["rowStats"].get("bin.dat") != "binary":
        fail("the staged move %r / the binary file %r" % (titles[0], s["rowStats"].get("bin.dat")))
    page.click("//ul[@data-testid='review-files']//button[@title='%s']" % moved)
    s = page_wait(state, "the move's diff", lambda v: v["diffTitle"] == moved and v["empty"])
    if s["empty"] != moved + ": renamed, no content change.":
        fail("the staged move reads %r" % s["empty"])
    names_keep_room(page, artifacts)

    last = path_of(FILES - 1)
    # Scrolled to the end, the last rows are drawn and nothing else (the
    # list holds its files and two group headings).
    rows = total + 2
    scroll_list(page, "end")
    s = wait_for("the last row", lambda: (lambda v: v if rows - 1 in v["files"]["indexes"] else None)(state()), 10)
    if s["files"]["rows"] > 60 or min(s["files"]["indexes"]) < rows - 60:
        fail("scrolled to the end, the drawn rows are %r" % s["files"]["indexes"][:5])

    last_label = s["lastLabel"]

    # git's refusal is a sentence; its text is one click away; the list stays.
    page.click("//ul[@data-testid='review-files']//button[text()='turned.txt']")
    s = page_wait(state, "the refusal of a folder", lambda v: v["diffError"])
    if not s["diffError"].startswith("Could not show the diff of turned.txt.") or s["diffErrorOpen"]:
        fail("the error reads %r (details open: %r)" % (s["diffError"], s["diffErrorOpen"]))
    if s["diffErrorDetails"] != "Path is a directory, not a file" or s["files"]["rows"] == 0:
        fail("details %r, rows %r" % (s["diffErrorDetails"], s["files"]))
    screenshot(page, artifacts, "review-pane-error.png")

    page.click("//ul[@data-testid='review-files']//button[@title='%s']" % last)
    s = page_wait(state, "the last edited file's diff", lambda v: v["diffRows"])
    if ["+ added in the worktree"] not in s["diffRows"] or s["counts"] != "+1 \u22120" or last not in s["diffTitle"]:
        fail("the diff of the last file: %r %r %r" % (s["diffTitle"], s["counts"], s["diffRows"]))

    # The 5,000-line new file waits until asked for (near the top, in
    # natural order).
    scroll_list(page, 0)
    page_wait(state, "the first rows again", lambda v: 0 in v["files"]["indexes"])
    page.click("//ul[@data-testid='review-files']//button[text()='big.txt']")
    s = page_wait(state, "the Load diff button", lambda v: v["load"])
    if s["load"] != "Load diff (5,000 lines)" or s["diffRows"] or s["counts"] != "New file \u00b7 +5000 \u22120":
        fail("the large diff was not held back: %r %r %r" % (s["load"], s["counts"], len(s["diffRows"])))
    screenshot(page, artifacts, "review-pane-load-diff.png")
    t0 = time.time()
    page.click("//button[@data-testid='diff-load']")
    s = page_wait(state, "the loaded large diff", lambda v: len(v["diffRows"]) == BIG)
    print("5,000-line diff drawn %.0f ms after Load diff (as seen by the driver)" % ((time.time() - t0) * 1000))
    if s["diffRows"][-1] != ["+ big line %d" % (BIG - 1)]:
        fail("the last row of the large diff: %r" % s["diffRows"][-1])

    # A working file above the read limit (untracked, so near the end like
    # big.txt) is said to be too large, in words.
    page.click("//ul[@data-testid='review-files']//button[text()='huge.bin']")
    s = page_wait(state, "the too-large note", lambda v: v["tooLarge"])
    if s["tooLarge"] != "huge.bin is too large to show: the review reads working files of up to 50 MB.":
        fail("the too-large file reads %r" % s["tooLarge"])
    screenshot(page, artifacts, "review-pane-too-large.png")

    # Back at the top: the binary file, then End from the keyboard.
    scroll_list(page, 0)
    page_wait(state, "the first rows again", lambda v: 0 in v["files"]["indexes"])
    page.click("//ul[@data-testid='review-files']//button[text()='bin.dat']")
    s = page_wait(state, "the binary mark", lambda v: v["binary"])
    if s["binary"] != "bin.dat is a binary file; it is not shown.":
        fail("binary reads %r" % s["binary"])
    page.type("//ul[@data-testid='review-files']/li[@data-index='1']/button[1]", END)
    focused = wait_for("the focus on the last row", lambda: page.driver.execute(
        "const li = document.activeElement.closest('li'); return li && +li.dataset.index === arguments[0] ? "
        "document.activeElement.getAttribute('aria-label') : null;", [rows - 1]), 10)
    if focused != last_label:
        fail("End focused %r" % focused)

    # Typing a commit message leaves the lists as they are; the commit box is
    # in view beside the one list, whose rows each have a stage control.
    s = state()
    if not s["stageLabels"] or not s["stageLabels"][0].startswith(("Stage ", "Unstage ")):
        fail("the list's stage controls: %r" % s["stageLabels"])
    page.driver.execute(WATCH)
    # The line counts of ten thousand files may still be arriving: start
    # counting once the lists have held still for a second.
    quiet = {"since": time.time(), "seen": 0}

    def settled():
        seen = page.driver.execute("return window.__mutations;")
        if seen != quiet["seen"]:
            quiet.update(since=time.time(), seen=seen)
        return time.time() - quiet["since"] >= 1.0
    wait_for("the lists to hold still", settled, 60)
    page.driver.execute("window.__mutations = 0; return true;")
    message = "A message typed while ten thousand files are listed"
    t0 = time.time()
    page.type("//div[@class='commit-box']/textarea", message)
    typed = time.time() - t0
    watched = page.driver.execute("window.__stopWatch(); return {m: window.__mutations,"
                                  " v: document.querySelector('.review-pane .commit-box textarea').value};")
    if watched["v"] != message:
        fail("the commit box holds %r" % watched["v"])
    if watched["m"] != 0:
        fail("typing changed the lists %d times" % watched["m"])
    print("typing %d characters beside 10,000 listed files: %.0f ms through the driver, no change in the lists"
          % (len(message), typed * 1000))

    # F5 in the pane reads again.
    with open(os.path.join(worktree, "one-more.txt"), "w") as f:
        f.write("x\n")
    page.type("//button[@data-testid='review-refresh']", F5)
    more = "{:,}".format(total + 1)
    page_wait(state, "the new file after F5", lambda v: any("(" + more + ")" in h for h in v["headings"]))

    # A checkpoint commits everything: the header's HEAD follows.
    before = git("rev-parse", "--short", "HEAD", cwd=worktree)
    page.click("//button[@data-testid='save-checkpoint']")
    s = page_wait(state, "the new HEAD", lambda v: v["head"] and v["head"] != before and v["status"] == "Clean", 90)
    if not names_head(s["head"], worktree) or s["status"] != "Clean":
        fail("after the checkpoint: HEAD %r, status %r" % (s["head"], s["status"]))
    if s["json"]:
        fail("the review pane shows raw JSON")

    # Against the base branch the committed move is a rename, old → new.
    rename = "docs/guide.md \u2192 docs/handbook/guide.md"
    page.click("//button[@data-testid='view-against_base']")
    page_wait(state, "the rename", lambda v: rename in v["fileTitles"])
    page.click("//ul[@data-testid='review-files']//button[@title='%s']" % rename)
    s = page_wait(state, "the rename's diff", lambda v: v["diffTitle"] == rename and v["empty"])
    if s["empty"] != rename + ": renamed, no content change.":
        fail("the unchanged rename reads %r" % s["empty"])
    screenshot(page, artifacts, "review-pane-after-checkpoint.png")

    # A file the branch added, then moved: against the base it is a new file
    # ("+1 −0" beside "renamed, no content change" before); the list counts
    # the move as its diff shows it.
    git("mv", "n/file2.txt", "n/file2-moved.txt", cwd=worktree)
    added_move = "n/file2.txt \u2192 n/file2-moved.txt"
    page.click("//button[@data-testid='view-working']")
    page.click("//button[@data-testid='review-refresh']")
    s = page_wait(state, "the move's counts", lambda v: v["rowStats"].get(added_move), 60)
    if s["rowStats"][added_move] != "renamed":
        fail("the move of a file the branch added counts %r" % s["rowStats"][added_move])
    page.click("//ul[@data-testid='review-files']//button[@title='%s']" % added_move)
    s = page_wait(state, "the added move's diff", lambda v: v["diffTitle"] == added_move and v["empty"])
    if s["empty"] != added_move + ": renamed, no content change.":
        fail("the move of a file the branch added reads %r" % s["empty"])
    screenshot(page, artifacts, "review-pane-added-move.png")


# A long path's row at a given pane width: whether the file name shows whole.
ROOM = """
const pane = document.querySelector('[data-testid="review-pane"]');
const b = [...pane.querySelectorAll('[data-testid="review-files"] .review-file')].find(b => b.title === arguments[0]);
if (!b) return null;
const tail = b.querySelector('.path-tail');
return {pane: Math.round(pane.getBoundingClientRect().width), button: Math.round(b.getBoundingClientRect().width),
        tailCut: tail.scrollWidth > tail.clientWidth + 1,
        splitter: +document.querySelector('[data-testid="splitter-review"]').getAttribute('aria-valuenow')};
"""
HOME, LEFT = "\ue011", "\ue012"


def names_keep_room(page, artifacts):
    """At 340 and 420 px the review pane still shows a long path's file
    name whole beside its counts and stage control ("p..fi.." before)."""
    splitter = "//div[@data-testid='splitter-review']"
    page.type(splitter, HOME)
    path = path_of(0)
    for width in (340, 420):
        while page.driver.execute(ROOM, [path])["splitter"] < width:
            page.type(splitter, LEFT)
        room = wait_for("the pane at %d px" % width, lambda: page.driver.execute(ROOM, [path]), 10)
        if room["splitter"] != width or room["tailCut"] or room["button"] < room["pane"] * 0.5:
            fail("at %d px the name has no room: %r" % (width, room))
        screenshot(page, artifacts, "review-pane-%dpx.png" % width)


def names_head(short, worktree):
    # git lengthens its short hashes as the repository grows (and its
    # background gc packs objects), so only the prefix is compared.
    return bool(short) and len(short) >= 7 and git("rev-parse", "HEAD", cwd=worktree).startswith(short)


def page_wait(state, what, check, limit=30):
    return wait_for(what, lambda: (lambda v: v if v and check(v) else None)(state()), limit)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-review-")
    tools, project, plain = make_project(root)
    seed(project)
    use_road_env(root, tools)
    app_e2e.drive_program(program, artifacts, "e2e-review-pane.log",
                          lambda driver: run(RoadPage(driver), project, plain, artifacts))
    print("ok: review pane with %d changed files windowed, last file reached and shown, large diff on request, "
          "binary marked, error with details, typing leaves the lists, F5 and checkpoint; screenshots in %s"
          % (FILES, artifacts))


if __name__ == "__main__":
    main()
