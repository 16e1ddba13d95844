#!/usr/bin/python
# -*- coding: utf-8 -*-
# Part of lumo27kq; the same licence as the rest of the project.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Upgrade the firmware of a ZORVEL 2700KQ over its FTP server
version_added: "1.0.0"
description:
  - "Runs C(lumo27kq-cli upgrade) on the control node against one device reached over the
    network, so use it with C(delegate_to: localhost)."
  - The firmware file is checked first (its version text and MD5 digest); a file that fails the
    check never reaches the device.
  - When the device already runs the firmware file's version, nothing is sent and the task
    reports C(changed=false).
  - With C(backup_dir), the device's configuration is saved first into one file per device and
    sent back after the firmware, as the wizard does.
  - In check mode the module checks the file and asks the device its version, and reports
    whether an upgrade would change it; nothing is sent or written.
  - The password is handed to the command line in a private temporary file, never on a command
    line, and is never logged.
options:
  host:
    description:
      - The device's address, optionally with a port as C(host:port) (port 21 by default).
    type: str
    required: true
  password:
    description:
      - The password of the device's C(admin) user. Keep it in a vault.
    type: str
    required: true
  firmware:
    description:
      - The firmware file to send, on the control node.
    type: path
    required: true
  backup_dir:
    description:
      - A folder on the control node. When given, the device's configuration is backed up into
        C(backup_dir)/C(device_name).bin before the firmware is sent, and sent back after it.
    type: path
  device_name:
    description:
      - The name of the device's backup file (without C(.bin)); by default C(host) with C(:)
        replaced by C(_). C({{ inventory_hostname }}) is a good choice.
    type: str
  verify:
    description:
      - After the send, wait for the device to be switched off and on and check that it reports
        the firmware file's version. The task fails when it comes back with another version, in
        ROM mode, or not at all within C(verify_timeout).
    type: bool
    default: false
  verify_timeout:
    description:
      - Seconds to wait for the device to come back when C(verify=true).
    type: int
    default: 600
  timeout:
    description:
      - Overall limit of one run of the command line, in seconds; 0 leaves the command line's
        own default.
    type: int
    default: 0
  cli:
    description:
      - The command line program to run.
    type: path
    default: lumo27kq-cli
  speedup:
    description:
      - Runs the device's waits this many times faster. Only for tests against the simulated
        device C(zorvel-sim) started with the same value.
    type: int
    default: 1
notes:
  - Supports check mode.
  - The module runs on the control node; each device of the inventory is one task, so the
    engine's C(forks), C(serial), retries and the play recap apply as usual.
requirements:
  - lumo27kq-cli on the control node
author:
  - lumo27kq developers
'''

EXAMPLES = r'''
- name: Upgrade every ZORVEL of the office
  hosts: zorvel
  gather_facts: false
  tasks:
    - name: Send the new firmware, keeping each configuration
      lumo27kq.device.firmware:
        host: "{{ ansible_host }}"
        password: "{{ zorvel_password }}"
        firmware: files/znx27kq.bin
        backup_dir: backups
        device_name: "{{ inventory_hostname }}"
      delegate_to: localhost

- name: Only report which devices would be upgraded
  lumo27kq.device.firmware:
    host: 192.0.2.10:2121
    password: "{{ zorvel_password }}"
    firmware: files/znx27kq.bin
  check_mode: true
  delegate_to: localhost
