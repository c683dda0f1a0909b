import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { client } from './lib/ipc';
import './styles.css';

// Lets end-to-end tests make a round trip through the real bridge.
declare global {
  interface Window {
    __vantorel?: typeof client.untyped;
  }
}
window.__vantorel = client.untyped;

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
