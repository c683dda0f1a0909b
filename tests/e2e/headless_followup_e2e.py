#!/usr/bin/env python3
"""The headless Agent tab's Continue session in the real window, with a fake
`claude` that behaves as the released one does with "--continue": it goes
on with the newest session in the project folder of its login folder, and
where there is none it starts a new one without a word. A run under the
identity Work (its login in a folder of its own); the tab switched to Home;
the tab says in words that the follow-up goes on under Work, and the
follow-up gets Work's login folder and continues the first run's session,
also when it was still running across a reload of the page. Then the roads where nothing may start: Work's credential for the tool
removed (the core would answer the tool's own login) and Work deleted; each
is told with its reason, no tool is started and the follow-up stays typed.
Last, a fresh start uses Home, the tab's choice. Keeps screenshots.

Usage: headless_followup_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from agent_panel_e2e import CLAUDE_HELP, FAKE_CLAUDE_HEAD, executable  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import add_project, make_project, new_workstream, use_road_env  # noqa: E402
from interactive_agent_e2e import AgentPage, pick, sql  # noqa: E402
from panel_resume_e2e import HOME, WORK, add_identity, newest_env, started_tools as started  # noqa: E402

# Dumps what it was started with, then answers one turn in stream-json.
FAKE_CLAUDE = FAKE_CLAUDE_HEAD + r"""dump = os.path.join(%(dump)r, "run-%%d" %% os.getpid())
with open(dump + ".args", "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
with open(dump + ".env.part", "w") as f:
    json.dump(dict(os.environ), f)
os.rename(dump + ".env.part", dump + ".env")
name = "".join(c if c.isascii() and c.isalnum() else "-" for c in os.getcwd())
logins = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.environ["HOME"], ".claude")
folder = os.path.join(logins, "projects", name)
os.makedirs(folder, exist_ok=True)
kept = sorted((os.path.getmtime(os.path.join(folder, f)), f[:-6]) for f in os.listdir(folder) if f.endswith(".jsonl"))
# Held while the hold file is there, to outlive a reload of the page.
while os.path.exists(%(dump)r + ".hold"):
    time.sleep(0.1)
if "--continue" in sys.argv and kept:
    session, words = kept[-1][1], "continued session " + kept[-1][1]
else:
    session = str(uuid.uuid4())
    words = "new session " + session
with open(os.path.join(folder, session + ".jsonl"), "a") as f:
    f.write('{"type":"system","subtype":"init","session_id":"%%s"}\n' %% session)
