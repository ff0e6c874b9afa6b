// Starting an artifact download: verification first (in an anonymous deployment), then the
// browser navigates to the artifact, authenticated by its cookies.
import { ApiError, artifactURL } from './api';
import { MSG_DOWNLOAD_CANCELED, VerificationCanceled, ensureVerified } from './human.svelte';

export async function downloadArtifact(a: { job_id: string; name: string }): Promise<void> {
  try {
    await ensureVerified();
  } catch (err) {
    // Said where the download was asked for, which is no form.
    if (err instanceof VerificationCanceled) throw new VerificationCanceled(MSG_DOWNLOAD_CANCELED);
    throw err;
  }
  window.location.assign(artifactURL(a));
}

// The clipboard API exists only in secure contexts; elsewhere a selected text area is copied.
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    if (!document.execCommand('copy')) throw new ApiError(0, 'Copy is not available in this browser.');
  } finally {
    area.remove();
  }
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
