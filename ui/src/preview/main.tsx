import { render } from 'preact';
import { applyColorScheme, schemeOf } from '../state/theme';
import { Toolbar } from './Toolbar';
import '../styles.css';
import './preview.css';

// The toolbar cannot read the settings, so it follows the desktop's colours.
const dark = window.matchMedia('(prefers-color-scheme: dark)');
const follow = () => applyColorScheme(schemeOf(undefined, dark.matches));
follow();
dark.addEventListener('change', follow);
render(<Toolbar />, document.getElementById('app')!);
