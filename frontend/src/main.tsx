import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { invoke, listen } from './lib/ipc';
import './styles.css';

// Lets end-to-end tests make a round trip through the real bridge.
declare global {
  interface Window {
    __vantorel?: { invoke: typeof invoke; listen: typeof listen };
  }
}
window.__vantorel = { invoke, listen };

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
