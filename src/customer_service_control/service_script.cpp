// The service-control script: Python run as "/usr/bin/python3 -I -c". It
// begins after a SETTINGS line that the controller puts in front of it.
#include "customer_service_control/service_script.hpp"

namespace qv::customer_service_control {

// Start and stop run this text twice. The user's copy goes through main and launches a second
// through pkexec, with the code and the base64 plan as arguments. The elevated copy reads the
// registration afresh instead of relying on the first copy's checks, and demands a stopped service
// for start, a running one for stop. As --no-block returns at once, it polls until the start
// timestamp differs from the earlier one and the unit has left activating; otherwise an old run's
// result could pass for this one. utc_text prints seven decimals: 1500000 microseconds end in
// "01.5000000Z".
const char* const kServiceScriptBody = R"PY(
import base64, datetime, json, os, re, stat, subprocess, sys, time, traceback

FP_RE = re.compile(r'[0-9a-f]{64}', re.ASCII)
NAME_RE = re.compile(r'[A-Za-z0-9_-]{1,80}', re.ASCII)
PATH_RE = re.compile(r'/[^\s;{}"\'\\]*', re.ASCII)
STATES = {'active': 'Running', 'reloading': 'Running', 'inactive': 'Stopped', 'failed': 'Stopped',
          'activating': 'StartPending', 'deactivating': 'StopPending'}
KINDS = {'Customer worker admitted in its independent process group.': 'worker-started',
         'Customer worker stopped gracefully.': 'worker-stopped'}

class ControlFailure(Exception):
    pass

def fail(message):
    raise ControlFailure(message)

def same(a, b):
    # JSON equality without Python's 1 == 1.0 == True.
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b

def run(argv, timeout=60):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=timeout, check=False)

def show(unit, props):
    r = run([SETTINGS['systemctl'], 'show', '--property=' + ','.join(props), '--', unit])
    if r.returncode != 0:
        fail('Unit query failed')
    values = {}
    for line in r.stdout.decode('utf-8', 'replace').splitlines():
        key, sep, value = line.partition('=')
        if sep and key not in values:
            values[key] = value
    return values

def exec_starts(text):
    # "{ path=P ; argv[]=A B C ; ... }" per command line.
    return re.findall(r'\{ path=([^ ]*) ; argv\[\]=(.*?) ; ', text)

def trusted(st):
    return st.st_uid == SETTINGS['owner'] and not (st.st_mode & (stat.S_IWGRP | stat.S_IWOTH))

def read_registration_text(fingerprint):
    folder = SETTINGS['registrations']
    try:
        dst = os.lstat(folder)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(dst.st_mode) or not trusted(dst):
        fail('Untrusted registration folder')
    try:
        fd = os.open(os.path.join(folder, fingerprint + '.json'), os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return None
    with os.fdopen(fd, 'rb') as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode) or not trusted(st):
            fail('Untrusted registration')
        return f.read(1 << 20).decode('utf-8')

def read_registration(plan):
    fingerprint = plan.get('serverFingerprint')
    if not isinstance(fingerprint, str) or not FP_RE.fullmatch(fingerprint):
        fail('Invalid server fingerprint')
    text = read_registration_text(fingerprint)
    if text is None:
        return None
    reg = json.loads(text)
    if not isinstance(reg, dict):
        fail('Registration is not an object')
    if not same(reg.get('version'), 1) or not same(reg.get('ownerAccountId'), plan.get('accountId')):
        fail('Local controller belongs to another account')
    for key in ('workspaceId', 'activationId', 'serverFingerprint', 'serverEpoch'):
        if not same(reg.get(key), plan.get(key)):
            fail('Local controller binding differs from saved connection')
    name = reg.get('name')
    if (not isinstance(name, str) or not NAME_RE.fullmatch(name) or not same(reg.get('account'), name)
            or not same(reg.get('taskPrefix'), 'Quorvel-Control-' + fingerprint + '-')):
        fail('Invalid local controller identity')
    for key in ('nodePath', 'runner', 'preparedDirectory'):
        if not isinstance(reg.get(key), str) or not PATH_RE.fullmatch(reg[key]):
            fail('Invalid local controller identity')
    svc = show(name + '.service', ['LoadState', 'User', 'ExecStart', 'UnitFileState', 'ActiveState',
                                   'MainPID', 'ExecMainCode', 'ExecMainStatus'])
    starts = exec_starts(svc.get('ExecStart', ''))
    if (svc.get('LoadState') != 'loaded' or svc.get('User') != reg['account']
            or len(starts) != 1 or not same(reg.get('binary'), starts[0][1])
            or svc.get('UnitFileState') == 'enabled'):
        fail('Registered service changed')
    return reg, svc

def control_unit(reg, action):
    return 'quorvel-control-' + reg['serverFingerprint'] + '-' + action + '.service'

