#!/usr/bin/python3
"""Runs a command inside the sandbox that a systemd unit file asks for, as far
as it can be had without systemd as the service manager:

  User=, Group=          the user and group, with no supplementary groups
  UMask=                 the file-mode mask
  NoNewPrivileges=       set (the filters below need it anyway)
  SystemCallFilter=      every line, allow list and ~deny list, with the groups
                         expanded by `systemd-analyze syscall-filter`, so the
                         lists are the ones this machine's systemd would load
  SystemCallErrorNumber= the error a filtered call returns
  SystemCallArchitectures=native   calls of other architectures are refused
  MemoryDenyWriteExecute=          no writable and executable mappings
  RestrictAddressFamilies=         sockets of other families are refused

The file-system and namespace settings (ProtectSystem=, PrivateTmp=, ...) need
the service manager and are not reproduced. Must be started as root.

Usage: unit_sandbox.py UNIT_FILE -- COMMAND [ARG...]
"""
import ctypes
import errno
import grp
import os
import pwd
import socket
import subprocess
import sys

import seccomp


def service_settings(path):
    """Returns {key: [values in order]} of the unit's [Service] section."""
    settings, section, pending = {}, None, ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            pending = ""
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def expand(names, seen=None):
    """The system calls that the names and @groups stand for."""
    seen = set() if seen is None else seen
    calls = set()
    for name in names:
        if not name.startswith("@"):
            calls.add(name)
            continue
        if name in seen:
            continue
        seen.add(name)
        out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True, capture_output=True,
                             text=True).stdout
        members = [w for line in out.splitlines()[1:] for w in line.split()
                   if not line.strip().startswith("#")]
        if not members:
            sys.exit(f"unit_sandbox: systemd-analyze knows no group {name}")
        calls |= expand(members, seen)
    return calls


def allowed_calls(lines):
    """Combines SystemCallFilter= lines as systemd does: the first line decides
    whether the filter is an allow list; later ~lines take calls out of it."""
    allow = None
    for line in lines:
        deny = line.startswith("~")
        calls = expand(line.lstrip("~").split())
        if allow is None:
            if deny:
                sys.exit("unit_sandbox: only filters that start with an allow list are reproduced")
            allow = set()
        allow = allow - calls if deny else allow | calls
    return allow


def native(call):
    """Whether the call exists on this architecture: libseccomp gives the others
    negative pseudo numbers."""
    try:
        return seccomp.resolve_syscall(seccomp.Arch.NATIVE, call) >= 0
    except (ValueError, RuntimeError):
        return False


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    unit, argv = sys.argv[1], sys.argv[3:]
    s = service_settings(unit)

    def one(key):
        return s[key][-1] if key in s else None

    # The allow list goes last: it may not allow loading another filter.
    filters = []
    allow_list = None
    if "SystemCallFilter" in s:
        err = getattr(errno, one("SystemCallErrorNumber") or "", None)
        f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(err) if err else seccomp.KILL_PROCESS)
        for call in sorted(allowed_calls(s["SystemCallFilter"])):
            if native(call):
                f.add_rule(seccomp.ALLOW, call)
        allow_list = f
    if one("SystemCallArchitectures") not in (None, "native"):
        sys.exit("unit_sandbox: only SystemCallArchitectures=native is reproduced")
    if one("MemoryDenyWriteExecute") in ("yes", "true", "1", "on"):
        f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        w, x, shm_exec = 0x2, 0x4, 0o100000
        f.add_rule(seccomp.ERRNO(errno.EPERM), "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, w | x, w | x))
        for call in ("mprotect", "pkey_mprotect"):
            f.add_rule(seccomp.ERRNO(errno.EPERM), call, seccomp.Arg(2, seccomp.MASKED_EQ, x, x))
        f.add_rule(seccomp.ERRNO(errno.EPERM), "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, shm_exec, shm_exec))
        filters.append(f)
    if "RestrictAddressFamilies" in s:
        families = {getattr(socket, name) for line in s["RestrictAddressFamilies"] for name in line.split()}
        top = 64  # above every family the kernel knows (AF_MAX is 46)
        f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        for fam in range(top):
            if fam not in families:
                f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, fam))
        f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.GE, top))
        filters.append(f)

    # Drop to the unit's user first: the filters take away what it needs.
    user = one("User")
    group = one("Group") or (user and grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name)
    if group:
        os.setgroups([])
        gid = grp.getgrnam(group).gr_gid
        os.setresgid(gid, gid, gid)
    if user:
        uid = pwd.getpwnam(user).pw_uid
        os.setresuid(uid, uid, uid)
    if one("UMask"):
        os.umask(int(one("UMask"), 8))
    if one("NoNewPrivileges") in ("yes", "true", "1", "on"):
        pr_set_no_new_privs = 38
        if ctypes.CDLL(None, use_errno=True).prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0:
            sys.exit("unit_sandbox: cannot set no_new_privs")
    for f in filters + ([allow_list] if allow_list else []):
        f.load()  # sets no_new_privs as well
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
