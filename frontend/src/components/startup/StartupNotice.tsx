import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../../lib/ipc';
import { checkDatabase, type FileNotice } from '../../lib/fileNotice';
import './StartupNotice.css';

// Says in words why the application database could not be opened at
// start-up; the rest of the window goes on working without it.
export function StartupNotice() {
  const [notice, setNotice] = useState<FileNotice | null>(null);
  const [checking, setChecking] = useState(false);
  const [hidden, setHidden] = useState(false);

  const check = useCallback(async () => {
    setChecking(true);
    setNotice(await checkDatabase(invoke));
    setChecking(false);
  }, []);
  useEffect(() => {
    void check();
  }, [check]);

  if (!notice || hidden) return null;
  return (
    <div className="startup-notice notice error" role="alert" data-testid="startup-notice">
      <p className="startup-notice-what">{notice.what}</p>
      <p>
        File: <code data-testid="startup-notice-file">{notice.file}</code>
      </p>
      <p>{notice.todo} Projects and workstreams cannot be listed or saved until it opens.</p>
      <details>
        <summary>Details</summary>
        <pre>{notice.detail}</pre>
      </details>
      <div className="startup-notice-actions">
        <button type="button" onClick={() => void check()} disabled={checking} title={checking ? 'Checking the file…' : undefined}>
          {checking ? 'Checking…' : 'Try again'}
        </button>
        <button type="button" onClick={() => setHidden(true)}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
