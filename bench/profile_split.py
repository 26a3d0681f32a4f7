#!/usr/bin/env python3
"""Splits `perf script -F period,ip,sym,dso` output (with call chains) of one process into µs per
login by where each sample falls: the system call it is in (fork split by its parts), page faults,
interrupts, or the program's own function that the user-space sample is in.
    profile_split.py LOGINS < perf-script-output"""
import re
import sys
from collections import defaultdict

SYSCALL = re.compile(r'^(?:__x64_sys|__se_sys|__do_sys|__ia32_sys|ksys)_(\w+)')
FORK_PARTS = [('copy_page_range', 'page-table copy (copy_page_range)'),
              ('anon_vma_fork', 'anon_vma_fork / anon_vma_clone'),
              ('anon_vma_clone', 'anon_vma_fork / anon_vma_clone'),
              ('vm_area_dup', 'vm_area_dup (VMA copies)'),
              ('mm_init', 'mm_init (new mm, per-cpu counters)'),
              ('dup_mmap', 'dup_mmap other'),
              ('copy_files', 'copy_files (fd table)'),
              ('dup_fd', 'copy_files (fd table)'),
              ('wake_up_new_task', 'wake_up_new_task'),
              ('copy_process', 'copy_process other')]


def classify(frames):
    syms = [s for s, _ in frames]
    kernel = [i for i, (_, d) in enumerate(frames) if d == '[kernel.kallsyms]']
    if kernel:
        # outermost system call frame
        call = None
        for s in reversed(syms[:kernel[-1] + 1]):
            m = SYSCALL.match(s)
            if m:
                call = m.group(1)
                break
        if call in ('clone', 'clone3', 'fork', 'vfork'):
            for key, label in FORK_PARTS:
                if key in syms:
                    return 'kernel', 'fork: ' + label
            return 'kernel', 'fork: other'
        if call:
            return 'kernel', call
        if any(s.startswith('asm_exc_page_fault') for s in syms):
            return 'kernel', 'page faults'
        if any(s.startswith('asm_') or 'irq' in s for s in syms):
            return 'kernel', 'interrupts, softirq: ' + syms[0]
        if any('syscall_exit' in s or 'exit_to_user' in s for s in syms):
            return 'kernel', 'return to user (signals, schedule)'
        return 'kernel', 'other: ' + syms[0]
    # user space: the innermost frame in the program itself, with the library leaf beside
    leaf_dso = frames[0][1] if frames else '?'
    own = next((s for s, d in frames if 'ukesud' in d or 'bench-floor' in d), None)
    where = own if own else syms[0] if syms else '?'
    if leaf_dso.endswith('ukesud') or 'bench-floor' in leaf_dso:
        return 'user', where
    return 'user', f'{where} -> {leaf_dso.rsplit("/", 1)[-1]}:{syms[0]}'


def main():
    logins = float(sys.argv[1])
    totals = defaultdict(float)
    period, frames = None, []

    def flush():
        if period is not None:
            totals[classify(frames)] += period

    line_re = re.compile(r'^\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$')
    for line in sys.stdin:
        if not line.strip():
            continue
        if not line.startswith('\t') and line.strip().isdigit():
            flush()
            period, frames = int(line.strip()), []
            continue
        m = line_re.match(line)
        if m:
            sym = m.group(2)
            sym = re.sub(r'\+0x[0-9a-f]+$', '', sym)
            frames.append((sym, m.group(3)))
    flush()
    whole = sum(totals.values())
    print(f'total {whole / 1000 / logins:.1f} us per login ({logins:.0f} logins)')
    for side in ('kernel', 'user'):
        part = {k[1]: v for k, v in totals.items() if k[0] == side}
        print(f'{side}: {sum(part.values()) / 1000 / logins:.2f} us per login')
        for k, v in sorted(part.items(), key=lambda kv: -kv[1]):
            us = v / 1000 / logins
            if us >= 0.2:
                print(f'  {us:7.2f}  {k}')


main()
