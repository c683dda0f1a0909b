// One program run to its end in a terminal session of its own (a program
// session, which reports its exit), its output kept as text: for git steps
// the window runs as a user would in a terminal.
import type { Invoke, Listen } from './commands';
import { stripAnsi } from './devServer';
import { openTerminalSession } from './terminalSession';

export interface ProgramOutcome {
  code: number;
  // What it printed, escapes and carriage returns taken out, at most the
  // last OUTPUT_LIMIT characters.
  output: string;
}

export const OUTPUT_LIMIT = 64 * 1024;

export function runProgram(
  core: { invoke: Invoke; listen: Listen },
  program: string,
  args: string[],
  cwd: string,
): Promise<ProgramOutcome> {
  return new Promise((resolve, reject) => {
    const decoder = new TextDecoder();
    let output = '';
    let done = false;
    const session = openTerminalSession(
      core,
      { command: 'pty_spawn_command', args: { sessionKey: `run:${crypto.randomUUID()}`, program, args, cwd } },
      {
        output(bytes) {
          output += decoder.decode(bytes, { stream: true });
          if (output.length > 2 * OUTPUT_LIMIT) output = output.slice(-OUTPUT_LIMIT);
        },
        exit(code) {
          if (done) return;
          done = true;
          output += decoder.decode();
          session.dispose();
          resolve({ code, output: cleanOutput(output) });
        },
        error(error) {
          if (done) return;
          done = true;
          session.dispose();
          reject(error);
        },
      },
    );
  });
}

// A terminal's bytes as plain lines.
export function cleanOutput(text: string): string {
  return stripAnsi(text)
    .replace(/\r+\n/g, '\n')
    .split('\n')
    .map((line) => line.slice(line.lastIndexOf('\r') + 1))
    .join('\n')
    .trim()
    .slice(-OUTPUT_LIMIT);
}
