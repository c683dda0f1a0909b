import { useCallback, useEffect, useRef, useState } from 'react';
import { openPage } from '../../layout/navigate';
import { invoke } from '../../lib/ipc';
import { LOGIN_TOOLS, loginOf, loginStateText, type AwsProfile, type DetectedLogin, type LoginTool } from '../../lib/accounts';
import { SIGN_IN_HINTS, cursorLoginErrorWords, recheckText, type ErrorWords } from '../../lib/settings';
import { useRefreshOnFocus } from '../../hooks/useRefreshOnFocus';
import { ErrorNote, errorText } from './ErrorNote';

// Each tool's own detection command: a second look at one tool reads only its file.
async function detect(tool: LoginTool): Promise<DetectedLogin> {
  switch (tool) {
    case 'claude':
      return loginOf(tool, await invoke('detect_claude_login'));
    case 'codex':
      return loginOf(tool, await invoke('detect_codex_login'));
    case 'cursor':
      return loginOf(tool, await invoke('detect_cursor_login'));
    default:
      return loginOf(tool, await invoke('detect_opencode_login'));
  }
}

interface Row {
  login: DetectedLogin | null;
  busy: 'checking' | 'signing-in' | null;
  note: string | null;
  error: ErrorWords | null;
}

const emptyRow: Row = { login: null, busy: 'checking', note: null, error: null };

function LoginRow(props: {
  tool: LoginTool;
  row: Row;
  onCheck: () => void;
  onCursorSignIn: () => void;
  onOpencodeLook: () => void;
}) {
  const { tool, row } = props;
  const [showHelp, setShowHelp] = useState(false);
  const label = row.login?.label ?? tool;
  const busyWhy = row.busy === 'signing-in' ? 'A sign-in is still running' : row.busy === 'checking' ? 'Looking for the login…' : undefined;
  const signedOut = row.login !== null && !row.login.detected;
  return (
    <li data-testid={`login-${tool}`}>
      <span className="settings-name">{label}</span>
      <span className="settings-state" data-testid={`login-state-${tool}`} data-detected={row.login ? String(row.login.detected) : undefined}>
        {row.login ? loginStateText(row.login) : 'Looking…'}
      </span>
      <button
        type="button"
        onClick={props.onCheck}
        disabled={row.busy !== null}
        title={busyWhy ?? `Read the ${label} login file again`}
        aria-label={`Check the ${label} login again`}
        data-testid={`check-login-${tool}`}
      >
        {row.busy === 'checking' ? 'Checking…' : 'Check again'}
      </button>
      {tool === 'cursor' && signedOut && (
        <button
          type="button"
          onClick={props.onCursorSignIn}
          disabled={row.busy !== null}
          title={busyWhy ?? "Runs the Cursor agent's own login"}
          aria-label="Sign in to the Cursor agent"
        >
          {row.busy === 'signing-in' ? 'Waiting for the Cursor login…' : 'Sign in…'}
        </button>
      )}
      {tool === 'opencode' && signedOut && (
        <button
          type="button"
          onClick={() => setShowHelp((s) => !s)}
          aria-expanded={showHelp}
          aria-label="Sign in to opencode"
          data-testid="opencode-sign-in"
        >
          Sign in…
        </button>
      )}
      {signedOut && tool !== 'opencode' && (
        <p className="hint settings-help">
          {SIGN_IN_HINTS[tool][0]}
          <code>{SIGN_IN_HINTS[tool][1]}</code>
          {SIGN_IN_HINTS[tool][2]}
        </p>
      )}
      {tool === 'opencode' && signedOut && showHelp && (
        <div className="settings-help" data-testid="opencode-help">
          <p className="hint">
            opencode keeps its own login. Run <code>opencode auth login</code> in a terminal (a workstream’s Terminals tab
            will do), finish it there, then look for the login here.
          </p>
          <button
            type="button"
            onClick={props.onOpencodeLook}
            disabled={row.busy !== null}
            title={busyWhy ?? 'Read the opencode login files again'}
            data-testid="opencode-look"
          >
            Look for the login
          </button>
        </div>
      )}
      {row.note && (
        <span className="hint" role="status" data-testid={`login-note-${tool}`}>
          {row.note}
        </span>
      )}
      {row.error && (
        <div className="settings-help">
          <ErrorNote text={row.error.text} details={row.error.details} />
        </div>
      )}
    </li>
  );
}