print(json.dumps({"type": "system", "subtype": "init", "session_id": session}), flush=True)
print(json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": words}]}}), flush=True)
print(json.dumps({"type": "result", "subtype": "success", "total_cost_usd": 0.01, "result": words}), flush=True)
"""

VIEW = "//div[not(@hidden)]/section[@data-testid='workstream-view']"

TAB = """
const view = document.querySelector('[data-testid="workstream-view"]:not([hidden])');
const inTab = s => view ? view.querySelector('[data-testid="agent-run-panel"] ' + s) : null;
const button = id => { const b = inTab('[data-testid="' + id + '"]'); return b ? {disabled: b.disabled, title: b.title} : null; };
const select = inTab('[data-testid="agent-identity-select"]');
return {
  tab: !!inTab(''),
  headlessIdentity: select ? select.value : null,
  agentStart: button('agent-start'),
  follow: button('agent-continue'),
  phase: (inTab('[data-testid="agent-phase"]') || {}).textContent || null,
  line: (inTab('[data-testid="agent-followup-identity"]') || {}).textContent || null,
  problem: (inTab('[data-testid="agent-identity-problem"]') || {}).textContent || null,
  prompt: (inTab('[data-testid="agent-prompt"]') || {}).value,
  why: (inTab('#agent-start-why') || {}).textContent || null,
  said: view ? [...view.querySelectorAll('[data-testid="agent-events"] .agent-entry[data-kind="output"] .agent-entry-text')]
      .map(e => e.textContent) : [],
};
"""


class FollowUpPage(AgentPage):
    def snapshot(self):
        s = super().snapshot()
        s.update(self.driver.execute(TAB))
        self.last = s
        return s


def finished(page, what, runs):
    """Waits until RUNS turns of the tab's conversation have ended."""
    return page.wait(what, lambda s: (s["phase"] or "").startswith("claude finished.") and len(s["said"]) == runs, 30)


def run_under_work(page, dump, work_logins):
    driver = page.driver
    page.click("//button[@data-testid='tab-agent']")
    page.wait("the Agent tab", lambda s: s["tab"] and s["agentStart"])
    pick(driver, "agent-identity-select", WORK)
    page.wait("Work chosen", lambda s: s["headlessIdentity"] == WORK)
    page.type(VIEW + "//textarea[@data-testid='agent-prompt']", "Say hello", clear=True)
    page.wait("an enabled start", lambda s: not s["agentStart"]["disabled"])
    page.click(VIEW + "//button[@data-testid='agent-start']")
    s = finished(page, "the first run", 1)
    args, env = newest_env(dump, [])
    if "--continue" in args or env.get("CLAUDE_CONFIG_DIR") != work_logins:
        fail("the fresh run got %r with CLAUDE_CONFIG_DIR=%r" % (args, env.get("CLAUDE_CONFIG_DIR")))
    if s["line"] is not None:
        fail("with the run's own identity chosen the tab says %r" % (s["line"],))
    return s["said"][0][len("new session "):]


def follow_up_under_work_with_home_chosen(page, dump, work_logins, session, artifacts):
    pick(page.driver, "agent-identity-select", HOME)
    s = page.wait("Home chosen", lambda s: s["headlessIdentity"] == HOME and s["line"])
    if s["line"] != ("Continue session goes on under the identity Work, as the run did, not under Home chosen above: "
                     "a session stays with the account it ran under."):
        fail("the tab says %r about the identity a follow-up uses" % (s["line"],))
    page.type(VIEW + "//textarea[@data-testid='agent-prompt']", "And the tests", clear=True)
    page.wait("an enabled Continue session", lambda s: s["follow"] and not s["follow"]["disabled"])
    screenshot(page, artifacts, "headless-followup-recorded-identity.png")
    before = started(dump)
    page.click(VIEW + "//button[@data-testid='agent-continue']")
    s = finished(page, "the follow-up", 2)
    args, env = newest_env(dump, before)
    if "--continue" not in args:
        fail("the follow-up was started with %r" % (args,))
    if env.get("CLAUDE_CONFIG_DIR") != work_logins:
        fail("the follow-up ran with CLAUDE_CONFIG_DIR=%r, not Work's %r" % (env.get("CLAUDE_CONFIG_DIR"), work_logins))
    if s["said"][1] != "continued session " + session:
        fail("the follow-up did not go on with the first run's session %s: %r" % (session, s["said"]))
    # The choice in the tab stays Home; the line still tells whose session it is.
    if s["headlessIdentity"] != HOME or not (s["line"] or "").startswith("Continue session goes on under the identity Work"):
        fail("after the follow-up the tab reads %r" % (s,))
    screenshot(page, artifacts, "headless-followup-continued.png")


def reload_while_running(page, dump, work_logins, session):
    """A follow-up still running when the page reloads: taken over by the
    new page, it is still known as Work's, and the next follow-up goes on
    under Work with Home chosen."""
    driver = page.driver
    hold = dump + ".hold"
    open(hold, "w").close()
    page.type(VIEW + "//textarea[@data-testid='agent-prompt']", "Wait for the release", clear=True)
    page.wait("an enabled Continue session", lambda s: s["follow"] and not s["follow"]["disabled"])
    before = started(dump)
    page.click(VIEW + "//button[@data-testid='agent-continue']")
    newest_env(dump, before)
    page.wait("the held run", lambda s: s["phase"] == "claude is running.")
    driver.s("POST", "/refresh", {})
    app_e2e.wait_for("the page after the reload", lambda: driver.execute(
        "return document.readyState === 'complete' && !!window.__vantorel"), 30)
    page.wait("the run taken over", lambda s: s["phase"] == "claude is running." and s["headlessIdentity"] == HOME, 30)
    os.remove(hold)
    s = finished(page, "the taken-over run", 1)
    if s["line"] is None or not s["line"].startswith("Continue session goes on under the identity Work"):
        fail("after the reload the tab says %r about the identity a follow-up uses" % (s["line"],))
    page.type(VIEW + "//textarea[@data-testid='agent-prompt']", "And the docs", clear=True)
    page.wait("an enabled Continue session", lambda s: s["follow"] and not s["follow"]["disabled"])
    before = started(dump)
    page.click(VIEW + "//button[@data-testid='agent-continue']")
    s = finished(page, "the follow-up after the reload", 2)
    args, env = newest_env(dump, before)
    if "--continue" not in args or env.get("CLAUDE_CONFIG_DIR") != work_logins:
        fail("after the reload the follow-up got %r with CLAUDE_CONFIG_DIR=%r" % (args, env.get("CLAUDE_CONFIG_DIR")))
    if s["said"][1] != "continued session " + session:
        fail("after the reload the follow-up did not go on with session %s: %r" % (session, s["said"]))


def refused(page, dump, what, expected, artifacts, shot):
    """Continue session pressed: the reason is told, no tool starts, the
    follow-up stays typed."""
    page.type(VIEW + "//textarea[@data-testid='agent-prompt']", "Once more", clear=True)
    page.wait("an enabled Continue session", lambda s: s["follow"] and not s["follow"]["disabled"])
    before = started(dump)
    page.click(VIEW + "//button[@data-testid='agent-continue']")
    # The reason told before stays until this one replaces it.
    s = page.wait(what, lambda s: expected in (s["problem"] or ""), 20)
    if s["prompt"] != "Once more" or len(s["said"]) != 2 or not s["phase"].startswith("claude finished."):
        fail("after %s the tab reads %r" % (what, s))
    screenshot(page, artifacts, shot)
    time.sleep(2)
    if started(dump) != before:
        fail("%s: a tool was started: %r" % (what, sorted(set(started(dump)) - set(before))))
    return s


def refusals(page, dump, artifacts):
    driver = page.driver
    sql(driver, "DELETE FROM provider_credentials WHERE id = $1", [WORK + "-login"])
    s = refused(page, dump, "the refusal of a removed credential",
                "Work holds no credential this tool can run under any more, so the session was not continued under "
                "the tool’s own login in its place. Add the credential again on the Accounts page, then press "
                "Continue session again.", artifacts, "headless-followup-no-credential.png")
    if "Open Accounts" not in s["problem"]:
        fail("the refusal offers no way to Accounts: %r" % (s["problem"],))
    sql(driver, "DELETE FROM identities WHERE id = $1", [WORK])
    refused(page, dump, "the refusal of a deleted identity",
            "was deleted, so the session was not continued under another account. Start the agent afresh under the "
            "identity you choose.", artifacts, "headless-followup-identity-gone.png")
    # Known deleted now: Continue session says why it cannot apply.
    why = "The identity the run was under was deleted: start the agent afresh instead"
    s = page.wait("the deleted identity told", lambda s: s["follow"]["disabled"] and s["why"] == why, 20)
    if s["follow"]["title"] != why or s["line"] is not None:
        fail("after the deletion Continue session reads %r, the line %r" % (s["follow"], s["line"]))


def fresh_start_under_home(page, dump, home_logins):
    before = started(dump)
    page.click(VIEW + "//button[@data-testid='agent-start']")
    s = finished(page, "the fresh run", 1)
    args, env = newest_env(dump, before)
    if "--continue" in args or env.get("CLAUDE_CONFIG_DIR") != home_logins:
        fail("the fresh run got %r with CLAUDE_CONFIG_DIR=%r, not Home's" % (args, env.get("CLAUDE_CONFIG_DIR")))
    if s["line"] is not None or s["follow"]["disabled"]:
        fail("the run under Home still reads as Work's: %r" % (s,))


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-followup-")
    tools, project, plain = make_project(root)
    dump = os.path.join(root, "dump")
    work_logins, home_logins = os.path.join(root, "work-logins"), os.path.join(root, "home-logins")
    for d in (dump, work_logins, home_logins):
        os.makedirs(d)
    executable(os.path.join(tools, "fake-claude"), FAKE_CLAUDE % {"dump": dump, "help": CLAUDE_HELP})
    executable(os.path.join(tools, "claude"), "#!/bin/sh\nexec python3 '%s' \"$@\"\n" % os.path.join(tools, "fake-claude"))
    use_road_env(root, tools)

    def drive(driver):
        page = FollowUpPage(driver)
        add_project(page, plain, project)
        new_workstream(page)
        add_identity(driver, WORK, "Work", work_logins)
        add_identity(driver, HOME, "Home", home_logins)
        session = run_under_work(page, dump, work_logins)
        follow_up_under_work_with_home_chosen(page, dump, work_logins, session, artifacts)
        reload_while_running(page, dump, work_logins, session)
        refusals(page, dump, artifacts)
        fresh_start_under_home(page, dump, home_logins)

    app_e2e.drive_program(program, artifacts, "e2e-headless-followup.log", drive)
    print("ok: a run under Work continued under Work with Home chosen (Work's login folder in the tool's "
          "environment, the first run's session continued, said in words, also after a reload); a removed credential and a deleted "
          "identity refused with their reasons and no tool started; a fresh start used Home; screenshots in %s"
          % artifacts)


if __name__ == "__main__":
    main()
