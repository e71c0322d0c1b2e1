// The program's error kinds the page branches on, by their names in a failure's "kind" (a rejected
// call's {text, kind, field} or a failure event's "kind"). The text is only ever shown. The C++ kind
// test reads this list and checks the program can send each.
export const Kind = Object.freeze({
  cancelled: 'cancelled',
  wrongPassword: 'wrong_password',
  needsGuardCode: 'needs_guard_code',
  invalidArgument: 'invalid_argument',
});
