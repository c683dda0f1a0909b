#!/usr/bin/env python3
"""Adding a provider credential in the real program: the key form starts
with Validate disabled and saying why, the pasted key stays masked, a check
that cannot reach the provider says so in words, an unknown provider is
answered inside the record, and the OpenAI sign-in button is offered.
Keeps a screenshot.

Usage: credentials_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail, wait_for  # noqa: E402

STATE = """
const q = id => document.querySelector('[data-testid="' + id + '"]');
const v = q('api-key-validate'), i = q('api-key-input'), r = q('api-key-result'), s = q('openai-sign-in-button');
return {validate: v ? {disabled: v.disabled, title: v.title} : null, inputType: i ? i.type : null,
        result: r ? r.textContent : null, signIn: s ? s.textContent : null};
"""

TYPE_INTO = """
const i = document.querySelector('[data-testid="' + arguments[0] + '"]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, arguments[1]);
i.dispatchEvent(new Event('input', {bubbles: true}));
"""

TYPE_KEY = """
const i = document.querySelector('[data-testid="api-key-input"]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, arguments[0]);
i.dispatchEvent(new Event('input', {bubbles: true}));
"""


def drive(driver):
    # The ways to add a credential belong to an identity: make one first.
    app_e2e.open_page(driver, "accounts", "accounts-identity-name")
    driver.execute(TYPE_INTO, ["accounts-identity-name", "Work"])
    wait_for("Create enabled", lambda: driver.execute(
        "return !document.querySelector('[data-testid=\"accounts-create-identity\"]').disabled"))
    driver.execute("document.querySelector('[data-testid=\"accounts-create-identity\"]').click();")
    wait_for("the key form", lambda: driver.execute("return !!document.querySelector('[data-testid=\"api-key-input\"]')"), 30)
    state = wait_for("the key form", lambda: (lambda s: s if s["validate"] else None)(driver.execute(STATE)))
    if not state["validate"]["disabled"] or state["validate"]["title"] != "Paste an API key first.":
        fail("Validate should start disabled with its reason: %r" % state)
    if state["inputType"] != "password":
        fail("the key field is not masked: %r" % state)
    if state["signIn"] != "Sign in with OpenAI":
        fail("no sign-in button: %r" % state)
    answer = driver.execute_async(INVOKE, ["validate_api_key", {"provider": "OpenAI", "apiKey": "sk-e2e"}])
    if not answer["ok"] or answer["value"] != {"valid": False, "models": [], "error": "Unknown provider: OpenAI"}:
        fail("unknown provider answer: %r" % answer)
    driver.execute(TYPE_KEY, ["sk-e2e-not-a-real-key"])
    wait_for("Validate enabled", lambda: not driver.execute(STATE)["validate"]["disabled"])
    driver.execute("document.querySelector('[data-testid=\"api-key-validate\"]').click();")
    result = wait_for("the check's outcome", lambda: driver.execute(STATE)["result"], limit=40)
    if "sk-e2e" in result or "{" in result:
        fail("the outcome shows raw text: %r" % result)
    if not (result.startswith("Could not reach OpenAI") or result.startswith("OpenAI")):
        fail("unexpected outcome: %r" % result)
    shot = driver.screenshot()
    with open(os.path.join(sys.argv[2], "credentials.png"), "wb") as f:
        f.write(base64.b64decode(shot))
    print("outcome shown: %s" % result)


def main():
    app_e2e.drive_program(sys.argv[1], sys.argv[2], "e2e-credentials.log", drive)
    print("ok")


if __name__ == "__main__":
    main()