def invoke_registered_control(plan):
    found = read_registration(plan)
    if found is None:
        fail('Local controller not installed')
    reg, svc = found
    action = plan.get('action')
    if action not in ('start', 'stop'):
        fail('Unsupported service operation')
    state = STATES.get(svc.get('ActiveState'), 'Unknown')
    if state != ('Stopped' if action == 'start' else 'Running'):
        fail('Service state changed; refresh before trying again')
    unit = control_unit(reg, action)
    props = ['LoadState', 'Type', 'User', 'ExecStart', 'ActiveState', 'Result', 'ExecMainStatus',
             'ExecMainStartTimestampMonotonic']
    task = show(unit, props)
    starts = exec_starts(task.get('ExecStart', ''))
    line = ' '.join((reg['nodePath'], reg['runner'], reg['preparedDirectory'], action))
    if (task.get('LoadState') != 'loaded' or task.get('Type') != 'oneshot'
            or task.get('User') not in ('', 'root') or len(starts) != 1
            or starts[0][0] != reg['nodePath'] or starts[0][1] != line
            or task.get('ActiveState') == 'activating'):
        fail('Control task changed or busy')
    before = task.get('ExecMainStartTimestampMonotonic')
    if run([SETTINGS['systemctl'], 'start', '--no-block', '--', unit]).returncode != 0:
        fail('Control task did not start')
    deadline = time.monotonic() + SETTINGS['deadline']
    finished = False
    while True:
        time.sleep(SETTINGS['poll'])
        task = show(unit, props)
        if task.get('ExecMainStartTimestampMonotonic') != before and task.get('ActiveState') != 'activating':
            finished = True
            break
        if time.monotonic() >= deadline:
            break
    if not finished or task.get('Result') != 'success' or task.get('ExecMainStatus') != '0':
        fail('Service operation failed; inspect its lifecycle log')

def utc_text(micros):
    seconds, rest = divmod(int(micros), 1000000)
    at = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return at.strftime('%Y-%m-%dT%H:%M:%S') + '.%07dZ' % (rest * 10)

def read_events(name):
    try:
        r = run([SETTINGS['journalctl'], '-u', name + '.service', '-n', '30', '-r', '-o', 'json'])
        if r.returncode != 0:
            return [], False
        events = []
        for line in r.stdout.decode('utf-8').splitlines():
            if not line.strip() or line.startswith('-- No entries --'):
                continue
            entry = json.loads(line)
            priority = entry.get('PRIORITY')
            message_id = entry.get('MESSAGE_ID')
            message = entry.get('MESSAGE')
            events.append({'at': utc_text(entry['__REALTIME_TIMESTAMP']),
                           'id': message_id if isinstance(message_id, str) else None,
                           'level': int(priority) if isinstance(priority, str) else None,
                           'kind': KINDS.get(message, 'service-event') if isinstance(message, str) else 'service-event'})
        return events[:30], True
    except Exception:
        return [], False

def number(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None

def main():
    plan = json.loads(os.environ['QV_SERVICE_INPUT'])
    if not isinstance(plan, dict) or plan.get('action') not in ('status', 'start', 'stop'):
        fail('Invalid action')
    found = read_registration(plan)
    if found is None:
        return {'available': False, 'reason': 'No matching local Windows controller is installed.'}
    if plan['action'] != 'status':
        data = base64.b64encode(json.dumps(plan, separators=(',', ':')).encode('utf-8')).decode('ascii')
        code = os.environ['QV_SERVICE_SCRIPT']
        r = subprocess.run([SETTINGS['pkexec'], SETTINGS['python'], '-I', '-c', code, 'elevated', data],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
        if r.returncode != 0:
            fail('Elevated control did not complete')
        found = read_registration(plan)
        if found is None:
            fail('Local controller not installed')
    reg, svc = found
    events, logs = read_events(reg['name'])
    return {'available': True, 'state': STATES.get(svc.get('ActiveState'), 'Unknown'),
            'processId': number(svc.get('MainPID')), 'exitCode': number(svc.get('ExecMainCode')),
            'serviceExitCode': number(svc.get('ExecMainStatus')), 'readinessVerified': False,
            'logsAvailable': logs, 'events': events}

if sys.argv[1:2] == ['elevated']:
    try:
        invoke_registered_control(json.loads(base64.b64decode(sys.argv[2], validate=True).decode('utf-8')))
        sys.exit(0)
    except Exception:
        sys.exit(1)

try:
    answer = main()
    sys.stdout.write(json.dumps(answer, separators=(',', ':')) + '\n')
    sys.exit(0)
except Exception as e:
    frames = [f for f in traceback.extract_tb(e.__traceback__) if f.filename == '<string>' and f.name != 'fail']
    line = frames[-1].lineno if frames else 0
    sys.stderr.write('Local service control unavailable (line %d, %s). Refresh and inspect the '
                     'registered service.\n' % (line, type(e).__name__))
    sys.exit(1)
)PY";

}  // namespace qv::customer_service_control
