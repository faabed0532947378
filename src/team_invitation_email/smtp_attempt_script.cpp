// The smtp attempt script, run by the private Python with "-I -X utf8 -c".
// Everything it needs arrives on standard input; it prints nothing, so
// neither the credentials nor a server's reply ever leave it. Exit status 0
// means the server accepted the message for the one recipient, 2 anything
// else. The connection is dropped without QUIT: a QUIT that fails after the
// message was accepted must not look like a failed delivery.
#include "team_invitation_email/smtp_attempt.hpp"

#include <string>

#include "team_invitation_email/email_script.hpp"

namespace qv::team_invitation_email {

std::string_view smtp_attempt_script() {
    static constexpr std::string_view kOwn = R"PY(
import json
import ssl
import sys
from email.message import EmailMessage

LIMIT = 32768


class Refused(Exception):
    pass


def text_of(data, key):
    value = data.get(key)
    if not isinstance(value, str):
        raise Refused("Invalid email input")
    return value


def submit():
    raw = sys.stdin.buffer.read(LIMIT + 1)
    if len(raw) > LIMIT:
        raise Refused("Email input too large")
    data = json.loads(raw.decode("utf-8"))
    if not isinstance(data, dict):
        raise Refused("Invalid email input")
    address = text_of(data, "address")
    password = text_of(data, "password")
    host = text_of(data, "host")
    to = text_of(data, "to")
    port = data.get("port")
    if isinstance(port, bool) or not isinstance(port, int) or port not in (465, 587):
        raise Refused("TLS SMTP port required")

    message = EmailMessage()
    message["From"] = address
    message["To"] = to
    message["Subject"] = text_of(data, "subject")
    # Base64 keeps every byte of the text, its long join link included,
    # whatever the line lengths and characters.
    message.set_content(text_of(data, "text"), cte="base64")

    smtp = smtp_session(host, port, ssl.create_default_context())
    try:
        smtp.login(address, password)
        refused = smtp.send_message(message, from_addr=address, to_addrs=[to])
        if refused:
            raise Refused("Recipient refused")
    finally:
        smtp.close()


try:
    submit()
except BaseException:
    sys.exit(2)
sys.exit(0)
)PY";
    static const std::string kScript = std::string(smtp_session_script()) + std::string(kOwn);
    return kScript;
}

}  // namespace qv::team_invitation_email
