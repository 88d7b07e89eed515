import type { IBufferCell, Terminal } from '@xterm/xterm';

// A terminal's buffer (scrollback and screen) as text a phone's terminal can write to show the same
// picture: the characters with their colours and styles, wrapped rows joined again, and the cursor
// put back where it was.

function colour(cell: IBufferCell, fg: boolean): string {
  const base = fg ? 30 : 40;
  if (fg ? cell.isFgDefault() : cell.isBgDefault()) return String(base + 9);
  const value = fg ? cell.getFgColor() : cell.getBgColor();
  if (fg ? cell.isFgRGB() : cell.isBgRGB()) return `${base + 8};2;${(value >> 16) & 255};${(value >> 8) & 255};${value & 255}`;
  if (value < 8) return String(base + value);
  if (value < 16) return String(base + 60 + value - 8);
  return `${base + 8};5;${value}`;
}

function style(cell: IBufferCell): string {
  const codes = ['0'];
  if (cell.isBold()) codes.push('1');
  if (cell.isDim()) codes.push('2');
  if (cell.isItalic()) codes.push('3');
  if (cell.isUnderline()) codes.push('4');
  if (cell.isBlink()) codes.push('5');
  if (cell.isInverse()) codes.push('7');
  if (cell.isInvisible()) codes.push('8');
  if (cell.isStrikethrough()) codes.push('9');
  const fg = colour(cell, true);
  const bg = colour(cell, false);
  if (fg !== '39') codes.push(fg);
  if (bg !== '49') codes.push(bg);
  return codes.join(';');
}

export function serializeBuffer(term: Terminal): string {
  const buffer = term.buffer.active;
  let last = buffer.length - 1;
  while (last > buffer.baseY + buffer.cursorY && !buffer.getLine(last)?.translateToString(true)) last--;
  let out = '';
  let current = '0';
  const cell = buffer.getNullCell();
  for (let y = 0; y <= last; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    if (y > 0 && !line.isWrapped) out += '\r\n';
    // Trailing blanks in the default style are left out, as the terminal shows them anyway.
    let end = line.length;
    while (end > 0) {
      line.getCell(end - 1, cell);
      if (cell.getChars() !== '' || style(cell) !== '0') break;
      end--;
    }
    for (let x = 0; x < end; x++) {
      line.getCell(x, cell);
      if (cell.getWidth() === 0) continue;
      const s = style(cell);
      if (s !== current) {
        out += `\x1b[${s}m`;
        current = s;
      }
      out += cell.getChars() || ' ';
    }
  }
  if (current !== '0') out += '\x1b[0m';
  // The cursor's place on the screen, counted from the top of the screen.
  out += `\x1b[${buffer.cursorY + 1};${buffer.cursorX + 1}H`;
  return out;
}
