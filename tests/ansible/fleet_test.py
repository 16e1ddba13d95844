"""The Ansible collection against three simulated devices on 127.0.0.1.

Usage: fleet_test.py CLI SIM COLLECTIONS_DIR
One device is on an older version, one already runs the firmware file's version, one refuses
the login. The play runs with forks 3; the recap, the files the devices received and the
backups are checked, then a second run and check mode must change nothing.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CLI, SIM, COLLECTIONS = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
SELECTED = sys.argv[4:]
PASSWORD = 'Zq7-fleet-s3cret'
VAULT_PASSWORD = 'vault-pass-for-the-test'

PLAYBOOK = """\
- name: Upgrade the office's devices
  hosts: zorvel
  gather_facts: false
  tasks:
    - name: Send the firmware, keeping each configuration
      lumo27kq.device.firmware:
        host: "{{ ansible_host }}"
        password: "{{ zorvel_password }}"
        firmware: "{{ firmware_file }}"
        backup_dir: "{{ backup_folder }}"
        device_name: "{{ inventory_hostname }}"
        cli: "{{ cli_program }}"
      delegate_to: localhost
"""

RECAP = re.compile(r'^(\S+)\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)',
                   re.M)


class Device:
    """One zorvel-sim with its FTP server on a free port of 127.0.0.1."""

    def __init__(self, folder, *extra):
        self.dir = folder
        os.makedirs(folder)
        self.out = open(os.path.join(folder, '.sim.out'), 'w+')
        self.proc = subprocess.Popen(
            [SIM, '--dir', folder, '--port', 'COM1', '--sample-files', '--ftp-port', '0',
             '--ftp-password', PASSWORD] + list(extra),
            stdout=self.out, stderr=subprocess.STDOUT)
        self.address = None
        for _ in range(200):
            self.out.seek(0)
            m = re.search(r'^ftp (127\.0\.0\.1:\d+)$', self.out.read(), re.M)
            if m:
                self.address = m.group(1)
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if self.address is None:
            self.stop()
            raise RuntimeError('zorvel-sim did not start its FTP server')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class Fleet(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='lumo27kq-fleet-')
        cls.devices = {}
        try:
            # After a received firmware the first device restarts at once with its version.
            cls.devices['zorvel_a'] = Device(os.path.join(cls.work, 'a'),
                                             '--restart-after-firmware', '0')
            cls.devices['zorvel_b'] = Device(os.path.join(cls.work, 'b'),
                                             '--version-line', 'V01.10  ROM V0.00.05')
            cls.devices['zorvel_c'] = Device(os.path.join(cls.work, 'c'), '--ftp-refuse-login')
        except Exception:
            cls.tearDownClass()
            raise
        cls.firmware = os.path.join(cls.devices['zorvel_a'].dir, 'sample-firmware.bin')
        cls.backups = os.path.join(cls.work, 'backups')
        os.makedirs(cls.backups)
        cls.write_project()

    @classmethod
    def tearDownClass(cls):
        for d in cls.devices.values():
            d.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def write_project(cls):
        w = cls.work
        with open(os.path.join(w, 'vault-pass'), 'w') as f:
            f.write(VAULT_PASSWORD + '\n')
        os.chmod(os.path.join(w, 'vault-pass'), 0o600)
        vaulted = subprocess.run(
            ['ansible-vault', 'encrypt_string', '--vault-password-file',
             os.path.join(w, 'vault-pass'), PASSWORD, '--name', 'zorvel_password'],
            env=cls.env(), capture_output=True, text=True, check=True).stdout
        os.makedirs(os.path.join(w, 'group_vars'))
        with open(os.path.join(w, 'group_vars', 'zorvel.yml'), 'w') as f:
            f.write(vaulted)
        with open(os.path.join(w, 'inventory.yml'), 'w') as f:
            f.write('zorvel:\n  hosts:\n')
            for name, d in sorted(cls.devices.items()):
                f.write('    %s:\n      ansible_host: "%s"\n' % (name, d.address))
            f.write('  vars:\n    ansible_connection: local\n'
                    '    ansible_python_interpreter: %s\n' % sys.executable)
        with open(os.path.join(w, 'upgrade.yml'), 'w') as f:
            f.write(PLAYBOOK)

    @classmethod
    def env(cls):
        e = dict(os.environ)
        e.update({
            'ANSIBLE_COLLECTIONS_PATH': COLLECTIONS,
            'ANSIBLE_HOME': os.path.join(cls.work, '.ansible'),
            'ANSIBLE_LOCAL_TEMP': os.path.join(cls.work, '.ansible', 'tmp'),
            'ANSIBLE_NOCOLOR': '1',
            'ANSIBLE_FORKS': '3',
            'ANSIBLE_RETRY_FILES_ENABLED': '0',
            'ANSIBLE_LOCALHOST_WARNING': '0',
            'ANSIBLE_INVENTORY_UNPARSED_WARNING': '0',
        })
        return e

    def play(self, *extra):
        w = self.work
        argv = ['ansible-playbook', '-i', os.path.join(w, 'inventory.yml'), '--forks', '3',
                '--vault-password-file', os.path.join(w, 'vault-pass'),
                '-e', 'firmware_file=%s' % self.firmware, '-e', 'backup_folder=%s' % self.backups,
                '-e', 'cli_program=%s' % CLI, os.path.join(w, 'upgrade.yml')] + list(extra)
        r = subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=240,
                           cwd=w)
        output = r.stdout + r.stderr
        self.assertNotIn(PASSWORD, output)
        recap = {m.group(1): dict(ok=int(m.group(2)), changed=int(m.group(3)),
                                  failed=int(m.group(5)))
                 for m in RECAP.finditer(r.stdout)}
        self.assertEqual(set(recap), set(self.devices), output)
        return recap, output

    def received(self, name):
        path = os.path.join(self.devices[name].dir, 'znx27kq.bin')
        if not os.path.exists(path):
            return None
        with open(path, 'rb') as f:
            return f.read()

    def test_fleet(self):
        with open(self.firmware, 'rb') as f:
            firmware = f.read()

        # Check mode first: the older device would change, nothing reaches any device.
        recap, out = self.play('--check')
        self.assertEqual(recap['zorvel_a']['changed'], 1, out)
        self.assertEqual(recap['zorvel_b']['changed'], 0, out)
        self.assertEqual(recap['zorvel_c']['failed'], 1, out)
        self.assertIsNone(self.received('zorvel_a'))
        self.assertEqual(os.listdir(self.backups), [])

        # The upgrade, with every detail of the engine's output: one changed, one ok, one failed.
        recap, out = self.play('-vvv')
        self.assertEqual(recap['zorvel_a'], dict(ok=1, changed=1, failed=0), out)
        self.assertEqual(recap['zorvel_b'], dict(ok=1, changed=0, failed=0), out)
        self.assertEqual(recap['zorvel_c']['failed'], 1, out)
        self.assertEqual(self.received('zorvel_a'), firmware)
        self.assertIsNone(self.received('zorvel_b'))
        self.assertIsNone(self.received('zorvel_c'))
        # The refused login is named with the message's caption.
        self.assertRegex(out, r'zorvel_c.*FAILED')
        backup = os.path.join(self.backups, 'zorvel_a.bin')
        self.assertTrue(os.path.isfile(backup))
        with open(backup, 'rb') as f, \
                open(os.path.join(self.devices['zorvel_a'].dir, 'usr', 'cfg27kq.bin'), 'rb') as g:
            self.assertEqual(f.read(), g.read())

        # A second run and check mode change nothing.
        for extra in ((), ('--check',)):
            recap, out = self.play(*extra)
            for name in ('zorvel_a', 'zorvel_b'):
                self.assertEqual(recap[name], dict(ok=1, changed=0, failed=0), out)
            self.assertEqual(recap['zorvel_c']['failed'], 1, out)
        self.assertEqual(self.received('zorvel_a'), firmware)

    def test_documentation_renders(self):
        r = subprocess.run(['ansible-doc', '-t', 'module', 'lumo27kq.device.firmware'],
                           env=self.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        for word in ('LUMO27KQ.DEVICE.FIRMWARE', 'password', 'backup_dir', 'EXAMPLES',
                     'RETURN VALUES', 'check mode'):
            self.assertIn(word, r.stdout)
        self.assertNotIn('WARNING', r.stderr)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1] + SELECTED, verbosity=2)
