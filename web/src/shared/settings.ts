// Settings of the interface, fixed when it is built (see README: the operator access word).
export const OPERATOR_WORD: string = (import.meta.env.VITE_OPERATOR_WORD as string | undefined) ?? 'setup';

export const IDLE_TIMEOUT_MS = 90_000;
// WCAG 2.2.1 asks for at least 20 s to answer a time-out warning.
export const IDLE_PROMPT_SECONDS = 30;

/** The setup screen gives way to the start screen when an operator walks away from it. */
export const SETUP_IDLE_MS = 180_000;
