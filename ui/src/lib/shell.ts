// An argument list as a shell user would type it. The same rule as the backend's
// core::args::shell_words: plain words stay bare, anything a shell would split or expand goes in
// single quotes (a quote inside as '\'').

const PLAIN = /^[A-Za-z0-9\-_./:=+,@%\u0080-\u{10FFFF}]+$/u;

export function shellQuote(arg: string): string {
  if (PLAIN.test(arg)) return arg;
  return `'${arg.replaceAll("'", "'\\''")}'`;
}

export function shellWords(argv: readonly string[]): string {
  return argv.map(shellQuote).join(' ');
}
