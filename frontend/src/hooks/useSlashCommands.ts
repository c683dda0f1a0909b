import { useCallback, useState } from 'react';
import { invoke } from '../lib/ipc';
import type { SlashCommand } from '../lib/projectTools';
import { useRefreshOnFocus } from './useRefreshOnFocus';

export type SlashCommandsState =
  | { state: 'loading'; commands: SlashCommand[] }
  | { state: 'ready'; commands: SlashCommand[] }
  | { state: 'error'; commands: SlashCommand[]; error: string };

// The slash commands of a project for one agent tool, fetched again when
// either changes or the window regains focus.
export function useSlashCommands(projectPath: string | undefined, agentCli = 'claude') {
  const [value, setValue] = useState<SlashCommandsState>({ state: 'loading', commands: [] });
  const refresh = useCallback(async () => {
    if (!projectPath) {
      setValue({ state: 'ready', commands: [] });
      return;
    }
    try {
      const commands = await invoke('discover_commands', { projectPath, agentCli });
      setValue({ state: 'ready', commands });
    } catch (e) {
      setValue({ state: 'error', commands: [], error: String(e) });
    }
  }, [projectPath, agentCli]);
  useRefreshOnFocus(refresh);
  return { ...value, refresh };
}