// The logins the agent tools hold on this computer, and the AWS profiles.
// Each can be looked at again on its own; attaching one to an identity is
// done on the Accounts page.
export function DetectedLogins(props: {
  profiles: AwsProfile[] | null;
  profilesError: string | null;
  profilesBusy: boolean;
  onCheckProfiles: () => void;
  pageTick: number;
}) {
  const [rows, setRows] = useState<Record<LoginTool, Row>>({
    claude: emptyRow,
    codex: emptyRow,
    cursor: emptyRow,
    opencode: emptyRow,
  });

  const rowsNow = useRef(rows);
  rowsNow.current = rows;

  const update = (tool: LoginTool, change: (r: Row) => Row) => setRows((all) => ({ ...all, [tool]: change(all[tool]) }));

  // `again` tells the user what the second look found against the first.
  const look = useCallback(async (tool: LoginTool, how: () => Promise<DetectedLogin>, again: boolean) => {
    const before = rowsNow.current[tool].login;
    update(tool, (r) => ({ ...r, busy: 'checking', error: null, note: null }));
    try {
      const login = await how();
      update(tool, () => ({ login, busy: null, error: null, note: again ? recheckText(before, login) : null }));
    } catch (e) {
      const details = errorText(e);
      update(tool, (r) => ({ ...r, busy: null, error: { text: 'The login could not be read.', details } }));
    }
  }, []);

  const lookAll = useCallback(() => {
    for (const tool of LOGIN_TOOLS) void look(tool, () => detect(tool), false);
  }, [look]);
  useRefreshOnFocus(lookAll);
  useEffect(() => {
    if (props.pageTick > 0) lookAll();
  }, [props.pageTick, lookAll]);

  const cursorSignIn = async () => {
    update('cursor', (r) => ({ ...r, busy: 'signing-in', error: null, note: null }));
    try {
      const login = loginOf('cursor', await invoke('cursor_cli_login'));
      update('cursor', () => ({
        login,
        busy: null,
        error: null,
        note: login.detected ? 'Signed in.' : 'The login finished, but no Cursor login file was written.',
      }));
    } catch (e) {
      update('cursor', (r) => ({ ...r, busy: null, error: cursorLoginErrorWords(errorText(e)) }));
    }
  };

  return (
    <section className="settings-section" aria-labelledby="settings-logins">
      <header>
        <h3 id="settings-logins">Logins found on this computer</h3>
      </header>
      <p className="hint">
        Agent tools that are already signed in can run without a key. Use one in an identity on the{' '}
        <button type="button" className="link-button" data-testid="settings-open-accounts" onClick={() => openPage('accounts')}>
          Accounts page
        </button>
        .
      </p>
      <ul className="settings-rows" data-testid="detected-logins">
        {LOGIN_TOOLS.map((tool) => (
          <LoginRow
            key={tool}
            tool={tool}
            row={rows[tool]}
            onCheck={() => void look(tool, () => detect(tool), true)}
            onCursorSignIn={() => void cursorSignIn()}
            onOpencodeLook={() => void look('opencode', async () => loginOf('opencode', await invoke('run_opencode_auth')), true)}
          />
        ))}
      </ul>

      <header>
        <h3 id="settings-aws">AWS profiles</h3>
        <button
          type="button"
          onClick={props.onCheckProfiles}
          disabled={props.profilesBusy}
          title={props.profilesBusy ? 'Reading ~/.aws/config…' : 'Read ~/.aws/config again'}
          aria-label="Check the AWS profiles again"
          data-testid="check-aws-profiles"
        >
          {props.profilesBusy ? 'Checking…' : 'Check again'}
        </button>
      </header>
      {props.profilesError && <ErrorNote text="The AWS profiles could not be read." details={props.profilesError} />}
      {!props.profiles && !props.profilesError && <p role="status">Looking for profiles…</p>}
      {props.profiles && props.profiles.length === 0 && (
        <p className="hint" data-testid="aws-profiles-empty">
          No profiles in ~/.aws/config. Run <code>aws configure</code> or <code>aws configure sso</code> to add one.
        </p>
      )}
      {props.profiles && props.profiles.length > 0 && (
        <ul className="settings-rows" data-testid="aws-profiles" aria-labelledby="settings-aws">
          {props.profiles.map((p, i) => (
            <li key={`${p.name}-${i}`}>
              <span className="settings-name">{p.name === '' ? '(unnamed)' : p.name}</span>
              <span className="settings-detail">{p.region ? `Region ${p.region}` : 'No region set'}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
