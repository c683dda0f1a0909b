#!/usr/bin/env python3
"""A project's road in the real window, as a new user walks it: a folder
inside a repository typed into Add project is told for what it is and
offered the repository instead (never a repository of its own); a
workstream's worktree is refused in its own words, with a way to the
workstream; a project added by mistake is removed from the sidebar through
its menu, and its folder and repository stay; with a dotfiles repository
at the home (everything ignored but `.bashrc`), a new folder beneath the
home is offered a repository of its own, not the home. Keeps screenshots.

Usage: project_road_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import SIDEBAR_SNAPSHOT, RoadPage, git, new_workstream_named, sql, use_road_env  # noqa: E402

SNAPSHOT = SIDEBAR_SNAPSHOT + """
const menu = q('[data-testid="project-menu-items"]');
return Object.assign(sidebar, {
  taken: text('[data-testid="folder-taken-text"]'),
  instead: text('[data-testid="add-instead"]'),
  openWorkstream: !!q('[data-testid="open-workstream"]'),
  menu: menu ? menu.innerText : null,
  removeItem: (b => b ? {disabled: b.getAttribute('aria-disabled'), title: b.title} : null)(q('[data-testid="project-remove"]')),
  question: text('[data-testid="project-remove-question"]'),
  dialog: !!q('[data-testid="project-remove-dialog"][open]'),
  announced: text('[data-testid="announcer"]'),
});
"""


class ProjectPage(RoadPage):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def type_folder(page, folder):
    page.click("//button[@data-testid='add-project']")
    page.type("//input[@data-testid='project-folder']", folder, clear=True)
    page.click("//button[@data-testid='add-project-submit']")


def make_webapp(root):
    """A repository `webapp` with docs/intro.md committed."""
    webapp = os.path.join(root, "webapp")
    os.makedirs(os.path.join(webapp, "docs"))
    git("init", "-q", "-b", "main", cwd=webapp)
    for name, text in (("README.md", "# webapp\n"), ("docs/intro.md", "intro\n")):
        with open(os.path.join(webapp, name), "w") as f:
            f.write(text)
    git("add", ".", cwd=webapp)
    git("commit", "-q", "-m", "first", cwd=webapp)
    return webapp


def folder_inside(page, webapp, artifacts):
    """webapp/docs: told it is inside webapp, no offer to initialise; the
    offered action adds webapp itself."""
    docs = os.path.join(webapp, "docs")
    type_folder(page, docs)
    s = page.wait("the folder told for what it is", lambda s: s["taken"])
    if s["taken"] != "This folder is inside the repository %s." % webapp:
        fail("a folder inside a repository reads %r" % (s["taken"],))
    if s["initRepo"] is not None or s["notRepo"] is not None or s["projects"]:
        fail("a folder inside a repository was offered a repository of its own: %r" % (s,))
    if s["instead"] != "Add %s instead" % webapp:
        fail("the action offered is %r" % (s["instead"],))
    screenshot(page, artifacts, "project-road-inside.png")
    page.click("//button[@data-testid='add-instead']")
    s = page.wait("webapp in the sidebar", lambda s: s["projects"] == ["webapp"] and s["task"])
    if os.path.exists(os.path.join(docs, ".git")):
        fail("docs/.git was made")
    if git("status", "--porcelain", cwd=webapp).strip():
        fail("the repository changed: %r" % (git("status", "--porcelain", cwd=webapp),))


def worktree_refused(page, webapp, artifacts):
    """A workstream's worktree typed into Add project is refused as that
    workstream's folder, and the window leads to the workstream."""
    new_workstream_named(page, "Make the footer say who made it", "footer")
    worktree = os.path.join(webapp, ".vantorel", "worktrees", "footer")
    if not os.path.isdir(worktree):
        fail("no worktree at %s" % worktree)
    for folder, words in ((worktree, "This is the folder of workstream footer of webapp."),
                          (os.path.join(worktree, "docs"), "This folder is inside the folder of workstream footer of webapp.")):
        type_folder(page, folder)
        s = page.wait("the worktree refused", lambda s: s["taken"] == words)
        if s["taken"] != words or s["instead"] is not None or s["initRepo"] is not None:
            fail("%s reads %r, offers %r and %r" % (folder, s["taken"], s["instead"], s["initRepo"]))
        if s["projects"] != ["webapp"]:
            fail("the worktree became a project: %r" % (s["projects"],))
    screenshot(page, artifacts, "project-road-worktree.png")
    page.click("//button[@data-testid='open-workstream']")
    page.wait("the workstream opened", lambda s: s["title"] == "footer")
    rows = sql(page.driver, "SELECT path FROM projects ORDER BY path", [])
    if rows != [{"path": webapp}]:
        fail("the projects' rows: %r" % (rows,))


