import type { ReactNode } from 'react';

// A failure in plain words, with the system's own text one click away.
export function ErrorNotice({ children, detail, testId }: { children: ReactNode; detail?: string | null; testId?: string }) {
  return (
    <div className="notice error" role="alert" data-testid={testId}>
      {children}
      {detail && (
        <details>
          <summary>Details</summary>
          <pre>{detail}</pre>
        </details>
      )}
    </div>
  );
}
