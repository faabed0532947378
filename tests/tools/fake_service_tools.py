#!/usr/bin/python3
# Stand-in for systemctl, journalctl and pkexec, chosen by the name it is run
# under (a link in <root>/bin). It answers from <root>/scenario.json, keeps
# the units' state there, and logs every call's argv and environment to
# <root>/log.jsonl.
import json, os, sys, time

root = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))
tool = os.path.basename(sys.argv[0])
scenario_path = os.path.join(root, 'scenario.json')
with open(scenario_path) as f:
    scenario = json.load(f)
with open(os.path.join(root, 'log.jsonl'), 'a') as f:
    f.write(json.dumps({'tool': tool, 'argv': sys.argv[1:], 'env': dict(os.environ)}) + '\n')

def save():
    with open(scenario_path + '.tmp', 'w') as f:
        json.dump(scenario, f)
    os.replace(scenario_path + '.tmp', scenario_path)

def systemctl(args):
    units = scenario.setdefault('units', {})
    if args[:1] == ['show']:
        props = [a for a in args if a.startswith('--property=')][0][len('--property='):].split(',')
        unit = args[-1]
        run = scenario.get('running', {}).get(unit)
        if run is not None and run['polls'] > 0:
            run['polls'] -= 1
            if run['polls'] == 0:
                for name, values in run.get('after', {}).items():
                    units.setdefault(name, {}).update(values)
            save()
        values = units.get(unit, {'LoadState': 'not-found'})
        for p in props:
            print('%s=%s' % (p, values.get(p, '')))
        return 0
    if args[:2] == ['start', '--no-block']:
        unit = args[-1]
        run = scenario.get('starts', {}).get(unit)
        if run is None:
            return 5
        units[unit]['ActiveState'] = 'activating'
        units[unit]['ExecMainStartTimestampMonotonic'] = str(time.monotonic_ns())
        scenario.setdefault('running', {})[unit] = run
        touch = scenario.get('touchOnStart')
        if touch and 'text' in touch:
            with open(touch['path'], 'w') as f:
                f.write(touch['text'])
        elif touch:
            os.remove(touch['path'])
        save()
        return 0
    return 1

def journalctl(args):
    journal = scenario.get('journal', {})
    for line in journal.get('lines', []):
        print(line if isinstance(line, str) else json.dumps(line))
    return journal.get('exit', 0)

def pkexec(args):
    mode = scenario.get('pkexec', 'allow')
    if mode == 'decline':
        return 126
    if mode == 'hang':
        time.sleep(60)
        return 0
    os.execve(args[0], args, {'PATH': '/usr/sbin:/usr/bin'})

sys.exit({'systemctl': systemctl, 'journalctl': journalctl, 'pkexec': pkexec}[tool](sys.argv[1:]))