def remove_from_sidebar(page, root, artifacts):
    """A repository added by mistake leaves the sidebar through its menu;
    the question says the folder and repository stay, and they do. A
    project with a workstream says why it cannot leave yet."""
    wrong = os.path.join(root, "wrong")
    os.makedirs(wrong)
    git("init", "-q", "-b", "main", cwd=wrong)
    with open(os.path.join(wrong, "a.txt"), "w") as f:
        f.write("a\n")
    git("add", "a.txt", cwd=wrong)
    git("commit", "-q", "-m", "mine", cwd=wrong)
    head = git("rev-parse", "HEAD", cwd=wrong)
    type_folder(page, wrong)
    page.wait("wrong in the sidebar", lambda s: s["projects"] == ["webapp", "wrong"])

    menu = "//li[@data-testid='sidebar-project'][.//button[@data-testid='sidebar-project-name' and text()='%s']]" \
           "//button[@data-testid='project-menu']"
    page.click(menu % "webapp")
    s = page.wait("webapp's menu", lambda s: s["removeItem"])
    if s["removeItem"]["disabled"] != "true" or "Remove its workstream first" not in s["menu"]:
        fail("a project with a workstream offers its removal: %r %r" % (s["removeItem"], s["menu"]))
    screenshot(page, artifacts, "project-road-menu.png")
    page.click("//button[@data-testid='project-remove']")
    if page.snapshot()["dialog"]:
        fail("the disabled item asked the question")
    # A press outside the menu closes it.
    page.click("//main//h2[contains(@class, 'page-title')]")
    page.wait("the menu closed", lambda s: s["menu"] is None)

    page.click(menu % "wrong")
    page.wait("wrong's menu", lambda s: s["removeItem"] and s["removeItem"]["disabled"] == "false")
    page.click("//button[@data-testid='project-remove']")
    s = page.wait("the question", lambda s: s["question"])
    if wrong not in s["question"] or "stays as it is, with its files and its git repository" not in s["question"]:
        fail("the question does not say what stays: %r" % (s["question"],))
    screenshot(page, artifacts, "project-road-remove.png")
    page.click("//button[@data-testid='project-remove-confirm']")
    s = page.wait("wrong gone from the sidebar", lambda s: s["projects"] == ["webapp"] and not s["dialog"])
    # The live region is set a moment after the row goes (so the same text twice is read again).
    s = page.wait("the removal announced", lambda s: "wrong removed from the sidebar" in (s["announced"] or ""))
    if s["projects"] != ["webapp"]:
        fail("the sidebar changed again after the removal: %r" % (s["projects"],))
    if sql(page.driver, "SELECT id FROM projects WHERE path = $1", [wrong]) != []:
        fail("the project's row is still there")
    if git("rev-parse", "HEAD", cwd=wrong) != head or not os.path.isfile(os.path.join(wrong, "a.txt")):
        fail("the removed project's folder or repository changed")
    # It can come back.
    type_folder(page, wrong)
    page.wait("wrong added again", lambda s: s["projects"] == ["webapp", "wrong"])


def make_dotfiles_home(home):
    """The home as a dotfiles repository: `*` ignored, `.bashrc` let
    through; a new project's folder `~/code/newproj` beneath it."""
    git("init", "-q", "-b", "main", cwd=home)
    for name, text in ((".gitignore", "*\n!.bashrc\n"), (".bashrc", "export EDITOR=vi\n"),
                       ("code/newproj/index.js", "console.log('new')\n")):
        os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
        with open(os.path.join(home, name), "w") as f:
            f.write(text)
    git("add", "-f", ".gitignore", ".bashrc", cwd=home)
    git("commit", "-q", "-m", "dotfiles", cwd=home)


def dotfiles_home(page, home, artifacts):
    """~/code/newproj under a dotfiles home is not inside the home's
    repository: it is offered a repository of its own, which is made with
    its files, and the home's repository is left as it was."""
    head = git("rev-parse", "HEAD", cwd=home)
    type_folder(page, "~/code/newproj")
    s = page.wait("the offer to initialise", lambda s: s["notRepo"] is not None or s["taken"] is not None)
    if s["taken"] is not None or s["instead"] is not None:
        fail("the home's repository was offered for ~/code/newproj: %r %r" % (s["taken"], s["instead"]))
    if s["notRepo"] != "~/code/newproj is not a git repository." or s["initRepo"] is None:
        fail("~/code/newproj was not offered a repository: %r" % (s,))
    screenshot(page, artifacts, "project-road-dotfiles-home.png")
    page.click("//button[@data-testid='init-repo']")
    s = page.wait("newproj in the sidebar", lambda s: "newproj" in s["projects"])
    if s["addError"] is not None:
        fail("initialising newproj shows an error: %r" % (s["addError"],))
    newproj = os.path.join(home, "code", "newproj")
    if git("show", "--format=%s", "--name-only", "HEAD", cwd=newproj) != "Initial checkpoint \u2014 newproj\n\nindex.js\n":
        fail("newproj's first commit: %r" % (git("show", "--format=%s", "--name-only", "HEAD", cwd=newproj),))
    if git("rev-parse", "HEAD", cwd=home) != head or git("status", "--porcelain", cwd=home):
        fail("the home's repository changed")
    rows = sql(page.driver, "SELECT path FROM projects WHERE path = $1", [newproj])
    if rows != [{"path": newproj}]:
        fail("newproj's row: %r" % (rows,))


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-projects-")
    tools = os.path.join(root, "tools")
    os.makedirs(tools)
    webapp = make_webapp(root)
    homes = []

    def on_home(home):
        make_dotfiles_home(home)
        homes.append(home)

    use_road_env(root, tools, on_home)

    def drive(driver):
        page = ProjectPage(driver)
        page.wait("the first screen", lambda s: s["empty"] is not None)
        folder_inside(page, webapp, artifacts)
        worktree_refused(page, webapp, artifacts)
        remove_from_sidebar(page, root, artifacts)
        dotfiles_home(page, homes[-1], artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-project-road.log", drive)
    print("ok: a folder inside a repository offered the repository, a workstream's worktree refused as its folder, "
          "a project removed from the sidebar with its folder kept, a new project under a dotfiles home initialised; "
          "screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
