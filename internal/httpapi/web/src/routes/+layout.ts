// Everything renders in the browser; the server only hands out the page shell.
export const ssr = false;
export const prerender = false;
