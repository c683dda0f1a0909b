import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { client } from './lib/ipc';
import './styles.css';

// Lets end-to-end tests make a round trip through the real bridge.
declare global {
  interface Window {
    __vantorel?: typeof client.untyped;
    __vantorelTerminalStream?: typeof client.stream;
  }
}
window.__vantorel = client.untyped;
window.__vantorelTerminalStream = client.stream;

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
