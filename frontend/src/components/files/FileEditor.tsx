import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { invoke } from '../../lib/ipc';
import type { EditorSettings } from '../../lib/commands';
import { defaultSettings, indentUnit, offsetOfLine, prepareForSave, settingsSource } from '../../lib/files';
import { PathText } from '../PathText';

interface Props {
  path: string; // the file, as the core takes it
  shownPath?: string; // how the bar names it (relative to the project), the whole path in its tooltip
  line?: number | null; // put the cursor on this line once loaded
  onSaved?: () => void;
}

// One text file: read whole, edited with the user's own editor settings
// (tab width, spaces or tabs, trimming and the final line break on save),
// saved through "write_text_file"; unsaved changes are shown and kept from
// being lost by accident.
export function FileEditor({ path, shownPath, line, onSaved }: Props) {
  const [settings, setSettings] = useState<EditorSettings>(defaultSettings);
  const [saved, setSaved] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const leaveOnTab = useRef(false);

  useEffect(() => {
    invoke('detect_editor_settings').then(setSettings).catch(() => setSettings(defaultSettings));
  }, []);

  useEffect(() => {
    let alive = true;
    setSaved(null);
    setError(null);
    setStatus(null);
    invoke('read_text_file', { path })
      .then((content) => {
        if (!alive) return;
        setSaved(content);
        setText(content);
      })
      .catch((e) => alive && setError(String(e)));
    return () => {
      alive = false;
    };
  }, [path]);

  useEffect(() => {
    const el = area.current;
    if (!el || saved === null || !line) return;
    const at = offsetOfLine(el.value, line);
    el.focus();
    el.setSelectionRange(at, at);
    const lineHeight = parseFloat(getComputedStyle(el).lineHeight) || 16;
    el.scrollTop = Math.max(0, (line - 3) * lineHeight);
  }, [saved, line, path]);

  const dirty = saved !== null && text !== saved;

  const save = async () => {
    const content = prepareForSave(text, settings);
    setSaving(true);
    setStatus(null);
    try {
      await invoke('write_text_file', { path, content });
      setSaved(content);
      setText(content);
      setStatus('Saved.');
      onSaved?.();
    } catch (e) {
      setStatus(`Could not save: ${String(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if ((e.ctrlKey || e.metaKey) && e.key === 's') {
      e.preventDefault();
      if (dirty && !saving) void save();
      return;
    }
    // Tab indents; after Escape the next Tab leaves the editor instead.
    if (e.key === 'Escape') {
      leaveOnTab.current = true;
      return;
    }
    const leave = leaveOnTab.current;
    leaveOnTab.current = false;
    if (e.key === 'Tab' && !leave && !e.shiftKey && !e.altKey && !e.ctrlKey) {
      e.preventDefault();
      const el = e.currentTarget;
      const unit = indentUnit(settings);
      const { selectionStart: s, selectionEnd: t } = el;
      const next = text.slice(0, s) + unit + text.slice(t);
      setText(next);
      requestAnimationFrame(() => el.setSelectionRange(s + unit.length, s + unit.length));
    }
  };

  if (error) return <p className="files-error" role="alert">{error}. Pick another file or check its permissions.</p>;
  if (saved === null) return <p className="files-muted">Opening {path}…</p>;

  return (
    <div className="files-editor">
      <div className="files-editor-bar">
        <span className="files-editor-name" data-testid="files-editor-name">
          <PathText path={shownPath ?? path} title={path} />
          {dirty && <span className="files-editor-dirty"> — unsaved changes</span>}
        </span>
        <span className="files-muted">
          {settingsSource(settings)}: {settings.insert_spaces ? `${settings.tab_size} spaces` : 'tabs'}
        </span>
        <button
          type="button"
          data-testid="files-save"
          onClick={() => void save()}
          disabled={!dirty || saving}
          title={saving ? 'Saving…' : dirty ? 'Save (Ctrl+S)' : 'Nothing to save: no changes since the last save'}
        >
          {saving ? 'Saving…' : 'Save'}
        </button>
        {status && <span role="status" data-testid="files-save-status">{status}</span>}
      </div>
      <textarea
        ref={area}
        data-testid="files-editor-text"
        aria-label={`Contents of ${path}`}
        aria-description="Tab indents; press Escape, then Tab, to move on"

        className="files-editor-text"
        value={text}
        spellCheck={false}
        wrap={settings.word_wrap ? 'soft' : 'off'}
        style={{ tabSize: settings.tab_size, fontFamily: 'monospace', whiteSpace: settings.word_wrap ? 'pre-wrap' : 'pre' }}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}
