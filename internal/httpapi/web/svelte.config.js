import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The front end is a single page served by cvn-server: every unknown path answers index.html, so
// the build writes one shell and the client router takes over. The output lands where the C++
// build embeds it from.
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: '../dist', assets: '../dist', fallback: 'index.html', strict: false }),
    paths: { relative: false },
    version: { name: process.env.CVN_WEB_VERSION || undefined }
  }
};
