// A result told as a sentence, with the system's own text one click away.
export interface Notice {
  ok: boolean;
  text: string;
  details?: string;
}

export function NoticeLine({ notice, testId }: { notice: Notice; testId: string }) {
  return (
    <div className={notice.ok ? 'notice' : 'notice error'} role="status" data-testid={testId}>
      <p>{notice.text}</p>
      {notice.details && (
        <details>
          <summary>Details</summary>
          <pre>{notice.details}</pre>
        </details>
      )}
    </div>
  );
}
