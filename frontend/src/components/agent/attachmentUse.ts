import { invoke } from '../../lib/ipc';
import { createAttachmentUse } from '../../lib/agentAttachments';

// One record for the whole page: both agent views of a workstream share its folder.
export const attachmentUse = createAttachmentUse(invoke);
