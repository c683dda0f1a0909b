import type { ReactNode } from 'react';

// A result told as a sentence, with the system's own text one click away.
export interface Notice {
  ok: boolean;
  text: string;
  details?: string;
}

function Details({ text }: { text?: string | null }) {
  if (!text) return null;
  return (
    <details>
      <summary>Details</summary>
      <pre>{text}</pre>
    </details>
  );
}

// A result stands until the next action of its screen clears or replaces it.
export function NoticeLine({ notice, testId }: { notice: Notice; testId?: string }) {
  return (
    <div className={notice.ok ? 'notice ok' : 'notice error'} role="status" data-testid={testId}>
      <p>{notice.text}</p>
      <Details text={notice.details} />
    </div>
  );
}

// A failure in plain words (and what can be done), announced at once.
export function ErrorNotice({ children, detail, testId }: { children: ReactNode; detail?: string | null; testId?: string }) {
  return (
    <div className="notice error" role="alert" data-testid={testId}>
      {children}
      <Details text={detail} />
    </div>
  );
}
