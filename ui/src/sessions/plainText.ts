// A CLI's output as plain text for the page: terminal control sequences and other control
// characters go, line breaks and tabs stay.

// ESC [ … final byte (CSI), ESC ] … BEL or ESC \ (OSC), ESC P/X/^/_ … ESC \ (DCS, SOS, PM, APC),
// ESC with its intermediate bytes and final byte, and the 8-bit CSI.
const SEQUENCES =
  /\x1b\[[0-?]*[ -/]*[@-~]|\x9b[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[PX^_][^\x1b]*(?:\x1b\\)?|\x1b[ -/]*[0-~]?/g;
// C0 controls other than tab and line feed, DEL and the C1 controls.
const CONTROLS = /[\x00-\x08\x0b-\x1f\x7f-\x9f]/g;

export function plainText(text: string): string {
  const lines = text.replace(SEQUENCES, '').replace(/\r\n/g, '\n').split('\n');
  // A carriage return redraws its line: what was written last is what the terminal showed.
  return lines
    .map((line) => {
      const parts = line.split('\r');
      return parts.reduce((shown, part) => part + shown.slice(part.length), '').replace(CONTROLS, '').trimEnd();
    })
    .join('\n')
    .trim();
}
