import { useEffect, useState, type FormEvent } from 'react';
import { ErrorNotice } from '../components/NoticeLine';
import { announce } from '../lib/announce';
import { invoke } from '../lib/ipc';
import { chooseFolder } from '../lib/plugins/desktop';
import { needsHome, pathKind, resolveTyped } from '../lib/paths';
import { folderVerdict } from '../lib/projectFolder';
import { storedRecent, storeRecent, withRecent } from '../lib/prefs';
import type { ProjectRow, Store } from '../lib/store';

// `typed`: the folder as the user wrote it, for the sentences.
type Check =
  | { kind: 'idle' }
  | { kind: 'busy'; text: string }
  | { kind: 'not-repo'; path: string; typed: string; empty: boolean }
  // A folder of another repository: never made one of its own.
  | { kind: 'taken'; text: string; hint: string; instead: string | null; workstreamId: string | null };

const HOME_DIRECTORY = 21;

// Adds a folder as a project: chosen in the shell's folder chooser, typed
// (with ~ for the home folder), or picked from the recent ones. A folder
// that is not a repository (or has no commit yet) can be made one; a folder
// inside a repository, or a worktree of one, is said to be so and offered
// the repository instead; a path that is no folder is said to be so, and
// offered nothing. Only folders that became projects are kept as recent.
export function AddProject({
  store,
  onAdded,
  onOpenWorkstream,
}: {
  store: Store;
  onAdded: (p: ProjectRow) => void;
  onOpenWorkstream: (id: string) => void;
}) {
  const [path, setPath] = useState('');
  const [check, setCheck] = useState<Check>({ kind: 'idle' });
  const [error, setError] = useState<{ title: string; detail: string } | null>(null);
  const [recent, setRecent] = useState<string[]>(storedRecent);
  const [known, setKnown] = useState<Set<string>>(new Set());
  const busy = check.kind === 'busy';
  const typed = path.trim();

  useEffect(() => {
    store.projects().then((ps) => setKnown(new Set(ps.map((p) => p.path))), () => undefined);
  }, [store]);

  const choose = async () => {
    setError(null);
    try {
      const folder = await chooseFolder(invoke);
      if (folder) {
        setPath(folder);
        await add(folder);
      }
    } catch (e) {
      setError({ title: 'The folder chooser could not be opened. Type the folder’s path instead.', detail: String(e) });
    }
  };

  const add = async (text: string) => {
    setError(null);
    let home: string | null = null;
    if (needsHome(text)) {
      try {
        home = await invoke('plugin:path|resolve_directory', { directory: HOME_DIRECTORY });
      } catch (e) {
        setError({ title: `The home folder is not known, so ${text.trim()} cannot be found. Type the full path.`, detail: String(e) });
        return;
      }
    }
    const resolved = resolveTyped(text, home);
    if (!resolved.ok) {
      setError({ title: resolved.message, detail: text });
      return;
    }
    const folder = resolved.path;
    const shown = text.trim();
    setCheck({ kind: 'busy', text: `Checking ${folder}…` });
    try {
      const [repo, enclosing] = await Promise.all([
        invoke('check_git_repo', { path: folder }),
        invoke('enclosing_git_repo', { path: folder }),
      ]);
      const status = { ...repo, ...enclosing };
      if (!status.is_git_repo && status.top === null) {
        const kind = await pathKind(invoke, folder);
        if (kind !== 'folder') {
          setCheck({ kind: 'idle' });
          setError({
            title:
              kind === 'missing'
                ? `Folder not found: ${shown}`
                : kind === 'file'
                  ? `${shown} is a file, not a folder. Choose the folder that holds the project.`
                  : `${shown} cannot be looked into. Check that you may read it.`,
            detail: folder,
          });
          return;
        }
      }
      const [projects, workstreams] = status.linkedWorktree
        ? await Promise.all([store.projects(), store.workstreams()])
        : [[], []];
      const verdict = folderVerdict(folder, status, projects, workstreams);
      if (verdict.kind === 'taken') {
        setCheck(verdict);
        announce(verdict.text);
        return;
      }
      if (verdict.kind === 'not-repo') {
        setCheck({ kind: 'not-repo', path: folder, typed: shown, empty: verdict.empty });
        return;
      }
      const project = await store.addProject(folder);
      const list = withRecent(recent, folder);
      setRecent(list);
      storeRecent(list);
      setCheck({ kind: 'idle' });
      announce(`Project ${project.name} added`);
      onAdded(project);
    } catch (e) {
      setError({ title: `Could not add ${folder}.`, detail: String(e) });
      setCheck({ kind: 'idle' });
    }
  };

  // git init (harmless in a repository), every file staged, one commit.
  const initialise = async (c: Extract<Check, { kind: 'not-repo' }>) => {
    setError(null);
    setCheck({ kind: 'busy', text: c.empty ? 'Making the first commit…' : 'Initialising a git repository…' });
    try {
      await invoke('init_git_repo', { path: c.path });
      // git's own refusals (no author set, a hook) are not reported: look.
      const status = await invoke('check_git_repo', { path: c.path });
      if (!status.has_commits) {
        setError({
          title: `git made no commit in ${c.typed}. It may need your name and e-mail: run git config --global user.name "Your Name" and git config --global user.email you@example.com, then try again.`,
          detail: c.path,
        });
        setCheck({ ...c, empty: status.is_git_repo });
        return;
      }
      await add(c.path);
    } catch (e) {
      setError({ title: `Could not initialise a git repository in ${c.typed}.`, detail: String(e) });
      setCheck(c);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (typed && !busy) void add(typed);
  };


  return (
    <section className="add-project" aria-label="Add project">
      <h2 className="page-title">Add project</h2>
      <p className="hint">
        A project is a folder with a git repository. Each task you give an agent becomes a workstream: its own worktree
        and branch inside the project, saved automatically as it goes.
      </p>
      <form className="opener-form" onSubmit={submit}>
        <button type="button" onClick={() => void choose()} disabled={busy} title={busy ? 'Working…' : undefined} data-testid="choose-folder">
          Choose folder…
        </button>
        <input
          type="text"
          value={path}
          placeholder="or type a folder path, e.g. ~/code/app"
          aria-label="Project folder path"
          data-testid="project-folder"
          onChange={(e) => {
            setPath(e.target.value);
            setCheck({ kind: 'idle' });
          }}
        />
        <button
          type="submit"
          disabled={busy || typed === ''}
          title={typed === '' ? 'Choose or type a folder first' : busy ? 'Working…' : `Add ${typed} as a project`}
          data-testid="add-project-submit"
        >
          Add project
        </button>
      </form>
      {check.kind === 'busy' && (
        <p className="notice" aria-live="polite">
          {check.text}
        </p>
      )}
      {check.kind === 'not-repo' && (
        <div className="notice" role="status" data-testid="not-a-repo">
          <p>
            {check.empty
              ? `${check.typed} is a git repository without a first commit yet; a workstream's branch starts from one.`
              : `${check.typed} is not a git repository.`}
          </p>
          <p className="hint">
            {check.empty ? 'Making it commits' : 'Initialising it runs git init and commits'} every file in the folder
            (git add -A) as “Initial checkpoint”.
          </p>
          <button type="button" data-testid="init-repo" onClick={() => void initialise(check)}>
            {check.empty ? 'Make the first commit' : 'Initialise a git repository here'}
          </button>
        </div>
      )}
      {check.kind === 'taken' && (
        <div className="notice" role="status" data-testid="folder-taken">
          <p data-testid="folder-taken-text">{check.text}</p>
          <p className="hint">{check.hint}</p>
          {check.instead && (
            <button
              type="button"
              data-testid="add-instead"
              title={`Add ${check.instead} as the project`}
              onClick={() => {
                const instead = check.instead!;
                setPath(instead);
                void add(instead);
              }}
            >
              Add {check.instead} instead
            </button>
          )}
          {check.workstreamId && (
            <button type="button" data-testid="open-workstream" onClick={() => onOpenWorkstream(check.workstreamId!)}>
              Open the workstream
            </button>
          )}
        </div>
      )}
      {error && (
        <ErrorNotice detail={error.detail} testId="add-project-error">
          {error.title}
        </ErrorNotice>
      )}
      {recent.length > 0 && (
        <section aria-label="Recent folders" className="recent-folders">
          <h3 className="section-title">Recent folders</h3>
          <ul data-testid="recent-folders">
            {recent.map((p) => (
              <li key={p}>
                <button
                  type="button"
                  className="side-item"
                  disabled={busy}
                  title={known.has(p) ? `${p} is a project already: open it` : `Add ${p} as a project`}
                  onClick={() => {
                    setPath(p);
                    void add(p);
                  }}
                >
                  {p}
                  {known.has(p) && <span className="why"> · a project already</span>}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </section>
  );
}
