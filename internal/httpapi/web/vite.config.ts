import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// In development `npm run dev` serves the front end and passes the API through to a running
// cvn-server (CVN_DEV_API, default http://127.0.0.1:8080).
const api = process.env.CVN_DEV_API || 'http://127.0.0.1:8080';

export default defineConfig({
  plugins: [sveltekit()],
  server: {
    proxy: {
      '/api': { target: api, changeOrigin: false },
      '/healthz': { target: api }
    }
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'happy-dom'
  }
});
