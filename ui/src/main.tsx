import { render } from 'preact';
import { invoke } from './bridge';
import { Shell } from './Shell';
import { answerQuitRequests } from './quit';
import './styles.css';

answerQuitRequests();
// Old scrollback files age out once per start.
invoke('scrollback_gc').catch(() => {});
render(<Shell />, document.getElementById('app')!);
