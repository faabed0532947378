// The connection test script, run by the private Python with
// "-I -X utf8 -c". The draft arrives on standard input only; the fixed
// provider servers come from the variables the core sets for the child.
// Every sentence it prints is its own: a server's reply never leaves it.
#include "team_invitation_email/connection_test.hpp"

#include <string>

#include "team_invitation_email/email_script.hpp"

namespace qv::team_invitation_email {

// Builds one Python program from two pieces: the shared SMTP prologue, then the test itself. When
// it runs, run() parses the draft, checked() turns it into the five values sign_in() takes, and
// sign_in() completes the IMAP login and logout before it opens SMTP. A Refused exception carries
// the sentence to show, and the last lines of the script turn it into the error answer. Whatever
// exception sign_in() raises is replaced by the one NOT_AUTHENTICATED sentence, so neither the
// failing server nor its reply can be told from the answer.
std::string_view connection_test_script() {
    // For gmail and outlook the hosts come from the environment and the SMTP port from FIXED, so
    // host and smtpPort values in the draft are ignored; an imap draft must supply them. A draft
    // without imapPort passes, 993 passes and 143 is refused. is_number() turns away booleans,
    // which Python counts as integers, but lets 587.0 through, and int() then makes it 587.
    // Reading 16385 characters, one over the limit, is how run() notices input that is too long.
    static constexpr std::string_view kOwn = R"PY(
import imaplib
import json
import os
import re
import ssl
import sys

CONNECTED = "Connected to IMAP and SMTP. No email was sent."
NOT_AUTHENTICATED = ("Could not authenticate with IMAP and SMTP. Check the hosts, "
                     "TLS ports, and password or app password.")
FAILED = "Email connection test failed."
ADDRESS = re.compile(r"[^\s@]+@[^\s@]+\.[^\s@]+")
HOST = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?")
FIXED = {
    "gmail": ("DRAVIK_GMAIL_IMAP_HOST", "DRAVIK_GMAIL_SMTP_HOST", 465),
    "outlook": ("DRAVIK_OUTLOOK_IMAP_HOST", "DRAVIK_OUTLOOK_SMTP_HOST", 587),
}


class Refused(Exception):
    pass


def is_number(value, *allowed):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value in allowed


def valid_host(value):
    return isinstance(value, str) and len(value) <= 253 and HOST.fullmatch(value) is not None


def checked(draft):
    kind = draft.get("type")
    if not isinstance(kind, str) or kind not in ("gmail", "outlook", "imap"):
        raise Refused("Choose a supported email account.")
    email = draft.get("email")
    if not isinstance(email, str) or len(email) > 320 or ADDRESS.fullmatch(email) is None:
        raise Refused("Enter a valid email address.")
    password = draft.get("password")
    if not isinstance(password, str) or not password or len(password) > 4096:
        raise Refused("Enter the account password or app password.")
    if kind in FIXED:
        imap_name, smtp_name, smtp_port = FIXED[kind]
        imap_host = os.environ.get(imap_name, "")
        smtp_host = os.environ.get(smtp_name, "")
    else:
        imap_host = draft.get("imapHost")
        smtp_host = draft.get("smtpHost")
        smtp_port = draft.get("smtpPort")
    if not valid_host(imap_host) or not valid_host(smtp_host):
        raise Refused("Enter valid IMAP and SMTP hosts.")
    if ("imapPort" in draft and not is_number(draft["imapPort"], 993)) or not is_number(
            smtp_port, 465, 587):
        raise Refused("Use IMAP TLS port 993 and SMTP TLS port 465 or 587.")
    return email, password, imap_host, smtp_host, int(smtp_port)


def sign_in(email, password, imap_host, smtp_host, smtp_port):
    context = ssl.create_default_context()
    imap = imaplib.IMAP4_SSL(imap_host, 993, ssl_context=context, timeout=TIMEOUT)
    try:
        imap.login(email, password)
    except BaseException:
        imap.shutdown()
        raise
    imap.logout()
    smtp = smtp_session(smtp_host, smtp_port, context)
    try:
        smtp.login(email, password)
        smtp.quit()
    finally:
        smtp.close()


def run():
    text = sys.stdin.read(16385)
    if len(text) > 16384:
        raise Refused("Email settings are too large.")
    try:
        draft = json.loads(text)
    except json.JSONDecodeError as error:
        raise Refused(str(error))
    if not isinstance(draft, dict):
        return {"ok": False, "error": FAILED}
    account = checked(draft)
    try:
        sign_in(*account)
    except Exception:
        raise Refused(NOT_AUTHENTICATED)
    return {"ok": True, "message": CONNECTED}


try:
    answer = run()
except Refused as refusal:
    answer = {"ok": False, "error": str(refusal)}
except Exception:
    answer = {"ok": False, "error": FAILED}
sys.stdout.write(json.dumps(answer) + "\n")
sys.stdout.flush()
)PY";
    // The prologue has to come first because the test uses its TIMEOUT and smtp_session names. The
    // joined text is a function-local static, so it is built once on the first call and the
    // returned view stays valid afterwards.
    static const std::string kScript = std::string(smtp_session_script()) + std::string(kOwn);
    return kScript;
}

}  // namespace qv::team_invitation_email
