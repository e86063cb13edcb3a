// An update whose apply did not lead to a new run of the program (the restart never came, or the
// restarted program is still offered the same version) is remembered, so the attract screen does not
// cover itself with "Updating..." for it again and again. The setup screen can still apply it.
const FAILED = 'pexa_client_failedUpdate';
const ATTEMPT = 'pexa_client_updateAttempt';

export function failedUpdate(): string | null {
  return localStorage.getItem(FAILED);
}

export function rememberFailedUpdate(version: string): void {
  localStorage.setItem(FAILED, version);
  localStorage.removeItem(ATTEMPT);
}

/** The version applied before the last reload, if the page reloaded after applying one. */
export function lastUpdateAttempt(): string | null {
  return localStorage.getItem(ATTEMPT);
}

export function noteUpdateAttempt(version: string): void {
  localStorage.setItem(ATTEMPT, version);
}

export function clearUpdateAttempt(): void {
  localStorage.removeItem(ATTEMPT);
}
