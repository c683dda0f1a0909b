#!/usr/bin/env python3
"""The accounts page in the real program: a private home holding a signed-in
Claude Code login file and an AWS configuration shows the login with its
account and the profiles; an identity is created, the login is attached,
and its check comes back as working. Keeps a screenshot.

Usage: accounts_page_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def text_of(driver, testid):
    return driver.execute("const e = document.querySelector('[data-testid=\"%s\"]'); return e ? e.textContent : null;"
                          % testid)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    plain_env = app_e2e.test_env

    def env_with_logins():
        env = plain_env()
        home = env["HOME"]
        with open(os.path.join(home, ".claude.json"), "w") as f:
            json.dump({"oauthAccount": {"emailAddress": "e2e@example.com", "organizationName": "E2E Org"}}, f)
        os.makedirs(os.path.join(home, ".aws"))
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write("[default]\nregion = eu-west-1\n[profile dev] # note\n")
        return env
    app_e2e.test_env = env_with_logins

    def drive(driver):
        def el(testid):
            return driver.s("POST", "/element", {"using": "css selector",
                                                 "value": '[data-testid="%s"]' % testid})[ELEMENT]

        app_e2e.open_page(driver, "accounts", "detected-logins")
        logins = wait_for("the detected logins", lambda: text_of(driver, "detected-logins"), 30)
        if "Signed in as e2e@example.com · E2E Org" not in logins or "Not signed in" not in logins:
            fail("detected logins shown as %r" % logins)
        profiles = wait_for("the AWS profiles", lambda: text_of(driver, "aws-profiles"), 10)
        if "defaultRegion eu-west-1" not in profiles or "devNo region set" not in profiles:
            fail("profiles shown as %r" % profiles)
        use = driver.execute("return document.querySelector('[data-testid=\"use-login-claude\"]').disabled")
        if not use:
            fail("Use should wait for an identity")
        name = el("accounts-identity-name")
        driver.s("POST", "/element/%s/value" % name, {"text": "Work"})
        driver.s("POST", "/element/%s/click" % el("accounts-create-identity"), {})
        wait_for("the identity", lambda: not driver.execute(
            "return document.querySelector('[data-testid=\"use-login-claude\"]').disabled"), 20)
        driver.s("POST", "/element/%s/click" % el("use-login-claude"), {})
        status = wait_for("the credential check", lambda: (lambda t: t if t and "Checking" not in t else None)(
            text_of(driver, "credential-status")), 30)
        if status != "Working — Claude Code login active":
            fail("credential status %r" % status)
        shot = driver.s("GET", "/screenshot")
        with open(os.path.join(artifacts, "e2e-accounts.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        print("accounts page e2e: ok")

    app_e2e.drive_program(program, artifacts, "e2e-accounts.log", drive)


if __name__ == "__main__":
    main()
