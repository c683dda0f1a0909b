// Compiled by `tsc --noEmit` (part of the build), never run: each marked
// call must fail to compile, or the build fails.
import type { Invoke, Listen } from '../src/lib/commands';

export function misspellingsDoNotCompile(invoke: Invoke, listen: Listen) {
  // @ts-expect-error an unknown command name
  void invoke('pty_wirte', { sessionId: 's', data: 'x' });
  // @ts-expect-error a misspelled argument key
  void invoke('pty_write', { sessionId: 's', dat: 'x' });
  // @ts-expect-error a missing argument key
  void invoke('git_push_branch', { projectPath: '/p' });
  // @ts-expect-error an argument of the wrong type
  void invoke('pty_resize', { sessionId: 's', cols: '80', rows: 24 });
  // @ts-expect-error arguments where the command takes none
  void invoke('plugin:app|version', { verbose: true });
  // @ts-expect-error the arguments left out where they are required
  void invoke('git_stage_all');
  // @ts-expect-error an event the core does not send
  void listen('pty-outptu', () => {});

  // The answer has the command's own record type.
  void invoke('git_push_branch', { projectPath: '/p', branchName: 'b' }).then((r) => r.remoteUrl.length);
  void invoke('plugin:app|version').then((v) => v.toUpperCase());
  void listen('pty-exit', ({ payload }) => payload.exitCode.toFixed());
}
