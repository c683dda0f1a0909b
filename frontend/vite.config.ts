import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Built output is embedded into the program; paths are absolute from "/".
export default defineConfig({
  plugins: [react()],
  base: '/',
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari15',
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
});
