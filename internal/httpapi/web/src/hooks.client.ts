// A page whose code cannot be fetched (the server is down or restarting) says so in the words
// every failed API call uses, instead of a bare "Internal Error".
import type { HandleClientError } from '@sveltejs/kit';
import { NETWORK_MESSAGE } from '$lib/api';

export const handleError: HandleClientError = ({ error, message }) => {
  if (error instanceof TypeError && /fetch|import|load/i.test(error.message)) {
    return { message: NETWORK_MESSAGE };
  }
  return { message };
};
