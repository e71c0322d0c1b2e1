// The program's error kinds the page branches on, by their names in a failure's "kind" (a rejected
// call's {text, kind, field} or a failure event's "kind"). The text is only ever shown. The C++ kind
// test reads this list and checks the program can send each.
export const Kind = Object.freeze({
  cancelled: 'cancelled',
  wrongPassword: 'wrong_password',
  needsGuardCode: 'needs_guard_code',
  invalidArgument: 'invalid_argument',
  // A download lost to these starts again once the page is signed in again.
  connectionLost: 'connection_lost',
  timedOut: 'timed_out',
  notSignedIn: 'not_signed_in',
});

// What a failure says to the player: the kinds below get a message of the page's, with the
// program's own text kept behind "Details" for a bug report; the other kinds come worded for the
// player by the program (a build Steam no longer serves, too little space, refused input) and their
// text is shown. A failed call rejects with {text, kind, field, fields}; a page-side failure is a
// plain text.

const MESSAGES = {
  timed_out: 'Steam took too long to answer. Try again.',
  connection_lost: 'The connection to Steam was lost. Try again once it is back.',
  unexpected_end: 'Steam sent an incomplete answer. Try again.',
  end_of_data: 'Steam sent an incomplete answer. Try again.',
  cancelled: 'Cancelled',
};

// Paths are shown with "/" whatever the program wrote.
export const slashes = (text) => String(text ?? '').replaceAll('\\', '/');

export function errorKind(err) {
  return err && typeof err === 'object' && typeof err.kind === 'string' ? err.kind : '';
}

export function rawText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.text === 'string') return err.text;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// { text: what the player reads, details: the raw text when the message is not that text }.
export function describe(err) {
  const raw = slashes(rawText(err));
  const message = MESSAGES[errorKind(err)];
  if (!message || errorKind(err) === 'invalid_argument') return { text: raw, details: '' };
  return { text: message, details: raw };
}
