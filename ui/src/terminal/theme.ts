import type { ITheme } from '@xterm/xterm';
import type { ColorScheme } from '../state/theme';

// The terminal's face: a monospace family for Latin text with a CJK monospace fallback whose
// glyphs fill exactly two cells (both installed by deps/debian-packages.txt).
export const TERMINAL_FONT_FAMILY = "'DejaVu Sans Mono', 'Noto Sans Mono CJK SC', monospace";

// Colours for each scheme; the light one keeps every ANSI colour readable on white, since an agent
// told colorScheme "light" draws for a light background.
export const TERMINAL_THEMES: Record<ColorScheme, ITheme> = {
  dark: {
    background: '#141413',
    foreground: '#e8e6e1',
    cursor: '#e8e6e1',
    cursorAccent: '#141413',
    selectionBackground: 'rgba(232, 230, 225, 0.3)',
  },
  light: {
    background: '#ffffff',
    foreground: '#1f1f1c',
    cursor: '#1f1f1c',
    cursorAccent: '#ffffff',
    selectionBackground: 'rgba(31, 31, 28, 0.2)',
    black: '#1f1f1c',
    red: '#b3261e',
    green: '#2e7d32',
    yellow: '#8a6d00',
    blue: '#1f5fbf',
    magenta: '#8e3aa8',
    cyan: '#00797f',
    white: '#8a8880',
    brightBlack: '#5c5a54',
    brightRed: '#d0382e',
    brightGreen: '#3c8f40',
    brightYellow: '#a07f00',
    brightBlue: '#2f73d8',
    brightMagenta: '#a24cbc',
    brightCyan: '#0a8d94',
    brightWhite: '#b5b3ab',
  },
};
