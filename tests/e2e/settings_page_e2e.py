#!/usr/bin/env python3
"""The settings page in the real program, over a private home: a Claude Code
login, AWS profiles and VS Code settings on disk, and a stand-in `aws` on the
login shell's PATH. Each section shows real content; a login made while the
page is open is found by that tool's "Check again"; an opencode login by
"Look for the login"; the Bedrock list comes from the fake aws with its
loading, empty and error states; F5 reads every section again; health is
told in words. Keeps screenshots.

Usage: settings_page_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_AWS_DIR = os.path.realpath(os.path.join(HERE, "..", "fixtures", "aws"))

TEXT = "const e = document.querySelector('[data-testid=\"' + arguments[0] + '\"]'); return e ? e.textContent : null;"
CLICK = "document.querySelector('[data-testid=\"' + arguments[0] + '\"]').click();"
SET_VALUE = """
const e = document.querySelector('[data-testid="' + arguments[0] + '"]');
const proto = e.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, arguments[1]);
e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
"""
# Disabled buttons must say why; every button must say what it acts on.
UNEXPLAINED = """
const page = document.querySelector('[data-testid="settings-page"]');
return [...page.querySelectorAll('button')]
  .filter(b => (b.disabled && !b.title) || !(b.getAttribute('aria-label') || b.textContent).trim())
  .map(b => b.outerHTML);
