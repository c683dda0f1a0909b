// The page's one client of the core, over the window's bridge.
import { windowBridge } from './bridge';
import { createClient } from './client';

export const client = createClient(windowBridge);
export const { invoke, listen } = client;