'''

RETURN = r'''
result:
  description:
    - What happened, C(done) (sent), C(current) (already on the file's version, nothing sent),
      C(would_change) (check mode) or the failure's name.
  returned: always
  type: str
  sample: done
device_version:
  description: The version the device reported before the upgrade.
  returned: when the device was reached
  type: str
  sample: V01.00
rom_mode:
  description: Whether the device ran its boot loader (ROM mode).
  returned: when the device was reached
  type: bool
file_version:
  description: The firmware file's version text.
  returned: when the file was read
  type: str
  sample: V01.10
bytes_sent:
  description: Bytes of files sent to the device (firmware and configuration).
  returned: always
  type: int
seconds:
  description: Time the command line took.
  returned: always
  type: float
backup:
  description: The backup file written.
  returned: when a backup was taken
  type: str
verified_version:
  description: The version the device reported after its restart.
  returned: with verify
  type: str
exit_code:
  description: The command line's exit code.
  returned: always
  type: int
message:
  description: On failure, the caption and text of the message the wizard would show.
  returned: on failure
  type: dict
  contains:
    caption:
      description: The message's caption.
      type: str
    text:
      description: The message's text.
      type: str
'''

import json
import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule


FIELDS = ('command', 'transport', 'host', 'device_version', 'rom_mode', 'file_version',
          'bytes_sent', 'seconds', 'result', 'exit_code', 'message', 'backup',
          'verified_version')


def backup_file(params):
    name = params['device_name'] or params['host'].replace(':', '_')
    if not name or '/' in name or name in ('.', '..'):
        return None
    return os.path.join(params['backup_dir'], name + '.bin')


def build_command(module, password_file):
    p = module.params
    cli = p['cli']
    if os.sep not in cli:
        cli = module.get_bin_path(cli, required=True)
    argv = [cli, 'upgrade', p['firmware'], '--ftp', p['host'], '--password-file', password_file,
            '--json']
    if module.check_mode:
        argv.append('--dry-run')
    else:
        argv.append('--skip-if-current')
        if p['backup_dir']:
            argv += ['--backup', backup_file(p)]
        if p['verify']:
            argv += ['--verify', '--verify-timeout', str(p['verify_timeout'])]
    if p['timeout'] > 0:
        argv += ['--timeout', str(p['timeout'])]
    if p['speedup'] > 1:
        argv += ['--speedup', str(p['speedup'])]
    return argv


def run_cli(module, argv):
    rc, out, err = module.run_command(argv)
    report = None
    for line in reversed(out.splitlines()):
        line = line.strip()
        if line.startswith('{'):
            try:
                report = json.loads(line)
            except ValueError:
                report = None
            break
    return rc, report, err


def main():
    module = AnsibleModule(
        argument_spec=dict(
            host=dict(type='str', required=True),
            password=dict(type='str', required=True, no_log=True),
            firmware=dict(type='path', required=True),
            backup_dir=dict(type='path'),
            device_name=dict(type='str'),
            verify=dict(type='bool', default=False),
            verify_timeout=dict(type='int', default=600),
            timeout=dict(type='int', default=0),
            cli=dict(type='path', default='lumo27kq-cli'),
            speedup=dict(type='int', default=1),
        ),
        supports_check_mode=True,
    )
    p = module.params
    if p['backup_dir']:
        if backup_file(p) is None:
            module.fail_json(msg='device_name must be a plain file name')
        if not module.check_mode and not os.path.isdir(p['backup_dir']):
            module.fail_json(msg='backup_dir %s is not a folder' % p['backup_dir'])

    # The password reaches the command line only through a file that no one else may read.
    workdir = tempfile.mkdtemp(prefix='lumo27kq-')
    try:
        os.chmod(workdir, 0o700)
        password_file = os.path.join(workdir, 'password')
        fd = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, 'w') as f:
            f.write(p['password'] + '\n')
        argv = build_command(module, password_file)
        rc, report, err = run_cli(module, argv)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    if report is None:
        module.fail_json(msg='lumo27kq-cli gave no result (exit code %d): %s' % (rc, err.strip()),
                         exit_code=rc)

    result = dict((k, report.get(k)) for k in FIELDS)
    result['changed'] = bool(report.get('changed'))
    if rc != 0:
        message = report.get('message') or {}
        caption = message.get('caption') or ''
        text = message.get('text') or ''
        msg = '%s: %s' % (caption, text) if caption or text else 'lumo27kq-cli failed: %s' % (
            report.get('result'))
        module.fail_json(msg=msg, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