"""
MODELS = "return [...document.querySelectorAll('[data-testid=\"bedrock-models\"] li')].map(l => l.textContent);"


def jwt_with_email(email):
    part = lambda obj: base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")
    return "%s.%s.sig" % (part({"alg": "none"}), part({"email": email}))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    root = app_e2e.scratch_folder("vantorel-e2e-settings-")
    shell = os.path.join(root, "login-shell")
    write(shell, "#!/bin/sh\necho '%s:/usr/bin:/bin'\n" % FAKE_AWS_DIR)
    os.chmod(shell, 0o755)
    plain_env = app_e2e.test_env
    envs = []

    def env_with_logins():
        env = plain_env()
        home = env["HOME"]
        env["SHELL"] = shell
        write(os.path.join(home, ".claude.json"),
              json.dumps({"oauthAccount": {"emailAddress": "e2e@example.com", "organizationName": "E2E Org"}}))
        write(os.path.join(home, ".aws", "config"),
              "[default]\nregion = eu-west-1\n[profile dev]\n[profile broken]\nregion = us-west-2\n")
        write(os.path.join(env["XDG_CONFIG_HOME"], "Code", "User", "settings.json"),
              json.dumps({"editor.tabSize": 2, "files.insertFinalNewline": True}))
        envs.append(env)
        return env
    app_e2e.test_env = env_with_logins

    def screenshot(driver, name):
        # The window paints on its next frames; a shot taken at once shows an older one.
        driver.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => "
                             "setTimeout(done, 300)));", [])
        with open(os.path.join(artifacts, name), "wb") as f:
            f.write(base64.b64decode(driver.screenshot()))

    def drive(driver):
        def text(testid):
            return driver.execute(TEXT, [testid])

        env = envs[-1]
        home = env["HOME"]
        app_e2e.open_page(driver, "settings", "settings-page")

        # Logins: the one on disk, the others not signed in, each saying how.
        wait_for("the Claude login", lambda: text("login-state-claude") == "Signed in as e2e@example.com · E2E Org", 30)
        for tool in ("codex", "cursor", "opencode"):
            wait_for("the %s state" % tool, lambda: text("login-state-" + tool) == "Not signed in", 10)
        logins = text("detected-logins")
        if "codex login" not in logins or "Sign in…" not in logins:
            fail("not-signed-in rows do not say how to sign in: %r" % logins)

        # A login made while the page is open: only that tool's check finds it.
        write(os.path.join(home, ".codex", "auth.json"),
              json.dumps({"tokens": {"id_token": jwt_with_email("codex@example.com"), "account_id": None}}))
        driver.execute(CLICK, ["check-login-codex"])
        wait_for("the codex check", lambda: text("login-note-codex") == "Now signed in as codex@example.com.", 20)
        if text("login-state-codex") != "Signed in as codex@example.com":
            fail("codex state %r" % text("login-state-codex"))
        driver.execute(CLICK, ["check-login-claude"])
        wait_for("the claude check", lambda: text("login-note-claude") == "Still signed in as e2e@example.com · E2E Org.", 20)

        # opencode signs in on its own; the page then looks for the login.
        driver.execute(CLICK, ["opencode-sign-in"])
        help_text = wait_for("the opencode help", lambda: text("opencode-help"), 10)
        if "opencode auth login" not in help_text:
            fail("opencode help %r" % help_text)
        write(os.path.join(env["XDG_DATA_HOME"], "opencode", "auth.json"),
              json.dumps({"anthropic": {"type": "oauth", "access": "tok-e2e"}}))
        driver.execute(CLICK, ["opencode-look"])
        wait_for("the opencode login", lambda: text("login-note-opencode") == "Now signed in with Anthropic.", 20)

        # F5 in the page reads every login again.
        write(os.path.join(home, ".cursor", "cli-config.json"), json.dumps({"authInfo": {"email": "cur@example.com"}}))
        driver.execute("document.querySelector('[data-testid=\"check-login-cursor\"]').dispatchEvent("
                       "new KeyboardEvent('keydown', {key: 'F5', bubbles: true}));")
        wait_for("the page refreshed", lambda: text("login-state-cursor") == "Signed in as cur@example.com", 20)

        # AWS profiles, read again after one is added.
        profiles = wait_for("the AWS profiles", lambda: text("aws-profiles"), 20)
        if "defaultRegion eu-west-1" not in profiles or "devNo region set" not in profiles:
            fail("profiles shown as %r" % profiles)
        with open(os.path.join(home, ".aws", "config"), "a") as f:
            f.write("[profile empty]\n")
        driver.execute(CLICK, ["check-aws-profiles"])
        wait_for("the new profile", lambda: "emptyNo region set" in (text("aws-profiles") or ""), 20)

        # Bedrock models of the chosen profile, in the profile's region.
        wait_for("the default profile chosen", lambda: driver.execute(
            "return document.querySelector('[data-testid=\"bedrock-region\"]').value") == "eu-west-1", 10)
        driver.execute(CLICK, ["bedrock-list"])
        models = wait_for("the Bedrock models", lambda: driver.execute(MODELS) or None, 30)
        if len(models) != 7 or "anthropic.claude-v2:1" in models or "anthropic.claude-eu-west-1-only-v1:0" not in models:
            fail("Bedrock models %r" % models)
        if "7 active Anthropic models for profile default in eu-west-1" not in text("bedrock-result"):
            fail("Bedrock summary %r" % text("bedrock-result"))
        driver.execute(SET_VALUE, ["bedrock-filter", "sonnet 4"])
        wait_for("the filtered list", lambda: driver.execute(MODELS) == ["anthropic.claude-sonnet-4-20250514-v1:0"], 10)
        screenshot(driver, "e2e-settings-models.png")

        driver.execute(SET_VALUE, ["bedrock-profile", "broken"])
        wait_for("the profile's region", lambda: driver.execute(
            "return document.querySelector('[data-testid=\"bedrock-region\"]').value") == "us-west-2", 10)
        driver.execute(CLICK, ["bedrock-list"])
        refused = wait_for("the refusal", lambda: (lambda t: t if t and "refused" in t else None)(text("bedrock-result")), 30)
        if not refused.startswith("AWS refused to list the models for profile broken in us-west-2.") \
                or "The config profile (broken) could not be found" not in refused:
            fail("refusal shown as %r" % refused)

        driver.execute(SET_VALUE, ["bedrock-profile", "empty"])
        driver.execute(CLICK, ["bedrock-list"])
        wait_for("the empty list", lambda: text("bedrock-result")
                 == "AWS Bedrock lists no active Anthropic models for profile empty in us-east-1.", 30)

        # Editor settings and health, in words.
        editor = text("editor-settings")
        if "Read from VS Code's user settings." not in editor or "Indentation2 spaces" not in editor \
                or "End files with a newlineYes" not in editor:
            fail("editor settings shown as %r" % editor)
        version = driver.execute_async(app_e2e.INVOKE, ["plugin:app|version", {}])["value"]
        health = wait_for("the health record", lambda: text("health"), 10)
        if "Vantorel %s is running on Linux with 10 services available." % version not in health \
                or "Secret vault" not in health or "plugins_loaded" in health:
            fail("health shown as %r" % health)
        driver.execute(CLICK, ["health-refresh"])
        wait_for("the health again", lambda: "is running on Linux" in (text("health") or ""), 10)

        if text("update-check") != "Check for updates":
            fail("no update check: %r" % text("update-check"))
        page = text("settings-page")
        if "{" in page or '"detected"' in page:
            fail("the page shows raw JSON: %r" % page)
        unexplained = driver.execute(UNEXPLAINED)
        if unexplained:
            fail("buttons without a reason or a name: %r" % unexplained)
        driver.execute("document.querySelector('[data-testid=\"health\"]').scrollIntoView();")
        screenshot(driver, "e2e-settings-health.png")
        driver.execute("document.querySelector('[data-testid=\"settings-page\"]').scrollIntoView();")
        screenshot(driver, "e2e-settings.png")
        print("settings page e2e: ok")

    app_e2e.drive_program(program, artifacts, "e2e-settings.log", drive)


if __name__ == "__main__":
    main()
