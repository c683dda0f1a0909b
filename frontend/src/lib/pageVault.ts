// One vault per page: unlocked once per start, the passphrase kept nowhere.
// Apart from the settings screen, so a screen that only reads through it
// does not load that screen's code.
import { invoke } from './ipc';
import { createVault } from './plugins/vault';

export const vault = createVault(invoke);
