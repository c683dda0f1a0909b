// An error as a sentence, with the system's own text one click away.
export function ErrorNote({ text, details, testId }: { text: string; details: string | null; testId?: string }) {
  return (
    <div className="notice error" role="alert" data-testid={testId}>
      <p>{text}</p>
      {details && details !== text && (
        <details>
          <summary>Details</summary>
          <pre>{details}</pre>
        </details>
      )}
    </div>
  );
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
