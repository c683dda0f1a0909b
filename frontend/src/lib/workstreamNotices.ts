// A notice left for a workstream's view by the screen that made it, shown
// when the view opens.
import type { Notice } from '../components/NoticeLine';

const left = new Map<string, Notice>();

export const leaveNotice = (workstreamId: string, notice: Notice) => void left.set(workstreamId, notice);

export function takeNotice(workstreamId: string): Notice | null {
  const notice = left.get(workstreamId) ?? null;
  left.delete(workstreamId);
  return notice;
}
