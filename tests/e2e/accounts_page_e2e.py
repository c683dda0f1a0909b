#!/usr/bin/env python3
"""The accounts page in the real program: a private home holding a signed-in
Claude Code login file and an AWS configuration offers that login with its
account and the profiles (tools that are not signed in are left to the
settings page); before any identity the key form is there and a pasted key
picks its provider by its prefix; an identity is created, the login is
attached, and its check comes back as working. An OpenAI sign-in about to expire offers a refresh
that waits for the vault, and a refresh that cannot reach OpenAI says so and
leaves the stored sign-in as it was. Keeps a screenshot.

Usage: accounts_page_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def text_of(driver, testid):
    return driver.execute("const e = document.querySelector('[data-testid=\"%s\"]'); return e ? e.textContent : null;"
                          % testid)


SQL = "sqlite:vantorel.db"
SEED_OAUTH = (
    "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, refresh_vault_ref, "
    "display_name, token_expires_at, created_at, updated_at) "
    "SELECT 'oa-e2e', id, 'openai', 'codex_oauth', 'credential:oa-e2e:access_token', "
    "'credential:oa-e2e:refresh_token', 'OpenAI (oa@example.com)', ?, 1, 1 FROM identities LIMIT 1")
REFRESH_STATE = """
const b = document.querySelector('[data-testid="refresh-sign-in"]');
const e = document.querySelector('[data-testid="sign-in-expiry"]');
return b ? {disabled: b.disabled, title: b.title, label: b.getAttribute('aria-label'), text: e.textContent} : null;
"""


def invoke(driver, command, args):
    answer = driver.execute_async(INVOKE, [command, args])
    if not answer["ok"]:
        fail("%s failed: %r" % (command, answer))
    return answer["value"]


def refresh_sign_in(driver):
    expires_soon_ms = int(time.time() * 1000) + 4 * 60 * 1000
    invoke(driver, "plugin:sql|execute", {"db": SQL, "query": SEED_OAUTH, "values": [expires_soon_ms]})
    driver.execute("document.querySelector('[data-testid=\"accounts-page\"] .accounts-head button').click();")
    state = wait_for("the refresh offer", lambda: driver.execute(REFRESH_STATE), 20)
    if not state["text"].startswith("The sign-in expires in 4 minutes.") or not state["disabled"] \
            or state["title"] != "Unlock the vault below first: the refresh token is kept there." \
            or state["label"] != "Refresh sign-in of OpenAI (oa@example.com)":
        fail("refresh offer before unlocking: %r" % state)
    driver.execute("""
const i = document.querySelector('[data-testid="vault-passphrase"]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'e2e passphrase');
i.dispatchEvent(new Event('input', {bubbles: true}));
""")
    driver.execute("document.querySelector('[data-testid=\"vault-passphrase\"]').form.requestSubmit();")
    wait_for("the refresh enabled", lambda: not driver.execute(REFRESH_STATE)["disabled"], 20)
    invoke(driver, "plugin:vault|save_store_record",
           {"client": "vantorel", "key": "credential:oa-e2e:refresh_token", "value": "rt-e2e-not-real"})
    driver.execute("document.querySelector('[data-testid=\"refresh-sign-in\"]').click();")
    outcome = wait_for("the refresh outcome", lambda: driver.execute(
        "const a = document.querySelector('[data-testid=\"sign-in-expiry\"] [role=\"alert\"]');"
        "return a ? a.textContent : null;"), 60)
    if "Could not reach OpenAI. Check the connection and try again." not in outcome \
            and "OpenAI no longer accepts the saved sign-in." not in outcome:
        fail("refresh outcome %r" % outcome)
    if "rt-e2e-not-real" in outcome:
        fail("the refresh token is shown: %r" % outcome)
    row = invoke(driver, "plugin:sql|select", {"db": SQL, "values": [],
                 "query": "SELECT token_expires_at, vault_ref FROM provider_credentials WHERE id = 'oa-e2e'"})
    if row != [{"token_expires_at": expires_soon_ms, "vault_ref": "credential:oa-e2e:access_token"}]:
        fail("a failed refresh changed the stored sign-in: %r" % row)


KEY_FORM = """
const q = s => document.querySelector(s);
const t = s => { const e = q(s); return e ? e.textContent : null; };
return {form: !!q('[data-testid="api-key-form"]'), first: t('[data-testid="accounts-first-identity"]'),
        provider: (q('[data-testid="api-key-provider"]') || {}).value, guess: t('[data-testid="api-key-guess"]'),
        focused: document.activeElement && document.activeElement.getAttribute('data-testid')};
"""


def key_form_before_any_identity(driver, el):
    """Before any identity the page promised a key form it did not show,
    and an Anthropic key was checked against OpenAI, the first provider."""
    s = wait_for("the key form", lambda: (lambda s: s if s["form"] else None)(driver.execute(KEY_FORM)), 20)
    if not (s["first"] or "").startswith("It is kept in a new identity, Default"):
        fail("the key form before any identity does not say where the key goes: %r" % s)
    key = el("api-key-input")
    driver.s("POST", "/element/%s/value" % key, {"text": "sk-ant-api03-e2e"})
    s = wait_for("the provider of the key", lambda: (lambda s: s if s["provider"] == "anthropic" else None)(
        driver.execute(KEY_FORM)), 10)
    if s["guess"] is not None:
        fail("a guessed provider still says it looks like another's: %r" % s["guess"])
    # Chosen by the user, the provider stays; the key's look is said.
    driver.execute("const p = document.querySelector('[data-testid=\"api-key-provider\"]');"
                   "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(p, 'openai');"
                   "p.dispatchEvent(new Event('change', {bubbles: true}));")
    s = wait_for("the key's look", lambda: (lambda s: s if s["guess"] else None)(driver.execute(KEY_FORM)), 10)
    if s["provider"] != "openai" or not s["guess"].startswith("This looks like a key of Anthropic, not OpenAI."):
        fail("a key chosen against its look: %r" % s)
    driver.s("POST", "/element/%s/clear" % key, {})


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

        app_e2e.open_page(driver, "accounts", "login-offers")
        offers = wait_for("the logins on offer", lambda: text_of(driver, "login-offers"), 30)
        if "Claude CodeSigned in as e2e@example.com · E2E Org" not in offers or "Not signed in" in offers \
                or "Codex" in offers:
            fail("logins offered as %r" % offers)
        if "AWS profile defaultRegion eu-west-1" not in offers or "AWS profile devNo region set" not in offers:
            fail("profiles offered as %r" % offers)
        use = driver.execute("return document.querySelector('[data-testid=\"use-login-claude\"]').disabled")
        if not use:
            fail("Use should wait for an identity")
        key_form_before_any_identity(driver, el)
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
        refresh_sign_in(driver)
        shot = driver.screenshot()
        with open(os.path.join(artifacts, "e2e-accounts.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        print("accounts page e2e: ok")

    app_e2e.drive_program(program, artifacts, "e2e-accounts.log", drive)


if __name__ == "__main__":
    main()
