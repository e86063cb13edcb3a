import { isRouteErrorResponse, useRouteError } from 'react-router';

export function errorTexts(error: unknown): [string, string] {
  if (isRouteErrorResponse(error)) {
    if (error.status === 404) return ['404', 'The requested page could not be found.'];
    return ['Error', error.statusText];
  }
  return ['Oops!', 'An unexpected error occurred.'];
}

export function ErrorScreen() {
  const [title, text] = errorTexts(useRouteError());
  return (
    <main className="screen screen--center">
      <h1>{title}</h1>
      <p>{text}</p>
      <a className="btn" href="/">Home</a>
    </main>
  );
}
