import { ErrorNotice } from '../NoticeLine';

// An error as a sentence; its details only when they say more.
export function ErrorNote({ text, details, testId }: { text: string; details: string | null; testId?: string }) {
  return (
    <ErrorNotice detail={details !== text ? details : null} testId={testId}>
      <p>{text}</p>
    </ErrorNotice>
  );
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
