#!/usr/bin/env python3
"""The interactive panel's "Resume last session" in the real window, with a
fake `claude`: a session started under the identity Work (its login in a
folder of its own) is captured with that identity; the panel is switched to
Home; the panel says in words that Resume uses Work, and Resume continues
the session with Work's login folder in the tool's environment. Then the
roads where nothing may start: Work's credential for the tool removed (the
core would answer the tool's own login), Work's key in the locked vault,
and Work deleted; each is told with its reason and no tool is started.
Keeps screenshots.

Usage: panel_resume_e2e.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from agent_panel_e2e import CLAUDE_HELP, executable  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import add_project, make_project, new_workstream, use_road_env  # noqa: E402
from interactive_agent_e2e import AgentPage, call, pick, sql  # noqa: E402
from teardown_e2e import FAKE_CLAUDE  # noqa: E402

SESSION_ID = "7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b"
WORK, HOME = "e2e-work", "e2e-home"
PANEL = "//section[contains(@class,'terminal-agent-panel')]"

LINE = """
const e = document.querySelector(
  '[data-testid="workstream-view"]:not([hidden]) [data-testid="terminal-agent-resume-identity"]');
return e ? e.textContent : null;
"""


class ResumePage(AgentPage):
    def snapshot(self):
        s = super().snapshot()
        s["line"] = self.driver.execute(LINE)
        return s


def select(driver, query, values=()):
    return call(driver, "plugin:sql|select", {"db": "sqlite:vantorel.db", "query": query, "values": list(values)})


def add_identity(driver, identity, name, logins):
    """An identity whose claude login was found in LOGINS, as the Accounts
    page records a found login."""
    sql(driver, "INSERT INTO identities (id, name, created_at, updated_at) VALUES ($1, $2, 1, 1)", [identity, name])
    sql(driver, "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, config_dir, "
        "display_name, created_at, updated_at) VALUES ($1, $2, 'anthropic', 'detected', '', $3, 'Claude login', 1, 1)",
        [identity + "-login", identity, logins])


def started_tools(dump):
    return sorted(f for f in os.listdir(dump) if f.endswith(".args"))


def newest_env(dump, before):
    args = app_e2e.wait_for("the started tool", lambda: sorted(set(started_tools(dump)) - set(before)), 20)
    if len(args) != 1:
        fail("more than one tool started: %r" % (args,))
    with open(os.path.join(dump, args[0])) as f:
        given = f.read().split()
    env_file = os.path.join(dump, args[0][:-len(".args")] + ".env")
    app_e2e.wait_for("the started tool's environment", lambda: os.path.exists(env_file), 20)
    with open(env_file) as f:
        return given, json.load(f)


def stop(page):
    page.click(PANEL + "//button[@data-testid='terminal-agent-stop']")
    page.wait("the stopped panel", lambda s: "Stopped." in s["status"] and s["empty_run"])


def start_under_work(page, dump, work_logins):
    driver = page.driver
    page.click("//button[@data-testid='tab-interactive-agent']")
    page.wait("the interactive agent tab", lambda s: s["panel"] and s["start"])
    pick(driver, "terminal-agent-identity-select", WORK)
    page.wait("Work chosen", lambda s: s["identity"]["value"] == WORK)
    page.click(PANEL + "//button[@data-testid='terminal-agent-start']")
    page.wait("the captured session", lambda s: s["captured"] and SESSION_ID in s["captured"], 40)
    given, env = newest_env(dump, [])
    if given[:1] == ["--resume"] or env.get("CLAUDE_CONFIG_DIR") != work_logins:
        fail("the fresh start got %r with CLAUDE_CONFIG_DIR=%r" % (given, env.get("CLAUDE_CONFIG_DIR")))
    rows = select(driver, "SELECT cli_session_id, cli_session_identity FROM workstreams")
    if rows != [{"cli_session_id": SESSION_ID, "cli_session_identity": WORK}]:
        fail("the captured session was kept as %r" % (rows,))
    stop(page)


def resume_under_work_with_home_chosen(page, dump, work_logins, artifacts):
    driver = page.driver
    pick(driver, "terminal-agent-identity-select", HOME)
    s = page.wait("Home chosen", lambda s: s["identity"]["value"] == HOME and s["line"])
    if s["line"] != ("It resumes under the identity Work, as it ran, not under Home chosen above: "
                     "a session stays with the account it ran under."):
        fail("the panel says %r about the identity Resume uses" % (s["line"],))
    screenshot(page, artifacts, "panel-resume-recorded-identity.png")
    before = started_tools(dump)
    page.click(PANEL + "//button[@data-testid='terminal-agent-resume']")
    s = page.wait("the resumed claude", lambda s: any(
        "Claude is running (resumed session %s under Work)." % SESSION_ID in line for line in s["status"]), 30)
    given, env = newest_env(dump, before)
    if given[:2] != ["--resume", SESSION_ID]:
        fail("claude was resumed with %r" % (given,))
    if env.get("CLAUDE_CONFIG_DIR") != work_logins:
        fail("the session was resumed with CLAUDE_CONFIG_DIR=%r, not Work's %r" % (env.get("CLAUDE_CONFIG_DIR"),
                                                                                   work_logins))
    # The choice in the panel stays Home: the next fresh start uses it.
    if s["identity"]["value"] != HOME:
        fail("the resume changed the panel's choice to %r" % (s["identity"],))
    screenshot(page, artifacts, "panel-resume-resumed.png")
    stop(page)


def refused(page, dump, what, expected, artifacts, shot):
    """Resume pressed: the reason is told and no tool starts."""
    before = started_tools(dump)
    page.click(PANEL + "//button[@data-testid='terminal-agent-resume']")
    s = page.wait(what, lambda s: s["identityProblem"], 20)
    if expected not in s["identityProblem"]:
        fail("%s reads %r" % (what, s["identityProblem"]))
    if not s["empty_run"]:
        fail("after %s the panel reads %r" % (what, s))
    screenshot(page, artifacts, shot)
    time.sleep(2)
    if started_tools(dump) != before:
        fail("%s: a tool was started: %r" % (what, sorted(set(started_tools(dump)) - set(before))))
    return s


def refusals(page, dump, artifacts):
    driver = page.driver
    # Work's login removed: the core would answer the tool's own login.
    sql(driver, "DELETE FROM provider_credentials WHERE id = $1", [WORK + "-login"])
    s = refused(page, dump, "the refusal of a removed credential",
                "Work holds no credential this tool can run under any more, so the session was not resumed under "
                "the tool’s own login in its place.", artifacts, "panel-resume-no-credential.png")
    if "Open Accounts" not in s["identityProblem"]:
        fail("the refusal offers no way to Accounts: %r" % (s["identityProblem"],))
    # A key kept in the vault, which this run never unlocked.
    sql(driver, "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, "
        "created_at, updated_at) VALUES ('e2e-key', $1, 'anthropic', 'api_key', 'credential:e2e-key:api_key', "
        "'Anthropic API key', 1, 1)", [WORK])
    refused(page, dump, "the refusal under a locked vault",
            "Work keeps its key in the secret vault, which is locked.", artifacts, "panel-resume-locked.png")
    # Work deleted.
    sql(driver, "DELETE FROM provider_credentials WHERE identity_id = $1", [WORK])
    sql(driver, "DELETE FROM identities WHERE id = $1", [WORK])
    refused(page, dump, "the refusal of a deleted identity",
            # Named while the panel still lists it, else as the identity it ran under.
            "was deleted, so the session was not resumed under another account. Start the agent afresh under the "
            "identity you choose.",
            artifacts, "panel-resume-identity-gone.png")
    # Known deleted now: Resume says why it cannot apply.
    s = page.wait("the deleted identity told", lambda s: s["line"] and "deleted" in s["line"] and s["resume"]["disabled"], 20)
    if s["line"] != "The identity it ran under was deleted: Resume will not start it under another account." \
            or s["resume"]["title"] != "The identity this session ran under was deleted: start the agent afresh instead.":
        fail("after the deletion the panel says %r, Resume %r" % (s["line"], s["resume"]))


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-presume-")
    tools, project, plain = make_project(root)
    dump = os.path.join(root, "dump")
    work_logins, home_logins = os.path.join(root, "work-logins"), os.path.join(root, "home-logins")
    for d in (dump, work_logins, home_logins):
        os.makedirs(d)
    executable(os.path.join(tools, "fake-claude"), FAKE_CLAUDE % {"dump": dump, "session": SESSION_ID, "help": CLAUDE_HELP})
    executable(os.path.join(tools, "claude"), "#!/bin/sh\nexec python3 '%s' \"$@\"\n" % os.path.join(tools, "fake-claude"))
    use_road_env(root, tools)

    def drive(driver):
        page = ResumePage(driver)
        add_project(page, plain, project)
        new_workstream(page)
        add_identity(driver, WORK, "Work", work_logins)
        add_identity(driver, HOME, "Home", home_logins)
        start_under_work(page, dump, work_logins)
        resume_under_work_with_home_chosen(page, dump, work_logins, artifacts)
        refusals(page, dump, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-panel-resume.log", drive)
    print("ok: a session started under Work resumed under Work with Home chosen (Work's login folder in the tool's "
          "environment, said in words); a removed credential, a locked vault and a deleted identity refused with "
          "their reasons and no tool started; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
