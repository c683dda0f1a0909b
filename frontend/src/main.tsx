import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { client } from './lib/ipc';
import { mountXterm } from './lib/xtermView';
import './styles.css';

// Lets end-to-end tests make a round trip through the real bridge.
declare global {
  interface Window {
    __vantorel?: typeof client.untyped;
    __vantorelTerminalStream?: typeof client.stream;
    __vantorelMountTerminal?: typeof mountTerminal;
  }
}
window.__vantorel = client.untyped;
window.__vantorelTerminalStream = client.stream;

// Lets benchmarks show sessions in terminals of their own, written as a
// terminal panel's are; `onShown` gets what xterm.js wrote.
const mountTerminal = (host: HTMLElement, onShown: (bytes: number) => void) =>
  mountXterm(host, { write: () => {}, resize: () => {} }, { onShown });
window.__vantorelMountTerminal = mountTerminal;

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
